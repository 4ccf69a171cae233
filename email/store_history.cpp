/*
 * Builds one page of the delivery history as JSON, newest row first. A page ends at the row limit
 * or at the byte limit, whichever comes first, and nextCursor is the value to pass as afterRow for
 * the following page, with 0 when the rows ran out. Nothing is written, and long texts are cut to
 * keep the entries small.
 */
#include <QJsonArray>
#include <QJsonDocument>

#include "core/stored_object.h"
#include "email/notification_card.h"
#include "email/store_impl.h"
#include "email/text_cut.h"

namespace orv::email {
namespace {

constexpr std::int64_t kMaxPageRows = 100;
constexpr qsizetype kMaxPageBytes = 512000;

QJsonArray historyConditions(const QJsonArray& stored) {
    QJsonArray entries;
    for (qsizetype i = 0; i < stored.size() && i < kMaxConditionLines; ++i) {
        const QJsonObject condition = stored.at(i).toObject();
        const QJsonValue event = condition.value("event");
        // A number that is not a whole int reaches eventName as -1, and a value that is no number
        // gets an empty name.
        entries.append(
            QJsonObject{{"event", event.isDouble() ? eventName(event.toInt(-1)) : QString()},
                        {"message", cutText(condition.value("message").toString(), 512)}});
    }
    // Conditions beyond the limit are counted, not listed: three too many add a last entry "3
    // additional events", which has no event key.
    if (stored.size() > kMaxConditionLines) {
        entries.append(QJsonObject{{"message", QString::number(stored.size() - kMaxConditionLines) +
                                                   " additional events"}});
    }
    return entries;
}

}  // namespace

Result<QJsonObject> Store::history(std::int64_t afterRow, std::int64_t limit) {
    return impl_->guarded([&] {
        if (afterRow < 0 || limit < 1 || limit > kMaxPageRows)
            throwError("invalid-page", "Invalid history page");
        // Paging by rowid instead of by offset keeps the pages aligned when prune deletes rows
        // between two calls.
        StatementOwner select = prepareStatement(
            impl_->db(),
            "SELECT d.rowid,d.id,i.printer_id,i.payload,d.recipient,d.state,d.attempt,d.next_at,"
            "d.error,i.created_at FROM email_deliveries d JOIN email_incidents i "
            "ON i.id=d.incident_id WHERE ?1=0 OR d.rowid<?1 ORDER BY d.rowid DESC LIMIT ?2");
        bindValue(select, 1, static_cast<qlonglong>(afterRow));
        // One row more than asked for shows whether another page exists, without a count query.
        bindValue(select, 2, static_cast<qlonglong>(limit + 1));
        QJsonArray rows;
        qsizetype total = 0;
        std::int64_t lastRow = 0;
        std::int64_t nextCursor = 0;
        while (stepStatement(select)) {
            const std::int64_t rowId = sqlite3_column_int64(select.get(), 0);
            const QJsonObject payload = parseStoredObject(columnBytes(select, 3));
            const QJsonObject row{
                {"row", static_cast<qint64>(rowId)},
                {"id", columnText(select, 1)},
                {"printerId", cutText(columnText(select, 2), 512)},
                {"printerName",
                 cutText(payload.value("snapshot").toObject().value("name").toString(), 512)},
                {"recipient", cutText(columnText(select, 4), 254)},
                {"state", columnText(select, 5)},
                {"attempt", static_cast<qint64>(sqlite3_column_int64(select.get(), 6))},
                {"nextAt", static_cast<qint64>(sqlite3_column_int64(select.get(), 7))},
                {"error", cutText(columnText(select, 8), 256)},
                {"createdAt", static_cast<qint64>(sqlite3_column_int64(select.get(), 9))},
                {"conditions", historyConditions(payload.value("conditions").toArray())},
            };
            const qsizetype size = QJsonDocument(row).toJson(QJsonDocument::Compact).size();
            // The row that does not fit is left for the next page, so the cursor is the last row
            // taken. With limit 2 and rows 9, 7 and 4, the page holds 9 and 7, nextCursor is 7,
            // and the next call starts at 4.
            if (rows.size() == limit || total + size > kMaxPageBytes) {
                nextCursor = lastRow;
                break;
            }
            rows.append(row);
            // The extra byte allows for the comma between rows.
            total += size + 1;
            lastRow = rowId;
        }
        const std::int64_t overflow =
            queryInt64(impl_->db(), "SELECT overflow FROM email_metadata WHERE id=1");
        return QJsonObject{{"rows", rows},
                           {"nextCursor", static_cast<qint64>(nextCursor)},
                           {"overflowCount", static_cast<qint64>(overflow)}};
    });
}

}  // namespace orv::email
