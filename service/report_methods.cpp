#include <QBuffer>
#include <QUuid>

#include "core/integer_param.h"
#include "core/sealed_envelope.h"
#include "core/value_checks.h"
#include "reports/configuration_backup.h"
#include "reports/report_jobs.h"
#include "service/collector_service_impl.h"
#include "storage/repository.h"

namespace orv {
namespace {

constexpr std::int64_t kChunkLimit = 65536;
constexpr std::int64_t kUploadLimit = 1048576;
constexpr qsizetype kChunkTextLimit = 87384;
constexpr std::int64_t kUploadLifetimeMs = 600000;
constexpr std::int64_t kNamesOffsetLimit = 1000;
constexpr int kDefaultIntervalSeconds = 1800;

QString stringParam(const QJsonObject& params, const char* name) {
    return params.value(name).toString();
}

}  // namespace

void CollectorService::Impl::clearUpload() {
    uploadBytes.clear();
    uploadId.clear();
}

void CollectorService::Impl::checkUpload(const QJsonObject& params) const {
    const QJsonValue given = params.value("uploadId");
    if (uploadId.isEmpty() || !given.isString() || given.toString() != uploadId ||
        uploadStartedMs < 0 || time.monotonicMs() - uploadStartedMs > kUploadLifetimeMs) {
        throwError("invalid-upload", "Backup upload expired or is unavailable");
    }
}

QJsonObject CollectorService::Impl::downloadBackup() {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly)) throwError("write-failed", "Backup could not start");
    unwrap(backup->exportTo(buffer));
    buffer.close();
    return unwrap(reports->startBackup(bytes));
}

QJsonObject CollectorService::Impl::beginUpload(const QJsonObject& params) {
    checkGeneration(params);
    checkIdle();
    clearUpload();
    uploadId = QUuid::createUuid().toString(QUuid::Id128);
    uploadStartedMs = time.monotonicMs();
    return {{"uploadId", uploadId},
            {"chunkLimit", qint64(kChunkLimit)},
            {"sizeLimit", qint64(kUploadLimit)}};
}

QJsonObject CollectorService::Impl::uploadChunk(const QJsonObject& params) {
    checkUpload(params);
    const std::int64_t offset = readIntegerParam(params.value("offset"), 0, kUploadLimit);
    const QJsonValue data = params.value("data");
    const auto received = static_cast<std::int64_t>(uploadBytes.size());
    if (!data.isString() || data.toString().size() > kChunkTextLimit || offset != received) {
        throwError("invalid-chunk", "Invalid backup upload chunk");
    }
    std::optional<QByteArray> chunk = decodeCanonicalBase64(data);
    if (!chunk || chunk->isEmpty() || chunk->size() > kChunkLimit ||
        received + chunk->size() > kUploadLimit) {
        if (chunk) wipeByteArray(*chunk);
        throwError("invalid-chunk", "Backup chunk exceeds limits");
    }
    uploadBytes.append(*chunk);
    wipeByteArray(*chunk);
    return {{"offset", qint64(uploadBytes.size())}};
}

QJsonObject CollectorService::Impl::previewUpload(const QJsonObject& params) {
    checkGeneration(params);
    checkIdle();
    checkUpload(params);
    // Read in place, so the upload's only copy is the one wiped below.
    QByteArray view =
        QByteArray::fromRawData(uploadBytes.data(), static_cast<qsizetype>(uploadBytes.size()));
    QBuffer buffer(&view);
    buffer.open(QIODevice::ReadOnly);
    Result<QJsonObject> preview = backup->preview(buffer);
    buffer.close();
    clearUpload();
    return unwrap(std::move(preview));
}

QJsonObject CollectorService::Impl::restoreBackup(const QJsonObject& params) {
    checkGeneration(params);
    checkIdle();
    const QJsonObject restored = unwrap(backup->restore(params));
    const QJsonObject settings = unwrap(repository.settings());
    monitor->setInterval(settings.value("intervalSeconds").toInt(kDefaultIntervalSeconds) * 1000);
    monitor->refresh(QString());
    ipc.broadcast("printers.changed", {});
    ipc.broadcast("settings.changed", {});
    return restored;
}

void CollectorService::Impl::bindReports() {
    using Params = const QJsonObject&;
    simple("reports.start", [this](Params params) {
        return unwrap(
            reports->start(stringParam(params, "kind"), params.value("filters").toObject()));
    });
    simple("reports.state",
           [this](Params params) { return unwrap(reports->status(stringParam(params, "jobId"))); });
    simple("reports.read", [this](Params params) {
        const std::int64_t limit =
            readIntegerParam(params.value("limit"), kChunkLimit, kChunkLimit);
        const std::int64_t offset = readIntegerParam(params.value("offset"), 0, kMaxSafeInteger);
        return unwrap(reports->read(stringParam(params, "jobId"), offset, limit));
    });
    simple("reports.page", [this](Params params) {
        return unwrap(reports->page(stringParam(params, "jobId"), stringParam(params, "cursor")));
    });
    simple("reports.cancel",
           [this](Params params) { return unwrap(reports->cancel(stringParam(params, "jobId"))); });
    simple("backup.download", [this](Params) { return downloadBackup(); });
    simple("backup.begin", [this](Params params) { return beginUpload(params); });
    simple("backup.chunk", [this](Params params) { return uploadChunk(params); });
    simple("backup.preview", [this](Params params) { return previewUpload(params); });
    simple("backup.page", [this](Params params) {
        const std::int64_t offset = readIntegerParam(params.value("offset"), 0, kNamesOffsetLimit);
        return unwrap(backup->previewPage(stringParam(params, "previewId"), offset));
    });
    simple("backup.restore", [this](Params params) { return restoreBackup(params); });
    simple("backup.cancel", [this](Params) {
        clearUpload();
        return QJsonObject();
    });
}

}  // namespace orv
