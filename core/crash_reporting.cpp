/*
 * Connects the process's start-up and shutdown to the crash reporter. Initialization checks or
 * creates a private directory for the process, builds the options and starts the singleton; the
 * caller's started flag then decides whether later calls reach it. Events pass through
 * scrubCrashEvent, installed here as the beforeSend callback, before they are stored.
 */
#include "core/crash_reporting.h"

#include <QDir>
#include <QtGlobal>

#include "core/build_info.h"
#include "core/platform/ownership.h"

namespace orv {
namespace {

// The checked directory, or empty when the check failed.
QString privateDirectory(const QString& path, bool create) {
    const Result<QJsonObject> checked = ensurePrivateDirectory(path, create);
    return checked.ok() ? checked.value().value("directory").toString() : QString();
}

}  // namespace

bool initializeCrashReporting(bool& started, const QString& dataDirectory,
                              const QString& processName) {
    CrashReporter& reporter = CrashReporter::instance();
    // Another process name is refused, which also keeps arbitrary text out of the directory path
    // built from it below.
    if (started || (processName != "collector" && processName != "settings") ||
        reporter.isEnabled())
        return false;
    // The data directory must already exist, as create is false; only the two levels below it may
    // be created. Each step builds on the checked path that the previous one returned.
    const QString data = privateDirectory(dataDirectory, false);
    if (data.isEmpty()) return false;
    const QString reports = privateDirectory(data + "/crash-reports", true);
    if (reports.isEmpty()) return false;
    const QString database = privateDirectory(reports + "/" + processName, true);
    if (database.isEmpty()) return false;
    if (!reporter.start(crashReportOptions(database))) {
        qWarning("Native crash reporting could not be initialized.");
        return false;
    }
    // Set only after a successful start, so closeCrashReporting cannot close a reporter this flag
    // did not start.
    started = true;
    // Must follow start, because setTag ignores calls while the reporter is disabled.
    reporter.setTag("process", processName);
    return true;
}

void closeCrashReporting(bool& started) {
    if (!started) return;
    CrashReporter::instance().close();
    started = false;
}

void reportUnexpectedFailure(bool started) {
    if (!started) return;
    CrashReporter::instance().captureEvent({{"level", "error"},
                                            {"logger", "harborlamp"},
                                            {"message", "Unexpected collector failure"}});
}

QJsonObject crashReportingInfo() {
    // Reads the struct's default values, not the options of a running reporter, so the answer is
    // the same before and after start.
    const CrashReportOptions defaults;
    // Nothing is uploaded, so there is no endpoint host.
    return {{"sdk", CrashReporter::sdkName()},
            {"version", CrashReporter::sdkVersion()},
            {"backend", CrashReporter::backendName()},
            {"sampleRate", defaults.sampleRate},
            {"automaticSessions", defaults.autoSessionTracking},
            {"personalContext", false},
            {"host", ""}};
}

QJsonObject scrubCrashEvent(QJsonObject event) {
    // Removes top-level members only; the same names nested deeper stay.
    for (const char* key : {"user", "request", "extra", "server_name"}) event.remove(key);
    return event;
}

CrashReportOptions crashReportOptions(const QString& databaseDirectory) {
    return crashReportOptions(databaseDirectory, QLatin1String(build_info::version),
                              QLatin1String(build_info::sourceCommit));
}

CrashReportOptions crashReportOptions(const QString& databaseDirectory, const QString& version,
                                      const QString& sourceCommit) {
    CrashReportOptions options;
    options.beforeSend = scrubCrashEvent;
    options.release = "orv-harborlamp@" + version;
    // Version 1.4.0 with commit abc gives a release ending in @1.4.0+abc; without a commit it ends
    // in @1.4.0.
    if (!sourceCommit.isEmpty()) options.release += "+" + sourceCommit;
    // A match anywhere in the version counts, and it is case-sensitive: 1.4.0-test is local-test,
    // 1.4.0-Test is production.
    options.environment = version.contains("test") ? "local-test" : "production";
    options.databasePath = QDir::toNativeSeparators(databaseDirectory);
    return options;
}

}  // namespace orv
