#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include "email/settings/settings.h"

namespace orv::email {

// One condition of a printer, as kept in its active list and reported by incidents.
struct Condition {
    QString key;
    EventKind event = EventKind::Unreachable;
    QString message;
    QString source;
    QString supplyId;
    QDateTime observedAt;

    bool operator==(const Condition&) const = default;
};

// Missing members read as empty texts, event 0 and an invalid time.
QList<Condition> conditionsFromJson(const QJsonArray& array);
QJsonArray conditionsToJson(const QList<Condition>& conditions);

struct ConditionUpdate {
    QList<Condition> active;    // sorted by key
    QList<Condition> resolved;  // in the order of the previous list
    QList<Condition> opened;    // sorted by key
};

// The conditions one recorded snapshot leaves; only sections observed by this very poll count.
ConditionUpdate evaluateConditions(const QList<Condition>& previous, const QJsonObject& snapshot,
                                   int lowTonerPercent);

// The %g form with the given precision, as card and condition texts write numbers.
QString formatNumber(double value, int precision);
// A JSON value as text: a text as it is, a number in its shortest decimal form, else "".
QString valueText(const QJsonValue& value);

}  // namespace orv::email
