/*
 * Turns one printer snapshot into stored condition state and, when there is something to report,
 * into an incident with one queued delivery per recipient. Store::observe compares the snapshot
 * with the printer's saved row, filters the outcome by the enabled events, writes the row back and
 * only then calls enqueue. All of this runs in the function passed to impl_->transaction, so
 * enqueue relies on its caller for the transaction.
 */
#include <QJsonArray>
#include <QSet>

#include "core/stored_object.h"
#include "core/utc_time.h"
#include "email/mail_names.h"
#include "email/notification_card.h"
#include "email/store_impl.h"

namespace orv::email {
namespace {

// Limits incidents, not deliveries: one incident counts once however many of its recipients are
// still waiting.
constexpr std::int64_t kMaxActiveIncidents = 1000;

// A printer without a row gives an empty object, which observe reads as no active and no notified
// conditions.
QJsonObject readConditionRow(sqlite3* db, const QString& printerId) {
    StatementOwner select =
        prepareStatement(db, "SELECT payload FROM email_conditions WHERE printer_id=?1");
    bindValue(select, 1, printerId);
    if (!stepStatement(select)) return {};
    return parseStoredObject(columnBytes(select, 0));
}

}  // namespace

void Store::Impl::enqueue(const QString& printerId, const QJsonObject& snapshot,
                          const QList<Condition>& notify, const Settings& settings,
                          std::int64_t now) {
    const std::int64_t active =
        queryInt64(db(),
                   "SELECT COUNT(DISTINCT incident_id) FROM email_deliveries "
                   "WHERE state IN('queued','retry-scheduled','sending')");
    if (active >= kMaxActiveIncidents) {
        // At the limit the new incident is dropped and only this counter records it; neither table
        // gets a row.
        executeSql(db(), "UPDATE email_metadata SET overflow=overflow+1 WHERE id=1");
        return;
    }
    const QString incidentId = newUuid();
    StatementOwner incident =
        prepareStatement(db(),
                         "INSERT INTO email_incidents(id,printer_id,payload,created_at,expires_at) "
                         "VALUES(?1,?2,?3,?4,?5)");
    bindValue(incident, 1, incidentId);
    bindValue(incident, 2, printerId);
    bindValue(incident, 3,
              compactJsonText({{"snapshot", snapshot}, {"conditions", conditionsToJson(notify)}}));
    bindValue(incident, 4, static_cast<qlonglong>(now));
    bindValue(incident, 5, static_cast<qlonglong>(now + kIncidentLifetime));
    stepStatement(incident);

    // ?5 fills both next_at and updated_at, so a new delivery is due at once.
    StatementOwner delivery = prepareStatement(
        db(),
        "INSERT INTO email_deliveries(id,incident_id,recipient,message_id,state,next_at,"
        "updated_at) VALUES(?1,?2,?3,?4,'queued',?5,?5)");
    for (const QString& recipient : settings.recipients) {
        const QString id = newUuid();
        // SQLite refuses new bindings on a stepped statement until it is reset; on the first pass
        // this changes nothing.
        sqlite3_reset(delivery.get());
        bindValue(delivery, 1, id);
        bindValue(delivery, 2, incidentId);
        bindValue(delivery, 3, recipient);
        bindValue(delivery, 4, "<" + id + "@" + QLatin1String(kMailDomain) + ">");
        bindValue(delivery, 5, static_cast<qlonglong>(now));
        stepStatement(delivery);
    }
}

Result<bool> Store::observe(const QJsonObject& eventSnapshot, int lowTonerPercent,
                            const QDateTime& now) {
    return impl_->transaction([&] {
        const Settings settings = impl_->readSettings();
        // Returns before the stored row is touched, so conditions stay as the last enabled
        // snapshot left them.
        if (!settings.enabled) return false;
        const QString printerId = eventSnapshot.value("printerId").toString();
        if (printerId.isEmpty() || !now.isValid())
            throwError("invalid-snapshot", "Invalid event snapshot");

        const QJsonObject row = readConditionRow(impl_->db(), printerId);
        const QList<Condition> previous = conditionsFromJson(row.value("active").toArray());
        QSet<QString> notified;
        for (const QJsonValue& key : row.value("notified").toArray())
            notified.insert(key.toString());

        const ConditionUpdate update = evaluateConditions(previous, eventSnapshot, lowTonerPercent);
        QList<Condition> notify;
        for (const Condition& c : update.opened) {
            // A filtered condition is still saved as active but not as notified, so its end will
            // stay silent too.
            if (!settings.hasEvent(c.event)) continue;
            notify.append(c);
            notified.insert(c.key);
        }
        const QDateTime attemptedAt = parseUtcText(eventSnapshot.value("attemptedAt").toString());
        for (const Condition& c : update.resolved) {
            // Only a condition that was notified earns a recovery. The key is removed before the
            // Recovery setting is checked, so it does not linger when recovery mails are off.
            if (!notified.remove(c.key)) continue;
            if (!settings.hasEvent(EventKind::Recovery)) continue;
            Condition recovery = c;
            recovery.event = EventKind::Recovery;
            recovery.message = "Recovered: " + c.message;
            recovery.observedAt = attemptedAt;
            notify.append(recovery);
        }

        // QSet has no fixed order; sorting gives equal sets the same stored text.
        QStringList notifiedKeys = notified.values();
        notifiedKeys.sort();
        StatementOwner upsert =
            prepareStatement(impl_->db(),
                             "INSERT INTO email_conditions(printer_id,payload) VALUES(?1,?2) "
                             "ON CONFLICT(printer_id) DO UPDATE SET payload=excluded.payload");
        bindValue(upsert, 1, printerId);
        bindValue(upsert, 2,
                  compactJsonText({{"active", conditionsToJson(update.active)},
                                   {"notified", QJsonArray::fromStringList(notifiedKeys)}}));
        stepStatement(upsert);

        if (!notify.isEmpty())
            impl_->enqueue(printerId, eventSnapshot, notify, settings, seconds(now));
        return !notify.isEmpty();
    });
}

}  // namespace orv::email
