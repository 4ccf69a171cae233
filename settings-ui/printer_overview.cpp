/*
 * Builds the card for one printer and fills it from a details object. The constructor lays out the
 * fixed parts once: title, subtitle, status, a supplies column and three counter labels. Each call
 * to setPrinter empties the supplies column and builds its rows anew, while the other labels just
 * get new text. The last printer and threshold are kept so that a palette change can run the same
 * rendering again with fresh colours.
 */
#include "settings-ui/printer_overview.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include "settings-ui/printer_status.h"
#include "settings-ui/theme_colors.h"
#include "settings-ui/wrapping_label.h"

namespace orv {
namespace {

// Supplies beyond this number are replaced by one line pointing to the full readings.
constexpr int kShownSupplies = 8;

// Plain text is forced because a label left on automatic detection would render a name or
// description that looks like markup as rich text. The object name is what style sheets select on.
QLabel* plainLabel(const QString& text, const char* objectName, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(objectName));
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Accepts 0 and 100 themselves. A string, a null or a negative number fails, and the supply then
// reads "Unknown" without a bar.
bool validPercent(const QJsonValue& value) {
    return value.isDouble() && value.toDouble() >= 0 && value.toDouble() <= 100;
}

}  // namespace

class PrinterOverview::Impl {
public:
    void clearSupplies();
    void addSupply(const QJsonObject& supply, int threshold);

    // The arguments of the last setPrinter call, kept for the repaint after a palette change.
    QJsonObject printer;
    int threshold = 20;
    // True while a repaint is queued, so that a burst of palette events leads to one rendering.
    bool renderPending = false;
    QLabel* title = nullptr;
    QLabel* subtitle = nullptr;
    QLabel* status = nullptr;
    // Parent of the supply rows and of the headings and notes among them, all of which are rebuilt
    // for each printer.
    QWidget* suppliesBlock = nullptr;
    QVBoxLayout* supplies = nullptr;
    QWidget* counters = nullptr;
    // The value labels for total, mono and colour, in that order; setPrinter fills them by the
    // same index.
    QLabel* counterValues[3] = {};
};

void PrinterOverview::Impl::clearSupplies() {
    // Taking an item out of a layout hands over its ownership but leaves its widget alive under
    // the parent, so both are deleted here. The widget takes its own child labels and bar with it.
    // The loop ends when takeAt(0) returns null on an empty layout.
    while (QLayoutItem* item = supplies->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

void PrinterOverview::Impl::addSupply(const QJsonObject& supply, int lowToner) {
    auto* row = new QWidget(suppliesBlock);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    const QJsonValue descriptionValue = supply.value(u"description");
    // The fallback name covers a missing or non-text description; an empty string is shown as it
    // is.
    const QString description =
        descriptionValue.isString() ? descriptionValue.toString() : QStringLiteral("Supply");
    QLabel* name = plainLabel(description, "secondaryText", row);
    name->setWordWrap(true);
    name->setMinimumWidth(100);
    name->setMaximumWidth(200);
    layout->addWidget(name, 2);
    const QJsonValue percentValue = supply.value(u"percent");
    QLabel* value = plainLabel(QString(), "secondaryText", row);
    value->setWordWrap(true);
    value->setMinimumWidth(78);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    if (validPercent(percentValue)) {
        // The fraction is cut off before both the display and the low check. With a threshold of
        // 20, a reading of 20.9 becomes 20 and is marked "20% · Low", while 21 is not.
        const int percent = int(percentValue.toDouble());
        auto* bar = new QProgressBar(row);
        bar->setRange(0, 100);
        bar->setValue(percent);
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        // The bar shows no text of its own, so assistive tools get the supply's description as its
        // name.
        bar->setAccessibleName(description);
        bar->setStyleSheet(
            adaptStyleSheet("QProgressBar {border: none; background: #e2e7ed; border-radius: 3px;} "
                            "QProgressBar::chunk {border-radius: 3px; background: " +
                            supplyColor(supply).name() + ";}"));
        layout->addWidget(bar, 3);
        QString text = QString::number(percent) + '%';
        // The threshold itself counts as low.
        if (percent <= lowToner) {
            text += QStringLiteral(" · Low");
            value->setStyleSheet(adaptStyleSheet("color: #a53c32; font-weight: 600;"));
        }
        value->setText(text);
    } else {
        value->setText(QStringLiteral("Unknown"));
    }
    // Added after the bar so that it stays at the right edge; without a bar it directly follows
    // the name.
    layout->addWidget(value, 0);
    supplies->addWidget(row);
}

PrinterOverview::PrinterOverview(QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>()) {
    setObjectName(QStringLiteral("printerOverview"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    // A name without break opportunities must not widen the card past its frame.
    impl_->title = new WrappingLabel(QStringLiteral("Select a printer"), this);
    impl_->title->setObjectName(QStringLiteral("inspectorTitle"));
    // Set by hand here because the title does not come from plainLabel, and a printer's name must
    // not be read as markup either.
    impl_->title->setTextFormat(Qt::PlainText);
    impl_->title->setWordWrap(true);
    impl_->subtitle = plainLabel(QStringLiteral("View its health, supplies and lifetime counters."),
                                 "secondaryText", this);
    impl_->subtitle->setWordWrap(true);
    names->addWidget(impl_->title);
    names->addWidget(impl_->subtitle);
    header->addLayout(names, 1);
    impl_->status = plainLabel(QString(), "healthStatus", this);
    impl_->status->setWordWrap(true);
    impl_->status->setMinimumWidth(160);
    impl_->status->setMaximumWidth(210);
    impl_->status->setAlignment(Qt::AlignRight | Qt::AlignTop);
    header->addWidget(impl_->status, 0, Qt::AlignTop);
    layout->addLayout(header);

    auto* body = new QHBoxLayout;
    body->setSpacing(32);
    impl_->suppliesBlock = new QWidget(this);
    impl_->supplies = new QVBoxLayout(impl_->suppliesBlock);
    impl_->supplies->setContentsMargins(0, 0, 0, 0);
    impl_->supplies->setSpacing(10);
    body->addWidget(impl_->suppliesBlock, 3);
    impl_->counters = new QWidget(this);
    impl_->counters->setMinimumWidth(180);
    auto* grid = new QGridLayout(impl_->counters);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(12);
    // Adding the heading to this grid moves it under the counters widget, so hiding that widget
    // hides the heading as well.
    grid->addWidget(plainLabel(QStringLiteral("Lifetime counters"), "sectionTitle", this), 0, 0, 1,
                    2);
    const char* const names3[] = {"Total", "Mono", "Colour"};
    for (int i = 0; i < 3; ++i) {
        QLabel* name = plainLabel(QLatin1String(names3[i]), "counterSummary", impl_->counters);
        name->setWordWrap(true);
        QLabel* value = plainLabel(QString(), "counterSummary", impl_->counters);
        value->setWordWrap(true);
        // Rows start at 1 because the heading takes row 0 across both columns.
        grid->addWidget(name, i + 1, 0, Qt::AlignTop);
        grid->addWidget(value, i + 1, 1, Qt::AlignTop);
        impl_->counterValues[i] = value;
    }
    // Spare width goes to the values, leaving the names at their natural width.
    grid->setColumnStretch(1, 1);
    body->addWidget(impl_->counters, 2, Qt::AlignTop);
    layout->addLayout(body);
    layout->addStretch();
    // Hidden until a printer is chosen, to match the prompt in the title.
    impl_->counters->hide();
}

PrinterOverview::~PrinterOverview() = default;

// Renders everything from the details object, in which config and snapshot are separate members.
// Missing parts fall back to texts such as "Model unavailable", so a printer without a snapshot
// can still be shown.
void PrinterOverview::setPrinter(const QJsonObject& printer, int lowTonerPercent) {
    Impl& d = *impl_;
    d.printer = printer;
    d.threshold = lowTonerPercent;
    // Done before the check for an empty config, so that deselecting a printer also removes its
    // supplies.
    d.clearSupplies();
    const QJsonObject config = printer.value(u"config").toObject();
    const QJsonObject snapshot = printer.value(u"snapshot").toObject();
    if (config.isEmpty()) {
        d.title->setText(QStringLiteral("Select a printer"));
        d.subtitle->setText(QStringLiteral("View its health, supplies and lifetime counters."));
        d.status->clear();
        d.counters->hide();
        return;
    }
    d.title->setText(config.value(u"name").toString());

    const QJsonValue model = snapshot.value(u"model").toObject().value(u"value");
    const QJsonObject serial = snapshot.value(u"serial").toObject();
    const QString serialValue = serial.value(u"value").toString();
    QString serialLine = QStringLiteral("Serial: ") +
                         (serialValue.isEmpty() ? QStringLiteral("Unavailable") : serialValue);
    // A serial number that was never read stays "Unavailable"; only one that is present can be
    // marked as last known, with the time it was observed.
    if (serial.value(u"availability").toString() == QLatin1String("failed") &&
        !serialValue.isEmpty()) {
        serialLine += QStringLiteral(" (last known · ") +
                      formatTimestamp(serial.value(u"observedAt").toString(), QString()) + ')';
    }
    d.subtitle->setText(
        (model.isString() ? model.toString() : QStringLiteral("Model unavailable")) +
        QStringLiteral(" · ") + config.value(u"host").toString() + '\n' + serialLine + '\n' +
        QStringLiteral("Last checked: ") +
        formatTimestamp(snapshot.value(u"attemptedAt").toString(), QString()));

    // The status helpers expect the list's row shape, with the snapshot nested beside the config
    // fields, so such a row is put together here.
    QJsonObject row = config;
    row.insert(u"snapshot", snapshot);
    d.status->setText(printerStatusText(row));
    d.status->setStyleSheet(QStringLiteral("color: ") + printerStatusColor(row).name() +
                            QStringLiteral("; font-weight: 600;"));

    const bool reachable = snapshot.value(u"reachable").toBool(false) == true;
    const QJsonObject section = snapshot.value(u"supplies").toObject();
    const QJsonArray list = section.value(u"value").toArray();
    // Readings are old if their own section failed or if the printer did not answer at all,
    // whatever the section says.
    const bool lastKnown =
        section.value(u"availability").toString() == QLatin1String("failed") || !reachable;
    d.supplies->addWidget(plainLabel(
        lastKnown ? QStringLiteral("Supplies · last known reading") : QStringLiteral("Supplies"),
        "sectionTitle", d.suppliesBlock));
    if (list.isEmpty()) {
        d.supplies->addWidget(plainLabel(QStringLiteral("No supply readings available."),
                                         "secondaryText", d.suppliesBlock));
    }
    // For ten supplies, eight rows are built and the note below stands in for the other two.
    for (int i = 0; i < list.size() && i < kShownSupplies; ++i) {
        d.addSupply(list.at(i).toObject(), lowTonerPercent);
    }
    if (list.size() > kShownSupplies) {
        d.supplies->addWidget(plainLabel(QStringLiteral("More supplies in All readings."),
                                         "secondaryText", d.suppliesBlock));
    }

    d.counters->show();
    const QJsonObject counts = snapshot.value(u"printCounts").toObject();
    // The JSON keys, in the order of the labels made in the constructor; the key is "color"
    // although the label reads "Colour".
    const char* const keys[] = {"total", "mono", "color"};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject counter = counts.value(QLatin1String(keys[i])).toObject();
        const QJsonObject value = counter.value(u"value").toObject();
        const QJsonValue number = value.value(u"value");
        // The number is grouped by the user's locale, so 12345 pages reads "12,345 pages" in an
        // English one.
        QString text = number.isDouble() ? QLocale().toString(number.toInteger()) + ' ' +
                                               value.value(u"unit").toString()
                                         : QStringLiteral("Unavailable");
        // Only a value can be last known: a counter never read stays "Unavailable".
        if (number.isDouble() &&
            (counter.value(u"availability").toString() == QLatin1String("failed") || !reachable)) {
            text += QStringLiteral(" · last known");
        }
        d.counterValues[i]->setText(text);
    }
}

void PrinterOverview::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Later events are ignored while a rendering is queued, as that one will already pick up the
    // newest palette.
    if (event->type() != QEvent::PaletteChange || impl_->renderPending) return;
    impl_->renderPending = true;
    // Waits for the event loop, so the rows are not deleted and rebuilt in the middle of event
    // delivery. With this widget as context, the call is dropped if the widget is destroyed first.
    QTimer::singleShot(0, this, [this] {
        // Cleared before rendering, so a palette change that arrives meanwhile can queue another
        // pass.
        impl_->renderPending = false;
        setPrinter(impl_->printer, impl_->threshold);
    });
}

}  // namespace orv
