#pragma once

#include <memory>

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/clock.h"
#include "core/headers/result.h"
#include "core/json.h"

namespace orv {

// The collector's one report job at a time: CSV exports and usage reports on a worker thread of
// their own, backups stored at once; results are read back in chunks or pages.
class ReportJobs : public QObject {
    Q_OBJECT
public:
    // Untouched jobs expire by the wall time, looked at once a minute of monotonic time.
    explicit ReportJobs(const QString& databasePath, QObject* parent = nullptr,
                        TimeSource time = systemTime());
    ~ReportJobs() override;

    Result<QJsonObject> start(const QString& kind, const QJsonObject& filters);
    Result<QJsonObject> status(const QString& jobId);
    Result<QJsonObject> read(const QString& jobId, qint64 offset, qint64 limit);
    Result<QJsonObject> page(const QString& jobId, const QString& cursor);
    Result<QJsonObject> cancel(const QString& jobId);
    Result<QJsonObject> startBackup(const QByteArray& bytes);
    // Abandons the current job, waiting for its worker to finish.
    void stop();

signals:
    void changed(const orv::Json& state);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace orv
