/*
 * Builds a text that identifies where a printer's counts come from: lower-cased host, port,
 * configured counter OIDs and, when present, the reading profile. Equal inputs must give the same
 * text character for character, so the JSON is put together by hand in a fixed key order.
 */
#include "monitoring/readings/counter_profile.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

namespace orv {

namespace {

// Exactly what the compact JSON writer emits for the string, quotes included.
QString jsonStringLiteral(const QString& text) {
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

}  // namespace

QString computeCounterProfile(const QJsonObject& config) {
    const QJsonObject counterOids = config.value("counterOids").toObject();
    QStringList pairs;
    for (const char* key : {"unit", "color", "mono", "total"}) {
        if (!counterOids.contains(QLatin1String(key))) continue;
        pairs.append(jsonStringLiteral(QString::fromLatin1(key)) + QLatin1Char(':') +
                     jsonStringLiteral(counterOids.value(QLatin1String(key)).toString()));
    }
    // Host "P1", port 161 and total OID "1.2" give ["p1",161,{"total":"1.2"}].
    const QString plain = QLatin1Char('[') +
                          jsonStringLiteral(config.value("host").toString().toLower()) +
                          QLatin1Char(',') + QString::number(config.value("port").toInteger(0)) +
                          QLatin1String(",{") + pairs.join(QLatin1Char(',')) + QLatin1String("}]");
    const QString readingProfile = config.value("readingProfile").toString();
    if (readingProfile.isEmpty()) return plain;
    // Hashing keeps this part at 64 hex digits however long the host and OIDs are.
    const QByteArray digest =
        QCryptographicHash::hash(plain.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QLatin1String("auto:") + QString::fromLatin1(digest) + QLatin1Char('|') + readingProfile;
}

}  // namespace orv
