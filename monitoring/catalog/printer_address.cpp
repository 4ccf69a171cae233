/*
 * Reduces the spellings of a printer address to one form, after the printer-configuration
 * validator has accepted it as a host.
 */
#include "monitoring/catalog/printer_address.h"

#include <QHostAddress>
#include <QJsonObject>

#include "core/printer_config_validator.h"
#include "monitoring/catalog/support_catalog.h"

namespace orv {

Result<QString> normalizePrinterAddress(const QString& text) {
    const QString host = text.trimmed();
    // A zone index names an interface of this computer, never a printer of the network.
    if (host.contains(QLatin1Char('%'))) {
        return profileError(QStringLiteral("Invalid printer address"));
    }
    // Only the host varies in this probe; the other fields are fixed, so a refusal concerns the
    // address.
    const QJsonObject probe{{"id", QStringLiteral("probe")},
                            {"name", QStringLiteral("probe")},
                            {"host", host},
                            {"port", 161},
                            {"version", QStringLiteral("2c")}};
    if (!validatePrinterConfig(probe).ok()) {
        return profileError(QStringLiteral("Enter a printer IP address or hostname"));
    }
    QHostAddress address;
    // IP literals are rewritten, as 2001:DB8:0:0:0:0:0:1 to 2001:db8::1; host names are only
    // lowered.
    if (address.setAddress(host)) return address.toString().toLower();
    return host.toLower();
}

}  // namespace orv
