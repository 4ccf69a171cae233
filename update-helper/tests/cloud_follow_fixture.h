#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "storage/cloud_store.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/update_server.h"
#include "updates/tests/metadata_peer.h"

namespace orv {

inline void PrintTo(const Error& error, std::ostream* out) {
    *out << error.code.toStdString() << " / " << error.message.toStdString();
}

}  // namespace orv

namespace orv::test {

// The fake cloud service and the fake update server over HTTPS, and a profile registered with
// that cloud: its registration credential kept by the collector's own backend under a home
// directory of the suite's. The process runs with that home and no desktop session, as the
// detached update helper may.
class CloudFollowPeers {
public:
    static void startPeers();
    static void stopPeers();

protected:
    static constexpr char kTargetKey[] = "POST /api/collectors/update-target";
    static constexpr char kCatalogPath[] = "/api/updates/v1/catalog/stable";
    static constexpr char kToken[] = "collector-token";

    // Empty when both peers listen; otherwise why not. Forgets their scripts and logs.
    static QString resetPeers();
    // The directory's cloud database and credential store hold an active registration.
    void registerProfile(const QString& profile);

    static qint64 nowMs();
    // The cloud's target for the registration, issued at issuedAt (now when negative).
    QJsonObject target(const QJsonObject& changes = {}, qint64 issuedAt = -1) const;
    // The cloud answers every update-target request with {"target"} after the delay.
    static void answerTarget(const QJsonObject& target, double delaySeconds = 0);
    // A catalogue envelope (update_metadata.py "catalog"): sequence 5, issued a second ago, valid
    // a day, no releases; `fields` replaces the request's members.
    static QByteArray signCatalog(const PeerKey& signer, const QJsonObject& fields = {});
    // The update server serves the body as the stable catalogue, with further reply members.
    static void serveCatalog(const QByteArray& body, const QJsonObject& more = {});
    // The registration state as the collector stores it, with changes.
    void saveRegistration(const QJsonObject& changes = {}) const;
    // {"cloudFollow"} of an operation approved under the registration and the target.
    QJsonObject cloudFollow(const QJsonObject& target) const;
    static int catalogRequests();
    static QString origin();
    // A command prefix that runs a program with only the suite's HOME and LOCALAPPDATA.
    static QStringList detachedEnvironment();

    static inline FakeCloud* cloud_ = nullptr;
    static inline UpdateServer* server_ = nullptr;
    static inline QTemporaryDir* home_ = nullptr;
    QString registered_;
    QJsonObject binding_;
};

}  // namespace orv::test
