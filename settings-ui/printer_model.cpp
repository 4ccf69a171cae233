/*
 * Holds one page of printer rows as JSON and serves them to a table view, working out cell texts
 * and paint roles from each row's snapshot on demand. Moving forward, moving back and reloading
 * all go through one load, which requests the page at a cursor and swaps the rows in a model
 * reset. Refreshing a single printer requests its details, reshapes them to the list's form and
 * replaces that row. Both kinds of request remember a shared serial number, so a reply overtaken
 * by a newer page load is dropped.
 */
#include "settings-ui/printer_model.h"

#include <QJsonArray>
#include <QPointer>

#include "core/ipc_client.h"
#include "settings-ui/printer_status.h"

namespace orv {
namespace {

constexpr int kPageSize = 50;
constexpr int kMaxSupplies = 8;
constexpr int kMaxDescription = 256;

// The number sits two levels down: total holds the availability and a value object, which in turn
// holds the number and its unit. A value of 1200 with the unit "pages" reads "1200 pages", with "
// · stale" added when the availability is "failed". Without a value object the cell is a dash.
QString totalText(const QJsonObject& snapshot) {
    const QJsonObject total = snapshot.value(u"printCounts").toObject().value(u"total").toObject();
    const QJsonValue value = total.value(u"value");
    if (!value.isObject()) return QStringLiteral("—");
    const QJsonObject counter = value.toObject();
    QString text = QString::number(counter.value(u"value").toInteger()) + ' ' +
                   counter.value(u"unit").toString();
    if (total.value(u"availability").toString() == QLatin1String("failed")) {
        text += QStringLiteral(" · stale");
    }
    return text;
}

// Gives text such as "Black 45% · Cyan unknown", where a percent that is not a number reads
// unknown. An empty list returns before the stale mark is considered, so it reads just
// "Unavailable".
QString suppliesText(const QJsonObject& snapshot) {
    const QJsonObject supplies = snapshot.value(u"supplies").toObject();
    QStringList parts;
    for (const QJsonValue& entry : supplies.value(u"value").toArray()) {
        const QJsonObject supply = entry.toObject();
        const QJsonValue percent = supply.value(u"percent");
        parts << supply.value(u"description").toString() + ' ' +
                     (percent.isDouble() ? QString::number(percent.toInteger()) + '%'
                                         : QStringLiteral("unknown"));
    }
    if (parts.isEmpty()) return QStringLiteral("Unavailable");
    QString text = parts.join(QStringLiteral(" · "));
    if (supplies.value(u"availability").toString() == QLatin1String("failed")) {
        text += QStringLiteral(" · stale");
    }
    return text;
}

QString cellText(const QJsonObject& row, int column) {
    const QJsonObject snapshot = row.value(u"snapshot").toObject();
    switch (column) {
        case PrinterModel::NameColumn:
            return row.value(u"name").toString();
        case PrinterModel::AddressColumn:
            return row.value(u"host").toString();
        case PrinterModel::StatusColumn:
            return printerStatusText(row);
        case PrinterModel::TotalColumn:
            return totalText(snapshot);
        case PrinterModel::SuppliesColumn:
            return suppliesText(snapshot);
        // CredentialsColumn lands here, since data() has already turned away columns outside the
        // table.
        default: {
            const QString mode = row.value(u"credentialMode").toString();
            return mode == QLatin1String("session") ? QStringLiteral("This session only") : mode;
        }
    }
}

// A printers.get reply as a row object of the list's shape.
QJsonObject rowFromDetails(const QJsonObject& reply) {
    // The config fields become the top level of the row, where cellText and rowOf look for name,
    // host and id.
    QJsonObject row = reply.value(u"config").toObject();
    const QJsonObject full = reply.value(u"snapshot").toObject();
    QJsonObject snapshot;
    for (const char* key :
         {"attemptedAt", "reachable", "model", "serial", "status", "printCounts"}) {
        const QString name = QLatin1String(key);
        // A key missing from the reply stays missing in the row instead of becoming a null entry.
        if (full.contains(name)) snapshot.insert(name, full.value(name));
    }
    QJsonObject supplies = full.value(u"supplies").toObject();
    QJsonArray kept;
    for (const QJsonValue& entry : supplies.value(u"value").toArray()) {
        // Of twelve supplies the first eight are kept, in the reply's order.
        if (kept.size() == kMaxSupplies) break;
        QJsonObject supply = entry.toObject();
        const QJsonValue description = supply.value(u"description");
        if (description.isString()) {
            supply.insert(u"description", description.toString().left(kMaxDescription));
        }
        kept.append(supply);
    }
    supplies.insert(u"value", kept);
    snapshot.insert(u"supplies", supplies);
    row.insert(u"snapshot", snapshot);
    row.insert(u"credentialMode", reply.value(u"credentialMode"));
    return row;
}

}  // namespace

class PrinterModel::Impl {
public:
    explicit Impl(IpcClient& ipc) : client(ipc) {}

    // Linear search of the current page; -1 means the printer is not on it.
    int rowOf(const QString& id) const {
        for (int row = 0; row < items.size(); ++row) {
            if (items.at(row).toObject().value(u"id") == QJsonValue(id)) return row;
        }
        return -1;
    }

    IpcClient& client;
    QJsonArray items;
    // The path of page cursors from the first page to the one last asked for. It starts as {0};
    // going forward to cursor 50 makes it {0, 50}, and going back drops the 50 and loads 0 again.
    // The first entry is never removed.
    QList<qint64> cursors{0};
    // Set only when a page has been accepted, so reload() repeats the page on display even after a
    // failed move.
    qint64 currentCursor = 0;
    qint64 nextCursor = 0;
    // Raised by page loads only. Row refreshes just remember it, so several can be under way
    // together without cancelling one another.
    quint64 serial = 0;
    bool loading = false;
    bool hasMore = false;
};

PrinterModel::PrinterModel(IpcClient& client, QObject* parent)
    : QAbstractTableModel(parent), impl_(std::make_unique<Impl>(client)) {}

PrinterModel::~PrinterModel() = default;

int PrinterModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(impl_->items.size());
}

int PrinterModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant PrinterModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.column() < 0 || index.column() >= ColumnCount) return {};
    const QJsonObject row = printerAt(index.row());
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
        case Qt::AccessibleTextRole:
            return cellText(row, index.column());
        case HostRole:
            return row.value(u"host").toString();
        case StatusColorRole:
            return printerStatusColor(row);
        case SuppliesRole:
            return row.value(u"snapshot")
                .toObject()
                .value(u"supplies")
                .toObject()
                .value(u"value")
                .toArray();
        // True only for a reachable printer whose supplies did not fail; a missing "reachable"
        // counts as false.
        case SuppliesCurrentRole: {
            const QJsonObject snapshot = row.value(u"snapshot").toObject();
            return snapshot.value(u"supplies").toObject().value(u"availability").toString() !=
                       QLatin1String("failed") &&
                   snapshot.value(u"reachable").toBool(false);
        }
        default:
            return {};
    }
}

QVariant PrinterModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // The order must match the Column enum, because the section number indexes this array
    // directly.
    static const char* const headers[ColumnCount] = {"Printer", "Address",  "Status",
                                                     "Total",   "Supplies", "Credentials"};
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= ColumnCount) {
        return {};
    }
    return QString::fromLatin1(headers[section]);
}

QJsonObject PrinterModel::printerAt(int row) const {
    if (row < 0 || row >= impl_->items.size()) return {};
    return impl_->items.at(row).toObject();
}

void PrinterModel::reload() { load(impl_->currentCursor); }

// The next page replaces the rows rather than being appended to them.
void PrinterModel::fetchMore(const QModelIndex& parent) {
    if (parent.isValid() || !impl_->hasMore || impl_->loading) return;
    impl_->cursors.append(impl_->nextCursor);
    load(impl_->nextCursor);
}

void PrinterModel::previousPage() {
    // With a single cursor left the first page is showing, and there is nothing to go back to.
    if (impl_->loading || impl_->cursors.size() < 2) return;
    impl_->cursors.removeLast();
    load(impl_->cursors.last());
}

int PrinterModel::cursorDepth() const { return int(impl_->cursors.size()); }
bool PrinterModel::isLoading() const { return impl_->loading; }
bool PrinterModel::hasMorePages() const { return impl_->hasMore; }

void PrinterModel::load(qint64 cursor) {
    // A request made during a load is dropped, not queued.
    if (impl_->loading) return;
    impl_->loading = true;
    const quint64 serial = ++impl_->serial;
    impl_->client.call(
        QStringLiteral("printers.list"), {{"cursor", cursor}, {"limit", kPageSize}},
        [guard = QPointer<PrinterModel>(this), serial, cursor](Result<QJsonObject> reply) {
            // The guard covers a model destroyed before its reply arrives.
            if (!guard || guard->impl_->serial != serial) return;
            Impl& d = *guard->impl_;
            // Cleared before any signal goes out, so a slot that reads isLoading() or starts
            // another load finds the model free.
            d.loading = false;
            if (!reply.ok()) {
                emit guard->error(reply.error().message);
                emit guard->loaded();
                return;
            }
            const QJsonArray items = reply.value().value(u"items").toArray();
            // Checked before the reset, so an oversized page leaves the current rows in place.
            if (items.size() > kPageSize) {
                emit guard->error(QStringLiteral("Printer page is too large"));
                return;
            }
            guard->beginResetModel();
            d.items = items;
            d.currentCursor = cursor;
            d.nextCursor = reply.value().value(u"cursor").toInteger(0);
            // The next cursor must lie beyond this one. A reply to cursor 50 that claims more
            // pages but gives 50 again ends the paging instead of offering the same page forever.
            d.hasMore = reply.value().value(u"hasMore").toBool(false) && cursor < d.nextCursor;
            guard->endResetModel();
            emit guard->loaded();
        });
}

void PrinterModel::updatePrinter(const QString& id) {
    // Nothing is requested for a printer outside this page, or while a load is due to bring new
    // rows.
    if (impl_->loading || impl_->rowOf(id) < 0) return;
    const quint64 serial = impl_->serial;
    impl_->client.call(
        QStringLiteral("printers.get"), {{"id", id}},
        [guard = QPointer<PrinterModel>(this), serial, id](Result<QJsonObject> reply) {
            if (!guard || guard->impl_->serial != serial) return;
            if (!reply.ok()) {
                // A printer the collector no longer knows makes the page out of date, so the page
                // is loaded again. Other errors leave the old row standing and are not signalled.
                if (reply.error().code == QLatin1String("not-found")) guard->reload();
                return;
            }
            // The row is looked up again by id when the reply arrives, instead of trusting a
            // position taken at the request.
            const int row = guard->impl_->rowOf(id);
            if (row < 0) return;
            guard->impl_->items.replace(row, rowFromDetails(reply.value()));
            emit guard->dataChanged(guard->index(row, 0), guard->index(row, ColumnCount - 1));
        });
}

}  // namespace orv
