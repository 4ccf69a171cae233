/*
 * Writes printers and settings as one JSON document, and brings such a document back in two steps:
 * preview checks it and holds the normalized result, then restore imports what is held. The two
 * are tied by previewId and fingerprint, which previewPage and restore depend on. One backup is
 * held at a time; a new preview discards the earlier one, and a successful restore clears it. The
 * public methods run their Impl namesakes inside guardStorage, which turns the errors raised by
 * throwError and unwrap into a failed Result.
 */
#include "reports/configuration_backup.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
#include <QUuid>

#include "core/headers/guard.h"
#include "core/printer_config_validator.h"
#include "core/secure_bytes.h"
#include "core/settings_validator.h"
#include "core/value_checks.h"
#include "storage/repository.h"

namespace orv {
namespace {

// Export and preview share this limit and the printer limit, so a backup that export completes is
// not too large to be read back.
constexpr qint64 kSizeLimit = 1048576;
constexpr qsizetype kPrinterLimit = 1000;
constexpr int kReadPage = 50;
constexpr qsizetype kNamesShown = 50;
constexpr const char* kFormat = "orv-harborlamp";

// Every piece of the file goes through here, so the 1 MiB limit holds before a byte passes it.
class CountingWriter {
public:
    explicit CountingWriter(QIODevice& device) : device_(device) {}

    void write(const QByteArray& piece) {
        total_ += piece.size();
        // A total of exactly 1048576 bytes passes. When a piece is refused, the pieces before it
        // are already in the device, so a failed export can leave an incomplete document there.
        if (total_ > kSizeLimit) {
            throwError("size-limit", "Configuration backup exceeds 1 MiB");
        }
        if (device_.write(piece) != piece.size()) {
            throwError("write-failed", "Configuration backup could not be written");
        }
    }
    qint64 total() const { return total_; }

private:
    QIODevice& device_;
    qint64 total_ = 0;
};

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The object's keys are sorted, so equal content gives the same compact text and therefore the
// same hash.
QString fingerprintOf(const QJsonObject& backup) {
    return QString::fromLatin1(
        QCryptographicHash::hash(compact(backup), QCryptographicHash::Sha256).toHex());
}

// Two spellings of one address, or host names differing only in case, name one printer.
QString addressKey(const QJsonObject& printer) {
    // The host is tried as an IP address first and otherwise case-folded: "Printer-A" and
    // "printer-a", both on port 161, give the key "printer-a:161". The port is part of the key, so
    // one host may appear with several ports.
    const QString host = printer.value("host").toString();
    QHostAddress address;
    const QString canonical = address.setAddress(host) ? address.toString() : host.toCaseFolded();
    return canonical + u':' + QString::number(printer.value("port").toInteger());
}

QString nameLine(const QJsonObject& printer) {
    return printer.value("name").toString() + QStringLiteral(" \u00B7 ") +
           printer.value("host").toString();
}

}  // namespace

// The constructor fills this aggregate by position, so the order of the fields matters. The
// repository is held by reference and must outlive the backup object.
struct ConfigurationBackup::Impl {
    Repository& repository;
    PrinterGuard guard;
    QJsonObject held;
    QString previewId;
    QString fingerprint;

    void drop() {
        held = {};
        previewId.clear();
        fingerprint.clear();
    }

    QJsonObject exportTo(QIODevice& device) {
        CountingWriter writer(device);
        writer.write(QByteArray("{\"format\":\"") + kFormat + "\",\"version\":1,\"printers\":[");
        qint64 cursor = 0;
        qsizetype count = 0;
        for (;;) {
            const QJsonArray page = unwrap(repository.printers(cursor, kReadPage));
            if (page.isEmpty()) break;
            for (const QJsonValue& entry : page) {
                QJsonObject stored = entry.toObject();
                // take removes rowId from the record, so it stays out of the backup, and keeps it
                // as the place where the next page starts. Only an empty page ends the loop.
                cursor = stored.take("rowId").toInteger();
                if (++count > kPrinterLimit) {
                    throwError("size-limit", "Portable backups support up to 1,000 printers");
                }
                if (count > 1) writer.write(",");
                // Stored printers are validated again on the way out, and one that fails ends the
                // whole export.
                writer.write(compact(unwrap(validatePrinterConfig(stored))));
            }
        }
        writer.write("],\"settings\":");
        writer.write(compact(unwrap(normalizeSettings(unwrap(repository.settings())))));
        writer.write("}\n");
        return {{"printers", count}, {"bytes", writer.total()}};
    }

    QJsonObject readBackup(QIODevice& device) {
        // One byte more than the limit is enough to tell an oversized file from one that just
        // fits, without reading the rest.
        QByteArray bytes = device.read(kSizeLimit + 1);
        if (bytes.size() > kSizeLimit) {
            wipeByteArray(bytes);
            throwError("size-limit", "Backup exceeds 1 MiB");
        }
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
        // The document has its own copy of the data by now, so the raw bytes are wiped before the
        // parse result is looked at, and a corrupt file is wiped as well.
        wipeByteArray(bytes);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            throwError("corrupt-data", "Invalid stored record");
        }
        return document.object();
    }

    QJsonObject preview(QIODevice& device) {
        // Dropping first means that a failed upload leaves nothing to restore, not even the backup
        // reviewed before it.
        drop();
        qint64 refusedCount = 0;
        const QJsonObject backup = readBackup(device);
        const QJsonValue printers = backup.value("printers");
        if (backup.value("format") != QJsonValue(kFormat) || backup.value("version") != 1 ||
            !printers.isArray() || printers.toArray().size() > kPrinterLimit) {
            throwError("invalid-backup", "Unsupported backup format");
        }
        QJsonArray normalized;
        QJsonArray names;
        QJsonArray refused;
        QSet<QString> keys;
        for (const QJsonValue& entry : printers.toArray()) {
            const QJsonObject printer = unwrap(validatePrinterConfig(entry.toObject()));
            const QString key = addressKey(printer);
            // Duplicates are looked for before the name is checked, so a printer that would be
            // refused for its name still clashes with another at its address. Unlike a refused
            // name, a duplicate or an invalid configuration rejects the whole backup.
            if (keys.contains(key)) {
                throwError("duplicate-printer", "Duplicate printer in backup");
            }
            keys.insert(key);
            // A restored name is a name given anew: one with line breaks would reach e-mail
            // subjects. The printer is left out and shown as refused, the rest restores.
            const auto name = validateNewPrinterName(printer.value("name").toString());
            if (!name.ok()) {
                // The list stops at 50 but the count goes on: 60 refused printers give 50 entries
                // and a refusedCount of 60.
                if (refused.size() < kNamesShown) {
                    refused.append(QJsonObject{{"name", withoutControls(nameLine(printer))},
                                               {"code", name.error().code},
                                               {"message", name.error().message}});
                }
                ++refusedCount;
                continue;
            }
            normalized.append(printer);
            if (names.size() < kNamesShown) names.append(nameLine(printer));
        }
        const QJsonObject settings = unwrap(normalizeSettings(backup.value("settings").toObject()));
        held = {
            {"format", kFormat}, {"version", 1}, {"printers", normalized}, {"settings", settings}};
        fingerprint = fingerprintOf(held);
        // The random part gives the same file a new id on each upload, so an id from an earlier
        // preview no longer matches.
        previewId = QUuid::createUuid().toString(QUuid::Id128) + u':' + fingerprint;
        return {{"previewId", previewId}, {"count", normalized.size()},
                {"names", names},         {"shown", names.size()},
                {"sha256", fingerprint},  {"credentialsIncluded", false},
                {"refused", refused},     {"refusedCount", refusedCount}};
    }

    QJsonObject previewPage(const QString& id, qint64 offset) {
        const QJsonArray printers = held.value("printers").toArray();
        // An offset equal to the number of printers is allowed and gives an empty page.
        if (previewId.isEmpty() || id != previewId || offset < 0 || offset > printers.size()) {
            throwError("invalid-preview", "Backup preview is unavailable");
        }
        QJsonArray names;
        qint64 index = offset;
        for (; index < printers.size() && names.size() < kNamesShown; ++index) {
            names.append(nameLine(printers.at(index).toObject()));
        }
        // A nextOffset of 0 means the end. With 120 printers, offset 50 leads on to 100, and
        // offset 100 returns the last 20 names with 0.
        return {{"names", names},
                {"count", printers.size()},
                {"offset", offset},
                {"nextOffset", index < printers.size() ? index : 0}};
    }

    QJsonObject restore(const QJsonObject& params) {
        const QJsonValue preferences = params.value("preferences");
        // preferences must be a real boolean; leaving it out is refused, not read as false.
        if (previewId.isEmpty() || params.value("previewId") != QJsonValue(previewId) ||
            !preferences.isBool()) {
            throwError("invalid-preview", "Choose and review a backup first");
        }
        if (fingerprintOf(held) != fingerprint) {
            throwError("invalid-preview", "Reviewed backup changed");
        }
        // The same rule as the preview's, checked for every printer before any is written.
        for (const QJsonValue& entry : held.value("printers").toArray()) {
            unwrap(validateNewPrinterName(entry.toObject().value("name").toString()));
        }
        QJsonArray added;
        qint64 skipped = 0;
        for (const QJsonValue& entry : held.value("printers").toArray()) {
            QJsonObject printer = entry.toObject();
            const int port = static_cast<int>(printer.value("port").toInteger());
            if (unwrap(repository.addressInUse(printer.value("host").toString(), port, {}))) {
                ++skipped;
                continue;
            }
            printer.insert("id", QUuid::createUuid().toString(QUuid::Id128));
            // The guard sees the printer with its new id, and its error stops the restore. Nothing
            // has been written yet, because the import comes after the loop, and the preview stays
            // held for another try.
            if (guard) unwrap(guard(printer));
            added.append(printer);
        }
        // An empty object stands for settings that are not to be restored.
        const QJsonObject settings =
            preferences.toBool() ? held.value("settings").toObject() : QJsonObject();
        QJsonObject result = unwrap(repository.importBackup(added, settings));
        result.insert("skipped", skipped);
        drop();
        return result;
    }
};

ConfigurationBackup::ConfigurationBackup(Repository& repository, PrinterGuard guard)
    : d(std::make_unique<Impl>(Impl{repository, std::move(guard), {}, {}, {}})) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
ConfigurationBackup::~ConfigurationBackup() = default;

Result<QJsonObject> ConfigurationBackup::exportTo(QIODevice& device) {
    return guardStorage([&] { return d->exportTo(device); });
}

Result<QJsonObject> ConfigurationBackup::preview(QIODevice& device) {
    return guardStorage([&] { return d->preview(device); });
}

Result<QJsonObject> ConfigurationBackup::previewPage(const QString& previewId, qint64 offset) {
    return guardStorage([&] { return d->previewPage(previewId, offset); });
}

Result<QJsonObject> ConfigurationBackup::restore(const QJsonObject& params) {
    return guardStorage([&] { return d->restore(params); });
}

}  // namespace orv
