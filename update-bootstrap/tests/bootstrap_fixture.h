#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "tests/support/collector_process.h"
#include "tests/support/update_metadata_peer.h"

namespace orv::test {

// The installation the product's installer leaves before it runs the bootstrap, made once per
// suite: an updater runtime directory (the built bootstrap, stripped and signed with a throw-away
// publisher key, a helper and a settings launcher, a library and qt.conf), the application (the
// built collector, stripped and signed) with its release artifact, and a profile made by the
// collector's first start. Each test gets its own copies of the application and the profile and
// its own LOCALAPPDATA.
class BootstrapTest : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    void SetUp() override;

    // Why the bootstrap cannot get past its own build check; empty when it can.
    static QString commitMissing();

    QString path(const QString& relative) const { return root_ + "/" + relative; }
    QString helper() const { return path("local/ORVHarborlamp/updater"); }
    QString state() const { return path("local/ORVHarborlamp/update-state"); }
    QString configPath() const { return path("input/bootstrap.json"); }
    QString artifact() const { return path("input/artifact.tar"); }

    QProcessEnvironment environment() const;
    // Writes the configuration (the test's own unless given) and runs the bootstrap on it.
    ProgramRun bootstrap(const QJsonObject& configuration = {},
                         const QProcessEnvironment& environment = {},
                         const QStringList& wrapper = {}) const;
    ProgramRun runProgram(const QString& program, const QStringList& arguments,
                          const QProcessEnvironment& environment, const QStringList& wrapper = {},
                          const QString& workingDirectory = {}) const;
    void writeConfig(const QJsonObject& configuration) const;
    // Nothing of the updater was made under LOCALAPPDATA.
    void expectNothingMade() const;

    // A copy of the suite's runtime directory for a test that changes it; its description is
    // runtimeOf() after the change.
    QString copyRuntime(const QString& name) const;
    static QJsonObject runtimeOf(const QString& directory);
    static void signFile(const QString& file);
    static void writeFile(const QString& file, const QByteArray& content, bool executable);
    static QByteArray readAll(const QString& file);
    static void copyTree(const QString& from, const QString& to);

    static inline QTemporaryDir* suite_ = nullptr;
    static inline QString runtime_;  // the suite's runtime directory
    static inline QString bootstrapProgram_;
    static inline QString publisherKey_;
    static inline QString pin_;
    static inline QJsonObject build_;  // the bootstrap's build record
    static inline QJsonObject trust_;
    static inline QString digest_;

    QTemporaryDir case_;
    QString root_;
    QJsonObject installation_;
    QJsonObject config_;
};

}  // namespace orv::test
