#pragma once

#include <QJsonObject>
#include <QString>

namespace orv {

// A local printer bound to a printer of the customer on the server, with the local printer's
// connection identity at the time of selection: the binding holds only while that identity does.
struct CloudBinding {
    QString localPrinterId;
    QString printerId;
    QString identity;

    QJsonObject toJson() const {
        return {
            {"localPrinterId", localPrinterId}, {"printerId", printerId}, {"identity", identity}};
    }
};

}  // namespace orv
