/*
 * Keeps the sign-outs that a server has not yet accepted in the credential store, and sends them
 * one at a time until each is accepted or its token expires. The queue alternates between two
 * slots: a load takes the persistent slot with the higher generation, and a save writes the other
 * slot with the next generation. Queueing and retrying both begin with liveRevocations, which
 * prunes the stored queue first. A repeating timer drives retryRevocations, and its reply handler
 * loads the queue again before removing the accepted token.
 */
#include <QJsonDocument>
#include <QTimer>

#include "cloud/registration/registration_manager_impl.h"
#include "core/credential_store.h"
#include "core/server_url.h"
#include "core/stored_object.h"
#include "core/utc_time.h"

namespace orv {

namespace {

const QString kSlotPrefix = QStringLiteral("cloud_selection_revocations_");
constexpr int kRetryIntervalMs = 60000;
// Reaching this limit makes queueRevocation throw, so no older token is pushed out before its
// server has heard of it.
constexpr qsizetype kMaxEntries = 32;

QString slotName(const QString& slot) { return kSlotPrefix + slot; }

}  // namespace

// Each call adds another timer, so call this once. The timer belongs to the owner and ends with
// it, and its first timeout comes a full interval after the start.
void RegistrationManager::Impl::startSignOutRetries() {
    auto* timer = new QTimer(&owner);
    timer->setInterval(kRetryIntervalMs);
    QObject::connect(timer, &QTimer::timeout, &owner, [this] { retryRevocations(); });
    timer->start();
}

QJsonObject RegistrationManager::Impl::loadRevocations() {
    // The empty queue: a stored slot needs at least generation 1 to replace it, and naming slot b
    // sends the first save to slot a with generation 1.
    QJsonObject queue{{"generation", 0}, {"slot", "b"}, {"items", QJsonArray()}};
    for (const QString& slot : {QStringLiteral("a"), QStringLiteral("b")}) {
        // A slot kept only in this process's memory never counts: it would be gone after a
        // restart, so it cannot be the queue.
        if (credentials.mode(slotName(slot)) != QLatin1String("persistent")) continue;
        // A failed read of a persistent slot is thrown rather than skipped, since falling back to
        // the other slot could bring back an older queue.
        QByteArray bytes = unwrap(credentials.read(slotName(slot))).toByteArray();
        QJsonObject stored;
        try {
            stored = parseStoredObject(bytes);
        } catch (...) {
            wipeByteArray(bytes);
            throw;
        }
        wipeByteArray(bytes);
        const QJsonValue generation = stored.value("generation");
        // A missing generation counts as 0 and so never wins; one of another type is treated as
        // corruption.
        if (!generation.isUndefined() && !generation.isDouble()) {
            throw Error{"corrupt-data", "Invalid stored record"};
        }
        // With a at generation 4 and b at 5, b is taken. The slot name is added in memory so that
        // saveRevocations knows which slot to spare.
        if (generation.toInteger(0) > queue.value("generation").toInteger()) {
            stored["slot"] = slot;
            if (!stored.value("items").isArray()) stored["items"] = QJsonArray();
            queue = stored;
        }
    }
    return queue;
}

// A queue in slot a at generation 3 is saved to slot b as generation 4, and the next load then
// prefers b.
void RegistrationManager::Impl::saveRevocations(const QJsonArray& items) {
    const QJsonObject loaded = loadRevocations();
    // The current queue is never overwritten: a failed write leaves it in the other slot.
    const QString target = loaded.value("slot") == QLatin1String("a") ? "b" : "a";
    const QJsonObject record{{"generation", loaded.value("generation").toInteger() + 1},
                             {"items", items}};
    QByteArray text = QJsonDocument(record).toJson(QJsonDocument::Compact);
    Result<QString> mode = credentials.write(slotName(target), SecureBytes(text));
    wipeByteArray(text);
    // loadRevocations skips a slot that is not persistent, so a write that ended up elsewhere has
    // not saved the queue and must be reported.
    if (unwrap(std::move(mode)) != QLatin1String("persistent")) {
        throw Error{"credentials-unavailable",
                    "Securely saving sign-out failed. Try again when the credential store is "
                    "available."};
    }
}

QJsonArray RegistrationManager::Impl::liveRevocations() {
    const QJsonArray items = loadRevocations().value("items").toArray();
    const QDateTime now = clock();
    QJsonArray live;
    for (const QJsonValue& entry : items) {
        // A sign-out the server can no longer be asked for, or need not be, since the token
        // has expired, would otherwise hold its place and its token for ever.
        const QDateTime expiresAt = parseUtcText(entry["expiresAt"].toString());
        if (!expiresAt.isValid() || expiresAt <= now) continue;
        if (!validateServerUrl(entry["serverUrl"].toString(), allowLoopbackHttp).ok()) continue;
        if (!entry["token"].isString() || entry["token"].toString().isEmpty()) continue;
        live.append(entry);
    }
    // Saving only when something was dropped spares the credential store a write on every timer
    // tick.
    if (live.size() != items.size()) saveRevocations(live);
    return live;
}

void RegistrationManager::Impl::queueRevocation(const QUrl& server, const QByteArray& token,
                                                const QDateTime& expiresAt) {
    if (!expiresAt.isValid() || expiresAt <= clock()) return;
    QJsonArray items = liveRevocations();
    for (const QJsonValue& entry : items) {
        // The token alone identifies an entry. This test comes before the limit, so queueing a
        // token again succeeds even when the queue is full.
        if (entry["token"].toString().toUtf8() == token) return;
    }
    if (items.size() >= kMaxEntries) {
        throw Error{"logout-pending",
                    "Connect to Cloud to finish pending sign-outs, then try again."};
    }
    items.append(QJsonObject{{"serverUrl", server.toString()},
                             {"token", QString::fromUtf8(token)},
                             {"expiresAt", utcText(expiresAt)}});
    saveRevocations(items);
}

void RegistrationManager::Impl::retryRevocations() {
    if (revocationInFlight) return;
    QUrl server;
    QByteArray token;
    try {
        const QJsonArray items = liveRevocations();
        if (items.isEmpty()) return;
        // The cursor moves on before the outcome is known, so a server that cannot be reached does
        // not hold up the others. The remainder keeps it in range when the queue shrinks: cursor 4
        // with 3 entries picks index 1.
        const QJsonValue entry = items[revocationCursor % items.size()];
        ++revocationCursor;
        server = unwrap(validateServerUrl(entry["serverUrl"].toString(), allowLoopbackHttp));
        token = entry["token"].toString().toUtf8();
    } catch (...) {
        // Tried again on the next attempt.
        return;
    }
    // Set before sending, so that a handler called immediately can clear it again.
    revocationInFlight = true;
    const QPointer<RegistrationManager> guard(&owner);
    const SecureBytes sent(token);
    wipeByteArray(token);
    QByteArray bearer = sent.toByteArray();
    transport.request(HttpMethod::Post, server, "/api/collector-session/logout", bearer, {},
                      [guard, sent](Result<QJsonObject> result) {
                          if (!guard) return;
                          Impl& self = *guard->impl;
                          self.revocationInFlight = false;
                          // Any failure leaves the entry queued for a later turn, until it
                          // expires.
                          if (!result.ok()) return;
                          try {
                              // The queue may have changed while the request was out, so the entry
                              // is looked up by token in a fresh load, not by its earlier
                              // position.
                              const QJsonArray items =
                                  self.loadRevocations().value("items").toArray();
                              QJsonArray kept;
                              for (const QJsonValue& entry : items) {
                                  QByteArray queued = entry["token"].toString().toUtf8();
                                  if (!(SecureBytes(queued) == sent)) kept.append(entry);
                                  wipeByteArray(queued);
                              }
                              if (kept.size() != items.size()) self.saveRevocations(kept);
                          } catch (...) {
                              // The entry is sent again later; the server accepts it twice.
                          }
                      });
    wipeByteArray(bearer);
}

}  // namespace orv
