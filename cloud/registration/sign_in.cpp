/*
 * Opens, refreshes, stores and restores the sign-in session through which a customer and its
 * printers are chosen. Signing in and refreshing set the session's customers and then save the
 * session if it is remembered; the printer requests go through customerSession, which checks
 * expiry and customer access before the token is used. These operations run under the busy lock
 * until their done is called. restoreGrant sends its request directly through the transport
 * without that lock, so its reply handler checks both token and session epoch before it touches
 * the session.
 */
#include <QJsonDocument>

#include "cloud/registration/bounded_string.h"
#include "cloud/registration/path_segment.h"
#include "cloud/registration/registration_manager_impl.h"
#include "core/credential_store.h"
#include "core/server_url.h"
#include "core/stored_object.h"
#include "core/utc_time.h"

namespace orv {

namespace {

const QString kSessionRecord = QStringLiteral("cloud_selection_session");
constexpr int kRequestDeadlineMs = 5000;

// The deadline starts counting here and is handed on with attempt 0, so all retries of one request
// share the same five seconds. At 100 ms apart that is 50 waits, hence at most 51 sends.
QDeadlineTimer requestDeadline() { return QDeadlineTimer(kRequestDeadlineMs); }

// A value that is not a string is parsed as empty text, so callers must test isValid() before
// comparing the result.
QDateTime parseTime(const QJsonValue& value) { return parseUtcText(value.toString()); }

bool isCustomer(const QJsonValue& entry) {
    return entry.isObject() && isBoundedString(entry["id"], 200) &&
           isBoundedString(entry["name"], 500);
}

// Wipes the bytes that held a token once they are no longer needed.
struct WipedBytes {
    QByteArray bytes;
    // Runs when an exception leaves the scope too, so the error paths need no wiping of their own.
    ~WipedBytes() { wipeByteArray(bytes); }
};

}  // namespace

void RegistrationManager::login(const QJsonObject& params, Completion done) {
    impl->exclusive(std::move(done), [this, params](Completion done) {
        Impl& self = *impl;
        // Signed out from here on, whatever the outcome.
        self.dropSession(true);
        // A grant of the old session must not outlive it.
        if (self.support) self.support->reset();
        const QUrl server =
            unwrap(validateServerUrl(params.value("serverUrl").toString(), self.allowLoopbackHttp));
        const QJsonValue username = params.value("username");
        const QJsonValue password = params.value("password");
        if (!isBoundedString(username, 200) || !isBoundedString(password, 4096)) {
            throwError("invalid-input", "Enter username and password");
        }
        // The two flags only ask for a selection session that is remembered; the reply decides
        // whether either was granted.
        const QJsonObject body{{"username", username},
                               {"password", password},
                               {"selectionSession", true},
                               {"rememberSession", true}};
        const QPointer<RegistrationManager> guard(this);
        self.request(
            HttpMethod::Post, server, "/api/login", {}, body, done,
            [guard, server, name = username.toString(), done](const QJsonObject& reply) {
                Impl& self = *guard->impl;
                const QDateTime expiresAt = parseTime(reply.value("expiresAt"));
                // A token that has already expired by the local clock is refused here, as
                // customerSession would reject it on first use.
                if (!isBoundedString(reply.value("token"), 4096) ||
                    !reply.value("customers").isArray() || !expiresAt.isValid() ||
                    expiresAt <= self.clock()) {
                    throwError("invalid-response", "Invalid login response");
                }
                // The session is built aside and installed only after every customer has passed.
                // One bad entry therefore leaves the manager signed out rather than holding a
                // partial customer list.
                auto session = std::make_unique<SelectionSession>();
                session->username = name;
                session->selectionSession = reply.value("selectionSession").toBool(false);
                // Only a selection session can count as remembered, and this flag alone decides
                // whether saveRememberedSession writes anything.
                session->rememberedSession =
                    session->selectionSession && reply.value("rememberedSession").toBool(false);
                session->serverUrl = server;
                session->token = SecureBytes(reply.value("token").toString().toUtf8());
                session->expiresAt = expiresAt;
                for (const QJsonValue& entry : reply.value("customers").toArray()) {
                    if (!isCustomer(entry)) {
                        throwError("invalid-response", "Invalid customer response");
                    }
                    const QString id = entry["id"].toString();
                    session->customers.append(QJsonObject{{"id", id}, {"name", entry["name"]}});
                    session->customerIds.insert(id);
                }
                // Must come before the save, which reads the installed session.
                self.session = std::move(session);
                self.saveRememberedSession();
                done(QJsonObject{{"customers", self.session->customers}});
            },
            0, requestDeadline());
    });
}

void RegistrationManager::refreshCustomers(const QJsonObject&, Completion done) {
    impl->exclusive(std::move(done), [this](Completion done) {
        Impl& self = *impl;
        if (!isAuthenticated()) {
            throwError("authentication-required", "Sign in to refresh customers");
        }
        // This copy lets the reply handler recognise whether the session it was sent for is still
        // the current one.
        const SecureBytes sent = self.session->token;
        // Makes a start-up reply still on its way to restoreGrant's handler stale. The token is
        // unchanged, so the token check alone would let that older customer list overwrite the one
        // fetched here.
        ++self.sessionEpoch;
        const QPointer<RegistrationManager> guard(this);
        WipedBytes token{sent.toByteArray()};
        self.request(
            HttpMethod::Get, self.session->serverUrl, "/api/collector-session", token.bytes, {},
            done,
            [guard, sent, done](const QJsonObject& reply) {
                Impl& self = *guard->impl;
                // The session may have been dropped or replaced while the request was out; without
                // this check, one session's customers could be attached to another.
                if (!self.session || !(self.session->token == sent)) {
                    throwError("authentication-required", "Cloud session changed. Sign in again.");
                }
                const QJsonValue customers = reply.value("customers");
                if (!customers.isArray()) throwError("invalid-response", "Invalid customer list");
                // The whole list is checked, repeated ids included, before the session is touched,
                // so a bad reply leaves the previous customers in place. The ids and the list must
                // change together, because access is decided by the ids while the list is what
                // gets shown and saved.
                QSet<QString> ids;
                for (const QJsonValue& entry : customers.toArray()) {
                    if (!isCustomer(entry) || ids.contains(entry["id"].toString())) {
                        throwError("invalid-response", "Invalid customer list");
                    }
                    ids.insert(entry["id"].toString());
                }
                self.session->customerIds = ids;
                self.session->customers = customers.toArray();
                self.saveRememberedSession();
                done(guard->state());
            },
            0, requestDeadline());
    });
}

// The reference points into the current session and dies when that is dropped or replaced. Callers
// use it only while building the request and do not capture it in a reply handler.
const SelectionSession& RegistrationManager::Impl::customerSession(
    const QString& customerId) const {
    // A session expiring exactly now already counts as expired.
    if (!session || !(session->expiresAt > clock())) {
        throwError("authentication-required", "Authenticate again before selecting printers");
    }
    if (!session->customerIds.contains(customerId)) {
        throwError("access-denied", "Customer access denied");
    }
    return *session;
}

void RegistrationManager::lookup(const QJsonObject& params, Completion done) {
    impl->exclusive(std::move(done), [this, params](Completion done) {
        const SelectionSession& session =
            impl->customerSession(params.value("customerId").toString());
        WipedBytes token{session.token.toByteArray()};
        // The caller's parameters are sent on unchanged as the body; only the customer id has been
        // checked, against the session.
        impl->request(
            HttpMethod::Post, session.serverUrl, "/api/printers/lookup", token.bytes, params, done,
            [done](const QJsonObject& reply) { done(reply); }, 0, requestDeadline());
    });
}

void RegistrationManager::printers(const QJsonObject& params, Completion done) {
    impl->exclusive(std::move(done), [this, params](Completion done) {
        const QString customerId = params.value("customerId").toString();
        const SelectionSession& session = impl->customerSession(customerId);
        WipedBytes token{session.token.toByteArray()};
        // The customer id is encoded because it has to stay a single segment of the path.
        impl->request(
            HttpMethod::Get, session.serverUrl,
            "/api/customers/" + encodePathSegment(customerId) + "/printers", token.bytes, {}, done,
            [done](const QJsonObject& reply) {
                // Only the presence of the list is checked; its entries are passed on as received.
                if (!reply.value("items").isArray()) {
                    throwError("invalid-response", "Invalid printer list");
                }
                done(reply);
            },
            0, requestDeadline());
    });
}

// Does nothing for a session that is not remembered. Otherwise it replaces the whole record, so it
// has to be called after each change of customers for a restart to see them. Storage failures are
// thrown.
void RegistrationManager::Impl::saveRememberedSession() {
    if (!session || !session->rememberedSession) return;
    const QJsonObject record{{"username", session->username},
                             {"serverUrl", session->serverUrl.toString()},
                             {"token", QString::fromUtf8(session->token.toByteArray())},
                             {"expiresAt", utcText(session->expiresAt)},
                             {"customers", session->customers}};
    WipedBytes text{QJsonDocument(record).toJson(QJsonDocument::Compact)};
    (void)unwrap(credentials.write(kSessionRecord, SecureBytes(text.bytes)));
}

// Installs the stored session at once, so it can be used before the server answers, then asks the
// server to confirm it and bring the customers up to date. A record that cannot be parsed or names
// an unacceptable server throws.
void RegistrationManager::Impl::restoreGrant() {
    Result<SecureBytes> stored = credentials.read(kSessionRecord);
    // Without a readable record there is nothing to restore, and start-up goes on signed out.
    if (!stored.ok()) return;
    WipedBytes bytes{stored.value().toByteArray()};
    const QJsonObject record = parseStoredObject(bytes.bytes);
    const QDateTime expiresAt = parseTime(record.value("expiresAt"));
    // An incomplete or expired record is forgotten, so that it is not examined again at the next
    // start.
    if (!isBoundedString(record.value("token"), 4096) ||
        !isBoundedString(record.value("username"), 200) || !expiresAt.isValid() ||
        expiresAt <= clock() || !record.value("customers").isArray()) {
        dropSession(true);
        return;
    }
    const QUrl server =
        unwrap(validateServerUrl(record.value("serverUrl").toString(), allowLoopbackHttp));
    auto restored = std::make_unique<SelectionSession>();
    restored->serverUrl = server;
    restored->token = SecureBytes(record.value("token").toString().toUtf8());
    restored->username = record.value("username").toString();
    restored->expiresAt = expiresAt;
    // The record does not hold these flags, but only remembered selection sessions are ever saved,
    // so both are true.
    restored->selectionSession = true;
    restored->rememberedSession = true;
    restored->customers = record.value("customers").toArray();
    for (const QJsonValue& entry : restored->customers) {
        restored->customerIds.insert(entry["id"].toString());
    }
    session = std::move(restored);
    // Identifies this request. If it is sent under epoch 1 and refreshCustomers raises the epoch
    // to 2, the reply to this one is ignored.
    const quint64 epoch = ++sessionEpoch;
    const SecureBytes sent = session->token;
    const QPointer<RegistrationManager> guard(&owner);
    WipedBytes token{sent.toByteArray()};
    transport.request(
        HttpMethod::Get, server, "/api/collector-session", token.bytes, {},
        [guard, sent, epoch](Result<QJsonObject> result) {
            if (!guard) return;
            Impl& self = *guard->impl;
            if (!self.session || !(self.session->token == sent) || self.sessionEpoch != epoch) {
                return;
            }
            // Only a rejected token ends the session. After other failures, such as a lost
            // connection, it stays usable with its stored customers until it expires.
            if (!result.ok()) {
                if (result.error().code == QLatin1String("http-401")) self.dropSession(true);
                return;
            }
            const QJsonValue customers = result.value().value("customers");
            if (!customers.isArray()) return;
            self.session->customerIds.clear();
            for (const QJsonValue& entry : customers.toArray()) {
                self.session->customerIds.insert(entry["id"].toString());
            }
            self.session->customers = customers.toArray();
            // No completion is waiting here to receive an error, so a failed save must not leave
            // the handler; the stored record then keeps the earlier customers.
            try {
                self.saveRememberedSession();
            } catch (...) {
                // The restored session stays in memory.
            }
        });
}

}  // namespace orv
