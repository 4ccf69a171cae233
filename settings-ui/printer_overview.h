#pragma once

#include <memory>

#include <QJsonObject>
#include <QWidget>

namespace orv {

// The inspector card of the selected printer: its identity, status, supplies and counters, with
// last-known readings marked as such.
class PrinterOverview : public QWidget {
    Q_OBJECT

public:
    explicit PrinterOverview(QWidget* parent = nullptr);
    ~PrinterOverview() override;

    // A printers.get result, or an empty object for no printer.
    void setPrinter(const QJsonObject& printer, int lowTonerPercent);

protected:
    void changeEvent(QEvent* event) override;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
