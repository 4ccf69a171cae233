#pragma once

#include <functional>
#include <memory>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/headers/result.h"
#include "updates/reporting/reporting_config.h"

namespace orv {
class CloudTransport;
class CredentialStore;
}  // namespace orv

namespace orv::updates {

// Agreed with the services: the first element of every signed grant request and report.
inline constexpr char kReportGrantLabel[] = "harborlamp-collector-update-report-grant-1";
inline constexpr char kReportLabel[] = "harborlamp-update-report-signed";
inline constexpr char kReportKeyPrefix[] = "update-report/";

// Tells the update report service at the trust origin how each update progresses: every status
// becomes a signed report with a counter that is never sent twice, under a short-lived grant the
// cloud service issues for this installation's report key. Best effort: a failure only makes
// reporting "unavailable" and delays the next attempt (60 s, doubling up to 6 hours); nothing is
// queued or retried. Main thread only.
class Reporter : public QObject {
    Q_OBJECT

public:
    // Never fails; a Reporter that could not be set up refuses every report.
    Reporter(ReportingConfig config, CredentialStore& credentials, CloudTransport& transport,
             QObject* parent = nullptr);
    // A report still out is answered "stopped" / "Collector stopped"; its late answer is dropped.
    ~Reporter() override;

    // One exchange for this status; done is called exactly once, possibly before this returns.
    // On success it gets the report service's answer.
    void report(const QJsonObject& status, std::function<void(Result<QJsonObject>)> done);
    // "available" after an accepted report, "unavailable" before and after a failed one.
    QString availability() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The collector's reporter, on the heap; it holds on to the credential store and the transport.
std::unique_ptr<Reporter> makeUpdateReporter(ReportingConfig config, CredentialStore& credentials,
                                             CloudTransport& transport);

}  // namespace orv::updates
