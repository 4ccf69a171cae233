#pragma once

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QString>
#include <QTimer>

#include "updates/client/client.h"
#include "updates/client/running_sha256.h"
#include "updates/client/transport.h"
#include "updates/installation/state_store.h"
#include "updates/metadata/catalog.h"
#include "updates/metadata/trust.h"

// The update client's state, shared by the files that hold its flows (construction and status,
// checks, approval).
namespace orv::updates {

// Every refusal of the client carries this message unless a flow names another.
Error updateRequestFailed(const QString& code);

struct Client::Impl {
    // A caller waiting for an asynchronous flow; answered once, by the flow or by destruction.
    using Ticket = quint64;

    Impl(Client* owner, Config config, Transport& transport);

    Client* owner;
    Config config;
    Transport& transport;
    StateStore store;
    Trust trust;
    QJsonObject state;
    QJsonObject operation;
    VerifiedCatalog catalog;
    CatalogState catalogState;
    QString errorCode;
    QJsonObject contextTarget;
    QJsonObject contextBinding;
    std::function<bool(const QJsonObject&, const QJsonObject&)> bindingPredicate;
    std::function<bool()> cloudPolicy;
    QString currentChannel;
    bool ready = false;
    bool busy = false;
    bool automaticChecks = false;
    qint32 failures = 0;
    bool handoffPending = false;
    qint64 retryTime = 0;
    QTimer checkTimer;
    std::unique_ptr<QFile> artifactFile;
    std::unique_ptr<QFile> reservationFile;
    RunningSha256 sha256;
    qint64 received = 0;
    quint64 generation = 0;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::map<Ticket, ClientCompletion> waiting;
    Ticket nextTicket = 0;

    void construct();
    qint64 now() const { return config.clock(); }
    quint32 random() const;

    Ticket hold(ClientCompletion done);
    void answer(Ticket ticket, Result<QJsonObject> result);
    void answerStopped();

    bool saveState();
    bool saveOperation();
    void notifyStatus();
    QString effectiveChannel() const;
    void syncChannel();
    QJsonObject availableReleases() const;
    // The releases list of the verified catalogue for one channel, kept until either changes:
    // judging every release against the installed build is most of what a status costs.
    mutable std::optional<std::pair<QString, QJsonArray>> availableCache;
    CatalogState channelState(const QString& channel) const;
    // Approvals that can never act again (a target not above the installed build) go before a
    // write that adds one, so state.json stays below its cap; the current operation's stays.
    void pruneApprovals();
    bool hasValidCloudFollowContext() const;
    // A cloud-directed operation that the update helper refused, with its refusal archived,
    // may give way to a new cloud-directed approval.
    bool mayReplaceRefusedOperation() const;

    void check(Ticket ticket);
    void checkCatalog(Ticket ticket);
    void transitionsDone(quint64 started, Ticket ticket, const QByteArray& body,
                         const Result<QJsonObject>& result);
    void catalogDone(quint64 started, Ticket ticket, const QByteArray& body,
                     const Result<QJsonObject>& result);
    // One metadata GET of at most `cap` body bytes; `done` runs only while the client lives.
    void getMetadata(const QString& path, qsizetype cap,
                     std::function<void(const QByteArray&, const Result<QJsonObject>&)> done);
    void scheduleNextCheck();

    QString stagingDirectory() const { return store.directory() + "/staging"; }
    void download();
    bool acceptArtifactHeaders(quint64 started, qint64 offset, qint64 total, const QByteArray& etag,
                               int status, const HeaderMap& headers);
    bool storeArtifactPiece(quint64 started, qint64 total, const QByteArray& piece);
    void artifactDone(quint64 started, qint64 total, const Result<QJsonObject>& result);
    void clearStaging(bool removeArtifact);
    void failOperation(const QString& code, bool removeArtifact);
    bool isReleaseStillAuthorized() const;
    // The operation is local, or cloud-directed and still what the cloud-follow context names.
    bool isCloudFollowCurrent() const;
    void armCheckTimer(qint64 delayMs);
};

}  // namespace orv::updates
