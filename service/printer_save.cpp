/*
 * Saves a printer together with its credentials, and cuts a latest snapshot down to what the
 * printer list shows. A save first runs the checks that need no writing, then stores new
 * credentials under a fresh reference, then writes the row that names it, and only after that
 * removes the previous entry. In this order a failed save leaves the old row with its old entry
 * intact. The clean-up note made before the credential write covers the time in which an entry
 * exists that no row names.
 */
#include <QJsonDocument>
#include <QUuid>

#include "core/credential_store.h"
#include "core/printer_config_validator.h"
#include "core/secure_bytes.h"
#include "core/snmp_credentials_validator.h"
#include "core/value_checks.h"
#include "seams/registration_part.h"
#include "service/collector_service_impl.h"
#include "service/printer_credential_cleanup.h"
#include "storage/repository.h"

namespace orv {
namespace {

// The text limits count QString characters, which are UTF-16 units, not bytes.
constexpr qsizetype kSummaryTextLimit = 1024;
constexpr qsizetype kSummarySupplies = 8;
constexpr qsizetype kSupplyDescriptionLimit = 256;

// A section of the latest snapshot with a text value cut for the list. Only a section that is
// cut is copied; the others are shared with the latest snapshot.
QJsonObject cutSection(const QJsonValue& section) {
    // A missing section converts to an empty object and is returned as such.
    QJsonObject cut = section.toObject();
    const QJsonValue value = cut.value("value");
    if (value.isString() && value.toString().size() > kSummaryTextLimit) {
        cut.insert("value", value.toString().left(kSummaryTextLimit));
    }
    return cut;
}

// Keeps the first kSummarySupplies entries: of 12 supplies the first 8 remain, and a description
// of 300 characters is cut to 256. A section whose value is not an array is returned unchanged.
QJsonObject cutSupplies(const QJsonValue& section) {
    QJsonObject cut = section.toObject();
    const QJsonValue value = cut.value("value");
    if (!value.isArray()) return cut;
    const QJsonArray supplies = value.toArray();
    QJsonArray kept;
    for (qsizetype i = 0; i < supplies.size() && i < kSummarySupplies; ++i) {
        QJsonObject entry = supplies.at(i).toObject();
        const QJsonValue description = entry.value("description");
        // A missing or non-text description becomes an empty string, so in the summary the field
        // is always text.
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

// Gives "printer_" followed by 32 hexadecimal digits. A new reference for every write means the
// entry a stored printer is using is never overwritten.
QString newCredentialReference() {
    return "printer_" + QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128));
}

Result<QString> storeCredentials(CredentialStore& store, const QString& reference,
                                 const QJsonObject& credentials) {
    // The serialized text holds the credentials in the clear, so it is wiped as soon as the
    // SecureBytes has them. On success the store's answer is what savePrinter reports as the
    // credential mode.
    QByteArray text = QJsonDocument(credentials).toJson(QJsonDocument::Compact);
    SecureBytes secret(text);
    wipeByteArray(text);
    return store.write(reference, std::move(secret));
}

}  // namespace

QJsonObject CollectorService::Impl::printerSummary(const QJsonObject& latest) const {
    QJsonObject summary;
    // These fields and serial are left out when the snapshot lacks them, whereas model, status and
    // supplies are always present, as empty objects if need be.
    for (const char* name : {"attemptedAt", "reachable", "printCounts"})
        if (latest.contains(name)) summary.insert(name, latest.value(name));
    summary.insert("model", cutSection(latest.value("model")));
    summary.insert("status", cutSection(latest.value("status")));
    if (latest.contains("serial")) summary.insert("serial", cutSection(latest.value("serial")));
    summary.insert("supplies", cutSupplies(latest.value("supplies")));
    return summary;
}

QJsonObject CollectorService::Impl::savePrinter(const QJsonObject& params) {
    checkGeneration(params);
    checkIdle();
    // From here on the validated config is used, not the raw parameters.
    const QJsonObject config = unwrap(validatePrinterConfig(params.value("config").toObject()));
    const QString id = config.value("id").toString();
    unwrap(registration->checkPrinterChange(id, connectionIdentity(config)));
    if (unwrap(repository.addressInUse(config.value("host").toString(),
                                       config.value("port").toInt(), id))) {
        throwError("duplicate-printer", "A printer already uses this host and port");
    }
    const QJsonObject existing = unwrap(repository.printer(id));
    const QString name = config.value("name").toString();
    // Checked only when the name changes, so an existing printer can still be saved with a name
    // the check would now refuse. A new printer has no stored name, so any non-empty one is
    // checked.
    if (name != existing.value("name").toString()) unwrap(validateNewPrinterName(name));
    const QString oldReference = unwrap(repository.credentialReference(id));

    // Stays empty when no credentials were sent, which the later steps read as nothing new to
    // store or take back.
    QString newReference;
    QString mode = QStringLiteral("unchanged");
    if (params.contains("credentials")) {
        const QJsonObject validated = unwrap(validateSnmpCredentials(
            params.value("credentials").toObject(), config.value("version").toString()));
        newReference = newCredentialReference();
        // Noted before it exists: until the printer names it, a kill leaves it to the next start.
        unwrap(repository.noteCredentialCleanup(newReference));
        const Result<QString> stored = storeCredentials(credentials, newReference, validated);
        // No entry was written, so there is only the note to settle. Its outcome is ignored
        // because the caller needs the store's error.
        if (!stored.ok()) {
            (void)repository.settleCredentialCleanup(newReference);
            throw stored.error();
        }
        mode = stored.value();
        // Automatic setup insists on persistent storage. The comparison matches the JSON boolean
        // true alone, not a text "true" or a missing field. The entry just written is removed
        // first, as no printer will name it.
        if (config.value("automaticSetup") == QJsonValue(true) && mode != "persistent") {
            (void)removePrinterCredentials(credentials, repository, newReference);
            throwError("credentials-unavailable",
                       "Printer settings could not be saved securely. Try again after unlocking "
                       "your computer's protected storage.");
        }
    } else if (existing.isEmpty() || existing.value("version") != config.value("version")) {
        // Without new credentials the stored ones must serve, which is impossible for a new
        // printer and wrong after a version change, since they were validated for the old version.
        throwError("credentials-required", "Enter credentials for the selected SNMP version");
    }

    monitor->repoll(id);
    const Result<QJsonObject> saved = repository.savePrinter(config, newReference);
    if (!saved.ok()) {
        // No entry may stay behind that no printer refers to.
        if (!newReference.isEmpty())
            (void)removePrinterCredentials(credentials, repository, newReference);
        throw saved.error();
    }
    // The old entry may go only now that the row names the new one; removed earlier, it would be
    // missing if the save failed. A failed removal does not fail the save.
    if (!newReference.isEmpty() && newReference != oldReference && !oldReference.isEmpty()) {
        (void)removePrinterCredentials(credentials, repository, oldReference);
    }
    monitor->repoll(id);
    ipc.broadcast("printer.changed", {{"id", id}});
    return {{"credentialMode", mode}, {"id", id}};
}

}  // namespace orv
