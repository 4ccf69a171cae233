/*
 * Drives a window in another process through two files in one directory: command carries a line
 * out, and state.json brings the window's condition back. command() returns once the reported
 * count has caught up with sent_, so enabled() and label() read after it describe the window with
 * that command done.
 */
#include "settings-ui/tests/driven_window.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include "tests/support/wait.h"

namespace orv::test {

DrivenWindow::DrivenWindow(const QString& directory) : directory_(directory) {
    QDir().mkpath(directory_);
}

bool DrivenWindow::command(const QString& line) {
    // Whole or not at all: the driver reads the file as soon as it is there.
    QFile part(directory_ + "/command.part");
    if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        part.write(line.toUtf8()) != line.toUtf8().size()) {
        return false;
    }
    part.close();
    // QFile::rename does not overwrite, so a command still lying there gives false and sent_ stays
    // as it was.
    if (!QFile::rename(directory_ + "/command.part", directory_ + "/command")) return false;
    ++sent_;
    return waitUntil([&] { return state()["commands"].toInt() >= sent_; }, 10000);
}

QJsonObject DrivenWindow::state() const {
    QFile file(directory_ + "/state.json");
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                          : QJsonObject();
}

bool DrivenWindow::enabled(const QString& button) const {
    return state()["buttons"].toObject().value(button).toBool();
}

QString DrivenWindow::label(const QString& name) const {
    return state()["labels"].toObject().value(name).toString();
}

}  // namespace orv::test
