/*
 * Checks what CloudStore::registrationContext reads from a profile directory: the server binding,
 * the status and the signed-out flag. One test starts this same binary again, filtered to the
 * Print test, and hands it the directory in an environment variable, so that the read happens in
 * another process while a write is open here. The child prints its result as one line of JSON,
 * which the parent picks out of the test output. The remaining tests cover a store without state
 * and the conditions under which the read is refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "core/sqlite.h"
#include "storage/cloud_store.h"

namespace {

using orv::CloudStore;
using orv::Error;

// Run by the parent test in a second process: prints the context of $ORV_CONTEXT_DIR.
TEST(RegistrationContextChild, Print) {
    // Unset in an ordinary run, where this test skips itself.
    const QString dir = qEnvironmentVariable("ORV_CONTEXT_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "only run as the child of ReadsFromAnotherProcess";
    const auto context = CloudStore::registrationContext(dir);
    // A failure is printed as JSON too, so the parent gets a line to parse in either case and its
    // checks on the binding then fail.
    const QJsonObject out =
        context.ok() ? context.value() : QJsonObject{{"error", context.error().toJson()}};
    printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
}

class RegistrationContext : public ::testing::Test {
protected:
    QTemporaryDir temp;
    // The context is refused for a path that is not in canonical form, and a temporary directory
    // may be reached through a symbolic link.
    QString dir = QDir(temp.path()).canonicalPath();
    QString path = dir + "/cloud.sqlite";
};

TEST_F(RegistrationContext, ReadsBindingFromAnotherProcessWhileTheStoreWrites) {
    CloudStore store(path);
    const QJsonObject state{{"serverUrl", "HTTPS://Cloud.example:443/"},
                            {"serverId", "s1"},
                            {"collectorId", "c1"},
                            {"keyId", "k1"},
                            {"credentialRef", "cloud/registration"},
                            {"status", "active"},
                            {"generation", 4},
                            {"updateTargetSignedOut", true}};
    ASSERT_TRUE(store.saveState(state).ok());
    auto writer = orv::openDatabase(path, false);
    // Takes the write lock at once and holds an uncommitted "revoked". The child must neither wait
    // for this lock nor see that value, but read the committed "active".
    orv::executeSql(writer.get(), "BEGIN IMMEDIATE");
    orv::executeSql(writer.get(), "UPDATE cloud_state SET value='{\"status\":\"revoked\"}'");

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ORV_CONTEXT_DIR", dir);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=RegistrationContextChild.Print"});
    ASSERT_TRUE(child.waitForFinished(20000));
    // Only undone after the child has finished, so its whole read took place with the write open.
    orv::executeSql(writer.get(), "ROLLBACK");
    const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
    QJsonObject context;
    for (const QByteArray& line : lines) {
        // The test framework prints lines of its own around the result, and the opening brace
        // tells them apart.
        if (line.startsWith('{')) context = QJsonDocument::fromJson(line).object();
    }
    const QJsonObject binding = context["binding"].toObject();
    EXPECT_EQ(binding["installationId"], store.installationId().value());
    EXPECT_EQ(binding["serverUrl"], "https://cloud.example");
    EXPECT_EQ(binding["serverId"], "s1");
    EXPECT_EQ(binding["credentialRef"], "cloud/registration");
    EXPECT_EQ(context["status"], "active");
    EXPECT_EQ(context["generation"], 4);
    EXPECT_EQ(context["signedOut"], true);
}

TEST_F(RegistrationContext, WithoutStateIsDisconnected) {
    CloudStore store(path);
    const QJsonObject context = CloudStore::registrationContext(dir).value();
    EXPECT_EQ(context["status"], "disconnected");
    EXPECT_TRUE(context["accessState"].isNull());
    EXPECT_TRUE(context["generation"].isNull());
    EXPECT_EQ(context["signedOut"], false);
    const QJsonObject binding = context["binding"].toObject();
    // The five names below and installationId. A missing key would be undefined and not null, so
    // the loop also shows that the keys are present.
    EXPECT_EQ(binding.size(), 6);
    for (const char* name : {"serverUrl", "serverId", "collectorId", "keyId", "credentialRef"}) {
        EXPECT_TRUE(binding[name].isNull()) << name;
    }
}

TEST_F(RegistrationContext, Refusals) {
    CloudStore store(path);
    const Error ownership{"local-ownership", "Protected profile required"};
    // The same directory as before, spelled with a detour through its parent. The spelling alone
    // is enough for a refusal.
    EXPECT_EQ(CloudStore::registrationContext(dir + "/../" + QDir(dir).dirName()).error(),
              ownership);
    EXPECT_EQ(CloudStore::registrationContext(dir + "/").error(), ownership);

    // The wrapping {"pad":""} takes 10 characters, so the state is exactly 32768 long in compact
    // form.
    ASSERT_TRUE(store.saveState({{"pad", QString(32768 - 10, 'x')}}).ok());
    ASSERT_EQ(QFile(path).exists(), true);
    auto raw = orv::openDatabase(path, false);
    // Written past the store, with 8 characters of JSON around 32761 letters. That makes 32769,
    // one more than the reader accepts.
    orv::executeSql(
        raw.get(),
        "UPDATE cloud_state SET value='{\"a\":\"' || printf('%.*c', 32761, 'x') || '\"}'");
    EXPECT_EQ(orv::queryInt64(raw.get(), "SELECT length(value) FROM cloud_state"), 32769);
    EXPECT_EQ(CloudStore::registrationContext(dir).error(),
              (Error{"registration-unavailable", "Current registration unavailable"}));
    // One letter fewer gives 32768, which is still accepted.
    orv::executeSql(
        raw.get(),
        "UPDATE cloud_state SET value='{\"a\":\"' || printf('%.*c', 32760, 'x') || '\"}'");
    EXPECT_TRUE(CloudStore::registrationContext(dir).ok());

    orv::executeSql(raw.get(), "DELETE FROM cloud_metadata WHERE key='installationId'");
    EXPECT_EQ(CloudStore::registrationContext(dir).error(),
              (Error{"registration-unavailable", "Installation identity unavailable"}));

    // Comes last because it makes further reads fail. The installation id is already gone, so the
    // ownership error shows that file permissions are checked before the contents.
    ASSERT_EQ(chmod(path.toUtf8().constData(), 0644), 0);
    EXPECT_EQ(CloudStore::registrationContext(dir).error().code, "local-ownership");
}

}  // namespace
