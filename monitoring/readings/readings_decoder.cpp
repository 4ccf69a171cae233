/*
 * Turns the raw result of one poll into a snapshot: a section per reading, the print counts with
 * their sources, the errors and a list of remarks. A failed read is recorded in its section and
 * does not stop the decoding. Order matters: the model selects the Pantum rules, status and error
 * bits come before the alerts whose filtering depends on them, and the print counts need the model
 * and the marker counters. Remarks are written last, from the finished parts. Intermediate results
 * travel in one struct, whose raw streams stay as delivered.
 */
#include "monitoring/readings/readings_decoder.h"

#include <QJsonArray>

#include "core/value_checks.h"
#include "monitoring/makers/pantum_counters.h"
#include "monitoring/makers/pantum_model.h"
#include "monitoring/readings/compiled_pattern.h"
#include "monitoring/readings/counter_profile.h"
#include "monitoring/readings/reading_sections.h"
#include "monitoring/readings/snapshot_section.h"
#include "monitoring/readings/tray_recovery.h"

namespace orv {

namespace {

const QString kAvailable = QStringLiteral("available");
const QString kFailed = QStringLiteral("failed");
const QString kUnsupported = QStringLiteral("unsupported");

const char* const kCountNames[] = {"color", "mono", "total"};

bool matches(const QRegularExpression& expression, const QString& text) {
    return expression.match(text).hasMatch();
}

QString availability(const QJsonObject& section) {
    return section.value("availability").toString();
}

bool isTrue(const QJsonValue& value) { return value.toBool(false); }

bool equalsNumber(const QJsonValue& value, double number) {
    return value.isDouble() && value.toDouble() == number;
}

// Everything a poll decodes before the print counts are chosen.
struct Decoded {
    // Filled step by step in decodeReadings: modelText is taken from model and pantumModel from
    // modelText, and both stay empty when the model is not available.
    QString observedAt;
    QJsonObject config;
    QJsonObject streams;
    QJsonObject model;
    QJsonObject counters;
    QString modelText;
    QString pantumModel;
};

QJsonObject pantumPrintCount(std::optional<qint64> print, std::optional<qint64> copy,
                             const QString& observedAt) {
    // A sum with one half missing would look like a real but too low count, so both halves must be
    // there: 300 printed and 40 copied give 340.
    if (!print || !copy) return unavailableSection(kFailed);
    return availableSection(
        QJsonObject{{"value", static_cast<double>(*print + *copy)}, {"unit", "impressions"}},
        observedAt);
}

void applyPantumCounters(const Decoded& d, QJsonObject& counts, QJsonObject& sources) {
    // Matched against the name without its maker: "BP5100DN" and "BP5200 series" pass, "BP5100DNW"
    // does not.
    static const QRegularExpression printOnlyModel =
        caselessPattern("^BP(?:5100|5200)(?:DN|DW)?(?:\\s|$)");
    const bool printOnly = matches(printOnlyModel, d.pantumModel);
    const QString prefix =
        printOnly ? QStringLiteral("pantum:print:") : QStringLiteral("pantum:print+copy:");
    // For print-only models zero takes the place of the copy reading; an empty value would make
    // pantumPrintCount fail the count.
    const std::optional<qint64> none = printOnly ? std::optional<qint64>(0) : std::nullopt;

    struct Part {
        const char* name;
        const char* print;
        const char* copy;
    };
    for (const Part& part : {Part{"color", "1.3", "3.2"}, Part{"mono", "1.4", "3.3"}}) {
        const QString name = QString::fromLatin1(part.name);
        sources.insert(name, prefix + name);
        const auto copy = printOnly ? none : readPantumCounter(d.streams, part.copy);
        const auto print = readPantumCounter(d.streams, part.print);
        counts.insert(name, pantumPrintCount(print, copy, d.observedAt));
    }

    QString source = prefix + QStringLiteral("total");
    const auto print = readPantumTotal(d.streams, "1.2", "1.3", "1.4", "print", source);
    const auto copy =
        printOnly ? none : readPantumTotal(d.streams, "3.1", "3.2", "3.3", "copy", source);
    sources.insert("total", source);
    counts.insert("total", pantumPrintCount(print, copy, d.observedAt));
}

void applyConfiguredOids(const Decoded& d, QJsonObject& counts, QJsonObject& sources) {
    const QJsonObject counterOids = d.config.value("counterOids").toObject();
    for (const char* key : kCountNames) {
        const QString name = QString::fromLatin1(key);
        const QString oid = counterOids.value(name).toString();
        if (oid.isEmpty()) continue;
        QJsonObject stream = d.streams.value(QStringLiteral("mapped:") + name).toObject();
        const QJsonValue value = stream.value("values").toObject().value(oid);
        // Only this local copy is marked, which makes decodeSection answer failed instead of
        // passing on an unusable count.
        if (!value.isUndefined() && !isNonNegativeSafeInteger(value))
            stream.insert("complete", false);
        // A configured OID replaces the earlier result even when its own read failed; there is no
        // falling back to the marker or the Pantum counters.
        sources.insert(name, QStringLiteral("oid:") + oid);
        counts.insert(name, decodeSection(
                                stream, d.observedAt,
                                [&](const QJsonObject&) {
                                    QJsonObject count{{"value", value}};
                                    if (counterOids.contains("unit"))
                                        count.insert("unit", counterOids.value("unit"));
                                    return count;
                                },
                                false));
    }
}

// Sources in rising precedence: the single marker, a failed model, the Pantum private
// counters, configured OIDs.
void decodePrintCounts(const Decoded& d, QJsonObject& snapshot) {
    QJsonObject counts;
    // All three names get a section up front, so a count that no source fills reads as unsupported
    // instead of being absent.
    for (const char* name : kCountNames) counts.insert(name, unavailableSection(kUnsupported));
    QJsonObject sources;

    if (availability(d.counters) == kFailed) {
        for (const char* name : kCountNames) counts.insert(name, unavailableSection(kFailed));
    }
    const QJsonValue markers = d.counters.value("value");
    // With two or more markers it is not clear which one stands for the printer's total, so none
    // is used.
    if (markers.isArray() && markers.toArray().size() == 1) {
        const QJsonObject entry = markers.toArray().first().toObject();
        const QString source = QStringLiteral("marker:") + entry.value("index").toString();
        sources.insert("mono", source);
        sources.insert("total", source);
        const QString unit = entry.value("unit").toString();
        // With another unit the counts keep their earlier state, although the marker is already
        // noted as the source.
        if (unit == u"impressions" || unit == u"sheets") {
            // Starting from the whole section keeps its other fields, such as the availability;
            // only the marker list gives way to the single count.
            QJsonObject section = d.counters;
            section.insert("value", QJsonObject{{"value", entry.value("value")}, {"unit", unit}});
            counts.insert("total", section);
            // One process colorant and no spot colorant means the marker prints in a single
            // colour, so its total is also the mono count.
            if (equalsNumber(entry.value("processColorants"), 1) &&
                equalsNumber(entry.value("spotColorants"), 0)) {
                counts.insert("mono", section);
            }
        }
    }
    // Without the model it is unknown whether the Pantum rules apply, so counts taken from the
    // marker are withdrawn as well.
    if (availability(d.model) == kFailed) {
        for (const char* name : kCountNames) counts.insert(name, unavailableSection(kFailed));
    }
    // The configured reader can switch this on without a recognised model name; the empty name
    // then does not match the print-only pattern, and copy readings are required.
    if (availability(d.model) == kAvailable &&
        (!d.pantumModel.isEmpty() || d.config.value("readerProfile").toObject().value("readerId") ==
                                         QJsonValue("pantum-snmp"))) {
        applyPantumCounters(d, counts, sources);
    }
    applyConfiguredOids(d, counts, sources);

    snapshot.insert("printCounts", counts);
    snapshot.insert("countSources", sources);
}

bool hasOnlyOctetValues(const QJsonObject& stream) {
    const QJsonObject values = stream.value("values").toObject();
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (!it.value().toObject().value("octets").isString()) return false;
    }
    return true;
}

// An unsupported stream is an answer, not a failed read: a printer that lacks an object
// must not report stale readings on every poll.
bool readFailed(const QJsonObject& stream) {
    return !isTrue(stream.value("complete")) && !isTrue(stream.value("unsupported"));
}

// What a poll found worth remarking on, in the fixed order of the remarks.
struct Remarks {
    // decodeReadings fills this struct by position, so a new field order must be carried over
    // there; swapped flags would still compile.
    bool trayRecovered;
    bool pantumCountsMissing;
    bool unspecifiedAlert;
    bool limit;
    bool reachable;
};

QJsonArray diagnosticsOf(const Remarks& remarks, const QJsonObject& streams) {
    QJsonArray diagnostics;
    if (remarks.trayRecovered) {
        diagnostics.append(
            "CM270ADN tray recovery confirmed by fresh SNMP input status; retained low-paper "
            "alerts were resolved.");
    }
    if (remarks.pantumCountsMissing) {
        diagnostics.append(
            "Pantum output counters are unavailable. This model did not return complete "
            "documented print/copy readings; engine, scan and duplex counters are not "
            "substituted.");
    }
    if (remarks.unspecifiedAlert) {
        diagnostics.append(
            "Pantum returned an unspecified alert (code -2, Unknown); no fault description was "
            "provided. Detected error-bit faults remain listed separately.");
    }
    if (remarks.limit)
        diagnostics.append("SNMP response limit exceeded; some readings are incomplete.");
    if (!remarks.reachable) {
        diagnostics.append(
            "Unreachable through SNMP. Check address, network access, SNMP enablement and "
            "credentials.");
        return diagnostics;
    }
    // Streams as delivered: the copies the decoder marked incomplete do not count.
    for (const char* name : {"model", "supplies", "counters", "status", "bits", "alerts"}) {
        // One failed stream is enough for the remark, hence the break. The serial and inputs
        // streams are not looked at.
        if (readFailed(streams.value(name).toObject())) {
            diagnostics.append("Some SNMP reads failed; earlier readings may be stale.");
            break;
        }
    }
    return diagnostics;
}

}  // namespace

Result<QJsonObject> decodeReadings(const QJsonObject& raw) {
    Decoded d;
    d.config = raw.value("config").toObject();
    d.observedAt = raw.value("attemptedAt").toString();
    d.streams = raw.value("streams").toObject();
    const bool reachable = isTrue(raw.value("reachable"));
    // An absent stream reads as an empty object, neither complete nor unsupported, so
    // decodeSection makes it a failed section.
    const auto stream = [&](const char* name) { return d.streams.value(name).toObject(); };

    QJsonObject snapshot{{"printerId", d.config.value("id")},
                         {"attemptedAt", d.observedAt},
                         {"reachable", reachable},
                         {"counterProfile", computeCounterProfile(d.config)}};

    d.model = decodeSection(stream("model"), d.observedAt, decodeModel, false);
    d.counters = decodeSection(
        stream("counters"), d.observedAt,
        [](const QJsonObject& values) { return decodeMarkerCounters(values); }, false);
    const QJsonObject status = decodeSection(
        stream("status"), d.observedAt,
        [](const QJsonObject& values) { return decodePrinterStatus(values); }, false);
    snapshot.insert("model", d.model);
    snapshot.insert("serial", decodeSerial(stream("serial"), d.observedAt));
    snapshot.insert("supplies",
                    decodeSection(
                        stream("supplies"), d.observedAt,
                        [](const QJsonObject& values) { return decodeSupplies(values); }, false));
    snapshot.insert("counters", d.counters);
    snapshot.insert("status", status);

    // Error-state values that are not octet strings cannot be decoded.
    QJsonObject bitsStream = stream("bits");
    if (!hasOnlyOctetValues(bitsStream)) bitsStream.insert("complete", false);
    QJsonObject bits = decodeSection(
        bitsStream, d.observedAt, [](const QJsonObject& values) { return decodeErrorBits(values); },
        false);

    const bool modelAvailable = availability(d.model) == kAvailable;
    d.modelText = modelAvailable ? d.model.value("value").toString() : QString();
    static const QRegularExpression pantumMaker = caselessPattern("(?:^|;)MFG:Pantum;");
    static const QRegularExpression quietZeroModel =
        caselessPattern("(?:^|;)MDL:BM5220ADW(?: series)?;");
    static const QRegularExpression unknownAlertModel =
        caselessPattern("(?:^|;)MDL:(?:CM230ADN|BM320ADN)(?: series)?;");
    // Tested against the bare model name and so anchored at both ends, unlike the patterns above,
    // which search the full device ID.
    static const QRegularExpression trayRecoveryModel = caselessPattern("^CM270ADN(?: series)?$");
    // Needs the device ID form: a plain "Pantum ..." description sets pantumModel below but does
    // not turn on the alert rules.
    const bool pantum = modelAvailable && matches(pantumMaker, d.modelText);
    // Code 0 rows may be dropped only if the printer is otherwise known to be at rest: status read
    // as idle, error bits read and empty. If either section is unavailable, the rows stay.
    const bool quietZero =
        pantum && matches(quietZeroModel, d.modelText) && availability(status) == kAvailable &&
        status.value("value") == QJsonValue("Idle") && availability(bits) == kAvailable &&
        bits.value("value").toArray().isEmpty();
    const bool unknownAlert = pantum && matches(unknownAlertModel, d.modelText);

    bool unspecifiedAlertSeen = false;
    // Empty is allowed here, since a table without rows means no alerts and not a lacking feature.
    // The decoder is skipped for a failed or unsupported stream, and the flag then stays false.
    QJsonObject alerts = decodeSection(
        stream("alerts"), d.observedAt,
        [&](const QJsonObject& values) {
            return decodePrinterAlerts(values, quietZero, unknownAlert, unspecifiedAlertSeen);
        },
        true);

    d.pantumModel = pantumModelName(d.modelText);
    bool trayRecovered = false;
    const QJsonObject inputs = stream("inputs");
    if (modelAvailable && matches(trayRecoveryModel, d.pantumModel) &&
        isTrue(inputs.value("complete")) && !isTrue(inputs.value("unsupported"))) {
        trayRecovered = applyTrayRecovery(alerts, bits, stream("alerts").value("values").toObject(),
                                          inputs.value("values").toObject());
    }
    // Inserted only now because the snapshot stores copies: a change made to alerts or bits after
    // this point would not reach it.
    snapshot.insert("errors", QJsonObject{{"bits", bits}, {"alerts", alerts}});

    decodePrintCounts(d, snapshot);

    // Read back from the snapshot, so this has to follow decodePrintCounts. A total from a
    // configured OID counts as well and suppresses the Pantum remark.
    const bool totalAvailable =
        availability(snapshot.value("printCounts").toObject().value("total").toObject()) ==
        kAvailable;
    snapshot.insert("diagnostics",
                    diagnosticsOf({trayRecovered, !d.pantumModel.isEmpty() && !totalAvailable,
                                   unspecifiedAlertSeen, isTrue(raw.value("limit")), reachable},
                                  d.streams));
    return snapshot;
}

}  // namespace orv
