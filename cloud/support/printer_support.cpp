/*
 * Holds the grant for one server and keeps the trust record and catalogue that belong to it.
 * Preparing installs the grant, fetches the manifest, stores the server's trust and downloads the
 * catalogue if needed; refreshing does the same and then renews the access of each stored address.
 * Replacing or withdrawing the grant raises a generation number, and answers that belong to an
 * older number end as "cancelled". Public calls wrap their completion so that it is answered at
 * most once, and the destructor answers those still open.
 */
#include "cloud/support/printer_support.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QPointer>
#include <QUrl>

#include "cloud/support/printer_support_impl.h"
#include "core/credential_store.h"
#include "core/printer_config_validator.h"
#include "core/secure_bytes.h"
#include "core/server_url.h"
#include "core/stored_object.h"
#include "monitoring/catalog/bundled_profiles.h"
#include "monitoring/catalog/support_catalog_store.h"
#include "monitoring/catalog/support_trust.h"

namespace orv {

namespace {

const QString kManifestPath = QStringLiteral("/api/printer-support/manifest");
const QString kCatalogPath = QStringLiteral("/api/printer-support/catalog");
constexpr qsizetype kMaxTokenBytes = 4096;

Error unverified() {
    return {QStringLiteral("invalid-response"),
            QStringLiteral("Printer access settings could not be verified")};
}

Error setupChanged() {
    return {QStringLiteral("cancelled"), QStringLiteral("Printer setup changed")};
}

}  // namespace

QJsonObject supportGrantObject(const SupportGrant& grant) {
    QJsonObject object{{"origin", grant.origin},
                       {"customerId", grant.customerId},
                       {"installationId", grant.installationId},
                       {"generation", static_cast<qint64>(grant.generation)},
                       {"tokenRef", grant.tokenRef},
                       {"freshAuthentication", grant.freshAuthentication},
                       {"networkEnabled", grant.networkEnabled}};
    // A missing id means the server is not known yet: manifestAnswered then skips the comparison
    // and takes the id from the manifest.
    if (!grant.serverId.isEmpty()) object["serverId"] = grant.serverId;
    return object;
}

// The generation and token reference are left out, so signing in again as the same customer on the
// same installation and server finds the earlier entries. A change to any of the four members
// leads to a different key.
QString accessScopeKey(const QJsonObject& grant) {
    QJsonObject scope;
    for (const char* member : {"customerId", "installationId", "origin", "serverId"}) {
        const QString key = QString::fromLatin1(member);
        if (grant.contains(key)) scope[key] = grant.value(key);
    }
    // The compact writer puts the members in sorted order.
    return QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(scope).toJson(QJsonDocument::Compact),
                                 QCryptographicHash::Sha256)
            .toHex());
}

// The clock argument is moved from, so keys is given the clock member. Members are built in the
// order they are declared, so clock must be declared before keys.
PrinterSupport::Impl::Impl(PrinterSupport* support, CloudStore& cloudStore, CredentialStore& store,
                           CloudTransport& cloudTransport, const QString& directory, Clock now)
    : owner(support),
      cloud(cloudStore),
      credentials(store),
      transport(cloudTransport),
      supportDirectory(directory),
      clock(std::move(now)),
      catalog(loadBundledProfiles()),
      keys(cloudStore, store, clock) {}

// Wraps a completion so that a second answer is ignored. Answered calls stay in the list until the
// next call to track removes them.
PrinterSupport::Completion PrinterSupport::Impl::track(Completion done) {
    pending.remove_if([](const auto& call) { return call->answered; });
    auto call = std::make_shared<PendingSupportCall>();
    call->done = std::move(done);
    pending.push_back(call);
    return [call](Result<QJsonObject> result) {
        if (call->answered) return;
        // Marked before the completion runs, so a completion that leads back here finds the call
        // already answered.
        call->answered = true;
        const Completion done = std::move(call->done);
        done(std::move(result));
    };
}

void PrinterSupport::Impl::answerPendingStopped() {
    // The list is taken out first, so a completion that starts another call does not change the
    // list being walked.
    const auto calls = std::exchange(pending, {});
    for (const auto& call : calls) {
        if (call->answered) continue;
        call->answered = true;
        const Completion done = std::move(call->done);
        done(Error{QStringLiteral("stopped"), QStringLiteral("Collector stopped")});
    }
}

// Raising the generation comes first, so answers still under way for the old grant are turned away
// by request.
void PrinterSupport::Impl::installGrant(const QJsonObject& installed) {
    ++generation;
    cancelProvisioning(operationId);
    // A running prepare has no operation id, so cancelProvisioning would leave its busy flag set.
    busy = false;
    grant = installed;
    const QString origin = grant.value(QLatin1String("origin")).toString();
    const QString serverId = grant.value(QLatin1String("serverId")).toString();
    const QJsonObject trust = readSupportTrust(supportDirectory, origin);
    // The trust stored for this origin names another server, so the catalogue stored for the
    // origin is not used for this grant.
    if (!serverId.isEmpty() && !trust.isEmpty() &&
        trust.value(QLatin1String("serverId")) != QJsonValue(serverId)) {
        catalog = loadBundledProfiles();
        return;
    }
    const Result<QJsonObject> effective = effectiveSupportCatalog(supportDirectory, origin);
    catalog = effective.ok() ? effective.value() : loadBundledProfiles();
}

// Changes nothing on disk: the trust, catalogue and access files remain for a later grant.
void PrinterSupport::Impl::withdrawGrant() {
    ++generation;
    cancelProvisioning(operationId);
    busy = false;
    grant = QJsonObject();
    catalog = loadBundledProfiles();
}

// Turns a throw into an answer. A thrown Error keeps its code, and any other exception is reported
// as "invalid-response".
void PrinterSupport::Impl::runSupportStep(const Completion& done,
                                          const std::function<void()>& step) {
    try {
        step();
    } catch (const Error& error) {
        done(error);
    } catch (...) {
        done(unverified());
    }
}

// Reads the token from the store for each request instead of keeping it in the object. The caller
// gets a plain copy and has to wipe it.
QByteArray PrinterSupport::Impl::bearerToken() const {
    SecureBytes secret =
        unwrap(credentials.read(grant.value(QLatin1String("tokenRef")).toString()));
    const QJsonObject stored = parseStoredObject(
        QByteArray::fromRawData(secret.data(), static_cast<qsizetype>(secret.size())));
    secret.clear();
    QByteArray token = stored.value(QLatin1String("token")).toString().toUtf8();
    // A token of 4096 bytes is accepted, one of 4097 is not. A record without a token gives an
    // empty string and ends here too.
    if (token.isEmpty() || token.size() > kMaxTokenBytes) {
        wipeByteArray(token);
        throwError(QStringLiteral("credentials-unavailable"),
                   QStringLiteral("Sign in to configure printer access"));
    }
    return token;
}

// Sends one request under the current grant. The completion is skipped when the owner is gone and
// gets "cancelled" when the grant has changed, so callers can use their guard and the grant in it
// directly.
void PrinterSupport::Impl::request(HttpMethod method, const QString& path, const QJsonObject& body,
                                   Completion done) {
    QByteArray token = bearerToken();
    const std::uint64_t expected = generation;
    const QUrl origin(grant.value(QLatin1String("origin")).toString(), QUrl::TolerantMode);
    const QPointer<PrinterSupport> guard(owner);
    transport.request(method, origin, path, token, body,
                      [guard, expected, done = std::move(done)](Result<QJsonObject> answer) {
                          if (!guard) return;
                          if (guard->impl->generation != expected) return done(setupChanged());
                          done(std::move(answer));
                      });
    wipeByteArray(token);
}

void PrinterSupport::Impl::prepare(const QJsonObject& offered, Completion done) {
    // Must come before installGrant, which clears the busy flag and would cut off the running
    // call.
    if (busy) {
        done(Error{QStringLiteral("busy"), QStringLiteral("Printer support is updating")});
        return;
    }
    installGrant(offered);
    busy = true;
    // Read after installGrant has raised it. If the number went from 7 to 8 and a reset makes it
    // 9, finish sees that 8 is no longer current and leaves the busy flag to whoever set it since.
    const std::uint64_t expected = generation;
    const QPointer<PrinterSupport> guard(owner);
    const Completion finish = [guard, expected, done = std::move(done)](Result<QJsonObject> r) {
        if (guard && guard->impl->generation == expected) guard->impl->busy = false;
        done(std::move(r));
    };
    // The grant is already installed at this point, so a failed check reports an error but does
    // not bring the previous grant back.
    runSupportStep(finish, [&] {
        (void)unwrap(validateServerUrl(grant.value(QLatin1String("origin")).toString(), true));
        (void)unwrap(validatePrinterId(grant.value(QLatin1String("customerId"))));
        (void)unwrap(validatePrinterId(grant.value(QLatin1String("installationId"))));
        request(HttpMethod::Get, kManifestPath, {}, [guard, finish](Result<QJsonObject> answer) {
            guard->impl->manifestAnswered(std::move(answer), finish);
        });
    });
}

void PrinterSupport::Impl::manifestAnswered(Result<QJsonObject> answer, const Completion& finish) {
    runSupportStep(finish, [&] {
        if (!answer.ok()) {
            if (answer.error().code == QLatin1String("http-404")) {
                // The server has no manifest to offer, so the call succeeds with the catalogue
                // that installGrant chose.
                return finish(QJsonObject{{"legacy", true}});
            }
            return finish(answer.error());
        }
        const QJsonObject manifest = answer.value();
        const QString origin = grant.value(QLatin1String("origin")).toString();
        const QString serverId = grant.value(QLatin1String("serverId")).toString();
        // A grant that already names a server accepts a manifest from that server only, and the
        // check runs before any trust is stored.
        if (!serverId.isEmpty() &&
            manifest.value(QLatin1String("serverId")) != QJsonValue(serverId)) {
            throw unverified();
        }
        (void)unwrap(
            storeSupportTrust(supportDirectory, origin, manifest,
                              grant.value(QLatin1String("freshAuthentication")).toBool(false)));
        // From here on the id is part of the access scope key, and storeAccess compares it with
        // each answer.
        grant["serverId"] = manifest.value(QLatin1String("serverId"));
        catalog = unwrap(effectiveSupportCatalog(supportDirectory, origin));
        // An equal revision is not enough to skip the download: a verified catalogue must also be
        // stored for this origin.
        if (manifest.value(QLatin1String("revision")) == catalog.value(QLatin1String("revision")) &&
            hasVerifiedStoredCatalog(supportDirectory, origin)) {
            return finish(QJsonObject{{"updated", false}});
        }
        const QPointer<PrinterSupport> guard(owner);
        // Sends 0 and not the revision in use, because the full catalogue is wanted. That is why
        // catalogAnswered rejects an "unchanged" reply.
        request(HttpMethod::Post, kCatalogPath, QJsonObject{{"revision", 0}},
                [guard, finish](Result<QJsonObject> reply) {
                    guard->impl->catalogAnswered(std::move(reply), finish);
                });
    });
}

void PrinterSupport::Impl::catalogAnswered(Result<QJsonObject> answer, const Completion& finish) {
    runSupportStep(finish, [&] {
        if (!answer.ok()) return finish(answer.error());
        if (answer.value().value(QLatin1String("unchanged")).toBool(false)) throw unverified();
        catalog = unwrap(
            installSupportCatalog(supportDirectory, grant.value(QLatin1String("origin")).toString(),
                                  answer.value().value(QLatin1String("catalog")).toObject()));
        finish(QJsonObject{{"updated", true}});
    });
}

// Prepares again with the current grant, then provisions each stored address. Authentication is
// marked as not fresh, since no new sign-in stands behind this run.
void PrinterSupport::Impl::refresh(Completion done) {
    if (grant.isEmpty() || !grant.value(QLatin1String("networkEnabled")).toBool(true)) {
        done(QJsonObject{{"skipped", true}});
        return;
    }
    QJsonObject current = grant;
    current["freshAuthentication"] = false;
    const QPointer<PrinterSupport> guard(owner);
    prepare(current, [guard, done](Result<QJsonObject> prepared) {
        if (!guard) return;
        if (!prepared.ok()) return done(prepared.error());
        Impl& self = *guard->impl;
        // The generation and addresses are read only now, because prepare has raised the number
        // and may have added the server id to the scope. Its finish has also cleared the busy
        // flag, without which the first provision would be refused.
        runSupportStep(
            done, [&] { self.refreshEndpoints(self.storedAddresses(), 0, self.generation, done); });
    });
}

PrinterSupport::PrinterSupport(CloudStore& cloud, CredentialStore& credentials,
                               CloudTransport& transport, const QString& supportDirectory,
                               Clock clock, QObject* parent)
    : QObject(parent),
      impl(std::make_unique<Impl>(this, cloud, credentials, transport, supportDirectory,
                                  std::move(clock))) {}

// Runs while impl still exists, so completions are answered before its members are destroyed.
PrinterSupport::~PrinterSupport() { impl->answerPendingStopped(); }

void PrinterSupport::setGrant(const QJsonObject& grant) { impl->installGrant(grant); }

void PrinterSupport::setGrant(const SupportGrant& grant) { setGrant(supportGrantObject(grant)); }

void PrinterSupport::reset() { impl->withdrawGrant(); }

void PrinterSupport::cancel(const QString& operationId) { impl->cancelProvisioning(operationId); }

QJsonObject PrinterSupport::catalog() const { return impl->catalog; }

std::int64_t PrinterSupport::generation() const {
    return static_cast<std::int64_t>(impl->generation);
}

// Tracking happens in the public calls only. Impl::refresh calls Impl::prepare directly, so its
// inner step is not tracked a second time.
void PrinterSupport::prepare(const QJsonObject& grant, Completion done) {
    impl->prepare(grant, impl->track(std::move(done)));
}

void PrinterSupport::prepare(const SupportGrant& grant, Completion done) {
    prepare(supportGrantObject(grant), std::move(done));
}

void PrinterSupport::refresh(Completion done) { impl->refresh(impl->track(std::move(done))); }

void PrinterSupport::provision(const QJsonObject& request, Completion completion) {
    impl->provision(request, impl->track(std::move(completion)));
}

}  // namespace orv
