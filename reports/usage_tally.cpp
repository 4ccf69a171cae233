/*
 * Adds up the pages one printer counted, per period and unit, from the differences between
 * consecutive readings. Each snapshot yields up to three readings, and each of these is compared
 * with the last one kept for the same source. A difference counts only when both readings share
 * unit and origin, the counter did not fall and the interval lies within one period of the report;
 * otherwise the row gets a note saying why. Snapshots must therefore be added in time order.
 */
#include "reports/usage_tally.h"

#include <QDateTime>
#include <QJsonArray>

#include "core/utc_time.h"
#include "core/value_checks.h"
#include "reports/print_counts.h"

namespace orv {
namespace {

constexpr qint64 kHourMs = 3600000;
const char* const kSources[] = {"color", "mono", "total"};

// Names where a count came from, so that add's readings can tell a change of origin. A name stored
// for the source wins; otherwise a sole marker with index "1" gives "marker:1". With several
// markers none can be singled out, and the result is "legacy".
QString countSource(const QJsonObject& snapshot, const char* source) {
    const QString named = snapshot.value("countSources").toObject().value(source).toString();
    if (!named.isEmpty()) return named;
    const QJsonValue markers = snapshot.value("counters").toObject().value("value");
    if (markers.isArray() && markers.toArray().size() == 1) {
        return QStringLiteral("marker:") +
               markers.toArray().first().toObject().value("index").toString();
    }
    return QStringLiteral("legacy");
}

}  // namespace

// Options and days are kept by reference and must outlive the tally. Sharing one ZoneDays also
// shares its cached day.
UsageTally::UsageTally(const UsageOptions& options, ZoneDays& days, QString printerId, QString name)
    : options_(options), days_(days), printerId_(std::move(printerId)), name_(std::move(name)) {}

void UsageTally::add(const QJsonObject& snapshot, const QString& observedAt) {
    const QString period = options_.period(days_.dayOf(observedAt));
    const QJsonObject counts = derivePrintCounts(snapshot);
    for (int source = 0; source < 3; ++source) {
        addReading(source, counts.value(kSources[source]).toObject(), snapshot, period);
    }
}

void UsageTally::note(Row& row, const QString& text) {
    if (!row.notes.contains(text)) row.notes.append(text);
}

void UsageTally::addReading(int source, const QJsonObject& section, const QJsonObject& snapshot,
                            const QString& period) {
    const QJsonObject value = section.value("value").toObject();
    const QString observedAt = section.value("observedAt").toString();
    // A counter outside what the decoder itself reads exactly is no reading: converted, it would
    // wrap and count negative pages.
    if (section.value("availability").toString() != "available" || value.isEmpty() ||
        observedAt.isEmpty() || !isNonNegativeSafeInteger(value.value("value"))) {
        return;
    }
    std::optional<Reading>& last = last_[source];
    // A later snapshot carrying the same reading again counts nothing more.
    if (last && last->observedAt == observedAt) return;

    // A copy, because last is a reference and is overwritten next. The new reading becomes the
    // baseline even when its interval is excluded below: after 5200, 100, 130 the drop counts
    // nothing and the next step counts 30.
    const std::optional<Reading> previous = last;
    last = Reading{value.value("value").toInteger(),
                   value.value("unit").toString(),
                   observedAt,
                   snapshot.value("counterProfile").toString() + u'|' +
                       snapshot.value("model").toObject().value("value").toString() + u'|' +
                       countSource(snapshot, kSources[source]),
                   days_.dayOf(observedAt),
                   parseUtcText(observedAt).toMSecsSinceEpoch()};

    const QString key = period + u'|' + last->unit;
    auto found = rows_.find(key);
    // The row is made before anything is counted, so a period with only a baseline or an excluded
    // interval still appears with its note.
    if (found == rows_.end()) found = rows_.insert(key, Row{period, last->unit, {}, {}});
    Row& row = found.value();

    if (!previous) {
        note(row, QStringLiteral("Partial: first reading establishes baseline"));
    } else if (previous->unit != last->unit || previous->identity != last->identity) {
        note(row, QStringLiteral("Counter source/unit changed; new baseline"));
    } else if (last->counter < previous->counter) {
        note(row, QStringLiteral("Counter reset; interval excluded"));
    } else {
        // The period comes from the time the snapshot was recorded, while the day belongs to the
        // reading itself. By month from 2024-03-10, a snapshot of the 10th may carry a reading of
        // the 9th: the month matches, but the interval would begin before the report, so the first
        // test excludes it.
        if (previous->day >= options_.from && options_.period(previous->day) == period) {
            // Only a note; the pages still count. Exactly one hour apart gets none.
            if (last->msecs - previous->msecs > kHourMs) {
                note(row, QStringLiteral("Readings over 1 hour apart; timing approximate"));
            }
            // Both counters are safe integers, so neither the delta nor this sum overflows.
            const qint64 sum = row.counts[source].value_or(0) + last->counter - previous->counter;
            if (sum > kMaxSafeInteger) {
                note(row, QStringLiteral("Counter reset; interval excluded"));
            } else {
                // Equal counters store 0 here, which differs from a source that never had a
                // countable interval.
                row.counts[source] = sum;
            }
        } else {
            note(row, QStringLiteral("Boundary interval excluded; partial period"));
        }
    }
}

std::vector<QJsonObject> UsageTally::rows() const {
    std::vector<QJsonObject> objects;
    objects.reserve(rows_.size());
    // The hash gives no fixed order; sorting is left to whoever reads the rows.
    for (const Row& row : rows_) {
        QJsonObject object{{"printerId", printerId_},
                           {"name", name_},
                           {"period", row.period},
                           {"unit", row.unit},
                           {"notes", QJsonArray::fromStringList(row.notes)}};
        for (int source = 0; source < 3; ++source) {
            // Null means nothing could be counted for this source, as opposed to zero pages.
            object.insert(kSources[source], row.counts[source] ? QJsonValue(*row.counts[source])
                                                               : QJsonValue(QJsonValue::Null));
        }
        objects.push_back(object);
    }
    return objects;
}

}  // namespace orv
