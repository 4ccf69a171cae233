#pragma once

#include <memory>

#include <QString>
#include <QStringList>

namespace orv::test {

// What the answered file dialog showed.
struct FileDialogSeen {
    bool seen = false;
    QString title;
    // The file name it proposed, without a folder.
    QString proposed;
    QStringList filters;
};

// Answers the next modal file dialog (Qt's own, as offscreen and on the tests' X server) with the
// path, confirming a replacement; an empty path rejects it. The result fills in when it is shown.
std::shared_ptr<FileDialogSeen> answerFileDialog(const QString& path);

}  // namespace orv::test
