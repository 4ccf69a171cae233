/*
 * Checks that selected printers still have the connection they were chosen with, and merges
 * settings received from the cloud side into the stored ones. Failed results are unwrapped into
 * thrown errors, so a step runs only when the one before it succeeded.
 */
#include "core/printer_config_validator.h"
#include "core/settings_validator.h"
#include "core/value_checks.h"
#include "service/collector_service_impl.h"
#include "storage/repository.h"

namespace orv {
namespace {

// A whole number of milliseconds, 0 for anything else.
qint64 wholeMilliseconds(const QJsonValue& value) {
    // The range check comes before the cast because converting a double outside the target's range
    // is undefined.
    if (!isWholeNumberInRange(value, -kMaxSafeInteger, kMaxSafeInteger)) return 0;
    return static_cast<qint64>(value.toDouble());
}

}  // namespace

// Host "Printer.LAN", port 161 and version "2c" give "printer.lan:161:2c". Only these three fields
// count, and the case of the host does not.
QString CollectorService::Impl::connectionIdentity(const QJsonObject& config) {
    return config.value("host").toString().toLower() + ':' +
           QString::number(config.value("port").toInteger()) + ':' +
           config.value("version").toString();
}

QJsonObject CollectorService::Impl::checkBindings(const QJsonArray& bindings) const {
    for (const QJsonValue& value : bindings) {
        const QJsonObject binding = value.toObject();
        const QString id = unwrap(validatePrinterId(binding.value("localPrinterId")));
        const QJsonObject printer = unwrap(repository.printer(id));
        // A printer that is no longer stored is treated like one whose connection changed. The
        // first mismatch ends the check; an empty list passes.
        if (printer.isEmpty() ||
            connectionIdentity(printer) != binding.value("identity").toString()) {
            throwError("printer-changed", "Selected printer connection changed");
        }
    }
    return {};
}

QJsonObject CollectorService::Impl::applyRemoteSettings(const QJsonObject& remote) {
    // Starts from the stored settings so that keys the remote side does not send are kept.
    QJsonObject settings = unwrap(repository.settings());
    // Truncated toward zero, as integer division does.
    settings.insert("intervalSeconds", wholeMilliseconds(remote.value("pollIntervalMs")) / 1000);
    if (remote.contains("lowTonerPercent")) {
        settings.insert("lowTonerPercent", remote.value("lowTonerPercent"));
    } else {
        // A missing threshold clears the stored one instead of leaving the old value in force.
        settings.remove("lowTonerPercent");
    }
    // Runs before the save, so settings it rejects never replace the stored ones.
    const QJsonObject normalized = unwrap(normalizeSettings(settings));
    const QJsonObject stored = unwrap(repository.saveSettings(normalized));
    // Uses the stored value, converted back to milliseconds: a remote 90500 becomes 90 seconds
    // above, and if stored so, 90000 here.
    monitor->setInterval(stored.value("intervalSeconds").toInt() * 1000);
    ipc.broadcast("settings.changed", {});
    return stored;
}

}  // namespace orv
