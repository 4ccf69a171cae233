/*
 * Folds the result of a vendor page fetch into the snapshot of a printer request. It takes copies
 * of the snapshot's counts, sources and diagnostics, changes them according to success or failure,
 * writes them back and marks the request done. Color, mono and total are handled one by one, and a
 * name with a configured OID is skipped in both cases.
 */
#include "monitoring/makers/vendor_counter_merge.h"

#include <QJsonArray>

#include "monitoring/readings/snapshot_section.h"

namespace orv {

void mergeVendorCounters(PrinterRequest& request, const Result<QJsonObject>& outcome) {
    // A request whose earlier result is an error starts from an empty snapshot, so the stored
    // result becomes a success that holds only these three sections.
    QJsonObject snapshot = request.result.ok() ? request.result.value() : QJsonObject();
    QJsonObject printCounts = snapshot.value(QLatin1String("printCounts")).toObject();
    QJsonObject countSources = snapshot.value(QLatin1String("countSources")).toObject();
    QJsonArray diagnostics = snapshot.value(QLatin1String("diagnostics")).toArray();
    const QJsonObject counterOids = request.config.value(QLatin1String("counterOids")).toObject();
    const bool ricoh = request.vendor == QLatin1String("ricoh");

    if (outcome.ok()) {
        QJsonArray kept;
        // The page has now supplied the counts, so an earlier message that they are unavailable
        // would contradict them. Only that message is dropped; the others keep their order.
        for (const QJsonValue& entry : diagnostics) {
            if (!entry.toString().startsWith(
                    QLatin1String("Pantum output counters are unavailable."))) {
                kept.append(entry);
            }
        }
        diagnostics = kept;
        for (const char* name : {"color", "mono", "total"}) {
            // The skip leaves both the count and its source as they were, so the two stay in step.
            if (counterOids.contains(QLatin1String(name))) continue;
            printCounts.insert(
                QLatin1String(name),
                QJsonObject{{QStringLiteral("value"),
                             QJsonObject{{QStringLiteral("value"),
                                          outcome.value().value(QLatin1String(name))},
                                         {QStringLiteral("unit"), QStringLiteral("impressions")}}},
                            {QStringLiteral("availability"), QStringLiteral("available")},
                            {QStringLiteral("observedAt"), request.attemptedAt}});
            // A vendor other than "ricoh" is labelled as Pantum, here and in the diagnostic below.
            countSources.insert(QLatin1String(name), ricoh ? QStringLiteral("ricoh:counter-page")
                                                           : QStringLiteral("pantum:billing"));
        }
    } else {
        for (const char* name : {"color", "mono", "total"}) {
            if (counterOids.contains(QLatin1String(name))) continue;
            // Only the count is replaced on failure; an entry already in countSources stays.
            printCounts.insert(QLatin1String(name), unavailableSection(QStringLiteral("failed")));
        }
        diagnostics.prepend(
            ricoh ? QStringLiteral("Ricoh counter page unavailable or unsupported; report counters "
                                   "could not be refreshed. Standard SNMP counters remain in "
                                   "printer details.")
                  : QStringLiteral("Pantum billing API unavailable; separate color and B&W counts "
                                   "could not be refreshed."));
    }
    // The sections are separate values, not references into the snapshot, so changes would be lost
    // without these inserts.
    snapshot.insert(QStringLiteral("printCounts"), printCounts);
    snapshot.insert(QStringLiteral("countSources"), countSources);
    snapshot.insert(QStringLiteral("diagnostics"), diagnostics);
    request.result = snapshot;
    request.done = true;
}

}  // namespace orv
