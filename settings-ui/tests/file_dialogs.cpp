#include "settings-ui/tests/file_dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace orv::test {

std::shared_ptr<FileDialogSeen> answerFileDialog(const QString& path) {
    auto seen = std::make_shared<FileDialogSeen>();
    auto* timer = new QTimer(qApp);
    auto answered = std::make_shared<QPointer<QFileDialog>>();
    auto ticks = std::make_shared<int>(0);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* dialog = qobject_cast<QFileDialog*>(modal); dialog && !seen->seen) {
            seen->seen = true;
            seen->title = dialog->windowTitle();
            seen->proposed = QFileInfo(dialog->selectedFiles().value(0)).fileName();
            seen->filters = dialog->nameFilters();
            *answered = dialog;
            if (path.isEmpty()) {
                dialog->reject();
                timer->deleteLater();
                return;
            }
            // Outside this tick: a replacement's question runs a modal loop of its own.
            dialog->selectFile(path);
            // The proposed name may still be pending for the folder's listing: type it, too.
            if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
                edit->setText(path);
            }
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            return;
        } else if (auto* box = qobject_cast<QMessageBox*>(modal); box && seen->seen) {
            if (QAbstractButton* yes = box->button(QMessageBox::Yes)) yes->click();
        }
        // Done once the dialog has gone, or given up after a minute.
        if ((seen->seen && answered->isNull()) || (seen->seen && !(*answered)->isVisible()) ||
            ++*ticks > 3000) {
            timer->deleteLater();
        }
    });
    timer->start();
    return seen;
}

}  // namespace orv::test
