// orv-helper-probe: runs one file-tree step of the update helper's library, so tests can drive it
// as a separate program on real trees. Prints one compact line {"result":...} and exits 0, or
// {"error":{"code","message"}} and exits 1.
//   flush PATH file|directory
//   rename FROM TO
//   stage SOURCE DESTINATION profile|application
//   remove PATH
//   hash PATH SIZE                 (SIZE -1: no size check)   result: the hex digest
//   seal ROOT profile|application  result: the hex seal
//   hold-executable PATH           prints its line, then holds the file until standard input
//                                  closes
//   archive verify ARCHIVE DIRECTORY     < the expected build {version, sourceCommit, target}
//   archive extract ARCHIVE DESTINATION  < the expected build
#include <sys/stat.h>

#include <cstdio>

#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>

#include "update-helper/file_tree.h"
#include "update-helper/platform/exclusive_executable.h"
#include "update-helper/update_archive.h"

namespace {

using namespace orv;
using namespace orv::updates;

int answer(const Result<QJsonValue>& result) {
    const QJsonObject line = result.ok() ? QJsonObject{{"result", result.value()}}
                                         : QJsonObject{{"error", result.error().toJson()}};
    std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).append('\n').constData(), stdout);
    std::fflush(stdout);
    return result.ok() ? 0 : 1;
}

Error usage() { return {"invalid-request", "Invalid probe arguments"}; }

QByteArray readInput() {
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly)) return {};
    return input.readAll();
}

// 1 for the first word, 0 for the second, -1 for anything else.
int choice(const QString& text, const char* yes, const char* no) {
    if (text == QLatin1String(yes)) return 1;
    if (text == QLatin1String(no)) return 0;
    return -1;
}

Result<QJsonValue> fromObject(const Result<QJsonObject>& result) {
    if (!result.ok()) return result.error();
    return QJsonValue(result.value());
}

Result<QJsonValue> run(const QStringList& arguments) {
    const QString command = arguments.value(0);
    const qsizetype count = arguments.size();
    if (command == "flush" && count == 3) {
        const int directory = choice(arguments[2], "directory", "file");
        if (directory < 0) return usage();
        return fromObject(flushToDisk(arguments[1], directory == 1));
    }
    if (command == "rename" && count == 3) {
        return fromObject(renameAtomically(arguments[1], arguments[2]));
    }
    if (command == "stage" && count == 4) {
        const int profile = choice(arguments[3], "profile", "application");
        if (profile < 0) return usage();
        stageCopy(arguments[1], arguments[2], profile == 1);
        return QJsonValue(QJsonObject{});
    }
    if (command == "remove" && count == 2) {
        removeTree(arguments[1]);
        return QJsonValue(QJsonObject{});
    }
    if (command == "hash" && count == 3) {
        bool ok = false;
        const qint64 size = arguments[2].toLongLong(&ok);
        if (!ok) return usage();
        return QJsonValue(hashFile(arguments[1], size));
    }
    if (command == "seal" && count == 3) {
        const int profile = choice(arguments[2], "profile", "application");
        if (profile < 0) return usage();
        return QJsonValue(sealTree(arguments[1], profile == 1));
    }
    if (command == "archive" && count == 4 &&
        (arguments[1] == "verify" || arguments[1] == "extract")) {
        const QJsonDocument build = QJsonDocument::fromJson(readInput());
        if (!build.isObject()) return usage();
        return fromObject(arguments[1] == "verify"
                              ? verifyUpdateArchive(arguments[2], arguments[3], build.object())
                              : extractUpdateArchive(arguments[2], arguments[3], build.object()));
    }
    return usage();
}

int holdExecutable(const QString& path) {
    auto held = ExclusiveExecutable::open(path);
    const int code = answer(held.ok() ? Result<QJsonValue>(QJsonValue(QJsonObject{}))
                                      : Result<QJsonValue>(held.error()));
    if (held.ok()) readInput();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    ::umask(077);
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    if (arguments.size() == 2 && arguments[0] == "hold-executable") {
        return holdExecutable(arguments[1]);
    }
    try {
        return answer(run(arguments));
    } catch (const Error& error) {
        return answer(error);
    }
}
