/*
 * Turns a printer snapshot into the list of conditions that currently hold, and compares it with
 * the previous list to tell which were opened and which resolved. evaluateConditions first
 * collects what this poll shows, along with the sources and supplies it really observed. A
 * previous condition that is no longer found is resolved only if its source was observed;
 * otherwise it is carried over. The JSON functions save and restore the list between polls.
 */
#include "email/condition.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <QSet>

#include "core/utc_time.h"
#include "monitoring/alert_classification.h"

namespace orv::email {
namespace {

QDateTime readTime(const QJsonValue& value) { return parseUtcText(value.toString()); }

QString timeText(const QDateTime& time) { return utcText(time); }

// Observed by this poll: available, and stamped with the snapshot's own attempt time.
bool isFresh(const QJsonValue& section, const QDateTime& attemptedAt) {
    const QJsonObject object = section.toObject();
    if (object.value("availability").toString() != QLatin1String("available")) return false;
    if (!attemptedAt.isValid()) return false;
    const QDateTime observed = readTime(object.value("observedAt"));
    // Compared as instants in milliseconds, so different offsets in the texts do not matter. An
    // older time means the section was kept from an earlier poll.
    return observed.isValid() && observed.toMSecsSinceEpoch() == attemptedAt.toMSecsSinceEpoch();
}

EventKind bitEvent(const QString& entryKey) {
    if (!entryKey.startsWith(QLatin1String("bits:"))) return EventKind::OtherFault;
    bool ok = false;
    // Takes the digits after the last colon: "bits:0:13" and "bits:13" both give 13 and so
    // PaperEmpty. A tail that is no number falls back to OtherFault.
    const int bit = entryKey.mid(entryKey.lastIndexOf(QLatin1Char(':')) + 1).toInt(&ok, 10);
    if (!ok) return EventKind::OtherFault;
    switch (bit) {
        case 1:
        case 13:
            return EventKind::PaperEmpty;
        case 4:
            return EventKind::CoverOpen;
        case 5:
            return EventKind::PaperJam;
        default:
            return EventKind::OtherFault;
    }
}

}  // namespace

// The precision counts significant digits and trailing zeros are dropped: with 6, 12.5 gives
// "12.5" and 33.333333 gives "33.3333".
QString formatNumber(double value, int precision) {
    return QString::asprintf("%.*g", precision, value);
}

QString valueText(const QJsonValue& value) {
    if (value.isString()) return value.toString();
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    return {};
}

QList<Condition> conditionsFromJson(const QJsonArray& array) {
    QList<Condition> conditions;
    for (const QJsonValue& value : array) {
        const QJsonObject object = value.toObject();
        // An event outside the enum's range is read as 0, so the cast below cannot yield a value
        // the enum does not name.
        const int event = object.value("event").toInt(0);
        conditions.append(
            {object.value("key").toString(),
             static_cast<EventKind>(event >= 0 && event < kEventKindCount ? event : 0),
             object.value("message").toString(), object.value("source").toString(),
             object.value("supplyId").toString(), readTime(object.value("observedAt"))});
    }
    return conditions;
}

QJsonArray conditionsToJson(const QList<Condition>& conditions) {
    QJsonArray array;
    for (const Condition& c : conditions) {
        array.append(QJsonObject{{"key", c.key},
                                 {"event", static_cast<int>(c.event)},
                                 {"message", c.message},
                                 {"source", c.source},
                                 {"supplyId", c.supplyId},
                                 {"observedAt", timeText(c.observedAt)}});
    }
    return array;
}

ConditionUpdate evaluateConditions(const QList<Condition>& previous, const QJsonObject& snapshot,
                                   int lowTonerPercent) {
    QSet<QString> previousKeys;
    // Used at the end to tell new conditions from continuing ones.
    for (const Condition& c : previous) previousKeys.insert(c.key);

    // Without a valid attempt time no section passes isFresh, so nothing is found in the sections
    // and nothing from them is resolved.
    const QDateTime attemptedAt = readTime(snapshot.value("attemptedAt"));
    const bool reachable = snapshot.value("reachable").toBool(false);
    std::map<QString, Condition> found;  // ordered by UTF-16 code units, as QString compares
    QSet<QString> seenSources;
    QSet<QString> seenSupplies;

    // An unreachable printer yields just the offline condition. Both seen sets stay empty, so
    // earlier faults are neither confirmed nor cleared.
    if (!reachable) {
        found["offline"] = {"offline",
                            EventKind::Unreachable,
                            "Printer is unreachable through SNMP",
                            "reachability",
                            {},
                            attemptedAt};
    } else {
        // An answer from the printer is what allows an earlier "offline" condition to be resolved.
        seenSources.insert("reachability");
        const QJsonObject errors = snapshot.value("errors").toObject();
        for (const QString& section : {QStringLiteral("bits"), QStringLiteral("alerts")}) {
            if (!isFresh(errors.value(section), attemptedAt)) continue;
            // Marked before the entries are read, so a fresh but empty section resolves its
            // earlier conditions.
            seenSources.insert(section);
            for (const QJsonValue& value :
                 errors.value(section).toObject().value("value").toArray()) {
                if (!value.isObject()) continue;
                const QJsonObject entry = value.toObject();
                if (!isActionableAlert(entry)) continue;
                const QString entryKey = entry.value("key").toString();
                // The severity is part of the key: when it changes, the old condition is resolved
                // and a new one opened in the same update.
                const QString key =
                    "error:" + section + ":" + entryKey + ":" + entry.value("severity").toString();
                found[key] = {
                    key,
                    section == QLatin1String("bits") ? bitEvent(entryKey) : EventKind::OtherFault,
                    entry.value("message").toString(),
                    section,
                    {},
                    attemptedAt};
            }
        }
        const QJsonValue supplies = snapshot.value("supplies");
        if (isFresh(supplies, attemptedAt)) {
            for (const QJsonValue& value : supplies.toObject().value("value").toArray()) {
                const QJsonObject entry = value.toObject();
                const int type = entry.value("type").toInt(-1);
                const QJsonValue percentValue = entry.value("percent");
                if ((type != 3 && type != 21) || !percentValue.isDouble()) continue;
                const double percent = percentValue.toDouble();
                // A percentage outside 0 to 100 is no measurement, and the supply is then not
                // counted as seen.
                if (!std::isfinite(percent) || percent < 0 || percent > 100) continue;
                const QString index = valueText(entry.value("index"));
                if (index.isEmpty()) continue;
                // Has to come before the threshold check. With a limit of 10, a supply going from
                // 5 to 60 percent is seen but not found, and so its condition is resolved; exactly
                // 10 still counts as low. A supply absent from the list is not seen and keeps its
                // condition.
                seenSupplies.insert(index);
                if (percent > lowTonerPercent) continue;
                const QString key = "toner:" + index;
                found[key] = {key,
                              EventKind::LowToner,
                              entry.value("description").toString() + ": " +
                                  formatNumber(percent, 6) + "% remaining",
                              "supplies",
                              index,
                              attemptedAt};
            }
        }
    }

    ConditionUpdate update;
    for (const Condition& c : previous) {
        // Still present: the entry found by this poll replaces the previous one, with its newer
        // message and time.
        if (found.count(c.key) != 0) continue;
        // Supplies are judged one by one, other conditions by their whole section.
        const bool resolved =
            reachable && (c.source == QLatin1String("supplies") ? seenSupplies.contains(c.supplyId)
                                                                : seenSources.contains(c.source));
        if (resolved) {
            update.resolved.append(c);
        } else {
            // Not observed this time, so it stays active with its old message and observation
            // time.
            found.emplace(c.key, c);
        }
    }
    // The map's order gives both lists their sorting by key. Carried-over conditions have a
    // previous key and so are not reported as opened.
    for (const auto& [key, condition] : found) {
        update.active.append(condition);
        if (!previousKeys.contains(key)) update.opened.append(condition);
    }
    return update;
}

}  // namespace orv::email
