/*
 * Downloads an approved artifact into a private staging directory, resumes partial files and
 * verifies the result. download() checks authorization and disk space, hashes the bytes already
 * present and starts the transfer; its callbacks then check the headers, store the pieces and
 * finish the operation. The phase moves from "downloading" through "verifying" to "ready", or to
 * "failed" by way of failOperation(). Callbacks carry the generation they started with, so a
 * cancelled transfer cannot alter a later one.
 */
#include <algorithm>

#include <QFileInfo>
#include <QStorageInfo>
#include <QUrl>

#include "core/platform/ownership.h"
#include "updates/client/client.h"
#include "updates/client/client_impl.h"
#include "updates/cloud-follow/cloud_follow_target.h"
#include "updates/cloud-follow/registration_binding.h"
#include "updates/metadata/operation_record.h"
#include "updates/metadata/operation_rules.h"
#include "updates/platform/staging_file.h"

namespace orv::updates {

namespace {

constexpr qint64 kHeadroomBytes = 67108864;  // 64 MiB left free beyond the artifact
constexpr qint64 kPieceBytes = 65536;
constexpr qint64 kCloudRetryBaseMs = 60000;
constexpr qint64 kCloudRetryMaxMs = 3600000;
constexpr qint64 kCloudJitterMs = 10000;

QString artifactPath(const QString& staging) { return staging + "/artifact.part"; }
QString reservationPath(const QString& staging) { return staging + "/reservation"; }

// Returns -1 when the volume cannot be queried, which download() treats as a failure and not as a
// full disk with zero bytes.
qint64 volumeFreeBytes(const QString& directory) {
    const QStorageInfo volume(directory);
    return volume.isValid() && volume.isReady() ? volume.bytesAvailable() : -1;
}

// A file that does not pass the ownership check is left where it is.
void removePrivateFile(const QString& path) {
    if (QFileInfo::exists(path) && verifyPrivateFile(path).ok()) QFile::remove(path);
}

}  // namespace

void Client::Impl::clearStaging(bool removeArtifact) {
    // Both files are closed before removal, since some platforms refuse to delete an open file.
    artifactFile.reset();
    reservationFile.reset();
    const QString staging = stagingDirectory();
    if (!ensurePrivateDirectory(staging, false).ok()) return;
    removePrivateFile(reservationPath(staging));
    // When the artifact is kept, received still matches it and the transfer can be resumed.
    if (removeArtifact) {
        removePrivateFile(artifactPath(staging));
        received = 0;
    }
}

// Pass true when the stored bytes are unusable, and false when a later attempt may continue from
// them. Clearing busy also makes a following artifactDone() return early, so the first error code
// stands.
void Client::Impl::failOperation(const QString& code, bool removeArtifact) {
    clearStaging(removeArtifact);
    operation.insert("phase", "failed");
    operation.insert("errorCode", code);
    errorCode = code;
    busy = false;
    saveOperation();
    notifyStatus();
}

// Locally approved operations do not depend on the cloud context and count as current. For the
// others, target fields besides version and channel may differ without making the operation stale.
bool Client::Impl::isCloudFollowCurrent() const {
    if (operation.value("actor") != QJsonValue("cloud-follow-policy")) return true;
    const QJsonObject record = operation.value("cloudFollow").toObject();
    const QJsonObject target = record.value("target").toObject();
    return hasValidCloudFollowContext() &&
           record.value("registrationGeneration") ==
               QJsonValue(bindingFingerprint(contextBinding)) &&
           target.value("version") == contextTarget.value("version") &&
           target.value("channel") == contextTarget.value("channel");
}

bool Client::Impl::isReleaseStillAuthorized() const {
    if (!isCloudFollowCurrent()) return false;
    if (!isCatalogFresh(catalog, catalogState, now())) return false;
    const QJsonValue release = operation.value("release");
    if (operation.value("actor") == QJsonValue("cloud-follow-policy")) {
        // The match is made again from the present context, and the result must equal the stored
        // release in full.
        const auto matched =
            matchCloudFollowRelease(catalog.payload, config.installed, contextTarget);
        return matched.ok() && QJsonValue(matched.value()) == release;
    }
    if (catalog.payload.value("withdrawn").toArray().contains(release.toObject().value("id")))
        return false;
    // The whole release object is compared, so a changed field in the new catalog withdraws
    // authorization even if the ID is the same.
    return catalog.payload.value("releases").toArray().contains(release);
}

// Callers must come with busy clear, since a busy client fails the operation here instead of
// queueing. There is no return value: the outcome is in the operation's phase.
void Client::Impl::download() {
    const QJsonObject release = operation.value("release").toObject();
    const qint64 total = release.value("size").toInteger(0);
    if (!ready || busy || !isReleaseStillAuthorized()) {
        return failOperation("verification-failed", true);
    }
    const QString staging = stagingDirectory();
    if (!ensurePrivateDirectory(staging, true).ok()) return failOperation("download-failed", true);
    const QString artifact = artifactPath(staging);
    const QString reservation = reservationPath(staging);
    if (!verifyPrivateFile(artifact).ok() || !verifyPrivateFile(reservation).ok()) {
        return failOperation("download-failed", false);
    }
    const QByteArray etag = "\"" + release.value("sha256").toString().toLatin1() + "\"";
    received = QFileInfo::exists(artifact) ? QFileInfo(artifact).size() : 0;
    // A partial file is kept if it is shorter than the release and the saved etag names the same
    // hash. With a total of 1000 bytes, 400 are resumed, while a file of 1000 is discarded and
    // fetched again.
    if (!(received < total && operation.value("etag").toString().toLatin1() == etag)) {
        QFile::remove(artifact);
        received = 0;
    }
    const qint64 available =
        config.freeSpace ? config.freeSpace(staging) : volumeFreeBytes(staging);
    // Only the missing bytes count: a 100 MiB artifact with 40 MiB present needs 60 + 64 = 124 MiB
    // free.
    if (available < 0 || available < total - received + kHeadroomBytes) {
        return failOperation("download-failed", false);
    }
    // The reservation file claims the space for the missing bytes, so other programs cannot use it
    // up during the transfer. It shrinks as the artifact grows.
    reservationFile = openStagingFile(reservation, true);
    if (!reservationFile || !reserveSpace(*reservationFile, total - received)) {
        return failOperation("download-failed", false);
    }
    artifactFile = openStagingFile(artifact, false);
    if (!artifactFile) return failOperation("download-failed", false);
    // The final hash covers the whole file, so bytes from an earlier attempt are hashed again
    // first. Reading to the end also leaves the file positioned for appending.
    sha256.reset();
    while (!artifactFile->atEnd()) {
        const QByteArray block = artifactFile->read(kPieceBytes);
        // An empty block before the end of the file is a read error; without this test the loop
        // would not finish.
        if (block.isEmpty()) return failOperation("download-failed", true);
        sha256.addData(block);
    }
    operation.insert("phase", "downloading");
    if (!saveOperation()) return clearStaging(false);

    busy = true;
    const quint64 started = ++generation;
    const qint64 offset = received;
    const QUrl url(trust.origin + "/api/updates/v1/artifacts/" +
                   release.value("sha256").toString());
    transport.get(
        url, offset, etag,
        [this, alive = alive, started, offset, total, etag](int status, const HeaderMap& headers) {
            return *alive && acceptArtifactHeaders(started, offset, total, etag, status, headers);
        },
        [this, alive = alive, started, total](const QByteArray& piece) {
            return *alive && storeArtifactPiece(started, total, piece);
        },
        [this, alive = alive, started, total](Result<QJsonObject> result) {
            if (*alive) artifactDone(started, total, result);
        });
}

bool Client::Impl::acceptArtifactHeaders(quint64 started, qint64 offset, qint64 total,
                                         const QByteArray& etag, int status,
                                         const HeaderMap& headers) {
    if (started != generation) return false;
    const QByteArray encoding = headers.value("content-encoding");
    // A transfer resumed at 400 of 1000 must answer 206 with "bytes 400-999/1000" and, if given, a
    // content-length of 600. A plain 200 is refused, because its body would start at byte 0 and be
    // appended to the old part.
    const bool fits = (encoding.isEmpty() || encoding == "identity") &&
                      headers.value("etag") == etag &&
                      (offset > 0 ? status == 206 && headers.value("content-range") ==
                                                         "bytes " + QByteArray::number(offset) +
                                                             "-" + QByteArray::number(total - 1) +
                                                             "/" + QByteArray::number(total)
                                  : status == 200) &&
                      (!headers.contains("content-length") ||
                       headers.value("content-length") == QByteArray::number(total - offset));
    if (!fits) {
        failOperation("verification-failed", true);
        return false;
    }
    // Saved before the first piece arrives, so an interrupted file can be recognised by the next
    // download().
    operation.insert("etag", QString::fromLatin1(etag));
    return saveOperation();
}

bool Client::Impl::storeArtifactPiece(quint64 started, qint64 total, const QByteArray& piece) {
    if (started != generation) return false;
    // More bytes than announced count as a verification failure. Past that test the code changes,
    // as what can still go wrong is the disk.
    QString code = "verification-failed";
    if (busy && received + piece.size() <= total) {
        code = "download-failed";
        // The reservation gives up the space just before the artifact takes it. With a total of
        // 1000, 400 received and a piece of 100, it shrinks to 500 and the artifact then grows to
        // 500.
        if (reservationFile->resize(total - received - piece.size()) &&
            artifactFile->write(piece) == piece.size()) {
            received += piece.size();
            emit owner->statusChanged();
            sha256.addData(piece);
            return true;
        }
    }
    // The artifact is removed because a short write would leave the file out of step with received
    // and the hash.
    failOperation(code, true);
    return false;
}

void Client::Impl::artifactDone(quint64 started, qint64 total, const Result<QJsonObject>& result) {
    if (started != generation || !busy) return;
    if (!result.ok()) {
        if (operation.value("actor") == QJsonValue("cloud-follow-policy")) {
            const qint64 failed = operation.value("cloudTransferFailures").toInteger(0);
            const qint64 jitter = static_cast<qint64>(
                (static_cast<quint64>(random()) * static_cast<quint64>(kCloudJitterMs + 1)) >> 32);
            // With no earlier failure the wait is 60000 ms plus up to 10000 of jitter, and after
            // five it is 1920000 plus jitter. From six on, 3840000 is cut to 3600000, jitter
            // included.
            const qint64 delay =
                std::min(kCloudRetryBaseMs * (qint64(1) << std::min<qint64>(failed, 6)) + jitter,
                         kCloudRetryMaxMs);
            operation.insert("cloudTransferFailures", failed + 1);
            operation.insert("cloudTransferRetryAt", now() + delay);
        }
        // The partial file stays, so the next attempt can ask for the rest.
        return failOperation("download-failed", false);
    }
    operation.insert("phase", "verifying");
    if (!saveOperation()) {
        clearStaging(false);
        busy = false;
        return;
    }
    const QString sha = operation.value("release").toObject().value("sha256").toString();
    // The flush comes before "ready" is recorded, so that phase is not saved for data still
    // waiting in a cache.
    if (received != total || QString::fromLatin1(sha256.hex()) != sha ||
        !flushToDisk(*artifactFile)) {
        return failOperation("verification-failed", true);
    }
    clearStaging(false);
    busy = false;
    operation.insert("phase", "ready");
    saveOperation();
    notifyStatus();
}

void Client::resume(ClientCompletion done) {
    Impl& d = *impl_;
    const QJsonObject& op = d.operation;
    static const QStringList phases{"approved", "downloading", "verifying"};
    // Limits failed cloud-directed operations alone: they need a download failure whose retry time
    // has come. Local ones may be resumed at once.
    const bool cloudRetryDue = op.value("actor") != QJsonValue("cloud-follow-policy") ||
                               op.value("phase") != QJsonValue("failed") ||
                               (op.value("errorCode") == QJsonValue("download-failed") &&
                                op.contains("cloudTransferRetryAt") &&
                                d.now() >= op.value("cloudTransferRetryAt").toInteger());
    if (!d.ready || d.busy || !isCancellable(op) || !d.isCloudFollowCurrent() || !cloudRetryDue) {
        return done(updateRequestFailed("update-busy"));
    }
    const Impl::Ticket ticket = d.hold(std::move(done));
    check([this, alive = d.alive, ticket](Result<QJsonObject> checked) {
        if (!*alive) return;
        Impl& d = *impl_;
        if (!checked.ok()) return d.answer(ticket, checked.error());
        if (!d.isReleaseStillAuthorized()) {
            return d.answer(ticket, updateRequestFailed("verification-failed"));
        }
        d.download();
        // Answers with the record as download() left it, so a transfer that could not start shows
        // up in the phase and not as an error.
        d.answer(ticket, operationCore(d.operation));
    });
}

}  // namespace orv::updates
