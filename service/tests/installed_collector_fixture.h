#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "tests/support/collector_process.h"

namespace orv::test {

// The collector copied into an installation of the sandbox (app, helper and update-state
// directories), which a record describes once the test writes one. The first start, without a
// record, makes the data directory and its databases; identity_ is the build it reports.
class InstalledCollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(::geteuid(), 0u) << "installation checks must run as the unprivileged test user";
        root_ = QDir(sandbox_.root()).canonicalPath();
        helper_ = root_ + "/share/ORVHarborlamp/updater";
        state_ = root_ + "/share/ORVHarborlamp/update-state";
        for (const QString& directory : {root_ + "/app", helper_, state_}) {
            ASSERT_TRUE(QDir().mkpath(directory));
        }
        program_ = root_ + "/app/orv-collector";
        ASSERT_TRUE(QFile::copy(collectorProgram(), program_));
        {
            RunningCollector first(sandbox_, {"--headless", "--data-dir", data()},
                                   sandbox_.environment(), program_);
            ASSERT_TRUE(first.waitReady(30000)) << first.err().toStdString();
            ASSERT_EQ(first.terminate(), 0);
        }
        identity_ =
            QJsonDocument::fromJson(run({"--runtime-info"}).out).object()["build"].toObject();
    }

    QString data() const { return root_ + "/data"; }

    ProgramRun run(const QStringList& arguments, const QByteArray& input = {}) const {
        return sandbox_.run(program_, arguments, input, sandbox_.environment());
    }

    CollectorSandbox sandbox_;
    QString root_;
    QString helper_;
    QString state_;
    QString program_;
    QJsonObject identity_;
};

}  // namespace orv::test
