/*
 * Moves deliveries through their states: claimNext marks one due row as sending, setPhase records
 * whether message data may have left, and complete turns the SMTP result into a final state or a
 * scheduled retry. The methods share the state and phase columns, so after a crash or a
 * cancellation the row itself tells how far the send had come. recoverAfterRestart belongs before
 * the first claim, because a row left in sending blocks claimNext. Old rows are cleaned up during
 * claiming and recovery.
 */
#include <QJsonArray>

#include "core/stored_object.h"
#include "email/store_impl.h"

namespace orv::email {
namespace {

constexpr std::int64_t kFinishedLifetime = 2592000;
constexpr int kFinishedKept = 10000;
// Seconds to wait after attempts 1 to 5, from one minute up to four hours.
constexpr std::int64_t kBackOff[] = {60, 300, 900, 3600, 14400};
constexpr std::int64_t kRestartDelay = 60;

struct Outcome {
    const char* state;
    std::int64_t delay = 0;
};

// Phase is checked before the other kinds: once data may have left, any result but Accepted is
// unconfirmed, because sending again could deliver twice. In phase 0 a transient failure on
// attempt 3 waits kBackOff[2], 900 seconds, and one on attempt 6 is final.
Outcome outcome(SmtpKind kind, int phase, int attempt) {
    if (kind == SmtpKind::Accepted) return {"accepted"};
    if (phase == 1) return {"unconfirmed"};
    switch (kind) {
        case SmtpKind::Transient:
            if (attempt >= 1 && attempt <= 5) return {"retry-scheduled", kBackOff[attempt - 1]};
            return {"failed"};
        case SmtpKind::Unconfirmed:
            return {"unconfirmed"};
        case SmtpKind::Cancelled:
            return {"cancelled"};
        default:
            return {"failed"};
    }
}

}  // namespace

// Works inside the caller's transaction, and the order matters. A row expired here gets
// updated_at=now, so the age delete that follows spares it, and incidents go last because they are
// removed once no delivery refers to them. Rows in sending are left alone throughout.
void Store::Impl::prune(std::int64_t now) {
    StatementOwner expire =
        prepareStatement(db(),
                         "UPDATE email_deliveries SET state='expired',updated_at=?1 "
                         "WHERE state IN('queued','retry-scheduled') AND incident_id IN("
                         "SELECT id FROM email_incidents WHERE expires_at<=?1)");
    bindValue(expire, 1, static_cast<qlonglong>(now));
    stepStatement(expire);
    StatementOwner old = prepareStatement(
        db(),
        "DELETE FROM email_deliveries WHERE state NOT IN('queued','retry-scheduled','sending') "
        "AND updated_at<=?1");
    bindValue(old, 1, static_cast<qlonglong>(now - kFinishedLifetime));
    stepStatement(old);
    // The sorted delete costs a sort of every finished row; most claims have nothing to delete.
    const std::int64_t finished =
        queryInt64(db(),
                   "SELECT COUNT(*) FROM email_deliveries "
                   "WHERE state NOT IN('queued','retry-scheduled','sending')");
    if (finished > kFinishedKept) {
        // SQLite accepts OFFSET only after a LIMIT, and -1 means no limit. The newest 10000
        // finished rows are skipped and the rest deleted: with 10003, the three oldest go.
        StatementOwner surplus = prepareStatement(
            db(),
            "DELETE FROM email_deliveries WHERE rowid IN(SELECT rowid FROM email_deliveries "
            "WHERE state NOT IN('queued','retry-scheduled','sending') "
            "ORDER BY updated_at DESC,rowid DESC LIMIT -1 OFFSET ?1)");
        bindValue(surplus, 1, kFinishedKept);
        stepStatement(surplus);
    }
    executeSql(db(),
               "DELETE FROM email_incidents WHERE NOT EXISTS(SELECT 1 FROM email_deliveries "
               "WHERE incident_id=email_incidents.id)");
}

Result<std::optional<Delivery>> Store::claimNext(const QDateTime& now, const AccessCheck& canSend) {
    return impl_->transaction([&]() -> std::optional<Delivery> {
        const std::int64_t at = seconds(now);
        // Returning nullopt further down still commits, so the pruning is kept even when sending
        // is disabled or nothing is due.
        impl_->prune(at);
        if (!impl_->readSettings().enabled) return std::nullopt;
        // One row in sending holds back all others, also for a second connection, since the
        // immediate transaction admits one writer at a time.
        if (queryInt64(impl_->db(),
                       "SELECT EXISTS(SELECT 1 FROM email_deliveries "
                       "WHERE state='sending')") != 0)
            return std::nullopt;

        StatementOwner due = prepareStatement(
            impl_->db(),
            "SELECT d.id,i.printer_id FROM email_deliveries d JOIN email_incidents i "
            "ON i.id=d.incident_id WHERE d.state IN('queued','retry-scheduled') AND d.next_at<=?1 "
            "ORDER BY d.next_at,d.rowid");
        bindValue(due, 1, static_cast<qlonglong>(at));
        QString chosen;
        while (stepStatement(due)) {
            // Rows of a refused printer are passed over unchanged: they stay due for the next
            // claim and do not block the rows behind them. An empty canSend admits every printer.
            if (!canSend || canSend(columnText(due, 1))) {
                chosen = columnText(due, 0);
                break;
            }
        }
        // Ends the scan before the claim updates the table it reads.
        due.reset();
        if (chosen.isEmpty()) return std::nullopt;

        StatementOwner select = prepareStatement(
            impl_->db(),
            "SELECT d.incident_id,i.printer_id,d.recipient,d.message_id,i.payload,i.created_at,"
            "i.expires_at,d.attempt FROM email_deliveries d JOIN email_incidents i "
            "ON i.id=d.incident_id WHERE d.id=?1");
        bindValue(select, 1, chosen);
        stepStatement(select);
        Delivery delivery;
        delivery.id = chosen;
        delivery.incidentId = columnText(select, 0);
        delivery.printerId = columnText(select, 1);
        delivery.recipient = columnText(select, 2);
        delivery.messageId = columnText(select, 3);
        const QJsonObject payload = parseStoredObject(columnBytes(select, 4));
        delivery.snapshot = payload.value("snapshot").toObject();
        delivery.conditions = conditionsFromJson(payload.value("conditions").toArray());
        delivery.createdAt = fromSeconds(sqlite3_column_int64(select.get(), 5));
        delivery.expiresAt = fromSeconds(sqlite3_column_int64(select.get(), 6));
        delivery.attempt = sqlite3_column_int(select.get(), 7) + 1;

        // Committed before the caller gets the delivery, so a crash during the send leaves a row
        // that recoverAfterRestart can find.
        StatementOwner claim = prepareStatement(
            impl_->db(),
            "UPDATE email_deliveries SET state='sending',attempt=?2,phase=0,updated_at=?3 "
            "WHERE id=?1");
        bindValue(claim, 1, chosen);
        bindValue(claim, 2, delivery.attempt);
        bindValue(claim, 3, static_cast<qlonglong>(at));
        stepStatement(claim);
        return delivery;
    });
}

Result<bool> Store::setPhase(const QString& deliveryId, int phase) {
    return impl_->guarded([&] {
        StatementOwner update = prepareStatement(
            impl_->db(), "UPDATE email_deliveries SET phase=?2 WHERE id=?1 AND state='sending'");
        bindValue(update, 1, deliveryId);
        bindValue(update, 2, phase);
        stepStatement(update);
        // SQLite counts a matched row even when its phase stays the same, so zero means that the
        // row is missing or has left sending, for instance through cancel.
        if (sqlite3_changes(impl_->db()) == 0)
            throwError("stale-delivery", "Delivery no longer active");
        return true;
    });
}

Result<bool> Store::complete(const QString& deliveryId, const SmtpResult& result,
                             const QDateTime& now) {
    return impl_->transaction([&] {
        StatementOwner select = prepareStatement(
            impl_->db(),
            "SELECT attempt,phase FROM email_deliveries WHERE id=?1 AND state='sending'");
        bindValue(select, 1, deliveryId);
        if (!stepStatement(select)) return false;
        const int attempt = sqlite3_column_int(select.get(), 0);
        const int phase = sqlite3_column_int(select.get(), 1);
        select.reset();
        const Outcome next = outcome(result.kind, phase, attempt);
        const std::int64_t at = seconds(now);
        StatementOwner update = prepareStatement(
            impl_->db(),
            "UPDATE email_deliveries SET state=?2,next_at=?3,error=?4,updated_at=?5 WHERE id=?1");
        bindValue(update, 1, deliveryId);
        bindValue(update, 2, QString::fromLatin1(next.state));
        // Only a scheduled retry has a delay: after a transient failure in phase 0 on attempt 2 at
        // second 1000, next_at becomes 1300.
        bindValue(update, 3, static_cast<qlonglong>(at + next.delay));
        bindValue(update, 4,
                  result.kind == SmtpKind::Accepted ? QString() : errorName(result.error));
        bindValue(update, 5, static_cast<qlonglong>(at));
        stepStatement(update);
        return true;
    });
}

Result<bool> Store::recoverAfterRestart(const QDateTime& now) {
    return impl_->transaction([&] {
        const std::int64_t at = seconds(now);
        // Takes every row in sending for an interrupted one, so no send may be running. In phase 0
        // it is tried again after 60 seconds with its attempt count kept; in phase 1 the message
        // may have arrived, and only a manual retry sends it again.
        StatementOwner update = prepareStatement(
            impl_->db(),
            "UPDATE email_deliveries SET state=CASE WHEN phase=1 THEN 'unconfirmed' "
            "ELSE 'retry-scheduled' END,next_at=?1,error='restart',updated_at=?2 "
            "WHERE state='sending'");
        bindValue(update, 1, static_cast<qlonglong>(at + kRestartDelay));
        bindValue(update, 2, static_cast<qlonglong>(at));
        stepStatement(update);
        // Runs after the update, so that a row just rescheduled expires at once if its incident
        // has run out.
        impl_->prune(at);
        return true;
    });
}

Result<bool> Store::retry(const QString& deliveryId, bool acknowledgeDuplicate,
                          const QDateTime& now) {
    return impl_->transaction([&] {
        const Settings settings = impl_->readSettings();
        StatementOwner select =
            prepareStatement(impl_->db(),
                             "SELECT d.state,d.recipient,i.expires_at FROM email_deliveries d "
                             "JOIN email_incidents i ON i.id=d.incident_id WHERE d.id=?1");
        bindValue(select, 1, deliveryId);
        const std::int64_t at = seconds(now);
        const bool found = stepStatement(select);
        const QString state = found ? columnText(select, 0) : QString();
        // The test of found comes first so that columns are read only when there is a row, and
        // select stays open until the expiry has been read.
        if (!found || !settings.enabled || !settings.recipients.contains(columnText(select, 1)) ||
            at >= sqlite3_column_int64(select.get(), 2) ||
            (state != QLatin1String("failed") && state != QLatin1String("unconfirmed")))
            throwError("retry-unavailable", "This notification cannot be retried");
        select.reset();
        if (state == QLatin1String("unconfirmed") && !acknowledgeDuplicate)
            throwError("duplicate-warning",
                       "This email may already have been accepted. Retry can send a duplicate.");
        // With attempt=0 the full back-off series is available again. phase=0 is needed now and
        // not just at the claim, because cancel would otherwise mark the queued row unconfirmed.
        StatementOwner update = prepareStatement(
            impl_->db(),
            "UPDATE email_deliveries SET state='queued',phase=0,attempt=0,next_at=?2,"
            "updated_at=?2,error='' WHERE id=?1");
        bindValue(update, 1, deliveryId);
        bindValue(update, 2, static_cast<qlonglong>(at));
        stepStatement(update);
        return true;
    });
}

}  // namespace orv::email
