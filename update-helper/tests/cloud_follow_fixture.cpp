#include "update-helper/tests/cloud_follow_fixture.h"

#include <QDateTime>
#include <QDir>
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

}  // namespace

void CloudFollowFixture::SetUpTestSuite() {
    // The detached helper has a home and its local application data, nothing of a session.
    home_ = new QTemporaryDir;
    qputenv("HOME", QFile::encodeName(home_->path()));
    qputenv("LOCALAPPDATA", QFile::encodeName(home_->path() + "/AppData/Local"));
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                             "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) {
        qunsetenv(name);
    }
    if (!testCaUnavailable().isEmpty()) trustTestCaInProcess();
    cloud_ = new FakeCloud;
    server_ = new UpdateServer;
    keys_ = new QList<PeerKey>(makeKeys({"k1", "k2"}));
}

void CloudFollowFixture::TearDownTestSuite() {
    delete cloud_;
    delete server_;
    delete keys_;
    delete home_;
    cloud_ = nullptr;
    server_ = nullptr;
    keys_ = nullptr;
    home_ = nullptr;
}

void CloudFollowFixture::SetUp() {
    ASSERT_TRUE(cloud_->error().isEmpty()) << cloud_->error().toStdString();
    ASSERT_TRUE(server_->error().isEmpty()) << server_->error().toStdString();
    ASSERT_EQ(keys_->size(), 2);
    cloud_->reset();
    server_->reset();
    ASSERT_TRUE(temp_.isValid());
    profile_ = QDir(temp_.path()).canonicalPath();
    store_ = std::make_unique<CloudStore>(profile_ + "/cloud.sqlite");
    saveRegistration();
    // Written as the collector writes it: the per-user key under the home directory.
    CredentialStore credentials(profile_ + "/credentials",
                                makeProtectedFileBackend(profile_ + "/credentials"));
    const QJsonObject credential{
        {"serverId", "srv-1"},    {"collectorId", "col-1"},
        {"customerId", "cust-1"}, {"keyId", "key-1"},
        {"token", kToken},        {"key", QString(QByteArray(32, 'k').toBase64())}};
    const auto written = credentials.write(
        kCredentialRef, SecureBytes(QJsonDocument(credential).toJson(QJsonDocument::Compact)));
    ASSERT_TRUE(written.ok() && written.value() == "persistent");
    binding_ = updates::currentCloudBinding(profile_);
    ASSERT_FALSE(binding_.isEmpty());
}

qint64 CloudFollowFixture::nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

QJsonObject CloudFollowFixture::target(const QJsonObject& changes, qint64 issuedAt) const {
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

void CloudFollowFixture::answerTarget(const QJsonObject& target, double delaySeconds) const {
    cloud_->script(
        kTargetKey,
        {{"status", 200}, {"json", QJsonObject{{"target", target}}}, {"delay", delaySeconds}});
}

QByteArray CloudFollowFixture::catalog(const QJsonObject& fields) const {
    const qint64 now = nowMs();
    const QJsonObject request{
        {"op", "catalog"},        {"signer", keys_->at(0).signer()}, {"sequence", 5},
        {"issuedAt", now - 1000}, {"expiresAt", now + kDayMs},       {"releases", QJsonArray()}};
    return metadataPeer(patched(request, fields)).toObject().value("envelope").toString().toUtf8();
}

void CloudFollowFixture::serveCatalog(const QByteArray& body, const QJsonObject& more) const {
    server_->script(kCatalogPath,
                    patched({{"status", 200}, {"body", QString::fromUtf8(body)}}, more));
}

void CloudFollowFixture::saveRegistration(const QJsonObject& changes) const {
    const QJsonObject state{{"status", "active"},
                            {"accessState", "allowed"},
                            {"serverUrl", cloud_->url().toString()},
                            {"serverId", "srv-1"},
                            {"collectorId", "col-1"},
                            {"keyId", "key-1"},
                            {"credentialRef", kCredentialRef}};
    ASSERT_TRUE(store_->saveState(patched(state, changes)).ok());
}

QJsonObject CloudFollowFixture::cloudFollow(const QJsonObject& target) const {
    return {{"cloudFollow",
             QJsonObject{{"target", target},
                         {"binding", binding_},
                         {"registrationGeneration", updates::bindingFingerprint(binding_)}}}};
}

updates::Trust CloudFollowFixture::trust() const { return trustOf({keys_->at(0)}, 1, origin()); }

QString CloudFollowFixture::origin() const { return server_->origin().toString(); }

}  // namespace orv::test
