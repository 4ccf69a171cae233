#pragma once

#include <memory>

#include <QString>

namespace orv::updates {

// updater.lock of one state directory: the file the lock library (QLockFile) writes for its
// owning process, with the owner's start appended; held from a successful acquire until
// destruction, which removes it. A live owner keeps the library's flock on the file. A file that
// no live process holds is taken over: one whose owner cannot be read (its maker was killed
// between making and writing it), or whose owner has ended, its pid free or now another start's.
class UpdaterLock {
public:
    enum class Outcome { Locked, Busy, Unavailable };

    explicit UpdaterLock(const QString& path);
    ~UpdaterLock();
    UpdaterLock(const UpdaterLock&) = delete;
    UpdaterLock& operator=(const UpdaterLock&) = delete;

    // Locked once this object holds the file; Busy while a live process holds it; Unavailable
    // when the file can be neither made nor taken over (a directory that cannot be written, a
    // full volume).
    Outcome acquire();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The file at path passes the private-file check (a missing one passes). A file that another
// updater removes or makes while it is checked is checked again: only one that stays in place
// and fails the check is refused.
bool lockFileIsPrivate(const QString& path);

}  // namespace orv::updates
