/*
 * Keeps a local crash record file and writes captured events as JSON files beside it. start clears
 * stale empty records, opens and locks a new one, and hands its descriptor to the fatal signal
 * handler with prepared JSON text. setTag refreshes that text, captureEvent writes files only
 * while the reporter is enabled, and close undoes start. One mutex guards the state shared by
 * these methods.
 */
#include "core/crash_reporter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QUuid>

#include "core/build_info.h"
#include "core/clock.h"
#include "core/platform/atomic_file.h"
#include "core/platform/crash_handler.h"
#include "core/utc_time.h"

namespace orv {
namespace {

QString newEventId() { return QUuid::createUuid().toString(QUuid::Id128); }

// The record's members after signal, pid and time.
QByteArray recordTail(const CrashReportOptions& options, const QJsonObject& tags) {
    const QJsonObject members{
        {"release", options.release}, {"environment", options.environment}, {"tags", tags}};
    // Strips the outer braces so that the members can be appended to an object already begun:
    // {"a":1} becomes "a":1.
    const QByteArray text = QJsonDocument(members).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

bool writeOwnerOnly(const QString& path, const QByteArray& bytes) {
    return writeFileAtomically(path, bytes, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// A run that ended without a crash and without closing (killed, say) leaves its record empty.
// The record of a running process is locked by it and stays.
void removeEmptyRecords(const QString& directory) {
    const QStringList names =
        QDir(directory).entryList({QStringLiteral("*.crash")}, QDir::Files | QDir::System);
    for (const QString& name : names) {
        const QByteArray path = QFile::encodeName(directory + "/" + name);
        // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO with a matching name
        // from blocking start-up.
        const int descriptor =
            ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0) continue;
        struct stat status {};
        // Only an empty regular file owned by this user is removed, and only if the lock is free:
        // a running process holds the lock on its own record. The checks use the open descriptor,
        // so they describe the file that was actually opened.
        if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0 &&
            status.st_uid == ::geteuid() && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(path.constData());
        }
        ::close(descriptor);
    }
}

}  // namespace

struct CrashReporter::Impl {
    // Mutable so that the const isEnabled can lock it. It is not recursive, so code running under
    // it must not call the public methods.
    mutable std::mutex mutex;
    bool enabled = false;
    CrashReportOptions options;
    QJsonObject tags;
    QByteArray recordPath;
};

CrashReporter::CrashReporter() : impl_(std::make_unique<Impl>()) {}
// For the static instance this runs at normal process exit, so the unused record goes even if
// close was not called before.
CrashReporter::~CrashReporter() { close(); }

CrashReporter& CrashReporter::instance() {
    static CrashReporter reporter;
    return reporter;
}

QString CrashReporter::sdkName() { return QStringLiteral("orv-local-crash-reporter"); }
QString CrashReporter::sdkVersion() { return QLatin1String(build_info::version); }
QString CrashReporter::backendName() { return QStringLiteral("signal-handler"); }

bool CrashReporter::isEnabled() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->enabled;
}

bool CrashReporter::start(const CrashReportOptions& options) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->enabled || options.databasePath.isEmpty()) return false;
    removeEmptyRecords(options.databasePath);
    // Opened now: a crashing process can no longer be trusted to create files.
    const QByteArray path = QFile::encodeName(options.databasePath + "/" + newEventId() + ".crash");
    // O_EXCL makes creation fail if the name exists, so an earlier record is never overwritten.
    const int descriptor =
        ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return false;
    // Held until the process ends, however it ends: the record is in use until then.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0 ||
        !installFatalSignalHandler(descriptor, recordTail(options, {}))) {
        ::close(descriptor);
        ::unlink(path.constData());
        return false;
    }
    // State is set only after the handler is installed; each failure above leaves the reporter
    // disabled and able to start again.
    impl_->enabled = true;
    impl_->options = options;
    impl_->tags = {};
    impl_->recordPath = path;
    return true;
}

void CrashReporter::setTag(const QString& key, const QString& value) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->enabled) return;
    impl_->tags.insert(key, value);
    // The whole tail is rebuilt here, in normal execution, so that no JSON has to be built while a
    // signal is being handled.
    setFatalSignalRecordTail(recordTail(impl_->options, impl_->tags));
}

QString CrashReporter::captureEvent(QJsonObject event) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->enabled) return {};
    try {
        const CrashReportOptions& options = impl_->options;
        // The id names the file, so it is always ours, never the caller's.
        const QString id = newEventId();
        event.insert("event_id", id);
        event.insert("timestamp", utcText(currentUtc()));
        event.insert("platform", "native");
        event.insert("release", options.release);
        event.insert("environment", options.environment);
        QJsonObject tags = impl_->tags;
        const QJsonObject own = event.value("tags").toObject();
        // The event's own tags are inserted last, so they win over the reporter's tags of the same
        // name.
        for (auto it = own.begin(); it != own.end(); ++it) tags.insert(it.key(), it.value());
        event.insert("tags", tags);
        // Runs with the mutex held, so the callback must not call back into this reporter.
        // Returning an empty object drops the event, and an exception ends in the catch below;
        // both answer an empty id.
        if (options.beforeSend) event = options.beforeSend(std::move(event));
        if (event.isEmpty()) return {};
        const QByteArray bytes = QJsonDocument(event).toJson(QJsonDocument::Compact);
        if (!writeOwnerOnly(options.databasePath + "/" + id + ".json", bytes)) return {};
        return id;
    } catch (...) {
        return {};
    }
}

void CrashReporter::close() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->enabled) return;
    // The record is deleted only when the handler reports that it was uninstalled; otherwise the
    // file stays on disk.
    if (uninstallFatalSignalHandler()) ::unlink(impl_->recordPath.constData());
    impl_->enabled = false;
    impl_->options = {};
    impl_->tags = {};
    impl_->recordPath.clear();
}

}  // namespace orv
