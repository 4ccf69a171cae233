/*
 * Runs one report job at a time and keeps its outcome until it is replaced, cancelled or left idle
 * too long. Starting a job stops the previous one, makes a new workspace, id and cancel flag, and
 * hands a copy of the input to a worker thread. The worker posts its outcome back to the owner's
 * thread, where the job state is changed and announced. Exports and backups are then read from a
 * file in chunks, while in-app usage is paged from a builder that outlives the worker. The cancel
 * flag is the state both threads share while a job runs.
 */
#include "reports/report_jobs.h"

#include <atomic>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include "core/headers/guard.h"
#include "core/platform/atomic_file.h"
#include "reports/export_report.h"
#include "reports/report_workspace.h"
#include "reports/usage.h"

namespace orv {
namespace {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Idle time is compared once per tick, so an untouched job goes between about 10 and 11 minutes
// after its last use.
constexpr qint64 kIdleLimitMs = 600000;
constexpr qint64 kExpiryTickMs = 60000;
// Counts raw bytes. Base64 makes the reply larger: a full chunk of 65536 bytes becomes 87384
// characters.
constexpr qint64 kChunkLimit = 65536;
constexpr qsizetype kBackupLimit = 1048576;
constexpr qint64 kDigestBlock = 65536;
constexpr int kUsagePage = 50;

bool isStartableKind(const QString& kind) {
    return kind == "fleet" || kind == "report" || kind == "history" || kind == "usage" ||
           kind == "usage-csv";
}

// Hashes block by block, so a large export never sits in memory whole and a cancel takes effect
// between blocks.
QString fileDigest(const QString& path, const std::atomic<bool>& cancelled) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throwError("read-failed", "Export could not be read");
    QCryptographicHash digest(QCryptographicHash::Sha256);
    while (!file.atEnd()) {
        if (cancelled.load()) throwError("cancelled", "Export cancelled");
        const QByteArray block = file.read(kDigestBlock);
        // An empty block can mean an error or the end of the file; only the error may abort,
        // otherwise a truncated read would yield a plausible digest.
        if (block.isEmpty() && file.error() != QFileDevice::NoError) {
            throwError("read-failed", "Export could not be read");
        }
        if (block.isEmpty()) break;
        digest.addData(block);
    }
    return QString::fromLatin1(digest.result().toHex());
}

// Everything the worker needs, copied before it starts, so it does not read the fields of Impl
// while the owner's thread changes them. Only the flag is shared on purpose.
struct JobInput {
    QString databasePath;
    QString exportPath;
    QString kind;
    QJsonObject filters;
    CancelFlag cancelled;
};

// The body of a CSV export job, on its worker thread.
QJsonObject runExportJob(const JobInput& job) {
    AtomicFile file(job.exportPath);
    if (!file.open()) throwError("write-failed", "Export could not be created");
    const CancelFlag flag = job.cancelled;
    const ExportContext context{job.databasePath, [flag] { return flag->load(); }};
    // As a job kind, "usage" means the paged in-app report and "usage-csv" its file form; the
    // exporter knows the latter as "usage".
    const QString kind = job.kind == "usage-csv" ? QStringLiteral("usage") : job.kind;
    // An error leaves the save uncommitted, so no partial file appears.
    QJsonObject result = unwrap(exportReport(context, kind, job.filters, file.device()));
    if (flag->load()) throwError("cancelled", "Export cancelled");
    if (!file.commit()) throwError("write-failed", "Export could not be completed");
    // The digest is taken after the commit, from the finished file. A cancel or read error here
    // therefore leaves a complete file behind, which complete() deletes when it records the
    // failure.
    result.insert("sha256", fileDigest(job.exportPath, *flag));
    return result;
}

// The body of an in-app usage job: its first page; the builder stays for the further pages.
QJsonObject runUsageJob(const JobInput& job, std::shared_ptr<Usage>& builder) {
    // The lambda holds its own reference to the flag, because the builder goes on using it for
    // later pages after this job input is gone.
    const CancelFlag flag = job.cancelled;
    builder = std::make_shared<Usage>(job.databasePath, [flag] { return flag->load(); });
    return unwrap(builder->page(job.filters, QString(), kUsagePage));
}

}  // namespace

// Job state, used on the owner's thread. The worker reaches it only through the queued call to
// complete().
struct ReportJobs::Impl {
    ReportJobs* owner = nullptr;
    QString databasePath;
    TimeSource time = systemTime();
    QString jobId;
    QString kind;
    QString status = QStringLiteral("idle");
    QString exportPath;
    QJsonObject filters;
    QJsonObject result;
    qint64 lastTouched = 0;
    std::unique_ptr<QTemporaryDir> directory;
    std::unique_ptr<QThread> worker;
    std::shared_ptr<Usage> usage;
    CancelFlag cancelled = std::make_shared<std::atomic<bool>>(false);
    // Raised whenever the expiry tick starts afresh, so that an earlier tick stops.
    quint64 expiryRound = 0;

    qint64 now() const { return time.nowMs(); }

    // A timer that re-arms itself. The round is compared twice: first to drop a tick left over
    // from an earlier job, then again because expire() raises the round when it discards the job,
    // which must end the chain.
    void tickExpiry(quint64 round) {
        time.after(kExpiryTickMs, owner, [this, round] {
            if (round != expiryRound) return;
            expire();
            if (round == expiryRound) tickExpiry(round);
        });
    }

    QJsonObject record() const {
        return {{"jobId", jobId}, {"kind", kind}, {"status", status}, {"result", result}};
    }

    bool workerRunning() const { return worker && worker->isRunning(); }

    void deleteExportFile() {
        if (directory && !exportPath.isEmpty()) QFile::remove(exportPath);
    }

    // Checks the id and postpones expiry, so polling the status is enough to keep a job alive. The
    // empty test is needed because after expiry jobId is empty and would match an empty id.
    void touch(const QString& id) {
        if (jobId.isEmpty() || id != jobId) {
            throwError("not-found", "Report is no longer available");
        }
        lastTouched = now();
    }

    // The order matters: raise the flag so the worker can stop early, wait for it, and only then
    // drop the builder and delete the file it might still be writing. Blocks the caller until the
    // worker ends. The jobId stays, so the job can still be asked about.
    void stopJob() {
        cancelled->store(true);
        if (worker) {
            worker->wait();
            worker.reset();
        }
        usage.reset();
        deleteExportFile();
        status = QStringLiteral("cancelled");
    }

    void begin(const QString& newKind, const QJsonObject& newFilters) {
        // Both tests are needed. After cancel() the status is no longer "running" though the
        // worker may be; and a finished worker leaves the status "running" until its queued
        // outcome is delivered.
        if (status == "running" || workerRunning()) {
            throwError("busy", "A report is already running");
        }
        stopJob();
        auto workspace = std::make_unique<QTemporaryDir>(reportWorkspaceTemplate("report"));
        if (!workspace->isValid()) throwError("storage", "Cannot create report workspace");
        // Replacing the directory object removes the previous job's workspace from disk.
        directory = std::move(workspace);
        exportPath = directory->filePath("export");
        jobId = QUuid::createUuid().toString(QUuid::Id128);
        kind = newKind;
        filters = newFilters;
        status = QStringLiteral("running");
        result = {};
        // A new flag rather than a reset one, so anything still holding the old flag continues to
        // see its job as cancelled. It must exist before startWorker() copies it.
        cancelled = std::make_shared<std::atomic<bool>>(false);
        lastTouched = now();
        tickExpiry(++expiryRound);
    }

    void complete(const QString& id, Result<QJsonObject> outcome, std::shared_ptr<Usage> builder) {
        // An outcome queued by a job that has since been replaced or expired must not touch the
        // present one.
        if (id != jobId) return;
        // Posting this was the worker's last act; reap it now so that a caller told "ready"
        // can start the next report at once instead of meeting "busy".
        if (worker) {
            worker->wait();
            worker.reset();
        }
        // A cancel that arrived after the worker had finished still wins, so a successful outcome
        // is discarded and its file deleted below.
        if (cancelled->load()) outcome = Error{"cancelled", "Report cancelled"};
        if (outcome.ok()) {
            status = QStringLiteral("ready");
            result = outcome.value();
            usage = std::move(builder);
        } else {
            status = outcome.error().code == "cancelled" ? QStringLiteral("cancelled")
                                                         : QStringLiteral("failed");
            result = outcome.error().toJson();
            deleteExportFile();
        }
        emit owner->changed(record());
    }

    // Also applies to a running job nobody has asked about. The worker is stopped before the
    // directory goes, since it writes there.
    void expire() {
        if (now() - lastTouched <= kIdleLimitMs) return;
        stopJob();
        jobId.clear();
        status = QStringLiteral("idle");
        directory.reset();
        exportPath.clear();
        ++expiryRound;
    }

    void startWorker() {
        JobInput job{databasePath, exportPath, kind, filters, cancelled};
        const QString id = jobId;
        ReportJobs* target = owner;
        // The closure owns its copies and touches the owner only as the target of the queued call.
        // The destructor waits for the worker, so the target still exists when that call is
        // posted.
        worker.reset(QThread::create([job = std::move(job), id, target] {
            std::shared_ptr<Usage> builder;
            Result<QJsonObject> outcome = guardStorage([&] {
                return job.kind == "usage" ? runUsageJob(job, builder) : runExportJob(job);
            });
            // Queued to the owner's thread; Qt drops it if the owner is gone by then.
            QMetaObject::invokeMethod(
                target,
                [target, id, outcome, builder] { target->d->complete(id, outcome, builder); },
                Qt::QueuedConnection);
        }));
        worker->start();
    }
};

ReportJobs::ReportJobs(const QString& databasePath, QObject* parent, TimeSource time)
    : QObject(parent), d(std::make_unique<Impl>()) {
    d->owner = this;
    d->databasePath = databasePath;
    d->time = std::move(time);
}

// Must stop the worker while Impl is alive, because a QThread may not be destroyed while it runs.
ReportJobs::~ReportJobs() { stop(); }

// Returns at once with status "running"; the end is told by changed() or found by polling. The
// kind is checked first so that a bad request leaves the current job alone.
Result<QJsonObject> ReportJobs::start(const QString& kind, const QJsonObject& filters) {
    return guardStorage([&] {
        if (!isStartableKind(kind)) throwError("invalid-input", "Invalid report kind");
        d->begin(kind, filters);
        d->startWorker();
        return d->record();
    });
}

Result<QJsonObject> ReportJobs::status(const QString& jobId) {
    return guardStorage([&] {
        d->touch(jobId);
        return d->record();
    });
}

// The caller passes each nextOffset back until eof. A file of 150000 bytes read at the full limit
// gives offsets 0, 65536 and 131072, the last chunk holding 18928 bytes. An offset equal to the
// size is accepted and returns no data with eof set.
Result<QJsonObject> ReportJobs::read(const QString& jobId, qint64 offset, qint64 limit) {
    return guardStorage([&] {
        d->touch(jobId);
        if (d->status != "ready" || d->kind == "usage") {
            throwError("not-ready", "Export is not ready");
        }
        if (offset < 0 || limit < 1 || limit > kChunkLimit) {
            throwError("invalid-input", "Invalid export chunk");
        }
        QFile file(d->exportPath);
        if (!file.open(QIODevice::ReadOnly) || file.size() < offset || !file.seek(offset)) {
            throwError("read-failed", "Export could not be read");
        }
        const QByteArray data = file.read(limit);
        if (file.error() != QFileDevice::NoError) {
            throwError("read-failed", "Export could not be read");
        }
        return QJsonObject{{"data", QString::fromLatin1(data.toBase64())},
                           {"offset", offset},
                           {"nextOffset", offset + data.size()},
                           {"eof", file.atEnd()},
                           {"total", file.size()}};
    });
}

Result<QJsonObject> ReportJobs::page(const QString& jobId, const QString& cursor) {
    return guardStorage([&] {
        d->touch(jobId);
        if (d->status != "ready" || !d->usage) {
            throwError("not-ready", "Usage report is not ready");
        }
        // Runs on the caller's thread, with the filters the job was started with. The worker was
        // reaped before the status became "ready", so the builder has one user at a time.
        return unwrap(d->usage->page(d->filters, cursor, kUsagePage));
    });
}

// Does not wait. A running worker is left to notice the flag, and complete() then cleans up;
// without one the cleanup is done here, so cancelling a ready export deletes its file.
Result<QJsonObject> ReportJobs::cancel(const QString& jobId) {
    return guardStorage([&] {
        d->touch(jobId);
        d->cancelled->store(true);
        d->status = QStringLiteral("cancelled");
        if (!d->workerRunning()) {
            d->usage.reset();
            d->deleteExportFile();
        }
        return d->record();
    });
}

// Uses the same job slot but writes on the caller's thread, so the returned record is already
// final and no changed() follows. The size test comes before begin(), which would discard the
// current job.
Result<QJsonObject> ReportJobs::startBackup(const QByteArray& bytes) {
    return guardStorage([&] {
        if (bytes.size() > kBackupLimit) {
            throwError("size-limit", "Configuration backup exceeds 1 MiB");
        }
        d->begin(QStringLiteral("backup"), {});
        if (!writeFileAtomically(d->exportPath, bytes)) {
            d->status = QStringLiteral("failed");
            throwError("write-failed", "Backup could not be completed");
        }
        d->status = QStringLiteral("ready");
        d->result = {
            {"bytes", bytes.size()},
            {"sha256", QString::fromLatin1(
                           QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())}};
        return d->record();
    });
}

void ReportJobs::stop() { d->stopJob(); }

}  // namespace orv
