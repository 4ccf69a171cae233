/*
 * Turns a printer's row and supply objects into the texts and colours shown to the user, so that
 * the table and the card agree. The functions keep no state. Status text and colour test the
 * snapshot in the same order: no snapshot first, then an unreachable printer, then the status
 * section itself.
 */
#include "settings-ui/printer_status.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include "core/utc_time.h"
#include "settings-ui/theme_colors.h"

namespace orv {
namespace {

QJsonObject statusSection(const QJsonObject& snapshot) {
    return snapshot.value(u"status").toObject();
}

}  // namespace

// Text that does not parse as a time gives "Not yet recorded". An empty or unknown zone name falls
// back to the system's zone.
QString formatTimestamp(const QString& iso, const QString& zone) {
    const QDateTime time = parseUtcText(iso);
    if (!time.isValid()) return QStringLiteral("Not yet recorded");
    QTimeZone timeZone = QTimeZone::systemTimeZone();
    if (!zone.isEmpty()) {
        const QTimeZone named(zone.toUtf8());
        if (named.isValid()) timeZone = named;
    }
    const QDateTime local = time.toTimeZone(timeZone);
    // The abbreviation is taken for that moment, so it follows daylight saving time, as in "5 Jul,
    // 2:07 PM CEST".
    return QLocale().toString(local, QStringLiteral("d MMM, h:mm AP")) + ' ' +
           timeZone.abbreviation(local);
}

QString printerStatusText(const QJsonObject& row) {
    const QJsonObject snapshot = row.value(u"snapshot").toObject();
    if (snapshot.isEmpty()) return QStringLiteral("Awaiting reading");
    // A snapshot without "reachable" counts as offline.
    if (snapshot.value(u"reachable").toBool(false) != true) {
        return QStringLiteral("Offline · last known");
    }
    const QJsonObject status = statusSection(snapshot);
    const QString availability = status.value(u"availability").toString();
    if (availability == QLatin1String("unsupported")) return QStringLiteral("Status unavailable");
    const QJsonValue value = status.value(u"value");
    // A status of "idle" reads "Idle", or "Idle · stale" if its last read failed.
    QString text = value.isString() ? value.toString() : QStringLiteral("Unknown");
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    if (availability == QLatin1String("failed")) text += QStringLiteral(" · stale");
    return text;
}

QColor printerStatusColor(const QJsonObject& row) {
    const QJsonObject snapshot = row.value(u"snapshot").toObject();
    if (snapshot.isEmpty()) return themeColor(QStringLiteral("#596574"));
    if (snapshot.value(u"reachable").toBool(false) != true) {
        return themeColor(QStringLiteral("#a53c32"));
    }
    const QJsonObject status = statusSection(snapshot);
    // Stricter than the text: a failed status still shows its old value, but in the neutral
    // colour.
    if (status.value(u"availability").toString() != QLatin1String("available")) {
        return themeColor(QStringLiteral("#596574"));
    }
    const QString value = status.value(u"value").toString().toLower();
    for (const char* good : {"idle", "ready", "printing"}) {
        // Matches part of the lowercased value, so "Printing page 2" counts too.
        if (value.contains(QLatin1String(good))) return themeColor(QStringLiteral("#17664b"));
    }
    return themeColor(QStringLiteral("#91590c"));
}

// The first colour word found decides; black, unnamed and other supplies share the last colour.
QColor supplyColor(const QJsonObject& supply) {
    const QString description = supply.value(u"description").toString().toLower();
    if (description.contains(QLatin1String("cyan"))) return themeColor(QStringLiteral("#00899f"));
    if (description.contains(QLatin1String("magenta"))) {
        return themeColor(QStringLiteral("#ad427d"));
    }
    if (description.contains(QLatin1String("yellow"))) {
        return themeColor(QStringLiteral("#b48b13"));
    }
    return themeColor(QStringLiteral("#3e4b5c"));
}

}  // namespace orv
