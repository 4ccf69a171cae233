#pragma once

class QString;
class QWidget;

namespace orv {

// The window's one failure dialog: window-modal, never blocking, and not opened again while the
// same title and message are already shown. A blank message shows nothing.
void showOperationError(QWidget* parent, const QString& title, const QString& message);

}  // namespace orv
