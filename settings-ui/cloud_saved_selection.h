#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace orv {

// What the cloud page says of the selection the collector has stored.
struct SavedSelection {
    // "Saved: …", or "No Cloud selection saved yet." when no customer is stored.
    QString summary;
    // One entry per stored binding: the printer's name (the table's, else the stored one, else
    // its id), " · " and the binding's identity.
    QStringList printers;
};

// customerName names the stored customer when the state does not (empty when unknown); rows are
// the printer table's (id, name) pairs in table order.
SavedSelection savedSelection(const QJsonObject& state, const QString& customerName,
                              const QList<QPair<QString, QString>>& rows);

}  // namespace orv
