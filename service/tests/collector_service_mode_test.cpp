// The collector in service mode and the command-line requests sent to it, run as a user runs them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "tests/support/collector_process.h"

namespace {

using orv::test::CollectorSandbox;
using orv::test::onlyLine;
using orv::test::RunningCollector;

constexpr char kReadyLine[] = "{\"ready\":true,\"native\":true}\n";

QString errorCode(const QByteArray& output) {
    return onlyLine(output).value("error").toObject().value("code").toString();
}

QFile::Permissions permissionsOf(const QString& path) {
    return QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
}

TEST(CollectorServiceMode, StartsOnceOnAFreshDirectoryAndEndsCleanlyOnTerm) {
    CollectorSandbox sandbox;
    const QString data = sandbox.dataDirectory();
    {
        RunningCollector collector(sandbox);
        ASSERT_TRUE(collector.waitReady()) << collector.err().constData();
        EXPECT_EQ(collector.out(), kReadyLine);
        for (const char* file : {"printers.sqlite", "cloud.sqlite"}) {
            EXPECT_EQ(permissionsOf(data + "/" + file), QFile::ReadOwner | QFile::WriteOwner)
                << file;
        }
        EXPECT_TRUE(QFileInfo(data + "/collector.lock").isFile());
        EXPECT_TRUE(QFileInfo(data + "/ipc-credentials").isDir());

        const auto second = sandbox.run({"--headless", "--data-dir", data});
        EXPECT_EQ(second.exitCode, 1);
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(errorCode(second.err), "already-running") << second.err.constData();

        // With --open the second start hands the request to the first one and ends with its
        // answer, on standard output like every command-line request.
        const auto open = sandbox.run({"--headless", "--open", "--data-dir", data});
        EXPECT_EQ(open.exitCode, 0) << open.out.constData() << open.err.constData();
        EXPECT_EQ(onlyLine(open.out), QJsonObject({{"result", QJsonObject{{"opened", true}}}}));
        EXPECT_EQ(open.err, "");

        EXPECT_EQ(collector.terminate(), 0);
        EXPECT_EQ(collector.out(), kReadyLine);
        EXPECT_EQ(collector.err(), "");
    }
    // The lock went with it.
    RunningCollector next(sandbox);
    EXPECT_TRUE(next.waitReady());
    EXPECT_EQ(next.out(), kReadyLine);
    EXPECT_EQ(next.terminate(), 0);
}

TEST(CollectorServiceMode, RequestsToTheRunningCollector) {
    CollectorSandbox sandbox;
    const QString data = sandbox.dataDirectory();
    const QStringList info = {"--data-dir", data, "--request", "runtime.info"};
    RunningCollector collector(sandbox);
    ASSERT_TRUE(collector.waitReady()) << collector.err().constData();

    for (const QByteArray& blank : {QByteArray(), QByteArray(" \n\t\n")}) {
        const auto run = sandbox.run(info, blank);
        EXPECT_EQ(run.exitCode, 0) << run.out.constData();
        EXPECT_TRUE(onlyLine(run.out).value("result").isObject()) << run.out.constData();
        EXPECT_EQ(run.err, "");
    }

    const auto unknown = sandbox.run({"--data-dir", data, "--request", "no.such"}, "{}");
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(errorCode(unknown.out), "method-not-allowed") << unknown.out.constData();

    // Exactly 1 MiB of parameters goes out; one byte more is refused before any connection.
    QByteArray params = "{}" + QByteArray(1'048'574, ' ');
    const auto largest = sandbox.run(info, params);
    EXPECT_EQ(largest.exitCode, 0) << largest.out.left(200).constData();
    EXPECT_TRUE(onlyLine(largest.out).contains("result"));
    params.append(' ');
    const auto over = sandbox.run(info, params);
    EXPECT_EQ(over.exitCode, 1);
    EXPECT_EQ(onlyLine(over.out),
              QJsonObject({{"error", QJsonObject{{"code", "input"},
                                                 {"message", "Local request exceeds 1 MiB"}}}}));

    for (const QByteArray& bad : {QByteArray("[]"), QByteArray("{\"a\":"), QByteArray("1")}) {
        const auto run = sandbox.run(info, bad);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(onlyLine(run.out).value("error").toObject().value("message"),
                  "Invalid JSON request parameters")
            << bad.constData();
        EXPECT_EQ(run.err, "");
    }

    ASSERT_EQ(collector.terminate(), 0);
    const auto gone = sandbox.run(info);
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_EQ(errorCode(gone.out), "disconnected") << gone.out.constData();
    EXPECT_EQ(gone.err, "");
}

TEST(CollectorServiceMode, DataDirectoryRule) {
    CollectorSandbox sandbox;
    const QString root = sandbox.root();
    ASSERT_TRUE(QDir().mkdir(root + "/relative"));
    QFile::setPermissions(root + "/relative",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    struct Case {
        QStringList arguments;
        QString environment;
        QString expected;
    };
    const Case cases[] = {
        {{"--data-dir", root + "/given"}, root + "/ignored", root + "/given"},
        {{"--data-dir", ""}, root + "/from-env", root + "/from-env"},
        {{}, "", root + "/share/ORV Harborlamp Native"},
        {{"--data-dir", "relative/./d"}, "", root + "/relative/d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        QProcessEnvironment environment = sandbox.environment();
        environment.insert("ORV_DATA_DIR", c.environment);
        RunningCollector collector(sandbox, QStringList{"--headless"} + c.arguments, environment);
        ASSERT_TRUE(collector.waitReady()) << collector.err().constData();
        EXPECT_TRUE(QFileInfo(c.expected + "/collector.lock").isFile());
        EXPECT_EQ(collector.terminate(), 0);
    }
    EXPECT_FALSE(QFileInfo::exists(root + "/ignored"));
}

TEST(CollectorServiceMode, RefusesStoreFilesOthersCouldReachBeforeOpeningThem) {
    CollectorSandbox sandbox;
    const QString data = sandbox.dataDirectory();
    {
        RunningCollector first(sandbox);
        ASSERT_TRUE(first.waitReady());
        ASSERT_EQ(first.terminate(), 0);
    }
    const QByteArray printers = [&] {
        QFile file(data + "/printers.sqlite");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    ASSERT_FALSE(printers.isEmpty());

    const auto refused = [&](const char* what) {
        const auto run = sandbox.run({"--headless", "--data-dir", data});
        EXPECT_EQ(run.exitCode, 1) << what;
        EXPECT_EQ(errorCode(run.err), "local-ownership") << what << run.err.constData();
        EXPECT_EQ(run.out, "") << what;
    };
    QFile::setPermissions(data + "/cloud.sqlite",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    refused("group-readable cloud database");
    QFile::setPermissions(data + "/cloud.sqlite", QFile::ReadOwner | QFile::WriteOwner);

    ASSERT_EQ(::link(QFile::encodeName(data + "/printers.sqlite").constData(),
                     QFile::encodeName(sandbox.root() + "/second-name").constData()),
              0);
    refused("printers database with a second name");
    QFile::remove(sandbox.root() + "/second-name");

    ASSERT_TRUE(QFile::link(data + "/printers.sqlite", data + "/printers.sqlite-wal"));
    refused("write-ahead log that is a link");
    QFile::remove(data + "/printers.sqlite-wal");

    // Nothing was opened or changed on the way.
    QFile file(data + "/printers.sqlite");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), printers);
}

}  // namespace
