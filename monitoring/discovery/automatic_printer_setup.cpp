/*
 * Detects a printer at an address by trying SNMP access candidates in turn, then keeps the
 * resulting configuration and credentials until the caller takes them. A detection goes from an
 * optional HTTPS request through provisioning and candidate collection to the probes. Once
 * registered, it ends in one function that removes it from the running map before calling back.
 * Callbacks can arrive after a detection ended or was replaced, so they look it up again instead
 * of holding a pointer. A change of the support generation makes running and kept detections void.
 */
#include "monitoring/discovery/automatic_printer_setup.h"

#include <map>

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include "core/credential_store.h"
#include "core/guarded_completion.h"
#include "core/headers/guard.h"
#include "core/printer_config_validator.h"
#include "core/secure_bytes.h"
#include "core/snmp_credentials_validator.h"
#include "core/stored_object.h"
#include "core/utc_time.h"
#include "core/value_checks.h"
#include "monitoring/catalog/printer_address.h"
#include "monitoring/catalog/printer_support_service.h"
#include "monitoring/catalog/profile_match.h"
#include "monitoring/polling_adapter.h"
#include "monitoring/snmp/standard_oids.h"
#include "storage/repository.h"

namespace orv {

namespace {

constexpr int kMaxRunning = 2;
constexpr int kMaxKept = 8;
// A stored access counts towards this limit, so at most three provisioned entries can follow it.
constexpr int kMaxCandidates = 4;
constexpr qsizetype kMaxIdentityLength = 512;
constexpr qsizetype kMaxNameLength = 120;
constexpr qint64 kReadBufferSize = 4096;

// A name given anew must be plain text (it reaches notification titles and e-mail subjects), so
// the one taken from the model drops what the model may still hold: DEL, C1 controls.
QString defaultName(const QString& model) {
    QString name = withoutControls(model).trimmed().left(kMaxNameLength);
    // Cut, a pair of surrogates leaves its first half behind.
    if (!name.isEmpty() && name.back().isHighSurrogate()) name.chop(1);
    // The cut can leave a space at the end: with 119 letters, a space and more text, the first 120
    // units end in that space.
    name = name.trimmed();
    return name.isEmpty() ? QStringLiteral("Printer") : name;
}

Error invalidRequest() {
    return {QStringLiteral("invalid-input"), QStringLiteral("Invalid printer setup request")};
}
Error busyError() {
    return {QStringLiteral("busy"), QStringLiteral("Printer detection is busy. Try again.")};
}
Error cancelledError() {
    return {QStringLiteral("cancelled"), QStringLiteral("Printer detection cancelled")};
}
Error timedOut() {
    return {QStringLiteral("timeout"), QStringLiteral("Printer detection timed out. Try again.")};
}
Error unreachable() {
    return {QStringLiteral("printer-unavailable"),
            QStringLiteral("Printer could not be reached. Check the address or ask your "
                           "administrator.")};
}
Error expiredError() {
    return {QStringLiteral("detection-expired"),
            QStringLiteral("Detect this printer again before adding it")};
}

// Id128 gives 32 hex digits without braces or dashes. Such an id does not pass isUuidText(), which
// is meant for the caller's request ids.
QString newHexId() { return QUuid::createUuid().toString(QUuid::Id128); }

// Accepts a dashed UUID either bare or inside a full pair of braces; a brace on one side alone
// fails.
bool isUuidText(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral("^(?:\\{[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}\\}|"
                       "[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12})$"));
    return pattern.match(text).hasMatch();
}

// The probes of one access candidate; the first four each ask one object, the last reads a
// preview.
enum class ProbeStage { Description, ObjectId, PrinterName, PrinterStatus, Preview };

// The default branch serves PrinterStatus. Preview has no object of its own, and probe() does not
// ask for one at that stage.
const QString& stageOid(ProbeStage stage) {
    switch (stage) {
        case ProbeStage::Description:
            return mib::sysDescr;
        case ProbeStage::ObjectId:
            return mib::sysObjectId;
        case ProbeStage::PrinterName:
            return mib::prtGeneralPrinterName;
        default:
            return mib::hrPrinterStatus;
    }
}

bool answersColumn(const QJsonObject& result, const QString& column) {
    const QString prefix = column + QLatin1Char('.');
    for (auto it = result.begin(); it != result.end(); ++it) {
        if (it.key().startsWith(prefix)) return true;
    }
    return false;
}

// The serialised text is wiped as soon as the SecureBytes has been built from it, so this plain
// array does not leave the secret behind in freed memory.
SecureBytes compactSecret(const QJsonDocument& document) {
    QByteArray text = document.toJson(QJsonDocument::Compact);
    SecureBytes secret(text);
    wipeByteArray(text);
    return secret;
}

QJsonDocument parseSecret(const SecureBytes& secret) {
    // Parsed in place: no unwiped copy of the bytes is made.
    return QJsonDocument::fromJson(
        QByteArray::fromRawData(secret.data(), static_cast<qsizetype>(secret.size())));
}

// A section that is missing, is not an object or has no text for its availability reads as
// unsupported.
QString sectionAvailability(const QJsonObject& reading, const QString& section) {
    const QJsonValue availability = reading.value(section).toObject().value("availability");
    return availability.isString() ? availability.toString() : QStringLiteral("unsupported");
}

}  // namespace

struct AutomaticPrinterSetup::Impl {
    // A detection under way, found in the running map by its request id. The serial tells it from
    // an earlier detection under the same id, so late callbacks of the earlier one find nothing.
    struct RunningDetection {
        quint64 serial = 0;
        QString requestId;
        QString host;
        QString printerId;
        // Set while a probe is with the adapter and empty between probes; complete() uses it to
        // tell whether there is a request to cancel.
        QString adapterRequestId;
        QString model;
        QString objectId;
        QJsonObject profile;
        // A compact JSON array of objects with port and credentials, held as secure bytes and
        // parsed again when a candidate is needed.
        SecureBytes candidates;
        int candidateIndex = 0;
        ProbeStage stage = ProbeStage::Description;
        // The caller's own number, carried along and compared in takeDetection(). It is separate
        // from supportGeneration, which tells whether the support data changed during the
        // detection.
        qint64 generation = 0;
        qint64 supportGeneration = 0;
        QDateTime startedAt;
        QPointer<QTimer> timer;
        QPointer<QNetworkReply> wakeReply;
        Completion completion;
    };

    // A finished detection waiting to be taken, found in the kept map by its detection id. The
    // summary sent to the caller carries that id but neither this config nor the credentials.
    struct KeptDetection {
        QString requestId;
        QString host;
        QJsonObject config;
        SecureBytes credentials;
        QDateTime expiresAt;
        qint64 generation = 0;
        qint64 supportGeneration = 0;
    };

    Impl(AutomaticPrinterSetup& owner, PollingAdapter& adapter, const Repository& repository,
         const CredentialStore& credentials, PrinterSupportService& support, Clock clock,
         QNetworkAccessManager* network)
        : owner(owner),
          adapter(adapter),
          repository(repository),
          credentials(credentials),
          support(support),
          clock(std::move(clock)),
          network(network) {}

    // Also the parent of the timers and the context of the connections, so these end together with
    // it.
    AutomaticPrinterSetup& owner;
    PollingAdapter& adapter;
    const Repository& repository;
    const CredentialStore& credentials;
    PrinterSupportService& support;
    Clock clock;
    // Either given by the caller or created by the first wake(). The pointer turns null if the
    // manager is destroyed elsewhere, and wake() then creates another.
    QPointer<QNetworkAccessManager> network;
    Timing timing;
    // Raised before use, so the first detection gets 1 and the initial 0 of a RunningDetection
    // belongs to none.
    quint64 serials = 0;
    // The entries sit behind pointers, so a reference to one detection stays good while others
    // come and go. It ends with complete() for that detection.
    std::map<QString, std::unique_ptr<RunningDetection>> running;
    std::map<QString, std::unique_ptr<KeptDetection>> kept;

    // The running detection of the request, unless it ended or was replaced meanwhile.
    RunningDetection* find(const QString& requestId, quint64 serial) const {
        const auto found = running.find(requestId);
        if (found == running.end() || found->second->serial != serial) return nullptr;
        return found->second.get();
    }
    // The end of the limit is already too late: with a limit of 60 seconds, a detection started at
    // 10:00:00 is no longer current at 10:01:00. Steps check this themselves, so a timer that
    // fires late does not let another probe start.
    bool isCurrent(const RunningDetection& d) const {
        return d.supportGeneration == support.generation() &&
               clock() < d.startedAt.addMSecs(timing.detectionLimit.count());
    }

    void start(const QJsonObject& request, Completion& completion);
    void wake(RunningDetection& d);
    void wakeDone(const QString& requestId, quint64 serial, QNetworkReply* reply);
    void provision(RunningDetection& d);
    void collectCandidates(RunningDetection& d);
    QJsonObject currentCandidate(const RunningDetection& d) const;
    void probe(RunningDetection& d);
    void handleProbeResult(RunningDetection& d, const Result<QJsonObject>& result);
    void nextCandidate(RunningDetection& d);
    void chooseProfile(RunningDetection& d);
    void finish(RunningDetection& d, const QJsonObject& reading);
    // By value: callers may pass a key of the map it erases.
    void complete(QString requestId, Result<QJsonObject> result);
    void dropExpired();
    void dropKeptOf(const QString& requestId);
};

// Validates the request, registers the detection and runs its first step. The completion comes by
// reference because its owner changes on the way: until it is moved into the detection, detect()
// can still call it when something throws.
void AutomaticPrinterSetup::Impl::start(const QJsonObject& request, Completion& completion) {
    const Result<QString> normalized =
        normalizePrinterAddress(request.value(QStringLiteral("host")).toString());
    if (!normalized.ok()) {
        completion(normalized.error());
        return;
    }
    const QString requestId = request.value(QStringLiteral("requestId")).toString();
    const QJsonValue generation = request.value(QStringLiteral("generation"));
    const double generationValue = generation.toDouble(-1);
    // The range is tested before the cast, because converting a double that does not fit into
    // qint64 is undefined. The last comparison then refuses fractions: 3 passes and 3.5 does not.
    if (!isUuidText(requestId) || !generation.isDouble() || generationValue < 0 ||
        generationValue > double(kMaxSafeInteger) ||
        generationValue != static_cast<double>(static_cast<qint64>(generationValue))) {
        completion(invalidRequest());
        return;
    }
    // Ends an earlier run of the same request and drops its kept result before the limit is
    // checked, so a repeated request does not count against itself.
    owner.cancel(requestId);
    dropExpired();
    if (static_cast<int>(running.size()) >= kMaxRunning) {
        completion(busyError());
        return;
    }
    QString printerId;
    // Without a printer id, finish() makes a new one. An id that is present but malformed ends the
    // request instead of being treated as absent.
    if (request.contains(QStringLiteral("printerId"))) {
        const Result<QString> id = validatePrinterId(request.value(QStringLiteral("printerId")));
        if (!id.ok()) {
            completion(id.error());
            return;
        }
        printerId = id.value();
    }

    auto detection = std::make_unique<RunningDetection>();
    RunningDetection& d = *detection;
    d.serial = ++serials;
    d.requestId = requestId;
    d.host = normalized.value();
    d.printerId = printerId;
    d.generation = static_cast<qint64>(generationValue);
    d.supportGeneration = support.generation();
    d.startedAt = clock();
    d.completion = std::move(completion);
    // A moved-from completion need not test as empty, and detect() relies on that test to know who
    // has to answer, so it is cleared explicitly.
    completion = nullptr;
    auto* timer = new QTimer(&owner);
    timer->setSingleShot(true);
    QPointer<AutomaticPrinterSetup> weakOwner(&owner);
    const quint64 serial = d.serial;
    // The timer carries the id and serial instead of a pointer, since the detection may be gone or
    // replaced when it fires.
    QObject::connect(timer, &QTimer::timeout, &owner, [weakOwner, requestId, serial] {
        if (!weakOwner) return;
        Impl& impl = *weakOwner->impl_;
        if (impl.find(requestId, serial)) impl.complete(requestId, timedOut());
    });
    timer->start(timing.detectionLimit);
    d.timer = timer;
    // Registered before the first step runs, because the callbacks of that step look the detection
    // up in this map.
    running.emplace(requestId, std::move(detection));

    // The value has to be the JSON value true; a 1 or a text does not count. A request for an
    // existing printer id goes straight to provisioning.
    const bool wakeFirst =
        request.value(QStringLiteral("wakeHttps")) == QJsonValue(true) && printerId.isEmpty();
    // The detection may end inside either step, also before it returns.
    if (wakeFirst) {
        wake(d);
    } else {
        provision(d);
    }
}

// Sends an HTTPS request for its effect on the printer; no part of the reply is used. A failed TLS
// handshake, an error status or silence until the limit leads on to provisioning just as a page
// does, as long as the detection is still current.
void AutomaticPrinterSetup::Impl::wake(RunningDetection& d) {
    if (!network) {
        auto* manager = new QNetworkAccessManager(&owner);
        // Printer addresses never go to a proxy.
        manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        network = manager;
    }
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    // In decoded mode a percent sign in the host stands for itself and is not read as the start of
    // an escape.
    url.setHost(d.host, QUrl::DecodedMode);
    url.setPath(QStringLiteral("/"));
    QNetworkRequest request(url);
    // A redirect could send the request to another host, so it is not followed. The next
    // attributes keep stored cookies and logins out of the exchange.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    // An answer from the cache would not reach the printer and so could not wake it.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(static_cast<int>(timing.wakeLimit.count()));
    QNetworkReply* reply = network->get(request);
    // The body is not read, so the small buffer holds back a large page until the reply is
    // aborted.
    reply->setReadBufferSize(kReadBufferSize);
    d.wakeReply = reply;

    QPointer<AutomaticPrinterSetup> weakOwner(&owner);
    const QString requestId = d.requestId;
    const quint64 serial = d.serial;
    // Headers, the end of the reply and the timer below lead here. The first one to arrive takes
    // effect, and wakeDone() turns the others away.
    auto done = [weakOwner, requestId, serial, reply] {
        if (weakOwner) weakOwner->impl_->wakeDone(requestId, serial, reply);
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &owner, done);
    QObject::connect(reply, &QNetworkReply::finished, &owner, done);
    QPointer<QNetworkReply> weakReply(reply);
    // The transfer timeout starts again when data moves, so this second timer bounds the whole
    // wait, also for a device that answers in small pieces.
    QTimer::singleShot(timing.wakeLimit, &owner, [weakReply, done] {
        if (weakReply) done();
    });
}

void AutomaticPrinterSetup::Impl::wakeDone(const QString& requestId, quint64 serial,
                                           QNetworkReply* reply) {
    RunningDetection* d = find(requestId, serial);
    // The reply has to be the one this detection still waits for. After the first call wakeReply
    // is null, so a later signal or timer stops here.
    if (!d || d->wakeReply.data() != reply) return;
    // Cleared and disconnected before abort(), which can emit finished at once and would otherwise
    // come back into this function.
    d->wakeReply = nullptr;
    QObject::disconnect(reply, nullptr, &owner, nullptr);
    if (reply->isRunning()) reply->abort();
    reply->deleteLater();
    // Whatever came back, the printer has been woken.
    if (isCurrent(*d)) {
        provision(*d);
    } else {
        complete(requestId,
                 Error{QStringLiteral("timeout"),
                       QStringLiteral("Printer setup changed or timed out. Try again.")});
    }
}

// Asks the support service for access to this host. The request id serves as the operation id, so
// complete() can cancel the operation by that same id.
void AutomaticPrinterSetup::Impl::provision(RunningDetection& d) {
    QPointer<AutomaticPrinterSetup> weakOwner(&owner);
    const QString requestId = d.requestId;
    const quint64 serial = d.serial;
    support.provision(QJsonObject{{"endpoint", d.host}, {"operationId", requestId}},
                      [weakOwner, requestId, serial](Result<QJsonObject> result) {
                          if (!weakOwner) return;
                          Impl& impl = *weakOwner->impl_;
                          RunningDetection* detection = impl.find(requestId, serial);
                          if (!detection) return;
                          if (!result.ok()) {
                              const QString& code = result.error().code;
                              // Without fresh access from the cloud the stored and default access
                              // still apply.
                              if (code != QLatin1String("network") &&
                                  code != QLatin1String("timeout") &&
                                  code != QLatin1String("http-404")) {
                                  impl.complete(requestId, result.error());
                                  return;
                              }
                          }
                          impl.collectCandidates(*detection);
                      });
}

// Builds the list in the order it is tried: the printer's stored access, then provisioned entries,
// then a default. An error on the way ends the detection instead of leaving a shorter list to try.
void AutomaticPrinterSetup::Impl::collectCandidates(RunningDetection& d) {
    const Result<QJsonArray> collected = guardWith(unreachable(), [&] {
        QJsonArray list;
        if (!d.printerId.isEmpty()) {
            const QJsonObject config = unwrap(repository.printer(d.printerId));
            const Result<QString> storedHost =
                normalizePrinterAddress(config.value(QStringLiteral("host")).toString());
            // Stored access is used when the request names the address it was stored for. After a
            // change of address, the old credentials are not sent to the new host. Both sides are
            // normalised, so a different spelling of one address still matches.
            if (!config.isEmpty() && storedHost.ok() && storedHost.value() == d.host) {
                const QString reference = unwrap(repository.credentialReference(d.printerId));
                // Skipped when the reference is the printer's own id and its mode is unavailable.
                // With another reference the read goes ahead, and its failure ends the detection.
                if (reference != d.printerId ||
                    credentials.mode(reference) != QLatin1String("unavailable")) {
                    SecureBytes secret = unwrap(credentials.read(reference));
                    const QJsonObject stored = parseStoredObject(QByteArray::fromRawData(
                        secret.data(), static_cast<qsizetype>(secret.size())));
                    // The array above borrows these bytes, so they are cleared once the parse is
                    // done, and before the validation below, which can throw.
                    secret.clear();
                    const QJsonObject checked = unwrap(validateSnmpCredentials(
                        stored, config.value(QStringLiteral("version")).toString()));
                    list.append(QJsonObject{{"port", config.value(QStringLiteral("port"))},
                                            {"credentials", checked}});
                }
            }
        }
        const QJsonArray provisioned = unwrap(support.credentialsFor(d.host));
        for (const QJsonValue& entry : provisioned) {
            if (list.size() >= kMaxCandidates) break;
            list.append(entry);
        }
        // The default is for a list with nothing in it; it is not tried after other candidates
        // have failed.
        if (list.isEmpty()) {
            // The conventional read community of SNMP agents.
            list.append(QJsonObject{{"port", 161},
                                    {"credentials", QJsonObject{{"version", QStringLiteral("2c")},
                                                                {"community", "public"}}}});
        }
        return list;
    });
    if (!collected.ok()) {
        complete(d.requestId, collected.error());
        return;
    }
    d.candidates = compactSecret(QJsonDocument(collected.value()));
    d.candidateIndex = 0;
    d.stage = ProbeStage::Description;
    probe(d);
}

// An index past the end gives an empty object, which the callers take as the end of the list.
QJsonObject AutomaticPrinterSetup::Impl::currentCandidate(const RunningDetection& d) const {
    const QJsonArray list = parseSecret(d.candidates).array();
    if (d.candidateIndex < 0 || d.candidateIndex >= list.size()) return {};
    return list.at(d.candidateIndex).toObject();
}

// Sends the request for the current stage and candidate. The answer goes to handleProbeResult(),
// which picks the next stage and comes back here. This call can end the detection and destroy d,
// so callers return right after it.
void AutomaticPrinterSetup::Impl::probe(RunningDetection& d) {
    if (!isCurrent(d)) {
        complete(d.requestId, timedOut());
        return;
    }
    const QJsonObject candidate = currentCandidate(d);
    if (candidate.isEmpty()) {
        complete(d.requestId, unreachable());
        return;
    }
    const QJsonObject access = candidate.value(QStringLiteral("credentials")).toObject();
    // A new id for each probe, so a late answer to an earlier probe no longer matches.
    const QString adapterRequestId = QStringLiteral("detect_") + newHexId();
    QJsonObject config{{"id", adapterRequestId},
                       {"name", QStringLiteral("Printer detection")},
                       {"host", d.host},
                       {"port", candidate.value(QStringLiteral("port"))},
                       {"version", access.value(QStringLiteral("version"))}};
    if (d.stage != ProbeStage::Preview) {
        config.insert(QStringLiteral("queryOids"), QJsonArray{stageOid(d.stage)});
        // Name and status are table columns whose row number is not known in advance, so the
        // object after the column is asked for. Description and object id are single objects and
        // are read directly.
        config.insert(QStringLiteral("queryNext"),
                      d.stage == ProbeStage::PrinterName || d.stage == ProbeStage::PrinterStatus);
        // One second and no retry let a candidate that gets no answer fail fast, which leaves time
        // within the detection limit for the others.
        config.insert(QStringLiteral("requestTimeoutMs"), 1000);
        config.insert(QStringLiteral("requestRetries"), 0);
    } else {
        // The preview is read with the same profile, revision and detected identity that finish()
        // puts into the kept configuration.
        const QJsonObject catalog = support.catalog();
        config.insert(QStringLiteral("automaticSetup"), true);
        config.insert(QStringLiteral("profileId"), d.profile.value(QStringLiteral("id")));
        config.insert(QStringLiteral("profileRevision"), catalog.value(QStringLiteral("revision")));
        config.insert(QStringLiteral("detectedModel"), d.model);
        config.insert(QStringLiteral("detectedObjectId"), d.objectId);
        Result<QJsonObject> resolved = resolveReadingProfile(catalog, config);
        if (!resolved.ok()) {
            complete(d.requestId, resolved.error());
            return;
        }
        config = std::move(resolved).value();
    }
    // Set before the request goes out, so that an answer arriving during the call would already
    // match.
    d.adapterRequestId = adapterRequestId;

    const QString requestId = d.requestId;
    adapter.request(
        config, access,
        guardedCompletion(
            &owner, [this, requestId, adapterRequestId](const Result<QJsonObject>& result) {
                // The probe id stands in for the serial here: it is new for each probe, so it also
                // rules out a detection that was replaced under the same request id.
                const auto found = running.find(requestId);
                if (found == running.end() || found->second->adapterRequestId != adapterRequestId) {
                    return;
                }
                handleProbeResult(*found->second, result);
            }));
}

// Takes the detection one step further. Description and object id give the identity, name and
// status show whether a generic device is a printer, and the preview ends the detection.
void AutomaticPrinterSetup::Impl::handleProbeResult(RunningDetection& d,
                                                    const Result<QJsonObject>& result) {
    // This probe is over, so complete() must not try to cancel it at the adapter.
    d.adapterRequestId.clear();
    if (!isCurrent(d)) {
        // Separates the two ways of being out of date: an unchanged support generation means that
        // the time ran out.
        if (d.supportGeneration == support.generation()) {
            complete(d.requestId, timedOut());
        } else {
            complete(d.requestId,
                     Error{QStringLiteral("cancelled"), QStringLiteral("Printer setup changed")});
        }
        return;
    }
    // A busy adapter says nothing about the printer, so the same stage and candidate are tried
    // again after a pause. The detection limit ends these repeats.
    if (!result.ok() && result.error().code == QLatin1String("busy")) {
        QPointer<AutomaticPrinterSetup> weakOwner(&owner);
        const QString requestId = d.requestId;
        const quint64 serial = d.serial;
        QTimer::singleShot(timing.busyRetry, &owner, [weakOwner, requestId, serial] {
            if (!weakOwner) return;
            Impl& impl = *weakOwner->impl_;
            if (RunningDetection* detection = impl.find(requestId, serial)) impl.probe(*detection);
        });
        return;
    }
    const QJsonObject answer = result.ok() ? result.value() : QJsonObject();
    switch (d.stage) {
        case ProbeStage::Description: {
            const QJsonValue description = answer.value(mib::sysDescr);
            QString model = description.isString() ? description.toString() : QString();
            // Controls are removed before the cut, so they do not use up any of the 512
            // characters.
            model.removeIf([](QChar c) { return c.unicode() <= 0x1f; });
            model.truncate(kMaxIdentityLength);
            // A description that leaves nothing to match or store counts as no answer.
            if (!result.ok() || model.trimmed().isEmpty()) {
                nextCandidate(d);
                return;
            }
            d.model = model;
            d.stage = ProbeStage::ObjectId;
            probe(d);
            return;
        }
        case ProbeStage::ObjectId:
            // The object id is optional. Without an answer it stays empty, and the profile is
            // matched with the model and that empty id.
            if (result.ok()) {
                d.objectId = answer.value(mib::sysObjectId).toString().left(kMaxIdentityLength);
            }
            chooseProfile(d);
            return;
        case ProbeStage::PrinterName:
            // A missing name does not rule the device out; the status column is asked before the
            // candidate is given up.
            d.stage = result.ok() && answersColumn(answer, mib::prtGeneralPrinterName)
                          ? ProbeStage::Preview
                          : ProbeStage::PrinterStatus;
            probe(d);
            return;
        case ProbeStage::PrinterStatus:
            if (result.ok() && answersColumn(answer, mib::hrPrinterStatus)) {
                d.stage = ProbeStage::Preview;
                probe(d);
            } else {
                // Neither column answered, so nothing showed a printer behind this access.
                nextCandidate(d);
            }
            return;
        case ProbeStage::Preview:
            // A failed preview still completes the detection: the answer is then an empty object,
            // and its sections are reported as unsupported.
            finish(d, answer);
            return;
    }
}

void AutomaticPrinterSetup::Impl::chooseProfile(RunningDetection& d) {
    const Result<QJsonObject> profile =
        matchPrinterProfile(support.catalog(), {{"model", d.model}, {"objectId", d.objectId}});
    if (!profile.ok()) {
        // A failed match ends the detection even when candidates are left, since the device has
        // already answered with its description.
        complete(d.requestId, profile.error());
        return;
    }
    d.profile = profile.value();
    // A generic profile does not show that the device is a printer, so the printer columns are
    // asked first. With another reader the preview follows at once.
    const bool generic =
        d.profile.value(QStringLiteral("readerId")).toString() == QLatin1String("generic");
    d.stage = generic ? ProbeStage::PrinterName : ProbeStage::Preview;
    probe(d);
}

// Model and object id were read through the access now given up, so they are dropped and the
// questions start again from the description.
void AutomaticPrinterSetup::Impl::nextCandidate(RunningDetection& d) {
    ++d.candidateIndex;
    d.stage = ProbeStage::Description;
    d.model.clear();
    d.objectId.clear();
    // Tested ahead of probe(), which looks at the time first. A list that has run out is thus
    // reported as unreachable, even if the limit has passed as well.
    if (currentCandidate(d).isEmpty()) {
        complete(d.requestId, unreachable());
        return;
    }
    probe(d);
}

// Builds the configuration and keeps it with the credentials that worked, then answers with a
// summary. The caller exchanges the detection id in it for both through takeDetection().
void AutomaticPrinterSetup::Impl::finish(RunningDetection& d, const QJsonObject& reading) {
    if (!isCurrent(d)) {
        complete(d.requestId, timedOut());
        return;
    }
    const QJsonObject candidate = currentCandidate(d);
    const QJsonObject access = candidate.value(QStringLiteral("credentials")).toObject();
    // An existing printer keeps its id, so the configuration can be matched to it again.
    QJsonObject config{{"id", d.printerId.isEmpty() ? newHexId() : d.printerId},
                       {"name", defaultName(d.model)},
                       {"host", d.host},
                       {"port", candidate.value(QStringLiteral("port"))},
                       {"version", access.value(QStringLiteral("version"))},
                       {"profileId", d.profile.value(QStringLiteral("id"))},
                       {"profileRevision", support.catalog().value(QStringLiteral("revision"))},
                       {"automaticSetup", true},
                       {"detectedModel", d.model},
                       {"detectedObjectId", d.objectId}};
    if (d.profile.contains(QStringLiteral("counterOids"))) {
        config.insert(QStringLiteral("counterOids"),
                      d.profile.value(QStringLiteral("counterOids")));
    }

    const QString detectionId = newHexId();
    auto keep = std::make_unique<KeptDetection>();
    keep->requestId = d.requestId;
    keep->host = d.host;
    keep->config = config;
    keep->credentials = compactSecret(QJsonDocument(access));
    // The time to take the result counts from the end of the detection, not from its start.
    keep->expiresAt = clock().addMSecs(timing.keptFor.count());
    // Both numbers date from the start of the detection, so takeDetection() compares against the
    // state in which the request was made.
    keep->generation = d.generation;
    keep->supportGeneration = d.supportGeneration;
    // Built while keep still owns the entry, because the expiry is read from it and the pointer is
    // moved into the map below.
    const QJsonObject summary{
        {"detectionId", detectionId},
        {"host", d.host},
        {"brand", d.profile.value(QStringLiteral("brand"))},
        {"model", d.model},
        {"support",
         d.profile.value(QStringLiteral("readerId")).toString() == QLatin1String("generic")
             ? QStringLiteral("limited")
             : QStringLiteral("ready")},
        {"readings", QJsonObject{{"status", sectionAvailability(reading, "status")},
                                 {"supplies", sectionAvailability(reading, "supplies")},
                                 {"counters", sectionAvailability(reading, "counters")}}},
        {"expiresAt", utcText(keep->expiresAt)}};

    // Outdated entries go first, so they do not cost a usable one its place. The loop then brings
    // the map down to seven, and the new entry makes eight.
    dropExpired();
    while (static_cast<int>(kept.size()) >= kMaxKept) kept.erase(kept.begin());
    kept.emplace(detectionId, std::move(keep));
    // Comes last because it destroys d. The entry is already in the map, so the callback can take
    // the detection at once.
    complete(d.requestId, summary);
}

// Ends a registered detection: stops its helpers and answers its caller. An id that is not running
// is ignored, so a second call for the same detection does nothing.
void AutomaticPrinterSetup::Impl::complete(QString requestId, Result<QJsonObject> result) {
    const auto found = running.find(requestId);
    if (found == running.end()) return;
    // Taken out of the map before anything else is called, so a call that leads back here finds
    // nothing to end a second time.
    std::unique_ptr<RunningDetection> d = std::move(found->second);
    running.erase(found);
    support.cancel(requestId);
    if (QNetworkReply* reply = d->wakeReply.data()) {
        QObject::disconnect(reply, nullptr, &owner, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    if (QTimer* timer = d->timer.data()) {
        timer->stop();
        timer->deleteLater();
    }
    if (!d->adapterRequestId.isEmpty()) adapter.cancel(d->adapterRequestId);
    // The callback runs after the slot is free and the timer, reply and probe are stopped, so it
    // may start a new detection under the same id.
    Completion completion = std::move(d->completion);
    if (completion) completion(std::move(result));
}

void AutomaticPrinterSetup::Impl::dropExpired() {
    const QDateTime now = clock();
    const qint64 current = support.generation();
    for (auto it = kept.begin(); it != kept.end();) {
        // An entry is gone at its expiry time, not just after it. One from another support
        // generation goes even if it has time left, since its profile may no longer fit the
        // catalogue.
        if (it->second->expiresAt <= now || it->second->supportGeneration != current) {
            it = kept.erase(it);
        } else {
            ++it;
        }
    }
}

// The map is keyed by detection id, so finding the results of a request takes a walk through it.
// Erasing returns the next position, which keeps the walk valid.
void AutomaticPrinterSetup::Impl::dropKeptOf(const QString& requestId) {
    for (auto it = kept.begin(); it != kept.end();) {
        if (it->second->requestId == requestId) {
            it = kept.erase(it);
        } else {
            ++it;
        }
    }
}

AutomaticPrinterSetup::AutomaticPrinterSetup(PollingAdapter& adapter, const Repository& repository,
                                             const CredentialStore& credentials,
                                             PrinterSupportService& support, Clock clock,
                                             QObject* parent, QNetworkAccessManager* network)
    : QObject(parent) {
    // Impl calls the clock without testing it, so an empty one is replaced before it is handed
    // over.
    if (!clock) clock = currentUtc;
    impl_ = std::make_unique<Impl>(*this, adapter, repository, credentials, support,
                                   std::move(clock), network);
}

// Runs while impl_ still exists, which complete() needs. Callers still waiting are answered as
// cancelled instead of being left without a reply.
AutomaticPrinterSetup::~AutomaticPrinterSetup() { cancelAll(); }

// For a detection already running, the timer keeps its earlier length, while isCurrent() uses the
// new limit from now on.
void AutomaticPrinterSetup::setTiming(const Timing& timing) { impl_->timing = timing; }

// Runs start() and turns an exception into an answer, so the caller hears of a failure through the
// completion and not through a throw.
void AutomaticPrinterSetup::detect(const QJsonObject& request, Completion completion) {
    Impl& d = *impl_;
    const QString requestId = request.value(QStringLiteral("requestId")).toString();
    auto fail = [&](const Error& error) {
        // Once stored, the detection owns the completion.
        if (completion) {
            completion(error);
        } else {
            // Does nothing when the detection has already ended, so a throw after that point does
            // not answer the caller twice.
            d.complete(requestId, error);
        }
    };
    try {
        d.start(request, completion);
    } catch (const Error& error) {
        fail(error);
    } catch (...) {
        fail(unreachable());
    }
}

// Ends the request if it runs and also drops a finished result that was not taken yet. For an
// unknown id both steps do nothing.
void AutomaticPrinterSetup::cancel(const QString& requestId) {
    Impl& d = *impl_;
    d.complete(requestId, cancelledError());
    d.dropKeptOf(requestId);
}

// Each pass takes the first entry afresh, because a callback may change the map and an iterator
// kept across it could be invalid.
void AutomaticPrinterSetup::cancelAll() {
    Impl& d = *impl_;
    while (!d.running.empty()) d.complete(d.running.begin()->first, cancelledError());
    d.kept.clear();
}

// Hands out a kept detection once; after a success the same id is answered as expired. A wrong
// host or generation leaves the entry in place, so the right values can still take it before it
// expires.
Result<QJsonObject> AutomaticPrinterSetup::takeDetection(const QString& detectionId,
                                                         const QString& host, qint64 generation) {
    Impl& d = *impl_;
    return guardStorage([&]() -> QJsonObject {
        d.dropExpired();
        const auto found = d.kept.find(detectionId);
        if (found == d.kept.end()) throw expiredError();
        // Normalised as in start(), so another spelling of the same address still matches the kept
        // host.
        const QString normalized = unwrap(normalizePrinterAddress(host));
        const Impl::KeptDetection& keep = *found->second;
        if (keep.host != normalized || keep.generation != generation ||
            keep.supportGeneration != d.support.generation()) {
            throwError(QStringLiteral("stale-detection"),
                       QStringLiteral("Printer setup changed. Detect the printer again."));
        }
        const QJsonObject credentials = parseStoredObject(QByteArray::fromRawData(
            keep.credentials.data(), static_cast<qsizetype>(keep.credentials.size())));
        const QJsonObject taken{{"config", keep.config}, {"credentials", credentials}};
        // Erased after the result has been built, because keep refers into this entry. If the
        // parse throws, the detection stays available.
        d.kept.erase(found);
        return taken;
    });
}

}  // namespace orv
