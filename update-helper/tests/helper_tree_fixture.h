#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace orv::test {

struct ProbeRun {
    int exitCode = -1;
    QByteArray line;
};

// The compact error line of orv-helper-probe.
QByteArray errorLine(const char* code, const char* message);
extern const QByteArray kEmptyResult;  // {"result":{}}

// Real trees in a private directory of the unprivileged test user, and the probe that works on
// them as a program of its own.
class HelperTreeTest : public ::testing::Test {
protected:
    void SetUp() override;

    QString path(const QString& relative) const { return root_ + "/" + relative; }
    QString makeDirectory(const QString& relative, mode_t mode = 0700) const;
    QString writeFile(const QString& relative, const QByteArray& content, mode_t mode = 0600) const;
    QString makeLink(const QString& relative, const QString& text) const;
    // A second private directory in memory (/dev/shm when there is one), for trees of tens of
    // thousands of entries that would otherwise wait on a busy disk's journal.
    QString memoryBackedDirectory();
    static QByteArray readAll(const QString& path);
    static mode_t modeOf(const QString& path);

    // Runs orv-helper-probe with the arguments (and `input` on standard input), optionally under
    // a command such as strace.
    static ProbeRun probe(const QStringList& arguments, const QByteArray& input = {},
                          const QStringList& wrapper = {});
    static QString resultText(const ProbeRun& run);

    QTemporaryDir temp_;
    QString root_;
    std::unique_ptr<QTemporaryDir> memory_;
};

}  // namespace orv::test
