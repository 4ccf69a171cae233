#pragma once

#include <memory>

#include <QDialog>
#include <QJsonObject>

namespace orv {

class IpcClient;

// The add and edit printer dialog: the collector detects the printer at the address, and the held
// detection (valid five minutes) is what gets saved; an edit of the labels alone renames.
class PrinterEditor : public QDialog {
    Q_OBJECT

public:
    // A printer object without "id" opens the dialog in add mode.
    PrinterEditor(IpcClient& client, qint64 generation, const QJsonObject& printer,
                  QWidget* parent = nullptr);
    ~PrinterEditor() override;

    // The validity timer's expiry; the timer calls it, tests may call it to stand in for the
    // five minutes.
    void validityTick();
    // The collector's id of the detection held now; empty when none.
    QString heldDetection() const;

signals:
    void saved(const QString& id);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
