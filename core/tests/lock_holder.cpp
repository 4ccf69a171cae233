// Test helper: takes a data-directory lock in its own process and keeps it until standard input
// closes. Prints one JSON line with the result (and the pid of a child it started, when asked).
#include <unistd.h>

#include <cstdio>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QProcess>

#include "core/platform/data_directory_lock.h"
#include "core/platform/process_start.h"

int main(int argc, char** argv) {
    orv::prepareProcess();
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 3) return 64;
    orv::DataDirectoryLock lock;
    const auto result = lock.acquire(arguments.at(1), arguments.at(2) == "handover");
    QJsonObject line = result.ok() ? QJsonObject{{"ok", true}} : result.error().toJson();
    if (result.ok() && arguments.size() > 3 && arguments.at(3) == "child") {
        QProcess child;
        child.start("sleep", {"300"});
        if (!child.waitForStarted()) return 1;
        line.insert("child", child.processId());
        std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
        std::fflush(stdout);
        // Killed from outside while the child runs on.
        for (;;) ::pause();
    }
    std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
