/*
 * Turns a printer snapshot and the alert keys of the previous evaluation into the new key set and
 * the messages of alerts that were not active before. Candidates come from the error and supply
 * sections, or are a single offline entry when the printer is unreachable. Previous keys whose
 * source could not be read are carried over, so a failed read neither clears an alert nor
 * announces it again later. No state is kept here: the returned keys have to come back as the
 * previous keys of the next evaluation.
 */
#include "monitoring/alert_evaluation.h"

#include <QList>
#include <QSet>
#include <QStringList>
#include <cmath>

#include "monitoring/alert_classification.h"
#include "monitoring/readings/reading_values.h"
#include "monitoring/readings/snapshot_section.h"

namespace orv {

namespace {

struct Candidate {
    QString key;
    QString message;
};

constexpr qint64 kTonerType = 3;
constexpr qint64 kTonerCartridgeType = 21;

// An index that is neither text nor a number gives an empty string, so such supplies share the key
// "toner:".
QString indexText(const QJsonValue& index) {
    if (index.isString()) return index.toString();
    if (const auto integral = integralValue(index)) return QString::number(*integral);
    if (index.isDouble()) return QString::number(index.toDouble());
    return {};
}

void addErrorCandidates(const QJsonObject& errors, QList<Candidate>& candidates) {
    for (const char* source : {"bits", "alerts"}) {
        const QJsonObject section = errors.value(source).toObject();
        if (!isAvailableSection(section)) continue;
        for (const QJsonValue& value : section.value("value").toArray()) {
            const QJsonObject entry = value.toObject();
            if (!isActionableAlert(entry)) continue;
            // Severity is part of the key, so an entry whose severity changes counts as a new
            // alert.
            candidates.append({QStringLiteral("error:") + QLatin1String(source) + QLatin1Char(':') +
                                   entry.value("key").toString() + QLatin1Char(':') +
                                   entry.value("severity").toString(),
                               entry.value("message").toString()});
        }
    }
}

void addTonerCandidates(const QJsonObject& supplies, int threshold, QList<Candidate>& candidates) {
    if (!isAvailableSection(supplies)) return;
    for (const QJsonValue& value : supplies.value("value").toArray()) {
        const QJsonObject entry = value.toObject();
        // A type that yields no integer becomes 0, which matches neither toner type.
        const qint64 type = integralValue(entry.value("type")).value_or(0);
        const QJsonValue percent = entry.value("percent");
        // The threshold is inclusive: at 10, a supply with 10 percent left is reported and one
        // with 10.5 is not.
        if ((type != kTonerType && type != kTonerCartridgeType) || !percent.isDouble() ||
            !(percent.toDouble() <= threshold)) {
            continue;
        }
        candidates.append({QStringLiteral("toner:") + indexText(entry.value("index")),
                           entry.value("description").toString() + QStringLiteral(": ") +
                               QString::asprintf("%g", percent.toDouble()) +
                               QStringLiteral("% remaining")});
    }
}

// Keys of sections that could not be read this time keep their alerts.
bool isCarried(const QString& key, bool reachable, const QJsonObject& snapshot) {
    // While the printer stays unreachable its own candidate renews this key, so not carrying it
    // lets the alert clear on recovery.
    if (key == u"offline") return false;
    if (!reachable) return true;
    if (key.startsWith(QLatin1String("toner:")))
        return !isAvailableSection(snapshot.value("supplies"));
    if (key.startsWith(QLatin1String("error:"))) {
        // The second field names the section: "error:bits:key:severity" gives "bits".
        const QString source = key.section(QLatin1Char(':'), 1, 1);
        return !isAvailableSection(snapshot.value("errors").toObject().value(source));
    }
    return false;
}

}  // namespace

QJsonObject evaluateAlerts(const QJsonArray& previousKeys, const QJsonObject& snapshot,
                           int lowTonerPercent) {
    QStringList previous;
    for (const QJsonValue& key : previousKeys) previous.append(key.toString());
    const QSet<QString> previousSet(previous.cbegin(), previous.cend());

    const bool reachable = snapshot.value("reachable").toBool(false);
    QList<Candidate> candidates;
    if (!reachable) {
        candidates.append(
            {QStringLiteral("offline"), QStringLiteral("Printer is unreachable through SNMP")});
    } else {
        addErrorCandidates(snapshot.value("errors").toObject(), candidates);
        addTonerCandidates(snapshot.value("supplies").toObject(), lowTonerPercent, candidates);
    }

    QSet<QString> current;
    QJsonArray fresh;
    for (const Candidate& candidate : candidates) {
        // The first candidate with a given key supplies the message; later duplicates are dropped.
        if (current.contains(candidate.key)) continue;
        current.insert(candidate.key);
        if (!previousSet.contains(candidate.key)) fresh.append(candidate.message);
    }
    // Carried keys join after the candidates and never add a message.
    for (const QString& key : previous) {
        if (isCarried(key, reachable, snapshot)) current.insert(key);
    }

    // QSet has no defined order, so sorting keeps the array the same for equal key sets.
    QStringList keys(current.cbegin(), current.cend());
    keys.sort(Qt::CaseSensitive);
    return QJsonObject{{"keys", QJsonArray::fromStringList(keys)}, {"fresh", fresh}};
}

}  // namespace orv
