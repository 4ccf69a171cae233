/*
 * Runs printer support against a fake cloud, with its state and credentials in a temporary
 * directory, so that tests can check what was sent, stored and removed. The fake cloud is shared
 * by the whole suite and reset before each test. SetUp then builds the stores, the recording
 * backend and printer support in that order, signs in, and stores the token under the name that
 * the grants refer to. A test builds a grant, passes it to prepare or calls refresh, which block
 * until the answer arrives, and then inspects the backend's name lists or the support files.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "cloud/support/printer_support.h"
#include "cloud/tests/manager_fixture.h"

namespace orv::test {

// The real file backend, with the names written and removed; a name with the refused prefix is
// kept for the session only, as by a store without persistent storage.
class GatedBackend final : public SecretBackend {
public:
    explicit GatedBackend(std::shared_ptr<SecretBackend> inner) : inner_(std::move(inner)) {}
    Result<bool> write(const QString& name, const SecureBytes& bytes) override {
        // Recorded before the refusal, so a refused name is listed here although it never reaches
        // inner_.
        written.append(name);
        // The empty check is needed because startsWith with an empty prefix is true, which would
        // refuse the names of a backend left at its defaults.
        if (!refusedPrefix.isEmpty() && name.startsWith(refusedPrefix)) {
            return secureStoreUnavailableError();
        }
        return inner_->write(name, bytes);
    }
    Result<SecureBytes> read(const QString& name) override { return inner_->read(name); }
    Result<bool> remove(const QString& name) override {
        removed.append(name);
        return inner_->remove(name);
    }
    QString refusedPrefix;
    QStringList written;
    QStringList removed;

private:
    std::shared_ptr<SecretBackend> inner_;
};

// Printer support on real stores in a scratch directory, over the real cloud client, against the
// fake cloud service's printer-support routes, with a session token from the fake cloud's
// sign-in stored as the grant's token.
class SupportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Trust must be in place before a client connects to the fake cloud. A non-empty text from
        // testCaUnavailable is the case in which this process sets up the trust itself.
        if (!testCaUnavailable().isEmpty()) trustTestCaInProcess();
        cloud = new FakeCloud;
    }
    static void TearDownTestSuite() {
        delete cloud;
        cloud = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(cloud->error().isEmpty()) << cloud->error().toStdString();
        cloud->reset();
        clock.set(QDateTime::currentDateTimeUtc());
        directory = scratch.filePath("printer-support");
        store = std::make_unique<CloudStore>(scratch.filePath("cloud.sqlite"));
        // The fixture keeps its own pointer to the backend that the credential store uses, so a
        // test can set refusedPrefix or read the lists while the store is working.
        backend = std::make_shared<GatedBackend>(makeProtectedFileBackend(
            scratch.filePath("credentials"), scratch.filePath("credential-key")));
        credentials = std::make_unique<CredentialStore>(scratch.filePath("credentials"), backend);
        support = makeSupport(*credentials);
        const Result<QJsonObject> login =
            call(HttpMethod::Post, "/api/login", {}, {{"username", "u"}, {"password", "p"}});
        ASSERT_TRUE(login.ok());
        token = login.value().value("token").toString();
        storeToken("support_grant_test", QJsonObject{{"token", token}});
        serverId = cloud->printerSupport().value("serverId").toString();
    }

    // The parameter hides the member of the same name, hence this->store. Passing another
    // credential store gives a second object over the same cloud store and directory, without
    // replacing support.
    std::unique_ptr<PrinterSupport> makeSupport(CredentialStore& store) {
        return std::make_unique<PrinterSupport>(*this->store, store, transport, directory,
                                                clock.clock());
    }

    // One request of the test itself, outside printer support.
    Result<QJsonObject> call(HttpMethod method, const QString& path, const QByteArray& bearer,
                             const QJsonObject& body) {
        std::optional<Result<QJsonObject>> answer;
        // Goes to the client directly, past the tracking transport, so settled() does not take
        // this request into account.
        client.request(method, cloud->url(), path, bearer, body,
                       [&](Result<QJsonObject> result) { answer = std::move(result); });
        EXPECT_TRUE(waitUntil([&] { return answer.has_value(); }, 15000));
        return answer.value_or(Result<QJsonObject>(Error{"test", "no answer"}));
    }

    // Every request printer support sent has been answered.
    bool settled() {
        return waitUntil([this] { return transport.idle(); });
    }

    // A failed ASSERT returns from this helper alone; the caller runs on with the test marked as
    // failed.
    void storeToken(const QString& name, const QJsonObject& record) {
        ASSERT_TRUE(
            credentials
                ->write(name, SecureBytes(QJsonDocument(record).toJson(QJsonDocument::Compact)))
                .ok());
    }

    // A grant from a fresh sign-in: no server id yet.
    QJsonObject freshGrant() const {
        return {{"origin", cloud->url().toString()},
                {"customerId", "c1"},
                {"installationId", unwrap(store->installationId())},
                {"generation", 1},
                {"tokenRef", "support_grant_test"},
                {"freshAuthentication", true},
                {"networkEnabled", true}};
    }
    // A grant from the active registration.
    QJsonObject registrationGrant() const {
        QJsonObject grant = freshGrant();
        grant["serverId"] = serverId;
        grant["freshAuthentication"] = false;
        return grant;
    }

    // Uses EXPECT because ASSERT needs a function returning void. After a timeout the caller still
    // gets the answers object, in a test that has already failed.
    Answers prepare(const QJsonObject& grant) {
        Answers answers;
        support->prepare(grant, answers.done());
        EXPECT_TRUE(answers.wait());
        return answers;
    }
    Answers refresh() {
        Answers answers;
        support->refresh(answers.done());
        EXPECT_TRUE(answers.wait());
        return answers;
    }

    // The name starts with the 64 hex digits of the SHA-256 of the cloud's URL, so kind "k" gives
    // those digits followed by "-k.json".
    QString supportFile(const QString& kind) const {
        const QByteArray digest =
            QCryptographicHash::hash(cloud->url().toString().toUtf8(), QCryptographicHash::Sha256)
                .toHex();
        return QDir(directory).filePath(QString::fromLatin1(digest) + "-" + kind + ".json");
    }
    static QByteArray contentOf(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The mask drops the User bits, which Qt reports for whoever runs the test. The result is in
    // Qt's flags, not octal: a file with mode 0600 gives 0x6000.
    static int modeOf(const QString& path) {
        return int(QFileInfo(path).permissions() &
                   (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                    QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                    QFile::ExeOther));
    }

    static FakeCloud* cloud;
    QTemporaryDir scratch;
    QString directory;
    ManualClock clock;
    std::unique_ptr<CloudStore> store;
    std::shared_ptr<GatedBackend> backend;
    std::unique_ptr<CredentialStore> credentials;
    CloudClient client{false};
    TrackingTransport transport{client};
    // Members are destroyed in reverse order, so this goes before the transport, client, stores
    // and clock it was built on.
    std::unique_ptr<PrinterSupport> support;
    QString token;
    QString serverId;
};

inline FakeCloud* SupportTest::cloud = nullptr;

}  // namespace orv::test
