/*
 * Shows a failure in a message box that does not block the caller. Before opening one,
 * showOperationError searches the parent's window for a visible box with the same title and text;
 * without a parent there is no such search.
 */
#include "settings-ui/operation_error.h"

#include <QMessageBox>
#include <QString>
#include <QWidget>

namespace orv {
namespace {

constexpr char kObjectName[] = "operationError";
constexpr char kTitleProperty[] = "operationErrorTitle";

}  // namespace

void showOperationError(QWidget* parent, const QString& title, const QString& message) {
    if (message.trimmed().isEmpty()) return;
    QWidget* window = parent != nullptr ? parent->window() : nullptr;
    if (window != nullptr) {
        for (const QMessageBox* box : window->findChildren<QMessageBox*>(kObjectName)) {
            // A closed box may still await deletion, so only visible ones count. The title is
            // compared through the property because macOS message boxes ignore window titles.
            if (box->isVisible() && box->property(kTitleProperty).toString() == title &&
                box->text() == message) {
                return;
            }
        }
    }
    auto* box = new QMessageBox(QMessageBox::Critical, title, message, QMessageBox::Ok, window,
                                Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box->setObjectName(kObjectName);
    box->setProperty(kTitleProperty, title);
    box->setTextFormat(Qt::PlainText);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

}  // namespace orv
