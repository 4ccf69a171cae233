#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include "core/headers/result.h"
#include "core/secure_bytes.h"

namespace orv {

class CloudStore;

// Owner of the one read-write connection to printers.sqlite. Used from one thread only.
class Repository {
public:
    // Opens (creating when missing) and brings the schema up to date; throws orv::Error.
    explicit Repository(const QString& path);
    ~Repository();
    Repository(Repository&&) noexcept;
    Repository& operator=(Repository&&) noexcept;
    Repository(const Repository&) = delete;
    Repository& operator=(const Repository&) = delete;

    const QString& path() const;

    Result<QJsonObject> settings() const;
    Result<QJsonObject> saveSettings(const QJsonObject& settings);
    Result<QJsonObject> printer(const QString& id) const;
    Result<QJsonArray> printers(std::int64_t cursor, int limit) const;
    Result<QJsonArray> printersByHost(const QString& host) const;
    Result<bool> addressInUse(const QString& host, int port, const QString& excludeId) const;
    // A reference that replaces another notes the replaced one for clean-up, in the same
    // transaction; so does removing a stored printer for its own.
    Result<QJsonObject> savePrinter(const QJsonObject& config, const QString& reference);
    Result<QJsonObject> removePrinter(const QString& id);
    Result<QString> credentialReference(const QString& id) const;

    // Printer credential entries that a start-up removes unless a stored printer names them by
    // then, so that a kill between an entry's write or removal and the database change that
    // names or frees it leaves nothing at rest for good. A name is noted before its entry is
    // written, and settled once a printer names it or the entry is gone.
    Result<bool> noteCredentialCleanup(const QString& reference);
    Result<bool> settleCredentialCleanup(const QString& reference);
    // The noted names that no stored printer names (by its reference, or by its id where it has
    // none); the notes of names a printer does name are settled here.
    Result<QStringList> unnamedCredentialEntries();

    // What a printer list reads for each printer of a page, in one operation so that its
    // statements are prepared once per page: the credential reference and the latest state, as
    // credentialReference and latest answer them. Reading stops at the first failure, which comes
    // back beside the printers read before it.
    struct ListedPrinter {
        QString reference;
        QJsonObject latest;
    };
    struct PrinterPageReads {
        QList<ListedPrinter> printers;
        std::optional<Error> failure;
    };
    Result<PrinterPageReads> printerPageReads(const QStringList& ids) const;
    Result<QJsonArray> alertState(const QString& id) const;
    Result<QJsonObject> setAlertState(const QString& id, const QJsonArray& keys);
    Result<QJsonObject> importBackup(const QJsonArray& printers, const QJsonObject& settings);

    // The merged latest state of the printer after this recording.
    Result<QJsonObject> recordSnapshot(const QJsonObject& snapshot,
                                       const QJsonObject& registration);
    Result<QJsonObject> latest(const QString& printerId) const;
    Result<QJsonObject> events(const QString& printerId, std::int64_t cursor, int limit) const;
    Result<QJsonObject> cleanup(const QString& now);

    // The forwarding journal: readings waiting to be sealed into the cloud outbox.
    Result<QJsonObject> nextForwarding() const;
    Result<QJsonObject> forwardPending(CloudStore& cloud, const SecureBytes& key,
                                       const QString& queueId);
    Result<QJsonObject> forwardingStats() const;
    Result<QJsonObject> trimForwarding(const QString& now, std::int64_t budget);

private:
    struct Impl;
    Impl& impl() const;

    std::unique_ptr<Impl> d;
};

}  // namespace orv
