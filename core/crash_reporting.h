#pragma once

#include <QJsonObject>
#include <QString>

#include "core/crash_reporter.h"

namespace orv {

// Crash reporting of the collector ("collector") and the settings process ("settings"). The
// started flag belongs to the process's entry point. Nothing here ever stops the program: a
// failure leaves the flag unset, and only a reporter that cannot start is logged.

// Starts the reporter under <data directory>/crash-reports/<process name>, once per process; true
// when this call started it.
bool initializeCrashReporting(bool& started, const QString& dataDirectory,
                              const QString& processName);

// Stops the reporter when this process's entry point started it; the flag is unset afterwards.
void closeCrashReporting(bool& started);

// Records the one unexpected start-up failure event; nothing when not started.
void reportUnexpectedFailure(bool started);

// The "crashReporting" block of the runtime information.
QJsonObject crashReportingInfo();

// Drops the personal and host members of an event before it is stored; no event is dropped.
QJsonObject scrubCrashEvent(QJsonObject event);

// The reporter's options for a crash database directory and this build's version and commit.
CrashReportOptions crashReportOptions(const QString& databaseDirectory);
CrashReportOptions crashReportOptions(const QString& databaseDirectory, const QString& version,
                                      const QString& sourceCommit);

}  // namespace orv
