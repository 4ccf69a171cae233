#pragma once

#include <memory>

#include <QString>

namespace orv::test {

// A tmpfs of a few pages mounted at a new directory, in the private mount namespace that
// tests/peers/private-mounts.sh runs the test program in; unmounted again at the end. A real full
// disk: writes fail with ENOSPC as they do on a full volume, once the pages are taken.
class SmallVolume {
public:
    // Why a volume cannot be mounted here (the test then skips); empty when it can.
    static QString unavailable();
    // The volume that tests/peers/private-mounts.sh --volume mounted for a test running as the
    // unprivileged test user; error() says why there is none (the test then skips).
    static std::unique_ptr<SmallVolume> prepared();

    explicit SmallVolume(qint64 bytes);
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    // Empty once mounted.
    const QString& error() const;
    const QString& path() const;
    // Takes what is free with a file of the volume's own (".filling" at its top, opened now, so
    // filling opens nothing) until only `room` bytes in whole pages are left: 0 fills it to the
    // last block.
    bool fill(qint64 room = 0);
    // Gives back what fill() took.
    bool release();
    // Free bytes, -1 when unknown.
    qint64 available() const;

private:
    SmallVolume();
    void openFilling();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::test
