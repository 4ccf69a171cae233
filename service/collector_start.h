#pragma once

#include <QString>

class QCoreApplication;

namespace orv {

struct CollectorOptions;
struct InstalledState;

// Service mode: builds the collector's long-lived objects in their fixed order, prints the ready
// line, runs the event loop and tears everything down in reverse; answers the loop's exit code.
// A second start on a data directory that is already served forwards --open to the running
// collector and answers that request's exit code. Throws what ends start-up. The crash-reporting
// flag is the caller's, which closes reporting after every return.
int runServiceMode(QCoreApplication& app, const CollectorOptions& options,
                   const QString& dataDirectory, const InstalledState& installed,
                   bool& crashReportingStarted);

}  // namespace orv
