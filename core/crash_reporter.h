#pragma once

#include <functional>
#include <memory>

#include <QJsonObject>
#include <QString>

namespace orv {

// What a crash-reporting client is started with. The local reporter uploads nothing: the sample
// rate, sessions and breadcrumbs describe what an uploading client would send, and it records every
// crash and every captured event; it writes synchronously, so closing waits for nothing.
struct CrashReportOptions {
    double sampleRate = 0.01;
    bool autoSessionTracking = false;
    std::function<QJsonObject(QJsonObject)> beforeSend;
    int maxBreadcrumbs = 0;
    int shutdownTimeoutMs = 1000;
    QString release;
    QString environment;
    QString databasePath;
};

// The process's local crash reporter. While it runs, a fatal signal leaves one record
// "<id>.crash" in the database directory, and each captured event becomes one file "<id>.json"
// there; both owner-only. No memory contents are written anywhere.
class CrashReporter {
public:
    static CrashReporter& instance();
    static QString sdkName();
    static QString sdkVersion();
    static QString backendName();

    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    bool isEnabled() const;
    // False when already running, or when the record file or the signal handler cannot be set up.
    // Empty records that earlier runs left in the directory go first; records that hold a crash
    // stay.
    bool start(const CrashReportOptions& options);
    void setTag(const QString& key, const QString& value);
    // Adds id, time, release, environment and the tags, passes the event through beforeSend and
    // writes it. Answers the event id; empty when nothing was written.
    QString captureEvent(QJsonObject event);
    // Stops and removes the unused record file, so a normal run leaves no empty record.
    void close();

private:
    CrashReporter();
    ~CrashReporter();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
