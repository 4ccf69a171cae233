/*
 * Answers printer requests: each method checks its parameters, works through the repository and
 * the other components it holds references to, and reports failure by throwing. addDetected and
 * rename build a config and hand it to steps_.save, so neither writes a printer row itself. remove
 * carries out its own sequence, in which the credential reference has to be read before the row
 * goes and the entry is removed after it. The credential mode shown by list and get comes from the
 * same helper, fed by a page-wide read in one and a single lookup in the other.
 */
#include "service/printer_methods.h"

#include <QJsonArray>
#include <QUuid>

#include "core/credential_store.h"
#include "core/integer_param.h"
#include "core/printer_config_validator.h"
#include "email/service.h"
#include "monitoring/discovery/automatic_printer_setup.h"
#include "monitoring/monitor.h"
#include "seams/registration_part.h"
#include "service/printer_credential_cleanup.h"
#include "storage/repository.h"

namespace orv {
namespace {

// Both the page size used when the caller gives none and the largest one it may ask for.
constexpr int kPageLimit = 50;

}  // namespace

// The references are kept, not copied, so the objects behind them must outlive this one. The
// guards and steps are moved in and belong to it.
PrinterMethods::PrinterMethods(Repository& repository, CredentialStore& credentials,
                               AutomaticPrinterSetup& setup, Monitor& monitor,
                               RegistrationPart& registration, email::Service& email,
                               IpcServer& ipc, MethodGuards guards, Steps steps)
    : repository_(repository),
      credentials_(credentials),
      setup_(setup),
      monitor_(monitor),
      registration_(registration),
      email_(email),
      ipc_(ipc),
      guards_(std::move(guards)),
      steps_(std::move(steps)) {}

// Does not return, so callers can use it as a plain check and go on knowing the row was found.
void PrinterMethods::removed() { throwError("not-found", "Printer was removed"); }

QJsonObject PrinterMethods::list(const QJsonObject& params) {
    const std::int64_t cursor = readIntegerParam(params.value("cursor"), 0, kMaxSafeInteger);
    const std::int64_t limit = readIntegerParam(params.value("limit"), kPageLimit, kPageLimit);
    // A limit of 0 would equal the size of an empty page, so hasMore would stay true while the
    // cursor never moved.
    if (limit < 1) throwError("invalid-input", "Invalid page size");
    const QJsonArray rows = unwrap(repository_.printers(cursor, static_cast<int>(limit)));
    QStringList ids;
    ids.reserve(rows.size());
    // The ids keep the order of the rows, because the loop below pairs row i with reads.printers
    // entry i.
    for (const QJsonValue& row : rows) ids.append(row.toObject().value("id").toString());
    const Repository::PrinterPageReads reads = unwrap(repository_.printerPageReads(ids));
    // The gate answers alike for every printer and otherwise only records a failed cloud-state
    // read as the storage error: one evaluation serves the page, none when no printer was read.
    const bool canPoll = reads.printers.isEmpty() || steps_.allows(ids.first());
    // Must come before the loop, which indexes reads.printers by row position and needs an entry
    // for every row.
    if (reads.failure) throw *reads.failure;
    QJsonArray items;
    // An empty page answers the cursor it was given, so the caller's position does not jump back.
    std::int64_t last = cursor;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        QJsonObject item = rows.at(i).toObject();
        const Repository::ListedPrinter& read = reads.printers.at(i);
        item.insert("snapshot", steps_.summary(read.latest));
        item.insert("credentialMode", credentialModeOf(read.reference));
        item.insert("canPoll", canPoll);
        item.insert("pollingReason", "");
        last = item.value("rowId").toInteger();
        items.append(item);
    }
    // A full page is taken as a sign of more. With limit 50, 50 rows give hasMore true even if
    // they were the last, and the next page is then empty; 49 rows give false.
    return {{"items", items}, {"cursor", qint64(last)}, {"hasMore", rows.size() == limit}};
}

QJsonObject PrinterMethods::get(const QJsonObject& params) {
    const QString id = unwrap(validatePrinterId(params.value("id")));
    const QJsonObject config = unwrap(repository_.printer(id));
    // The repository answers an unknown id with an empty object rather than an error, so the check
    // is made here, ahead of the other reads.
    if (config.isEmpty()) removed();
    const QJsonObject snapshot = unwrap(repository_.latest(id));
    return {{"config", config},
            {"snapshot", snapshot},
            {"credentialMode", credentialMode(id)},
            {"canPoll", steps_.allows(id)},
            {"pollingReason", ""}};
}

QJsonObject PrinterMethods::history(const QJsonObject& params) const {
    const std::int64_t limit = readIntegerParam(params.value("limit"), kPageLimit, kPageLimit);
    const std::int64_t cursor = readIntegerParam(params.value("cursor"), 0, kMaxSafeInteger);
    // Only the form of the id is checked; unlike get, this does not ask whether such a printer is
    // stored.
    const QString id = unwrap(validatePrinterId(params.value("id")));
    return unwrap(repository_.events(id, cursor, static_cast<int>(limit)));
}

void PrinterMethods::detect(const QJsonObject& params, IpcServer::Reply reply) {
    // Runs before the reply is handed over, so a refusal leaves as a throw with the reply still
    // unused. After the move, the answer is up to setup_.
    guards_.check(params);
    setup_.detect(params, std::move(reply));
}

QJsonObject PrinterMethods::cancelDetection(const QJsonObject& params) {
    const QString requestId = params.value("requestId").toString();
    // A malformed text parses to the null UUID, so this one test refuses both bad input and an
    // all-zero id.
    if (QUuid::fromString(requestId).isNull()) {
        throwError("invalid-input", "Invalid detection request");
    }
    setup_.cancel(requestId);
    return {};
}

QJsonObject PrinterMethods::addDetected(const QJsonObject& params) {
    guards_.check(params);
    const QJsonObject detection = unwrap(setup_.takeDetection(
        params.value("detectionId").toString(), params.value("host").toString(),
        params.value("generation").toInteger()));
    QJsonObject config = detection.value("config").toObject();
    const QString name = params.value("name").toString().trimmed();
    // A blank name keeps the detected one: "  Office " is saved as "Office", while "   " changes
    // nothing.
    if (params.contains("name") && !name.isEmpty()) config.insert("name", name);
    if (params.contains("referenceId")) {
        config.insert("referenceId", params.value("referenceId"));
    } else {
        // The detected config is saved in place of the stored one, so a printer added again under
        // the same id has its stored referenceId carried over unless the caller sent a new value.
        const QJsonObject stored = unwrap(repository_.printer(config.value("id").toString()));
        if (stored.contains("referenceId"))
            config.insert("referenceId", stored.value("referenceId"));
    }
    return steps_.save({{"config", config},
                        {"credentials", detection.value("credentials")},
                        {"generation", params.value("generation")}});
}

// Confirms that the printer exists and echoes its id; nothing is written here.
QJsonObject PrinterMethods::registerPrinter(const QJsonObject& params) const {
    guards_.check(params);
    const QString id = unwrap(validatePrinterId(params.value("id")));
    if (unwrap(repository_.printer(id)).isEmpty()) removed();
    return {{"id", id}};
}

QJsonObject PrinterMethods::rename(const QJsonObject& params) {
    guards_.check(params);
    const QString id = unwrap(validatePrinterId(params.value("id")));
    QJsonObject config = unwrap(repository_.printer(id));
    if (config.isEmpty()) removed();
    config.insert("name", params.value("name"));
    if (params.contains("referenceId")) config.insert("referenceId", params.value("referenceId"));
    // Leaving out the credentials key makes the save keep the stored entry. The config is the
    // stored one with its other fields untouched, so the version matches and no credentials are
    // demanded.
    return steps_.save({{"config", config}, {"generation", params.value("generation")}});
}

QJsonObject PrinterMethods::remove(const QJsonObject& params) {
    guards_.check(params);
    const QString id = unwrap(validatePrinterId(params.value("id")));
    // The empty string stands where savePrinter passes the connection identity. A refusal here
    // ends the call before anything has changed.
    unwrap(registration_.checkPrinterChange(id, QString()));
    // Without a row the reference is the id itself, which may name another printer's entry:
    // an unknown printer has no credentials to remove. A row that cannot be read is taken as
    // there.
    const Result<QJsonObject> row = repository_.printer(id);
    const bool known = !row.ok() || !row.value().isEmpty();
    // Read while the row is still there; once it is deleted the lookup would fall back to the id
    // itself.
    const QString reference = unwrap(repository_.credentialReference(id));
    monitor_.repoll(id);
    // The row goes before the credentials: if this fails, the printer is still stored and still
    // has its entry. A credential failure afterwards does not undo the removal and is reported as
    // credentialCleanupPending.
    unwrap(repository_.removePrinter(id));
    email_.removePrinter(id);
    // An empty reference fails as well and is reported the same way.
    const bool cleanupPending =
        known && !removePrinterCredentials(credentials_, repository_, reference);
    ipc_.broadcast("printer.changed", {{"id", id}});
    return {{"removed", true}, {"credentialCleanupPending", cleanupPending}};
}

QJsonObject PrinterMethods::refresh(const QJsonObject& params) {
    // An absent id passes on an empty string, as restoreBackup does after a restore. An id that is
    // present but malformed fails instead of being treated as absent.
    const QString id =
        params.contains("id") ? unwrap(validatePrinterId(params.value("id"))) : QString();
    monitor_.refresh(id);
    return {{"queued", true}};
}

QString PrinterMethods::credentialMode(const QString& printerId) const {
    return credentialModeOf(unwrap(repository_.credentialReference(printerId)));
}

QString PrinterMethods::credentialModeOf(const QString& reference) const {
    // Without a reference there is nothing to look up, so the store is not asked.
    if (reference.isEmpty()) return QStringLiteral("unavailable");
    return credentials_.mode(reference);
}

}  // namespace orv
