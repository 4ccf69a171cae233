/*
 * Turns a delivery into the title, severity and text lines that both the image renderer and the
 * plain-text mail body use. buildCard collects the lines in a fixed order: printer details,
 * conditions, counters, supplies. Readings without a usable value become "Unavailable" instead of
 * being dropped, and long lists are capped with a closing note. Cleaning and shortening happen
 * once, after all lines are collected, so the helpers may return raw text. sampleDelivery builds a
 * delivery that takes the same path.
 */
#include "email/notification_card.h"

#include <QJsonArray>
#include <QUuid>

#include "core/utc_time.h"
#include "email/mail_names.h"
#include "email/text_cut.h"

namespace orv::email {
namespace {

constexpr qsizetype kLineLimit = 512;
constexpr int kEntriesPerSection = 7;

// Control characters become spaces one for one, so a line break inside a printer's reading cannot
// turn one card line into two. A line of 512 characters stays whole; one of 513 is cut to the
// limit of 511 to leave room for the ellipsis.
QString sanitizeLine(QString line) {
    for (QChar& c : line) {
        if (c.unicode() < 0x20) c = QLatin1Char(' ');
    }
    if (line.size() <= kLineLimit) return line;
    return cutText(line, kLineLimit - 1) + QChar(0x2026);
}

// Accepts text or a number; a value of another type leaves the text empty. A value is shown only
// if the section is also marked "available", so a leftover reading in an unavailable section stays
// hidden.
QString sectionText(const QJsonObject& section) {
    const QJsonValue value = section.value("value");
    QString text;
    if (value.isString()) {
        text = value.toString();
    } else if (value.isDouble()) {
        text = formatNumber(value.toDouble(), 16);
    }
    if (section.value("availability").toString() == QLatin1String("available") && !text.isEmpty())
        return text;
    return QStringLiteral("Unavailable");
}

// Prefers the local time text that eventSnapshot stored. Without that member, as in
// sampleDelivery, it falls back to the attempt time and then to the creation time, both in UTC.
QString observedLine(const Delivery& delivery) {
    const QJsonValue displayTime = delivery.snapshot.value("displayTime");
    if (displayTime.isString()) return displayTime.toString();
    QDateTime time = parseUtcText(delivery.snapshot.value("attemptedAt").toString());
    if (!time.isValid()) time = delivery.createdAt;
    if (!time.isValid()) return QStringLiteral("Unavailable");
    return time.toUTC().toString(Qt::ISODate) + " UTC";
}

QString entryLine(const QJsonObject& entry, bool counters) {
    if (counters) {
        return "Counter " + valueText(entry.value("index")) + ": " +
               valueText(entry.value("value")) + " " + entry.value("unit").toString();
    }
    const QJsonValue description = entry.value("description");
    const QJsonValue percent = entry.value("percent");
    // Zero is a real reading and is shown; a negative percentage, such as -1, counts as no
    // reading.
    const QString amount = percent.isDouble() && percent.toDouble() >= 0
                               ? formatNumber(percent.toDouble(), 6) + "%"
                               : QStringLiteral("Unavailable");
    return (description.isString() ? description.toString() : QStringLiteral("Toner")) + ": " +
           amount;
}

// Eight entries give seven lines and the note, so a section adds at most eight lines. A value that
// is not an array reads as empty and gives the single "Unavailable" line.
void appendSection(QStringList& lines, const QJsonObject& section, const QString& label,
                   bool counters) {
    const QJsonArray entries = section.value("value").toArray();
    if (section.value("availability").toString() != QLatin1String("available") ||
        entries.isEmpty()) {
        lines.append(label + ": Unavailable");
        return;
    }
    for (qsizetype i = 0; i < entries.size() && i < kEntriesPerSection; ++i)
        lines.append(entryLine(entries.at(i).toObject(), counters));
    if (entries.size() > kEntriesPerSection) lines.append(label + ": additional readings omitted");
}

QString severity(const QList<Condition>& conditions) {
    // Must come before the loop's result is used: with no conditions allRecovery would stay true
    // and the card would say "Recovered".
    if (conditions.isEmpty()) return QStringLiteral("Warning");
    bool allRecovery = true;
    bool attention = false;
    // "Recovered" needs recoveries alone. A recovery together with a paper jam gives "Attention
    // required", and a recovery together with low toner gives "Warning".
    for (const Condition& c : conditions) {
        allRecovery = allRecovery && c.event == EventKind::Recovery;
        attention = attention || c.event == EventKind::Unreachable ||
                    c.event == EventKind::PaperJam || c.event == EventKind::PaperEmpty;
    }
    if (allRecovery) return QStringLiteral("Recovered");
    return attention ? QStringLiteral("Attention required") : QStringLiteral("Warning");
}

}  // namespace

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// The card has at most 54 lines: 5 details, 32 conditions, 1 line for the rest, and 8 for each of
// the two sections.
QJsonObject buildCard(const Delivery& delivery) {
    const QJsonObject& snapshot = delivery.snapshot;
    const QJsonValue name = snapshot.value("name");
    const QJsonValue host = snapshot.value("host");
    QStringList lines{
        "Printer: " + (name.isString() ? name.toString() : delivery.printerId),
        "Model: " + sectionText(snapshot.value("model").toObject()),
        "Address: " + (host.isString() ? host.toString() : QStringLiteral("Unavailable")),
        "Serial: " + sectionText(snapshot.value("serial").toObject()),
        "Observed: " + observedLine(delivery),
    };
    for (qsizetype i = 0; i < delivery.conditions.size() && i < kMaxConditionLines; ++i)
        lines.append(delivery.conditions.at(i).message);
    // With 40 conditions, the first 32 messages are followed by "8 additional events".
    if (delivery.conditions.size() > kMaxConditionLines)
        lines.append(QString::number(delivery.conditions.size() - kMaxConditionLines) +
                     " additional events");
    appendSection(lines, snapshot.value("counters").toObject(), "Counters", true);
    appendSection(lines, snapshot.value("supplies").toObject(), "Supplies", false);

    QJsonArray cardLines;
    for (const QString& line : lines) cardLines.append(sanitizeLine(line));
    const bool sample = snapshot.value("sample").toBool(false);
    return {{"title", sample ? QStringLiteral("Harborlamp \u00b7 Sample notification")
                             : QStringLiteral("Harborlamp \u00b7 Printer notification")},
            {"severity", severity(delivery.conditions)},
            {"lines", cardLines}};
}

// The snapshot has the same section shape, availability plus value, that sectionText and
// appendSection read from real ones. Its "sample" member is what changes the card's title.
Delivery sampleDelivery(const QDateTime& now) {
    Delivery delivery;
    delivery.id = newUuid();
    // Has to match the Message-ID pattern in buildMessage, which rejects the delivery otherwise.
    delivery.messageId = "<" + delivery.id + "@" + QLatin1String(kMailDomain) + ">";
    delivery.printerId = QStringLiteral("sample");
    delivery.createdAt = now;
    delivery.expiresAt = now.addSecs(86400);
    delivery.snapshot = {
        {"printerId", "sample"},
        {"name", "Sample office printer"},
        {"sample", true},
        {"host", "192.0.2.10"},
        {"attemptedAt", utcText(now)},
        {"model", QJsonObject{{"availability", "available"}, {"value", "Sample laser printer"}}},
        {"serial", QJsonObject{{"availability", "available"}, {"value", "SAMPLE-001"}}},
        {"supplies", QJsonObject{{"availability", "available"},
                                 {"value", QJsonArray{QJsonObject{{"description", "Black toner"},
                                                                  {"percent", 15}}}}}},
        {"counters", QJsonObject{{"availability", "available"},
                                 {"value", QJsonArray{QJsonObject{{"index", "Total"},
                                                                  {"value", 12345},
                                                                  {"unit", "impressions"}}}}}},
    };
    // The message repeats the 15 percent from the supplies above, so the two must be changed
    // together. Low toner alone makes the card's severity "Warning".
    delivery.conditions = {{"sample", EventKind::LowToner,
                            "Sample event: Black toner is low (15% remaining)", "supplies", "1",
                            now}};
    return delivery;
}

}  // namespace orv::email
