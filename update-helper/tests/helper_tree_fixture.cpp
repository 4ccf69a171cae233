/*
 * Builds real directory trees below a temporary root and runs the probe program on them as a
 * separate process. SetUp fixes the root in canonical form, the tree helpers place entries under
 * it by relative path and return the full path, and probe hands back the exit code with the
 * trimmed standard output.
 */
#include "update-helper/tests/helper_tree_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

namespace orv::test {

const QByteArray kEmptyResult = R"({"result":{}})";

QByteArray errorLine(const char* code, const char* message) {
    const QJsonObject line{{"error", QJsonObject{{"code", code}, {"message", message}}}};
    return QJsonDocument(line).toJson(QJsonDocument::Compact);
}

void HelperTreeTest::SetUp() {
    ASSERT_NE(::geteuid(), 0u) << "the file-tree steps must run as the unprivileged test user";
    ASSERT_TRUE(temp_.isValid());
    root_ = QDir(temp_.path()).canonicalPath();
}

QString HelperTreeTest::memoryBackedDirectory() {
    const QString base = QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    memory_ = std::make_unique<QTemporaryDir>(base + "/orv-helper-test-XXXXXX");
    EXPECT_TRUE(memory_->isValid());
    return QDir(memory_->path()).canonicalPath();
}

QString HelperTreeTest::makeDirectory(const QString& relative, mode_t mode) const {
    const QString full = path(relative);
    EXPECT_EQ(::mkdir(QFile::encodeName(full).constData(), mode), 0) << qPrintable(full);
    // mkdir filters its mode through the umask, so 0770 under umask 022 would become 0750; chmod
    // sets the exact bits.
    EXPECT_EQ(::chmod(QFile::encodeName(full).constData(), mode), 0);
    return full;
}

QString HelperTreeTest::writeFile(const QString& relative, const QByteArray& content,
                                  mode_t mode) const {
    const QString full = path(relative);
    QFile out(full);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(full);
    out.write(content);
    out.close();
    EXPECT_EQ(::chmod(QFile::encodeName(full).constData(), mode), 0);
    return full;
}

QString HelperTreeTest::makeLink(const QString& relative, const QString& text) const {
    const QString full = path(relative);
    EXPECT_EQ(::symlink(QFile::encodeName(text).constData(), QFile::encodeName(full).constData()),
              0)
        << qPrintable(full);
    return full;
}

QByteArray HelperTreeTest::readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t HelperTreeTest::modeOf(const QString& path) {
    struct stat status {};
    // lstat describes a link itself, not its target. A failed call gives 0, the same as an entry
    // without permission bits.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

ProbeRun HelperTreeTest::probe(const QStringList& arguments, const QByteArray& input,
                               const QStringList& wrapper) {
    QProcess process;
    if (wrapper.isEmpty()) {
        process.start(ORV_HELPER_PROBE, arguments);
    } else {
        // With the wrapper {strace, -f} the program is strace, and its arguments are -f, the
        // probe's path, then the probe's own arguments.
        process.start(wrapper.first(), wrapper.mid(1) + QStringList{ORV_HELPER_PROBE} + arguments);
    }
    // A probe that doesn't start or overruns its limit yields the default ProbeRun: exit code -1
    // and an empty line.
    if (!process.waitForStarted(10000)) return {};
    process.write(input);
    // Closing the channel gives the child its end of input, without which a probe reading to the
    // end would hang.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished(5000);
        return {};
    }
    return {process.exitCode(), process.readAllStandardOutput().trimmed()};
}

QString HelperTreeTest::resultText(const ProbeRun& run) {
    // An error line has no result text and gives an empty string.
    return QJsonDocument::fromJson(run.line).object().value("result").toString();
}

}  // namespace orv::test
