#include "update-helper/cloud_follow_guard.h"

#include <algorithm>
#include <optional>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTimer>
#include <QUrl>

#include "cloud/client/cloud_client.h"
#include "core/clock.h"
#include "core/credential_store.h"
#include "core/headers/guard.h"
#include "core/platform/protected_file_backend.h"
#include "storage/cloud_store.h"
#include "updates/client/https_transport.h"
#include "updates/cloud-follow/cloud_follow_contact.h"
#include "updates/cloud-follow/cloud_follow_target.h"
#include "updates/cloud-follow/registration_binding.h"

namespace orv::updates {

namespace {

constexpr int kCatalogWindowMs = 5000;
constexpr qsizetype kMaxCatalogBytes = 360000;
constexpr qint64 kAuthorityWindowMs = 120000;
const QString kCatalogPath = QStringLiteral("/api/updates/v1/catalog/");

const Error& authorityUnavailable() {
    static const Error error{"cloud-target-unavailable", "Current Cloud authority unavailable"};
    return error;
}

// The target the cloud names now, through the collector's own contact, waited for in a local
// loop: the cloud client's deadline ends the request, so there is no timer here.
Result<QJsonObject> refreshTarget(CloudFollowContact& contact, const QJsonObject& operation) {
    std::optional<Result<QJsonObject>> answer;
    QEventLoop loop;
    contact.refresh(operation, [&](Result<QJsonObject> result) {
        answer = std::move(result);
        loop.quit();
    });
    if (!answer) loop.exec();
    return std::move(*answer);
}

// The channel's catalogue body, within 5,000 ms by a timer of our own: a transport that would
// have finished later counts as no answer.
Result<QByteArray> fetchCatalog(const QUrl& url) {
    HttpsTransport transport;
    QByteArray body;
    std::optional<Result<QJsonObject>> finished;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may fire up to 5% early.
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        transport.cancel();
        loop.quit();
    });
    timer.start(kCatalogWindowMs);
    transport.get(
        url, 0, QByteArray(),
        [](int status, const HeaderMap& headers) {
            return status == 200 && (!headers.contains("content-encoding") ||
                                     headers.value("content-encoding") == "identity");
        },
        [&](const QByteArray& chunk) {
            if (body.size() + chunk.size() > kMaxCatalogBytes) return false;
            body.append(chunk);
            return true;
        },
        [&](Result<QJsonObject> result) {
            finished = std::move(result);
            loop.quit();
        });
    if (!finished) loop.exec();
    if (!finished || !timer.isActive()) return authorityUnavailable();
    timer.stop();
    if (!finished->ok()) return finished->error();
    return body;
}

// The live profile has been sealed before the guard runs and a refusal checks it against that
// seal, but a read-only connection to a database in WAL mode leaves an empty -wal file and a
// -shm index behind. The collector is held off the profile meanwhile, so the two files the reads
// made are removed again once every connection is closed; a -wal that holds anything stays.
class DatabaseTraces {
public:
    explicit DatabaseTraces(const QString& database)
        : wal_(database + "-wal"),
          shm_(database + "-shm"),
          hadWal_(QFileInfo::exists(wal_)),
          hadShm_(QFileInfo::exists(shm_)) {}
    ~DatabaseTraces() {
        if (hadWal_ || hadShm_) return;
        const QFileInfo wal(wal_);
        if (wal.exists() && (wal.isSymLink() || !wal.isFile() || wal.size() != 0)) return;
        QFile::remove(wal_);
        const QFileInfo shm(shm_);
        if (shm.isFile() && !shm.isSymLink()) QFile::remove(shm_);
    }
    DatabaseTraces(const DatabaseTraces&) = delete;
    DatabaseTraces& operator=(const DatabaseTraces&) = delete;

private:
    QString wal_;
    QString shm_;
    bool hadWal_;
    bool hadShm_;
};

QJsonObject authority(const InstallerConfig& config, const QJsonObject& operation,
                      const Trust& trust, const CatalogState& state) {
    const QString& profile = config.profileDirectory;
    const DatabaseTraces traces(profile + "/cloud.sqlite");
    const QString credentialRoot = profile + "/credentials";
    CredentialStore credentials(credentialRoot, makeProtectedFileBackend(credentialRoot));
    CloudClient client(false);
    CloudFollowContact contact(profile, credentials, client, currentUtcMs);

    const QJsonObject registration = unwrap(CloudStore::registrationContext(profile));
    const QJsonObject refreshed = unwrap(refreshTarget(contact, operation));
    const QJsonObject target = refreshed.value("target").toObject();

    const QJsonObject binding =
        operation.value("cloudFollow").toObject().value("binding").toObject();
    const qint64 requestedAt = currentUtcMs();
    QElapsedTimer elapsed;
    elapsed.start();

    const QByteArray body = unwrap(
        fetchCatalog(QUrl(trust.origin + kCatalogPath + target.value("channel").toString())));

    const qint64 now = currentUtcMs();
    requireCloudAuthority(
        now >= requestedAt &&
        elapsed.elapsed() <
            std::min(target.value("expiresAt").toInteger() - requestedAt, kAuthorityWindowMs));
    unwrap(parseCloudFollowTarget(target, binding, now));

    const Result<QJsonObject> second = CloudStore::registrationContext(profile);
    const QJsonObject current = second.ok() && isCloudFollowEligible(second.value())
                                    ? second.value().value("binding").toObject()
                                    : QJsonObject();
    const QJsonObject third = unwrap(CloudStore::registrationContext(profile));
    requireCloudAuthority(current == binding && third == registration);

    const VerifiedCatalog catalog = unwrap(verifyCatalog(body, trust, state, now));
    requireCloudAuthority(isCatalogFresh(catalog, state, now));
    return {{"target", target},
            {"catalogEnvelope", QJsonDocument::fromJson(body).object()},
            {"catalogAcceptedAtMs", catalog.acceptedAtMs}};
}

}  // namespace

CloudFollowGuard makeCloudFollowGuard(const InstallerConfig& config) {
    return [config](const QJsonObject& operation, const Trust& trust,
                    const CatalogState& state) -> Result<QJsonObject> {
        return guardWith(authorityUnavailable(),
                         [&] { return authority(config, operation, trust, state); });
    };
}

}  // namespace orv::updates
