/*
 * Serves report jobs, backup downloads and the restoring of an uploaded backup. The report calls
 * pass their parameters to ReportJobs, and a download is exported into memory and handed to it as
 * well. An upload runs in a fixed order: beginUpload gives the id, uploadChunk appends pieces in
 * sequence, and previewUpload hands the bytes to the backup component and wipes them. Only one
 * upload exists at a time, shared by these calls through the upload fields.
 */
#include "service/report_methods.h"

#include <QBuffer>
#include <QUuid>

#include "core/integer_param.h"
#include "core/ipc_server.h"
#include "core/sealed_envelope.h"
#include "core/value_checks.h"
#include "monitoring/monitor.h"
#include "reports/configuration_backup.h"
#include "reports/report_jobs.h"
#include "storage/repository.h"

namespace orv {
namespace {

// Counts decoded bytes; an upload of kUploadLimit is 16 full chunks.
constexpr std::int64_t kChunkLimit = 65536;
constexpr std::int64_t kUploadLimit = 1048576;
// The base64 length of a full chunk: 65536 bytes make 21846 groups of three, the last one padded,
// and 21846 * 4 = 87384 characters.
constexpr qsizetype kChunkTextLimit = 87384;
// Ten minutes.
constexpr std::int64_t kUploadLifetimeMs = 600000;
constexpr std::int64_t kNamesOffsetLimit = 1000;
constexpr int kDefaultIntervalSeconds = 1800;

// A missing or non-text parameter comes back as an empty string.
QString stringParam(const QJsonObject& params, const char* name) {
    return params.value(name).toString();
}

}  // namespace

ReportMethods::ReportMethods(Repository& repository, ReportJobs& reports,
                             ConfigurationBackup& backup, Monitor& monitor, IpcServer& ipc,
                             TimeSource time, MethodGuards guards)
    : repository_(repository),
      reports_(reports),
      backup_(backup),
      monitor_(monitor),
      ipc_(ipc),
      time_(std::move(time)),
      guards_(std::move(guards)) {}

QJsonObject ReportMethods::start(const QJsonObject& params) {
    return unwrap(reports_.start(stringParam(params, "kind"), params.value("filters").toObject()));
}

QJsonObject ReportMethods::state(const QJsonObject& params) {
    return unwrap(reports_.status(stringParam(params, "jobId")));
}

QJsonObject ReportMethods::read(const QJsonObject& params) {
    const std::int64_t limit = readIntegerParam(params.value("limit"), kChunkLimit, kChunkLimit);
    const std::int64_t offset = readIntegerParam(params.value("offset"), 0, kMaxSafeInteger);
    return unwrap(reports_.read(stringParam(params, "jobId"), offset, limit));
}

QJsonObject ReportMethods::page(const QJsonObject& params) {
    return unwrap(reports_.page(stringParam(params, "jobId"), stringParam(params, "cursor")));
}

QJsonObject ReportMethods::cancel(const QJsonObject& params) {
    return unwrap(reports_.cancel(stringParam(params, "jobId")));
}

// Emptying the id is what closes the upload, since checkUpload refuses when it is empty; the start
// time may keep its old value.
void ReportMethods::clearUpload() {
    uploadBytes_.clear();
    uploadId_.clear();
}

void ReportMethods::checkUpload(const QJsonObject& params) const {
    const QJsonValue given = params.value("uploadId");
    // The empty test comes first so that an empty id from the caller cannot match a closed upload.
    // The age counts from beginUpload and chunks do not extend it; at exactly 600000 ms the upload
    // is still accepted.
    if (uploadId_.isEmpty() || !given.isString() || given.toString() != uploadId_ ||
        uploadStartedMs_ < 0 || time_.monotonicMs() - uploadStartedMs_ > kUploadLifetimeMs) {
        throwError("invalid-upload", "Backup upload expired or is unavailable");
    }
}

QJsonObject ReportMethods::downloadBackup() {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly)) throwError("write-failed", "Backup could not start");
    // The whole backup is built before a job is started, so a failed export leaves no job behind.
    unwrap(backup_.exportTo(buffer));
    buffer.close();
    return unwrap(reports_.startBackup(bytes));
}

QJsonObject ReportMethods::beginUpload(const QJsonObject& params) {
    guards_.check(params);
    // Follows the guard, so a refused call leaves a running upload alone. Once past it, the
    // earlier upload is gone and its id no longer works.
    clearUpload();
    uploadId_ = QUuid::createUuid().toString(QUuid::Id128);
    uploadStartedMs_ = time_.monotonicMs();
    return {{"uploadId", uploadId_},
            {"chunkLimit", qint64(kChunkLimit)},
            {"sizeLimit", qint64(kUploadLimit)}};
}

QJsonObject ReportMethods::uploadChunk(const QJsonObject& params) {
    checkUpload(params);
    const std::int64_t offset = readIntegerParam(params.value("offset"), 0, kUploadLimit);
    const QJsonValue data = params.value("data");
    const auto received = static_cast<std::int64_t>(uploadBytes_.size());
    // The offset must equal the bytes already held, which rules out gaps, overlaps and repeats:
    // after a first chunk of 65536 bytes only offset 65536 is accepted. The text length is tested
    // before decoding, so oversized text is never decoded.
    if (!data.isString() || data.toString().size() > kChunkTextLimit || offset != received) {
        throwError("invalid-chunk", "Invalid backup upload chunk");
    }
    std::optional<QByteArray> chunk = decodeCanonicalBase64(data);
    // The total counts too: with 1,000,000 bytes held, a chunk of 65,536 is refused because
    // 1,065,536 exceeds the limit. The bytes held so far stay, so a smaller chunk can follow at
    // the same offset.
    if (!chunk || chunk->isEmpty() || chunk->size() > kChunkLimit ||
        received + chunk->size() > kUploadLimit) {
        if (chunk) wipeByteArray(*chunk);
        throwError("invalid-chunk", "Backup chunk exceeds limits");
    }
    uploadBytes_.append(*chunk);
    wipeByteArray(*chunk);
    // The new size is also the offset the next chunk must carry.
    return {{"offset", qint64(uploadBytes_.size())}};
}

QJsonObject ReportMethods::previewUpload(const QJsonObject& params) {
    guards_.check(params);
    checkUpload(params);
    // Read in place, so the upload's only copy is the one wiped below.
    QByteArray view =
        QByteArray::fromRawData(uploadBytes_.data(), static_cast<qsizetype>(uploadBytes_.size()));
    QBuffer buffer(&view);
    buffer.open(QIODevice::ReadOnly);
    // The result is kept unopened until the upload is wiped, so a failed preview wipes it too. The
    // buffer reads straight from uploadBytes_ and must be finished with before clearUpload.
    // Another preview needs a new upload.
    Result<QJsonObject> preview = backup_.preview(buffer);
    buffer.close();
    clearUpload();
    return unwrap(std::move(preview));
}

QJsonObject ReportMethods::restoreBackup(const QJsonObject& params) {
    guards_.check(params);
    const QJsonObject restored = unwrap(backup_.restore(params));
    const QJsonObject settings = unwrap(repository_.settings());
    // The restore may have changed the settings, so the interval is read afresh. It is stored in
    // seconds and passed on in milliseconds: 1800 becomes 1,800,000.
    monitor_.setInterval(settings.value("intervalSeconds").toInt(kDefaultIntervalSeconds) * 1000);
    monitor_.refresh(QString());
    ipc_.broadcast("printers.changed", {});
    ipc_.broadcast("settings.changed", {});
    return restored;
}

QJsonObject ReportMethods::previewPage(const QJsonObject& params) {
    const std::int64_t offset = readIntegerParam(params.value("offset"), 0, kNamesOffsetLimit);
    return unwrap(backup_.previewPage(stringParam(params, "previewId"), offset));
}

}  // namespace orv
