#include <QJsonDocument>
#include <QUuid>

#include "core/credential_store.h"
#include "core/integer_param.h"
#include "core/printer_config_validator.h"
#include "core/secure_bytes.h"
#include "core/snmp_credentials_validator.h"
#include "core/value_checks.h"
#include "seams/registration_part.h"
#include "service/collector_service_impl.h"
#include "storage/repository.h"

namespace orv {
namespace {

constexpr int kPageLimit = 50;
constexpr qsizetype kSummaryTextLimit = 1024;
constexpr qsizetype kSummarySupplies = 8;
constexpr qsizetype kSupplyDescriptionLimit = 256;

[[noreturn]] void printerRemoved() { throwError("not-found", "Printer was removed"); }

// A section of the latest snapshot with a text value cut for the list. Only a section that is
// cut is copied; the others are shared with the latest snapshot.
QJsonObject cutSection(const QJsonValue& section) {
    QJsonObject cut = section.toObject();
    const QJsonValue value = cut.value("value");
    if (value.isString() && value.toString().size() > kSummaryTextLimit) {
        cut.insert("value", value.toString().left(kSummaryTextLimit));
    }
    return cut;
}

QJsonObject cutSupplies(const QJsonValue& section) {
    QJsonObject cut = section.toObject();
    const QJsonValue value = cut.value("value");
    if (!value.isArray()) return cut;
    const QJsonArray supplies = value.toArray();
    QJsonArray kept;
    for (qsizetype i = 0; i < supplies.size() && i < kSummarySupplies; ++i) {
        QJsonObject entry = supplies.at(i).toObject();
        const QJsonValue description = entry.value("description");
        if (!description.isString() || description.toString().size() > kSupplyDescriptionLimit) {
            entry.insert("description", description.isString()
                                            ? description.toString().left(kSupplyDescriptionLimit)
                                            : QString(""));
        }
        kept.append(entry);
    }
    cut.insert("value", kept);
    return cut;
}

QString newCredentialReference() {
    return "printer_" + QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128));
}

Result<QString> storeCredentials(CredentialStore& store, const QString& reference,
                                 const QJsonObject& credentials) {
    QByteArray text = QJsonDocument(credentials).toJson(QJsonDocument::Compact);
    SecureBytes secret(text);
    wipeByteArray(text);
    return store.write(reference, std::move(secret));
}

}  // namespace

QString CollectorService::Impl::credentialMode(const QString& printerId) const {
    return credentialModeOf(unwrap(repository.credentialReference(printerId)));
}

QString CollectorService::Impl::credentialModeOf(const QString& reference) const {
    if (reference.isEmpty()) return QStringLiteral("unavailable");
    return credentials.mode(reference);
}

QJsonObject CollectorService::Impl::printerSummary(const QJsonObject& latest) const {
    QJsonObject summary;
    for (const char* name : {"attemptedAt", "reachable", "printCounts"})
        if (latest.contains(name)) summary.insert(name, latest.value(name));
    summary.insert("model", cutSection(latest.value("model")));
    summary.insert("status", cutSection(latest.value("status")));
    if (latest.contains("serial")) summary.insert("serial", cutSection(latest.value("serial")));
    summary.insert("supplies", cutSupplies(latest.value("supplies")));
    return summary;
}

QJsonObject CollectorService::Impl::listPrinters(const QJsonObject& params) {
    const std::int64_t cursor = readIntegerParam(params.value("cursor"), 0, kMaxSafeInteger);
    const std::int64_t limit = readIntegerParam(params.value("limit"), kPageLimit, kPageLimit);
    if (limit < 1) throwError("invalid-input", "Invalid page size");
    const QJsonArray rows = unwrap(repository.printers(cursor, static_cast<int>(limit)));
    QStringList ids;
    ids.reserve(rows.size());
    for (const QJsonValue& row : rows) ids.append(row.toObject().value("id").toString());
    const Repository::PrinterPageReads reads = unwrap(repository.printerPageReads(ids));
    // The gate answers alike for every printer and otherwise only records a failed cloud-state
    // read as the storage error: one evaluation serves the page, none when no printer was read.
    const bool canPoll = reads.printers.isEmpty() || allowsPrinter(ids.first());
    if (reads.failure) throw *reads.failure;
    QJsonArray items;
    std::int64_t last = cursor;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        QJsonObject item = rows.at(i).toObject();
        const Repository::ListedPrinter& read = reads.printers.at(i);
        item.insert("snapshot", printerSummary(read.latest));
        item.insert("credentialMode", credentialModeOf(read.reference));
        item.insert("canPoll", canPoll);
        item.insert("pollingReason", "");
        last = item.value("rowId").toInteger();
        items.append(item);
    }
    return {{"items", items}, {"cursor", qint64(last)}, {"hasMore", rows.size() == limit}};
}

QJsonObject CollectorService::Impl::getPrinter(const QJsonObject& params) {
    const QString id = unwrap(validatePrinterId(params.value("id")));
    const QJsonObject config = unwrap(repository.printer(id));
    if (config.isEmpty()) printerRemoved();
    const QJsonObject snapshot = unwrap(repository.latest(id));
    return {{"config", config},
            {"snapshot", snapshot},
            {"credentialMode", credentialMode(id)},
            {"canPoll", allowsPrinter(id)},
            {"pollingReason", ""}};
}

QJsonObject CollectorService::Impl::printerHistory(const QJsonObject& params) const {
    const std::int64_t limit = readIntegerParam(params.value("limit"), kPageLimit, kPageLimit);
    const std::int64_t cursor = readIntegerParam(params.value("cursor"), 0, kMaxSafeInteger);
    const QString id = unwrap(validatePrinterId(params.value("id")));
    return unwrap(repository.events(id, cursor, static_cast<int>(limit)));
}

QJsonObject CollectorService::Impl::savePrinter(const QJsonObject& params) {
    checkGeneration(params);
    checkIdle();
    const QJsonObject config = unwrap(validatePrinterConfig(params.value("config").toObject()));
    const QString id = config.value("id").toString();
    unwrap(registration->checkPrinterChange(id, connectionIdentity(config)));
    if (unwrap(repository.addressInUse(config.value("host").toString(),
                                       config.value("port").toInt(), id))) {
        throwError("duplicate-printer", "A printer already uses this host and port");
    }
    const QJsonObject existing = unwrap(repository.printer(id));
    // Names go into notification titles, reports and e-mail subjects. Stored, restored and
    // imported names stay as they are; only one given anew must be plain text.
    const QString name = config.value("name").toString();
    if (name != existing.value("name").toString() && !isPlainText(name)) {
        throwError("invalid-input", "Invalid printer name or host");
    }
    const QString oldReference = unwrap(repository.credentialReference(id));

    QString newReference;
    QString mode = QStringLiteral("unchanged");
    if (params.contains("credentials")) {
        const QJsonObject validated = unwrap(validateSnmpCredentials(
            params.value("credentials").toObject(), config.value("version").toString()));
        newReference = newCredentialReference();
        mode = unwrap(storeCredentials(credentials, newReference, validated));
        if (config.value("automaticSetup") == QJsonValue(true) && mode != "persistent") {
            (void)credentials.remove(newReference);
            throwError("credentials-unavailable",
                       "Printer settings could not be saved securely. Try again after unlocking "
                       "your computer's protected storage.");
        }
    } else if (existing.isEmpty() || existing.value("version") != config.value("version")) {
        throwError("credentials-required", "Enter credentials for the selected SNMP version");
    }

    monitor->repoll(id);
    const Result<QJsonObject> saved = repository.savePrinter(config, newReference);
    if (!saved.ok()) {
        // No entry may stay behind that no printer refers to.
        if (!newReference.isEmpty()) (void)credentials.remove(newReference);
        throw saved.error();
    }
    if (!newReference.isEmpty() && newReference != oldReference && !oldReference.isEmpty()) {
        (void)credentials.remove(oldReference);
    }
    monitor->repoll(id);
    ipc.broadcast("printer.changed", {{"id", id}});
    return {{"credentialMode", mode}, {"id", id}};
}

void CollectorService::Impl::detectPrinter(const QJsonObject& params, IpcServer::Reply reply) {
    checkGeneration(params);
    checkIdle();
    setup->detect(params, std::move(reply));
}

QJsonObject CollectorService::Impl::cancelDetection(const QJsonObject& params) {
    const QString requestId = params.value("requestId").toString();
    if (QUuid::fromString(requestId).isNull()) {
        throwError("invalid-input", "Invalid detection request");
    }
    setup->cancel(requestId);
    return {};
}

QJsonObject CollectorService::Impl::addDetected(const QJsonObject& params) {
    checkGeneration(params);
    checkIdle();
    const QJsonObject detection = unwrap(setup->takeDetection(
        params.value("detectionId").toString(), params.value("host").toString(),
        params.value("generation").toInteger()));
    QJsonObject config = detection.value("config").toObject();
    const QString name = params.value("name").toString().trimmed();
    if (params.contains("name") && !name.isEmpty()) config.insert("name", name);
    if (params.contains("referenceId")) {
        config.insert("referenceId", params.value("referenceId"));
    } else {
        const QJsonObject stored = unwrap(repository.printer(config.value("id").toString()));
        if (stored.contains("referenceId"))
            config.insert("referenceId", stored.value("referenceId"));
    }
    return savePrinter({{"config", config},
                        {"credentials", detection.value("credentials")},
                        {"generation", params.value("generation")}});
}

QJsonObject CollectorService::Impl::registerPrinter(const QJsonObject& params) const {
    checkGeneration(params);
    checkIdle();
    const QString id = unwrap(validatePrinterId(params.value("id")));
    if (unwrap(repository.printer(id)).isEmpty()) printerRemoved();
    return {{"id", id}};
}

QJsonObject CollectorService::Impl::renamePrinter(const QJsonObject& params) {
    checkGeneration(params);
    checkIdle();
    const QString id = unwrap(validatePrinterId(params.value("id")));
    QJsonObject config = unwrap(repository.printer(id));
    if (config.isEmpty()) printerRemoved();
    config.insert("name", params.value("name"));
    if (params.contains("referenceId")) config.insert("referenceId", params.value("referenceId"));
    return savePrinter({{"config", config}, {"generation", params.value("generation")}});
}

QJsonObject CollectorService::Impl::removePrinter(const QJsonObject& params) {
    checkGeneration(params);
    checkIdle();
    const QString id = unwrap(validatePrinterId(params.value("id")));
    unwrap(registration->checkPrinterChange(id, QString()));
    // Without a row the reference is the id itself, which may name another printer's entry:
    // an unknown printer has no credentials to remove. A row that cannot be read is taken as
    // there.
    const Result<QJsonObject> row = repository.printer(id);
    const bool known = !row.ok() || !row.value().isEmpty();
    const QString reference = unwrap(repository.credentialReference(id));
    monitor->repoll(id);
    unwrap(repository.removePrinter(id));
    email->removePrinter(id);
    // An empty reference fails as well and is reported the same way.
    const bool cleanupPending = known && !credentials.remove(reference).ok();
    ipc.broadcast("printer.changed", {{"id", id}});
    return {{"removed", true}, {"credentialCleanupPending", cleanupPending}};
}

QJsonObject CollectorService::Impl::refreshPrinters(const QJsonObject& params) {
    const QString id =
        params.contains("id") ? unwrap(validatePrinterId(params.value("id"))) : QString();
    monitor->refresh(id);
    return {{"queued", true}};
}

}  // namespace orv
