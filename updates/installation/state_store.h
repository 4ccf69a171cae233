#pragma once

#include <functional>
#include <memory>

#include <QJsonObject>
#include <QSaveFile>
#include <QString>

#include "core/headers/result.h"
#include "core/platform/atomic_file.h"

namespace orv::updates {

// The private update-state directory of one installation, owned through its updater.lock: one
// updater component at a time reads and writes its JSON files, whole, owner-only and atomically.
// The lock is held from a successful lock() until destruction.
class StateStore {
public:
    // Commits a prepared save whose bytes are all on the disk (the rename); tests replace it to
    // make commits fail.
    using Commit = AtomicFile::Rename;

    explicit StateStore(const QString& directory, Commit commit = {});
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    const QString& directory() const;

    // {} once the store holds updater.lock; "update-busy" while another live process holds it,
    // "update-state" when it can be neither made nor taken over.
    Result<QJsonObject> lock();

    // The file's object, {} when it does not exist.
    Result<QJsonObject> read(const QString& name) const;
    Result<QJsonObject> readOperation() const;
    Result<QJsonObject> readState() const;
    Result<QJsonObject> readRefusal(const QString& id) const;

    // {} once the file holds the object; the old file stays whole until a commit succeeds.
    Result<QJsonObject> write(const QString& name, const QJsonObject& object);
    Result<QJsonObject> writeOperation(const QJsonObject& object);
    Result<QJsonObject> writeState(const QJsonObject& object);
    // Archives a cloud-follow refusal as refusal-<id>.json, once: the same record again is {},
    // another one under that id "update-state".
    Result<QJsonObject> writeRefusal(const QJsonObject& record);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

inline constexpr qint64 kMaxStateFileBytes = 1048576;

}  // namespace orv::updates
