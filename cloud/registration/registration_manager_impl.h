#pragma once

#include <memory>

#include <QDeadlineTimer>
#include <QPointer>

#include "cloud/registration/registration_manager.h"
#include "cloud/registration/selection_session.h"
#include "core/utc_time.h"
#include "seams/support_part.h"

namespace orv {

// The one operation holding the busy lock, until its done has been called.
struct RunningOperation {
    RegistrationManager::Completion done;
    bool answered = false;
};

struct RegistrationManager::Impl {
    RegistrationManager& owner;
    CloudStore& cloud;
    CredentialStore& credentials;
    CloudTransport& transport;
    BindingsResolver resolver;
    Clock clock;
    std::function<double()> random;
    bool allowLoopbackHttp;
    bool busy = false;
    bool reauthenticationRequired = false;
    bool authorityChangedMark = false;
    quint64 sessionEpoch = 0;
    std::unique_ptr<SelectionSession> session;
    std::shared_ptr<RunningOperation> running;

    Impl(RegistrationManager& manager, CloudStore& cloudStore, CredentialStore& store,
         CloudTransport& cloudTransport, BindingsResolver bindings, Clock now,
         std::function<double()> randomSource, bool loopback);

    // Runs the operation under the busy lock; its completion releases the lock.
    void exclusive(Completion done, std::function<void(Completion)> operation);
    // A request with "busy" retries every 100 ms until the deadline, at most 51 sends; "http-401"
    // drops the session and forgets the remembered one.
    void request(HttpMethod method, const QUrl& server, const QString& path,
                 const QByteArray& token, const QJsonObject& body, Completion done,
                 std::function<void(QJsonObject)> onSuccess, int attempt, QDeadlineTimer deadline);
    void dropSession(bool forget);
    // The normalised bindings array, also passed by the bindings resolver; thrown errors
    // otherwise.
    QJsonArray validateBindings(const QJsonValue& value) const;
    // The signed-in session allowed to use the customer; thrown errors otherwise.
    const SelectionSession& customerSession(const QString& customerId) const;
    void restoreGrant();
    void saveRememberedSession();
    QJsonObject startUp();

    // Queued sign-outs: each signed-out session's token until its server accepts the sign-out
    // or the token expires. One request at a time, the entries in turn.
    bool revocationInFlight = false;
    int revocationCursor = 0;
    void startSignOutRetries();
    void queueRevocation(const QUrl& server, const QByteArray& token, const QDateTime& expiresAt);
    QJsonObject loadRevocations();
    void saveRevocations(const QJsonArray& items);
    // The queued entries still worth sending; the queue is saved without the others.
    QJsonArray liveRevocations();
    void retryRevocations();

    // The confirmation of a signed-out registration with its own token, inside the enrolment
    // operation that found it unchanged.
    QJsonObject registrationBinding() const;
    void resumeExisting(Completion done, const QString& customerId);
    void finishResume(const Completion& done, const QJsonObject& reply, const QJsonObject& binding,
                      const QJsonValue& generation, const SecureBytes& sessionToken,
                      const QString& customerId);
    // Enrolment, recovery and the pending setup.
    SupportPart* support = nullptr;
    void submit(const QJsonObject& pending, Completion done, int attempt);
    void handleSubmitReply(const QJsonObject& pending, const QUrl& server, const SecureBytes& token,
                           int attempt, Result<QJsonObject> result, const Completion& done);
    void continueAsRecovery(const QJsonObject& pending, const QJsonObject& reply,
                            const Completion& done);
    void apply(const QJsonObject& pending, const QJsonObject& reply, const Completion& done);
    void handleCancelReply(const QString& requestId, const QJsonObject& reply,
                           const Completion& done);
    // Start-up: a registration whose credential cannot be read is marked for re-authentication.
    void checkStoredRegistration();
};

// The selection compared between enrolments: per binding its local printer and identity, and
// its server printer unless the selection names machines.
QStringList selectionKeys(const QJsonArray& bindings, bool machineMode);
// The next contact planned from now under the state's schedule and last upload.
QString plannedNextSync(const QJsonObject& state, const QDateTime& now, double draw);

// Runs an operation body or continuation: a thrown orv::Error, or any other exception as
// "cloud-operation", goes to done; a body that returns has taken over calling done.
template <typename Body>
void guardOperation(const RegistrationManager::Completion& done, Body&& body) {
    try {
        body();
    } catch (const Error& error) {
        done(error);
    } catch (...) {
        done(Error{"cloud-operation", "Cloud operation failed"});
    }
}

}  // namespace orv
