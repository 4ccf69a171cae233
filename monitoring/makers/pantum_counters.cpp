/*
 * Reads page counts out of already collected SNMP streams, where each suffix has its own
 * "pantum:<suffix>" object with state flags and values. A total is taken from its own counter when
 * possible and is otherwise rebuilt from two part counters, but only if its stream is marked
 * unsupported.
 */
#include "monitoring/makers/pantum_counters.h"

#include "core/value_checks.h"

namespace orv {

namespace {

constexpr double kMaxCounter32 = 4294967295.0;

QJsonObject pantumStream(const QJsonObject& streams, const QString& suffix) {
    return streams.value(QStringLiteral("pantum:") + suffix).toObject();
}

}  // namespace

std::optional<qint64> readPantumCounter(const QJsonObject& streams, const QString& suffix) {
    const QJsonObject stream = pantumStream(streams, suffix);
    if (!stream.value("complete").toBool(false) || stream.value("unsupported").toBool(false))
        return std::nullopt;
    // Values are keyed by the full OID: suffix "1.2" is looked up as "1.3.6.1.4.1.40093.10.3.1.2".
    // A missing object or key ends up as an undefined value.
    const QJsonValue value =
        stream.value("values").toObject().value(QLatin1String(kPantumCounterPrefix) + suffix);
    if (!isNonNegativeSafeInteger(value) || value.toDouble() > kMaxCounter32) return std::nullopt;
    return static_cast<qint64>(value.toDouble());
}

std::optional<qint64> readPantumTotal(const QJsonObject& streams, const QString& suffix,
                                      const QString& partA, const QString& partB,
                                      const QString& tag, QString& source) {
    if (const auto total = readPantumCounter(streams, suffix)) return total;
    // A total that merely failed to read gives nothing, so the source does not switch to
    // components because of one bad poll.
    if (!pantumStream(streams, suffix).value("unsupported").toBool(false)) return std::nullopt;
    // The tag is appended before the parts are read, so source carries it even when a part is
    // absent and the result is empty.
    source += QLatin1Char(':') + tag + QStringLiteral("-components");
    const auto a = readPantumCounter(streams, partA);
    const auto b = readPantumCounter(streams, partB);
    if (!a || !b) return std::nullopt;
    // Each part is at most 4294967295, so the sum can pass 32 bits but always fits qint64.
    return *a + *b;
}

}  // namespace orv
