#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include "storage/cloud_store.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/update_server.h"
#include "updates/metadata/trust.h"
#include "updates/tests/metadata_peer.h"

namespace orv {

inline void PrintTo(const Error& error, std::ostream* out) {
    *out << error.code.toStdString() << " / " << error.message.toStdString();
}

}  // namespace orv

namespace orv::test {

// A profile registered with the fake cloud service, its registration credential kept by the
// collector's own backend under a home directory of the test's, and the fake update server as
// the trust origin. The process runs with that home and no desktop session, as the detached
// update helper may.
class CloudFollowFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static constexpr char kTargetKey[] = "POST /api/collectors/update-target";
    static constexpr char kCatalogPath[] = "/api/updates/v1/catalog/stable";
    static constexpr char kToken[] = "collector-token";

    static qint64 nowMs();
    // The cloud's target for the registration, issued at issuedAt (now when negative).
    QJsonObject target(const QJsonObject& changes = {}, qint64 issuedAt = -1) const;
    // The cloud answers the next update-target requests with {"target"} after the delay.
    void answerTarget(const QJsonObject& target, double delaySeconds = 0) const;
    // A catalogue envelope signed by the trust's key: sequence 5, issued a second ago, valid a
    // day, with `fields` replacing the request's members (update_metadata.py "catalog").
    QByteArray catalog(const QJsonObject& fields = {}) const;
    // The update server serves the body as the stable catalogue, with further reply members.
    void serveCatalog(const QByteArray& body, const QJsonObject& more = {}) const;
    // The registration state as the collector stores it, with changes.
    void saveRegistration(const QJsonObject& changes = {}) const;

    // {"cloudFollow"} of an operation approved under the registration and the target.
    QJsonObject cloudFollow(const QJsonObject& target) const;
    // Trusts k1 alone; k2 is a key nobody trusts.
    updates::Trust trust() const;
    QString origin() const;

    static inline FakeCloud* cloud_ = nullptr;
    static inline UpdateServer* server_ = nullptr;
    static inline QList<PeerKey>* keys_ = nullptr;
    static inline QTemporaryDir* home_ = nullptr;
    QTemporaryDir temp_;
    QString profile_;
    QJsonObject binding_;
    std::unique_ptr<CloudStore> store_;
};

}  // namespace orv::test
