/*
 * Runs the installed collector as a separate process against installation, operation and state
 * files written by the tests, and checks whether it starts or refuses. Each test begins with a
 * matching record, changes one thing and compares the exit code and the single JSON line printed.
 * A refused service start exits with 1 and reports on standard error, while a refused request
 * reports on standard output. The health runs add a second step: the child is started first, then
 * its identity is written to the operation file, and only then does it get its permission through
 * standard input.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QUuid>

#include "core/tests/json_helpers.h"
#include "tests/support/collector_process.h"
#include "tests/support/installed_collector_fixture.h"
#include "updates/installation/process_identity.h"

namespace {

using orv::test::CollectorSandbox;
using orv::test::onlyLine;
using orv::test::RunningCollector;

// A key of no one: the record's trust must only be well-formed here.
constexpr char kTrustKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAtXjuvb3/hVGXCbqjo2A3RRzdcSDTaNFRdb1pBJUGzXE=\n"
    "-----END PUBLIC KEY-----\n";

// The comparisons take the whole line as an object, so an additional member in the collector's
// error would fail them too.
QJsonObject errorLine(const char* code, const char* message) {
    return {{"error", QJsonObject{{"code", code}, {"message", message}}}};
}

// The installed collector, with a record of no one's trust for it to check.
class CollectorInstallationTest : public orv::test::InstalledCollectorTest {
protected:
    void SetUp() override {
        InstalledCollectorTest::SetUp();
        if (HasFatalFailure()) return;
        // Built but not written: each test stores it, or an altered copy, before it starts the
        // collector. The paths are those of this sandbox, so the unaltered record describes the
        // installation under test.
        record_ = {
            {"schema", 1},
            {"appDirectory", root_ + "/app"},
            {"profileDirectory", data()},
            {"helperDirectory", helper_},
            {"stateDirectory", state_},
            {"launcherRelative", "orv-settings"},
            {"coreRelative", "orv-collector"},
            {"publisherIdentity", "sha256:" + QString(64, 'a')},
            {"trust", QJsonObject{{"origin", "https://updates.example.test"},
                                  {"generation", 1},
                                  {"keys", QJsonArray{QJsonObject{{"id", "k1"},
                                                                  {"publicKeyPem", kTrustKey}}}}}},
            {"installed", installed()}};
    }

    // Derives the recorded build from the identity of the program under test, so that the two
    // match. The digest is made up, and the operations below repeat the same 64 digits to agree
    // with it.
    QJsonObject installed() const {
        QJsonObject build = identity_;
        build.remove("osVersion");
        build.remove("ipcVersion");
        build.insert("digest", QString(64, 'd'));
        return build;
    }

    // Replaces the old content completely. The file is closed on return, so a collector started
    // next reads all of it. A failed open ends only this function, not the calling test.
    void write(const QString& path, const QJsonObject& object) const {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }

    QJsonObject record_;
};

TEST_F(CollectorInstallationTest, RecordMustDescribeThisInstallation) {
    const QJsonObject mismatch = errorLine("recovery-required", "Configured installation mismatch");
    // Just the profile directory differs, so nothing else in the record can be the reason for the
    // refusal.
    write(helper_ + "/installation.json",
          orv::test::patched(record_, {{"profileDirectory", root_ + "/other"}}));
    const auto service = run({"--headless", "--data-dir", data()});
    EXPECT_EQ(service.exitCode, 1);
    EXPECT_EQ(onlyLine(service.err), mismatch);
    EXPECT_EQ(service.out, "");
    // A single request checks the record as well, although no service is running. Its caller reads
    // the answer from standard output, so the error goes there.
    const auto request = run({"--data-dir", data(), "--request", "runtime.info"}, "{}");
    EXPECT_EQ(request.exitCode, 1);
    EXPECT_EQ(onlyLine(request.out), mismatch);
}

TEST_F(CollectorInstallationTest, UnfinishedOperationsRequireRecovery) {
    write(helper_ + "/installation.json", record_);
    const QJsonObject recovery =
        errorLine("recovery-required", "Update recovery is required before startup");
    const QJsonObject build{{"version", identity_.value("version")},
                            {"sequence", identity_.value("sequence")},
                            {"digest", QString(64, 'd')},
                            {"sourceCommit", QString(40, 'c')},
                            {"storageWriteVersion", 2}};
    // In each of these phases an update is still under way, so the files may be half changed and a
    // normal start is refused.
    for (const char* phase : {"quiescing", "applying", "health-check"}) {
        write(state_ + "/operation.json", {{"id", "op1"},
                                           {"releaseId", "r1"},
                                           {"digest", QString(64, 'd')},
                                           {"current", build},
                                           {"target", build},
                                           {"actor", "local-user"},
                                           {"phase", phase},
                                           {"backupReference", QJsonValue::Null},
                                           {"writesResumed", false}});
        const auto start = run({"--headless", "--data-dir", data()});
        EXPECT_EQ(start.exitCode, 1) << phase;
        EXPECT_EQ(onlyLine(start.err), recovery) << phase;
        EXPECT_EQ(start.out, "") << phase;
    }
    // Without the operation file, the state file written next is the only leftover of an update.
    QFile::remove(state_ + "/operation.json");
    // A helper recorded as installed, with no finished operation beside it, also calls for
    // recovery.
    write(state_ + "/state.json", {{"helperInstalled", build}});
    EXPECT_EQ(onlyLine(run({"--headless", "--data-dir", data()}).err), recovery);
}

TEST_F(CollectorInstallationTest, MatchingRecordStarts) {
    write(helper_ + "/installation.json", record_);
    if (!hasCommit()) {
        // A build that does not know its source can never be the recorded one.
        EXPECT_EQ(onlyLine(run({"--headless", "--data-dir", data()}).err),
                  errorLine("recovery-required", "Update recovery is required before startup"));
        // The refusal has been checked by now. What follows needs a collector that starts, which
        // such a build cannot do here.
        GTEST_SKIP() << "this build has no source commit (configure as scripts/setup.sh does)";
    }
    RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                               sandbox_.environment(), program_);
    // Waits for the ready line, so the request below finds a service that can answer.
    ASSERT_TRUE(collector.waitReady(30000)) << collector.err().toStdString();
    EXPECT_EQ(onlyLine(collector.out()), (QJsonObject{{"ready", true}, {"native", true}}));
    const auto info = run({"--data-dir", data(), "--request", "runtime.info"}, "{}");
    EXPECT_EQ(info.exitCode, 0) << info.out.toStdString();
    // Stopped before the record is rewritten, so that the next run reads the new record and does
    // not meet a live collector in the same data directory. Exit code 0 shows an orderly stop.
    EXPECT_EQ(collector.terminate(), 0);
    // Only the recorded sequence changes. The same program with the same files, which started a
    // moment ago, is now refused because the record describes another build.
    write(helper_ + "/installation.json",
          orv::test::patched(
              record_, {{"installed", orv::test::patched(installed(), {{"sequence", "1"}})}}));
    EXPECT_EQ(onlyLine(run({"--headless", "--data-dir", data()}).err),
              errorLine("recovery-required", "Update recovery is required before startup"));
}

// What a finished or safely failed operation leaves lets the collector start; what an unfinished
// one or an unknown storage version leaves does not.
TEST_F(CollectorInstallationTest, OperationAndStorageAtStart) {
    // Without a source commit every start is refused, so the rows that expect a start could not
    // pass.
    if (!hasCommit())
        GTEST_SKIP() << "this build has no source commit (configure as scripts/setup.sh does)";
    write(helper_ + "/installation.json", record_);
    // Uses the real source commit, unlike the made-up one in UnfinishedOperationsRequireRecovery,
    // so the operation names the build that is running.
    const QJsonObject build{{"version", identity_.value("version")},
                            {"sequence", identity_.value("sequence")},
                            {"digest", QString(64, 'd')},
                            {"sourceCommit", identity_.value("sourceCommit")},
                            {"storageWriteVersion", 2}};
    const auto operation = [&](const char* phase, const QJsonObject& more) {
        QJsonObject record{{"id", "op1"},
                           {"releaseId", "r1"},
                           {"digest", QString(64, 'd')},
                           {"current", build},
                           {"target", build},
                           {"actor", "local-user"},
                           {"phase", phase},
                           {"backupReference", QJsonValue::Null},
                           {"writesResumed", false}};
        // Inserting replaces a member that exists already, so a row can override the common fields
        // as well as add to them.
        for (auto it = more.begin(); it != more.end(); ++it) record.insert(it.key(), it.value());
        return record;
    };
    const QString seal(64, 'e');
    // Applying had begun, but the old application and profile are recorded as intact and both are
    // sealed. That is what makes a failed operation harmless to start after.
    const QJsonObject safePoint{{"helperPhase", "old-pair-intact"},
                                {"applyStarted", true},
                                {"appSeal", seal},
                                {"profileSeal", seal}};
    // An empty operation means that no operation file is written for the row.
    struct Case {
        const char* name;
        QJsonObject operation;
        int userVersion;
        bool starts;
    };
    // The rows are made to differ in one point. The third is the second without its profile seal,
    // and the last has no operation, so only the user version, 0 in place of 2, can stop it.
    const Case cases[] = {
        {"ready", operation("ready", {}), 2, true},
        {"failed at the safe point", operation("failed", safePoint), 2, true},
        {"failed without a profile seal",
         orv::test::without(operation("failed", safePoint), "profileSeal"), 2, false},
        {"no operation, printers at user version 0", {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file of the previous row. On the first row there may be none, and the failed
        // removal does not matter.
        QFile::remove(state_ + "/operation.json");
        if (!c.operation.isEmpty()) write(state_ + "/operation.json", c.operation);
        QProcess sqlite;
        // Sets the version in every row, so none depends on the one before. No collector is
        // running at this point, since each row ends its own.
        sqlite.start("sqlite3", {data() + "/printers.sqlite",
                                 QString("PRAGMA user_version=%1").arg(c.userVersion)});
        ASSERT_TRUE(sqlite.waitForFinished(10000));
        if (c.starts) {
            RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                                       sandbox_.environment(), program_);
            EXPECT_TRUE(collector.waitReady(30000)) << collector.err().toStdString();
            // The next row changes the same files, so the collector must have ended before the
            // loop goes on.
            EXPECT_EQ(collector.terminate(), 0);
        } else {
            const auto start = run({"--headless", "--data-dir", data()});
            EXPECT_EQ(start.exitCode, 1);
            EXPECT_EQ(onlyLine(start.err),
                      errorLine("recovery-required", "Update recovery is required before startup"));
            // Empty output means that no ready line was printed before the refusal.
            EXPECT_EQ(start.out, "");
        }
    }
}

// The test plays the update helper: it starts the health run, records the child's identity and
// the nonce in operation.json, then writes the permission in two pieces.
class HealthModeTest : public CollectorInstallationTest {
protected:
    // The nonce is the one given to the child, not the recorded one, because the child's report is
    // compared with it.
    struct HealthRun {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
        QString nonce;
    };

    // With an empty recordedNonce the file gets the child's own nonce. With recordOtherProcess it
    // gets the identity of the test process. The arguments {} and false therefore make everything
    // agree.
    HealthRun runHealth(const QString& recordedNonce, bool recordOtherProcess) {
        write(helper_ + "/installation.json", record_);
        const QString nonce = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QProcess child;
        child.setProcessEnvironment(sandbox_.environment());
        child.start(program_, {"--update-health", "--operation-id", "op1", "--health-nonce", nonce,
                               "--data-dir", data()});
        EXPECT_TRUE(child.waitForStarted(5000));
        // The test's own process is alive and can be identified, so the record is well-formed and
        // wrong only in naming another process than the child.
        const quint64 pid = recordOtherProcess ? quint64(::getpid()) : quint64(child.processId());
        // Must happen while the child is alive. It has not been given its permission yet, so its
        // health run is not over.
        const auto identity = orv::updates::identifyProcess(pid);
        EXPECT_TRUE(identity.ok());
        const QJsonObject target{{"version", identity_.value("version")},
                                 {"sequence", identity_.value("sequence")},
                                 {"digest", QString(64, 'd')},
                                 {"sourceCommit", identity_.value("sourceCommit")},
                                 {"storageWriteVersion", 2}};
        // Cannot be written before the start, because it holds the child's identity, and must be
        // complete before the permission is sent, because the child then checks itself against it.
        write(state_ + "/operation.json",
              {{"id", "op1"},
               {"phase", "health-check"},
               {"current", target},
               {"target", target},
               {"healthNonce", recordedNonce.isEmpty() ? nonce : recordedNonce},
               {"helperPhase", "health-process-recorded"},
               {"healthProcess", identity.ok() ? orv::updates::processIdentityJson(identity.value())
                                               : QJsonObject()}});
        // Carries the child's true nonce in every run, so in the mismatch case the operation file
        // alone disagrees.
        const QByteArray permission =
            QJsonDocument(QJsonObject{{"operationId", "op1"}, {"nonce", nonce}})
                .toJson(QJsonDocument::Compact);
        // Qt writes the members in alphabetical order, so the first 10 bytes are {"nonce":" and
        // the cut falls right before the value. A reader that took the first piece for the whole
        // message would fail.
        child.write(permission.left(10));
        // No event loop runs here, so the bytes are pushed out by this wait. The pause after it
        // lets the child read them before the rest arrives.
        child.waitForBytesWritten(1000);
        QThread::msleep(200);
        child.write(permission.mid(10));
        // Ends the child's input, so it can tell that the permission is complete.
        child.closeWriteChannel();
        EXPECT_TRUE(child.waitForFinished(30000));
        return {child.exitCode(), child.readAllStandardOutput(), child.readAllStandardError(),
                nonce};
    }
};

TEST_F(HealthModeTest, RunBelongsToOneOperationNonceAndProcess) {
    const QJsonObject recovery =
        errorLine("recovery-required", "Update recovery is required before startup");
    // The command line and the permission agree on one nonce, while the operation file holds
    // another.
    const HealthRun otherNonce =
        runHealth(QUuid::createUuid().toString(QUuid::WithoutBraces), false);
    EXPECT_EQ(otherNonce.exitCode, 1);
    EXPECT_EQ(onlyLine(otherNonce.err), recovery);
    EXPECT_EQ(otherNonce.out, "");
    // Now the nonces agree and only the recorded process is wrong, which shows that a matching
    // nonce is not enough.
    const HealthRun otherProcess = runHealth({}, true);
    EXPECT_EQ(otherProcess.exitCode, 1);
    EXPECT_EQ(onlyLine(otherProcess.err), recovery);
    EXPECT_EQ(otherProcess.out, "");
}

// The data directory that a real collector made passes the storage health check.
TEST_F(HealthModeTest, HealthyRunReportsTheBuild) {
    const HealthRun run = runHealth({}, false);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // Compared byte for byte: the members are in alphabetical order, without spaces and without a
    // line break at the end. The nonce is returned so that the report can be tied to this run.
    EXPECT_EQ(run.out, QString(R"({"healthy":true,"nonce":"%1","operationId":"op1",)"
                               R"("sourceCommit":"%2","version":"%3"})")
                           .arg(run.nonce, identity_.value("sourceCommit").toString(),
                                identity_.value("version").toString())
                           .toUtf8());
    EXPECT_EQ(run.err, "");
}

}  // namespace
