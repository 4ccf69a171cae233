#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "core/headers/result.h"
#include "email/delivery.h"
#include "email/settings/settings.h"

namespace orv::email {

// The e-mail tables of printers.sqlite on a connection of their own that waits at most 50 ms for
// a lock. Every operation is one transaction; a failure leaves the tables as they were.
class Store {
public:
    // Throws the database error when the file cannot be opened or the schema not applied.
    static std::unique_ptr<Store> open(const QString& path);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    using AccessCheck = std::function<bool(const QString& printerId)>;
    enum class CancelScope { Printer, RecipientsNotIn, All };

    Result<Settings> loadSettings();
    Result<bool> writeSettings(const Settings& settings, std::int64_t expectedGeneration,
                               bool cancelDeliveries);
    // True when conditions were selected for notification, also when the incident overflowed.
    Result<bool> observe(const QJsonObject& eventSnapshot, int lowTonerPercent,
                         const QDateTime& now);
    Result<std::optional<Delivery>> claimNext(const QDateTime& now, const AccessCheck& canSend);
    Result<bool> setPhase(const QString& deliveryId, int phase);
    // False when the delivery is no longer sending (cancelled meanwhile): nothing changes.
    Result<bool> complete(const QString& deliveryId, const SmtpResult& result,
                          const QDateTime& now);
    Result<bool> recoverAfterRestart(const QDateTime& now);
    Result<bool> retry(const QString& deliveryId, bool acknowledgeDuplicate, const QDateTime& now);
    Result<QJsonObject> history(std::int64_t afterRow, std::int64_t limit);
    Result<bool> removePrinter(const QString& printerId);
    // `value` is the printer id or the recipients that stay; unused for All.
    Result<bool> cancelActive(CancelScope scope, const QStringList& value = {});

    // Whether the last failed operation gave up waiting for another connection's lock: worth
    // retrying later, unlike other storage failures (both report "database").
    bool lastFailureWasLockWait() const;

private:
    Store();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::email
