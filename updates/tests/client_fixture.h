#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <QJsonObject>
#include <QTemporaryDir>

#include "tests/support/manual_clock.h"
#include "tests/support/qt_printers.h"
#include "updates/client/client.h"
#include "updates/client/transport.h"
#include "updates/tests/metadata_peer.h"

namespace orv::test {

// An update client over a private state directory of its own, a manual clock and a transport of
// the test's choice, with signed metadata from the metadata peer.
class ClientFixture : public ::testing::Test {
public:
    static constexpr qint64 kStart = 1'800'000'000'000;
    static constexpr qint64 kDay = 86'400'000;

    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    void SetUp() override;
    void TearDown() override;

    // The installed build 1.1.0, sequence 1, of this build's product and target.
    static QJsonObject installedBuild();

    // A stored operation of the default release in the given phase, as an approval made it.
    static QJsonObject storedOperation(const QString& phase, const QString& requestId = "stored");

    qint64 nowMs() const { return clock_.now().toMSecsSinceEpoch(); }
    updates::Config config() const;
    std::unique_ptr<updates::Client> makeClient(updates::Transport& transport);
    std::unique_ptr<updates::Client> makeClient(updates::Config config,
                                                updates::Transport& transport);

    // A catalogue envelope signed by the first key; `fields` replaces the request's members
    // ("sequence", "issuedAt", "expiresAt", "releases", "withdrawn", "signer", "payloadSize").
    QByteArray catalog(const QJsonObject& fields = {}) const;
    // A transitions response of these trusts, each signed by the key at the same position.
    static QByteArray transitions(const QList<QJsonObject>& trusts, const QList<PeerKey>& signers);

    // Runs the call and the event loop until its completion has answered.
    static Result<QJsonObject> run(const std::function<void(updates::ClientCompletion)>& call);
    static Result<QJsonObject> checkNow(updates::Client& client);
    static Result<QJsonObject> approveNow(updates::Client& client, const QString& releaseId,
                                          const QString& sha256, const QString& requestId);

    QString path(const QString& name) const { return directory_ + "/" + name; }
    void writeFile(const QString& name, const QJsonObject& object) const;
    void writeRawFile(const QString& name, const QByteArray& bytes) const;
    QJsonObject readFile(const QString& name) const;
    bool fileExists(const QString& name) const;

    static inline QList<PeerKey> keys_;
    static inline QJsonObject release_;  // 1.2.0, sequence 2, stable

    QTemporaryDir temp_;
    QString directory_;
    QString origin_ = kTestOrigin;
    ManualClock clock_;
};

Error failed(const QString& code);
Error invalidProtocolError();

}  // namespace orv::test
