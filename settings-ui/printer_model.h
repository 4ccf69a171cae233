#pragma once

#include <memory>

#include <QAbstractTableModel>
#include <QJsonObject>

namespace orv {

class IpcClient;

// One page of at most 50 printers from the collector, with a stack of page cursors for moving
// forward and back; a single printer's row can be refreshed in place.
class PrinterModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column {
        NameColumn,
        AddressColumn,
        StatusColumn,
        TotalColumn,
        SuppliesColumn,
        CredentialsColumn,
        ColumnCount
    };
    // What the fleet table paints beside each cell's text.
    enum Role {
        HostRole = Qt::UserRole + 1,  // text: the printer's address
        StatusColorRole,              // QColor of the printer's status
        SuppliesRole,                 // QJsonArray of the latest supply objects
        SuppliesCurrentRole,          // bool: the supplies were read in the last, reachable poll
    };

    PrinterModel(IpcClient& client, QObject* parent = nullptr);
    ~PrinterModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    // The next page (the view's own calls do nothing: canFetchMore stays false).
    void fetchMore(const QModelIndex& parent) override;

    // The row object, or an empty object outside the page.
    QJsonObject printerAt(int row) const;
    void reload();
    void previousPage();
    void updatePrinter(const QString& id);

    // What the pager's buttons follow.
    int cursorDepth() const;
    bool isLoading() const;
    bool hasMorePages() const;

signals:
    void loaded();
    void error(const QString& message);

private:
    void load(qint64 cursor);
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
