/*
 * Reads and writes JSON objects in one directory, and refuses both until lock() has succeeded.
 * lock() settles the directory path and takes updater.lock; after that read() and write() recheck
 * the directory and the target file through usable(), and the named variants supply the file
 * names. write() prepares a new file, commits it over the old one and compares what landed on the
 * disk with what it meant to store.
 */
#include "updates/installation/state_store.h"

#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include "core/platform/atomic_file.h"
#include "core/platform/ownership.h"
#include "core/platform/private_file_io.h"
#include "updates/metadata/field_rules.h"
#include "updates/platform/updater_lock.h"

namespace orv::updates {

namespace {

// Five attempts have four waits between them, so a write that keeps failing sleeps about 4 x 25 =
// 100 ms on the calling thread before it gives up.
constexpr int kCommitAttempts = 5;
constexpr int kCommitRetryMs = 25;

Error stateUnavailable() { return {"update-state", "Private update state unavailable"}; }

}  // namespace

struct StateStore::Impl {
    QString directory;
    std::unique_ptr<UpdaterLock> lock;
    Commit commit;

    // A missing file has to pass verifyPrivateFile, because read() tests for existence only after
    // this and write() may be creating the file.
    bool usable(const QString& path) const {
        return lock && ensurePrivateDirectory(directory, false).ok() &&
               verifyPrivateFile(path).ok();
    }
};

StateStore::StateStore(const QString& directory, Commit commit) : impl_(std::make_unique<Impl>()) {
    impl_->directory = directory;
    impl_->commit = std::move(commit);
}

StateStore::~StateStore() = default;

const QString& StateStore::directory() const { return impl_->directory; }

Result<QJsonObject> StateStore::lock() {
    if (impl_->lock) return QJsonObject{};
    auto checked = ensurePrivateDirectory(impl_->directory, true);
    if (!checked.ok()) return checked.error();
    // Later paths are built from the directory as the check returned it, so directory() can differ
    // before and after this call.
    impl_->directory = checked.value().value("directory").toString();
    const QString path = impl_->directory + "/updater.lock";
    if (!lockFileIsPrivate(path)) return stateUnavailable();
    auto lock = std::make_unique<UpdaterLock>(path);
    switch (lock->acquire()) {
        case UpdaterLock::Outcome::Locked:
            break;
        case UpdaterLock::Outcome::Busy:
            return Error{"update-busy", "Another updater owns this installation"};
        case UpdaterLock::Outcome::Unavailable:
            return stateUnavailable();
    }
    if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner) ||
        !verifyPrivateFile(path).ok()) {
        return stateUnavailable();  // destroying the lock object releases it
    }
    // Stored last: an early return above leaves the store unlocked, and usable() goes on refusing.
    impl_->lock = std::move(lock);
    return QJsonObject{};
}

Result<QJsonObject> StateStore::read(const QString& name) const {
    const QString path = impl_->directory + "/" + name;
    if (!impl_->usable(path)) return stateUnavailable();
    QFile file(path);
    // A missing file reads as {}, but a zero-byte file goes on to fail the parse and is an error.
    if (!file.exists()) return QJsonObject{};
    const std::optional<QByteArray> bytes = readRegularFile(path, kMaxStateFileBytes);
    if (!bytes) return stateUnavailable();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return stateUnavailable();
    return document.object();
}

Result<QJsonObject> StateStore::readOperation() const { return read("operation.json"); }

Result<QJsonObject> StateStore::readState() const { return read("state.json"); }

Result<QJsonObject> StateStore::readRefusal(const QString& id) const {
    // The id becomes part of a file name, so dots and slashes must not get through.
    if (!isPlainId(id)) return stateUnavailable();
    return read("refusal-" + id + ".json");
}

Result<QJsonObject> StateStore::write(const QString& name, const QJsonObject& object) {
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    const QString path = impl_->directory + "/" + name;
    for (int attempt = 1;; ++attempt) {
        // The same limit as in read(), so that what is stored can be read back: 1,048,576 bytes
        // pass, 1,048,577 do not. Both checks run again after a wait, since the directory may have
        // changed meanwhile.
        if (bytes.size() > kMaxStateFileBytes || !impl_->usable(path)) return stateUnavailable();
        // Never renamed over the target unless every byte is on the disk: a full disk fails here
        // and leaves the old file.
        AtomicFile file(path);
        if (!file.open(QFile::ReadOwner | QFile::WriteOwner) || !file.write(bytes)) {
            return stateUnavailable();
        }
        if (file.commit(impl_->commit)) {
            // A commit that reported success still has to have left exactly these bytes.
            if (!verifyPrivateFile(path).ok() ||
                readRegularFile(path, kMaxStateFileBytes) != std::optional<QByteArray>(bytes)) {
                return stateUnavailable();
            }
            return QJsonObject{};
        }
        // Only a failed commit comes round again, with a newly written file; a failure to open or
        // write returns at once.
        if (attempt >= kCommitAttempts) return stateUnavailable();
        QThread::msleep(kCommitRetryMs);
    }
}

Result<QJsonObject> StateStore::writeOperation(const QJsonObject& object) {
    return write("operation.json", object);
}

Result<QJsonObject> StateStore::writeState(const QJsonObject& object) {
    return write("state.json", object);
}

Result<QJsonObject> StateStore::writeRefusal(const QJsonObject& record) {
    const QString id = record.value("id").toString();
    const QJsonValue applyStarted = record.value("applyStarted");
    // A missing id reads as an empty text, which isPlainId refuses. The comparisons are typed, so
    // the text "true" does not count as true; applyStarted may be absent or false, but not null.
    if (!isPlainId(id) || record.value("actor") != QJsonValue("cloud-follow-policy") ||
        record.value("phase") != QJsonValue("failed") ||
        record.value("helperPhase") != QJsonValue("old-pair-intact") ||
        record.value("cloudFollowRefused") != QJsonValue(true) ||
        !(applyStarted.isUndefined() || applyStarted == QJsonValue(false))) {
        return stateUnavailable();
    }
    const Result<QJsonObject> stored = readRefusal(id);
    if (!stored.ok()) return stored.error();
    // Empty means not archived yet: a record that passed the checks above has members, so it
    // cannot be mistaken for this.
    if (stored.value().isEmpty()) return write("refusal-" + id + ".json", record);
    // An archived refusal is what the collector already may have acted on: never replaced.
    if (stored.value() == record) return QJsonObject{};
    return stateUnavailable();
}

}  // namespace orv::updates
