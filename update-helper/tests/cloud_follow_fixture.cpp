#include "update-helper/tests/cloud_follow_fixture.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "core/tests/json_helpers.h"
#include "updates/cloud-follow/registration_binding.h"

namespace orv::test {

namespace {

constexpr qint64 kDayMs = 86400000;
const QString kCredentialRef = QStringLiteral("cloud/registration");

QString localAppData() { return QFile::decodeName(qgetenv("HOME")) + "/AppData/Local"; }

}  // namespace

void CloudFollowPeers::startPeers() {
    // The detached helper has a home and its local application data, nothing of a session.
    home_ = new QTemporaryDir;
    qputenv("HOME", QFile::encodeName(home_->path()));
    qputenv("LOCALAPPDATA", QFile::encodeName(localAppData()));
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                             "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) {
        qunsetenv(name);
    }
    if (!testCaUnavailable().isEmpty()) trustTestCaInProcess();
    cloud_ = new FakeCloud;
    server_ = new UpdateServer;
}

void CloudFollowPeers::stopPeers() {
    delete cloud_;
    delete server_;
    delete home_;
    cloud_ = nullptr;
    server_ = nullptr;
    home_ = nullptr;
}

QString CloudFollowPeers::resetPeers() {
    if (!cloud_->error().isEmpty()) return cloud_->error();
    if (!server_->error().isEmpty()) return server_->error();
    cloud_->reset();
    server_->reset();
    return {};
}

void CloudFollowPeers::registerProfile(const QString& profile) {
    registered_ = profile;
    saveRegistration();
    // Written as the collector writes it: the per-user key under the home directory.
    CredentialStore credentials(profile + "/credentials",
                                makeProtectedFileBackend(profile + "/credentials"));
    const QJsonObject credential{
        {"serverId", "srv-1"},    {"collectorId", "col-1"},
        {"customerId", "cust-1"}, {"keyId", "key-1"},
        {"token", kToken},        {"key", QString(QByteArray(32, 'k').toBase64())}};
    const auto written = credentials.write(
        kCredentialRef, SecureBytes(QJsonDocument(credential).toJson(QJsonDocument::Compact)));
    ASSERT_TRUE(written.ok() && written.value() == "persistent");
    binding_ = updates::currentCloudBinding(profile);
    ASSERT_FALSE(binding_.isEmpty());
}

qint64 CloudFollowPeers::nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

QJsonObject CloudFollowPeers::target(const QJsonObject& changes, qint64 issuedAt) const {
    const qint64 issued = issuedAt < 0 ? nowMs() : issuedAt;
    return patched({{"schema", 1},
                    {"serverId", "srv-1"},
                    {"collectorId", "col-1"},
                    {"installationId", binding_.value("installationId")},
                    {"keyId", "key-1"},
                    {"version", "1.2.0"},
                    {"revision", repeated('b', 40)},
                    {"channel", "stable"},
                    {"issuedAt", issued},
                    {"expiresAt", issued + 120000}},
                   changes);
}

void CloudFollowPeers::answerTarget(const QJsonObject& target, double delaySeconds) {
    cloud_->unscript(kTargetKey);
    cloud_->script(
        kTargetKey,
        {{"status", 200}, {"json", QJsonObject{{"target", target}}}, {"delay", delaySeconds}});
}

QByteArray CloudFollowPeers::signCatalog(const PeerKey& signer, const QJsonObject& fields) {
    const qint64 now = nowMs();
    const QJsonObject request{
        {"op", "catalog"},        {"signer", signer.signer()}, {"sequence", 5},
        {"issuedAt", now - 1000}, {"expiresAt", now + kDayMs}, {"releases", QJsonArray()}};
    return metadataPeer(patched(request, fields)).toObject().value("envelope").toString().toUtf8();
}

void CloudFollowPeers::serveCatalog(const QByteArray& body, const QJsonObject& more) {
    server_->script(kCatalogPath,
                    patched({{"status", 200}, {"body", QString::fromUtf8(body)}}, more));
}

void CloudFollowPeers::saveRegistration(const QJsonObject& changes) const {
    const QJsonObject state{{"status", "active"},
                            {"accessState", "allowed"},
                            {"serverUrl", cloud_->url().toString()},
                            {"serverId", "srv-1"},
                            {"collectorId", "col-1"},
                            {"keyId", "key-1"},
                            {"credentialRef", kCredentialRef}};
    // Closed again at once, as a stopped collector leaves its database.
    CloudStore store(registered_ + "/cloud.sqlite");
    ASSERT_TRUE(store.saveState(patched(state, changes)).ok());
}

QJsonObject CloudFollowPeers::cloudFollow(const QJsonObject& target) const {
    return {{"cloudFollow",
             QJsonObject{{"target", target},
                         {"binding", binding_},
                         {"registrationGeneration", updates::bindingFingerprint(binding_)}}}};
}

int CloudFollowPeers::catalogRequests() {
    int count = 0;
    for (const QJsonValue& request : server_->requests())
        count += request["path"] == QLatin1String(kCatalogPath);
    return count;
}

QString CloudFollowPeers::origin() { return server_->origin().toString(); }

QStringList CloudFollowPeers::detachedEnvironment() {
    return {"/usr/bin/env", "-i", "HOME=" + QFile::decodeName(qgetenv("HOME")),
            "LOCALAPPDATA=" + localAppData()};
}

}  // namespace orv::test
