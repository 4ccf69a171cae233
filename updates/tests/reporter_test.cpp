// Update reporting against the fake update server, which issues report grants, checks the
// signatures of grant requests and reports, and logs both.
#include "updates/reporting/reporter.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "cloud/client/cloud_client.h"
#include "core/build_info.h"
#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "core/tests/json_helpers.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/qt_printers.h"
#include "tests/support/update_server.h"
#include "tests/support/wait.h"
#include "updates/installation/state_store.h"

namespace {

using orv::Error;
using orv::Result;
using orv::test::patched;
using orv::test::UpdateServer;
using orv::updates::Reporter;
using orv::updates::ReportingConfig;

constexpr qint64 kStart = 1'800'000'000'000;
constexpr qint64 kHour = 3'600'000;
const QString kInstall = "6f1c2a9e-8d4b-4c3e-9a7f-1b2c3d4e5f60";
const QString kKeyName = "update-report/" + kInstall;
const QString kGrantPath = "/api/collectors/update-report-grant";
const QString kReportPath = "/api/updates/v1/reports";
const QByteArray kToken = "collector-token";
const Error kUnavailable{"reporting-unavailable", "Update reporting unavailable"};

// Keeps nothing persistently, as a machine without a usable secret store.
class RefusingBackend final : public orv::SecretBackend {
public:
    Result<bool> write(const QString&, const orv::SecureBytes&) override { return false; }
    Result<orv::SecureBytes> read(const QString&) override {
        return orv::secureStoreUnavailableError();
    }
    Result<bool> remove(const QString&) override { return true; }
};

QJsonObject status(const QJsonObject& operation = {}, const QString& errorCode = "") {
    return {{"installed", QJsonObject{{"releaseId", "rel-1"}, {"version", "1.1.0"}}},
            {"operation", operation},
            {"errorCode", errorCode},
            {"reporting", "unavailable"}};
}

const QJsonObject kDownloading{{"id", "op-1"}, {"releaseId", "rel-2"}, {"phase", "downloading"}};

class ReporterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!orv::test::testCaUnavailable().isEmpty()) orv::test::trustTestCaInProcess();
        server = new UpdateServer;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server->error().isEmpty()) << server->error().toStdString();
        server->reset();
        ASSERT_TRUE(temp.isValid());
        root = QDir(temp.path()).canonicalPath();
        ASSERT_TRUE(QDir().mkdir(root + "/update-state"));
        QFile::setPermissions(root + "/update-state",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        credentials = persistentStore("credentials");
        issue();
        binding = QJsonObject{
            {"serverUrl", origin()}, {"token", QString(kToken)}, {"collectorId", "col-1"}};
    }

    std::unique_ptr<orv::CredentialStore> persistentStore(const QString& name) const {
        const QString directory = root + "/" + name;
        return std::make_unique<orv::CredentialStore>(
            directory, orv::makeProtectedFileBackend(directory, directory + "-key"));
    }

    // Grants from now on: valid for an hour unless `changes` says otherwise.
    void issue(const QJsonObject& changes = {}, const QStringList& drop = {}) {
        server->issueReportGrants(kToken,
                                  patched({{"installId", kInstall},
                                           {"expiresAt", now + kHour},
                                           {"grantId", "grant-1"},
                                           {"owningServer", "srv-1"}},
                                          changes),
                                  drop);
    }

    static QString origin() { return server->origin().toString(); }
    QString directory() const { return root + "/update-state/reporting"; }

    ReportingConfig config() {
        return {directory(),
                origin(),
                kInstall,
                QString::fromLatin1(orv::build_info::target),
                [this]() -> Result<QJsonObject> {
                    ++bindingCalls;
                    return binding;
                },
                [this] { return now; }};
    }
    std::unique_ptr<Reporter> make(ReportingConfig configuration) {
        return std::make_unique<Reporter>(std::move(configuration), *credentials, client);
    }
    std::unique_ptr<Reporter> make() { return make(config()); }

    // Runs the event loop until the Reporter has answered.
    static Result<QJsonObject> reportNow(Reporter& reporter, const QJsonObject& report) {
        std::optional<Result<QJsonObject>> answer;
        reporter.report(report, [&](Result<QJsonObject> result) { answer = std::move(result); });
        EXPECT_TRUE(orv::test::waitUntil([&] { return answer.has_value(); }, 15000));
        return answer.value_or(Error{"no-answer", ""});
    }

    static QJsonArray requests(const QString& path) {
        QJsonArray matching;
        for (const QJsonValue& request : server->requests()) {
            if (request["path"] == path) matching.append(request);
        }
        return matching;
    }
    static QJsonObject body(const QJsonValue& request) {
        return QJsonDocument::fromJson(request["body"].toString().toUtf8()).object();
    }
    static QJsonObject lastEnvelope() {
        const QJsonArray reports = requests(kReportPath);
        return reports.isEmpty() ? QJsonObject() : body(reports.last())["envelope"].toObject();
    }

    // Read beside the Reporter, which holds the directory's lock.
    QJsonObject stateFile() const {
        QFile file(directory() + "/state.json");
        if (!file.exists()) return {};
        if (!file.open(QIODevice::ReadOnly)) return {{"unreadable", true}};
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    void writeStateFile(const QJsonObject& state) const {
        orv::updates::StateStore store(directory());
        ASSERT_TRUE(store.lock().ok());
        ASSERT_TRUE(store.writeState(state).ok());
    }

    static inline UpdateServer* server = nullptr;
    QTemporaryDir temp;
    QString root;
    std::unique_ptr<orv::CredentialStore> credentials;
    orv::CloudClient client{false};
    qint64 now = kStart;
    Result<QJsonObject> binding = QJsonObject{};
    int bindingCalls = 0;
};

TEST_F(ReporterTest, FirstReportMakesTheKeyTakesAGrantAndSendsCounterOne) {
    auto reporter = make();
    EXPECT_EQ(reporter->availability(), "unavailable");
    const Result<QJsonObject> answer =
        reportNow(*reporter, status(kDownloading, "verification-failed"));
    ASSERT_TRUE(answer.ok()) << answer.error().code.toStdString();
    EXPECT_EQ(answer.value(), QJsonObject{});
    EXPECT_EQ(reporter->availability(), "available");

    ASSERT_EQ(credentials->mode(kKeyName), "persistent");
    const Result<orv::SecureBytes> key = credentials->read(kKeyName);
    ASSERT_TRUE(key.ok());
    EXPECT_TRUE(key.value().toByteArray().startsWith("-----BEGIN PRIVATE KEY-----\n"));

    const QJsonArray grants = requests(kGrantPath);
    ASSERT_EQ(grants.size(), 1);
    EXPECT_EQ(UpdateServer::header(grants[0].toObject(), "Authorization"),
              "Bearer " + QString(kToken));
    EXPECT_EQ(grants[0]["verified"], true);
    const QJsonObject grantRequest = body(grants[0]);
    EXPECT_EQ(grantRequest["bindingId"], "col-1");
    EXPECT_EQ(grantRequest["timestamp"], kStart);
    const QString publicKey = grantRequest["publicKey"].toString();
    EXPECT_TRUE(publicKey.startsWith("-----BEGIN PUBLIC KEY-----\n"));
    EXPECT_TRUE(publicKey.endsWith("-----END PUBLIC KEY-----\n"));

    const QJsonArray reports = requests(kReportPath);
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(UpdateServer::header(reports[0].toObject(), "Authorization"), QJsonValue::Null);
    EXPECT_EQ(reports[0]["verified"], true);
    const QJsonObject sent = body(reports[0]);
    const QJsonObject grant{{"product", "collector"},       {"installId", kInstall},
                            {"reportPublicKey", publicKey}, {"expiresAt", kStart + kHour},
                            {"grantId", "grant-1"},         {"owningServer", "srv-1"}};
    EXPECT_EQ(sent["grant"], grant);
    const QJsonObject envelope = sent["envelope"].toObject();
    EXPECT_EQ(envelope["counter"], 1);
    EXPECT_EQ(envelope["signature"].toString().size(), 88);
    EXPECT_EQ(envelope["payload"], (QJsonObject{{"product", "collector"},
                                                {"platform", orv::build_info::target},
                                                {"installId", kInstall},
                                                {"owningServer", "srv-1"},
                                                {"installedRelease", "rel-1"},
                                                {"targetRelease", "rel-2"},
                                                {"operationId", "op-1"},
                                                {"stage", "downloading"},
                                                {"timestamp", kStart},
                                                {"errorCode", "verification-failed"}}));
    EXPECT_EQ(stateFile(),
              (QJsonObject{{"counter", 1}, {"grant", grant}, {"nonce", envelope["nonce"]}}));

    // The key and the grant outlive the process: a new Reporter goes on counting.
    reporter.reset();
    reporter = make();
    ASSERT_TRUE(reportNow(*reporter, status()).ok());
    EXPECT_EQ(requests(kGrantPath).size(), 1);
    EXPECT_EQ(lastEnvelope()["counter"], 2);
    EXPECT_EQ(requests(kReportPath).last()["verified"], true);
}

// A grant is renewed with five minutes or less left; the same grant id goes on counting and a new
// one starts again at 1.
TEST_F(ReporterTest, GrantRenewalKeepsOrRestartsTheCounter) {
    auto reporter = make();
    ASSERT_TRUE(reportNow(*reporter, status()).ok());
    const qint64 expiry = kStart + kHour;

    now = expiry - 300'001;
    ASSERT_TRUE(reportNow(*reporter, status()).ok());
    EXPECT_EQ(requests(kGrantPath).size(), 1);
    EXPECT_EQ(lastEnvelope()["counter"], 2);

    now = expiry - 300'000;
    issue({{"expiresAt", now + kHour}});
    ASSERT_TRUE(reportNow(*reporter, status()).ok());
    EXPECT_EQ(requests(kGrantPath).size(), 2);
    EXPECT_EQ(lastEnvelope()["counter"], 3);
    EXPECT_EQ(stateFile()["grant"].toObject()["expiresAt"], now + kHour);

    now += kHour - 300'000;
    issue({{"grantId", "grant-2"}, {"expiresAt", now + kHour}});
    ASSERT_TRUE(reportNow(*reporter, status()).ok());
    EXPECT_EQ(requests(kGrantPath).size(), 3);
    EXPECT_EQ(lastEnvelope()["grantId"], "grant-2");
    EXPECT_EQ(lastEnvelope()["counter"], 1);
    EXPECT_EQ(stateFile()["counter"], 1);
}

TEST_F(ReporterTest, GrantsThatDoNotFitAreRefused) {
    const struct {
        const char* name;
        QJsonObject changes;
        QStringList drop;
    } cases[] = {
        {"a day and a millisecond ahead", {{"expiresAt", kStart + 86'400'001}}, {}},
        {"already expired", {{"expiresAt", kStart}}, {}},
        {"a seventh member", {{"region", "eu"}}, {}},
        {"no owningServer", {}, {"owningServer"}},
        {"another installation", {{"installId", "other"}}, {}},
        {"another public key", {{"reportPublicKey", "-----BEGIN PUBLIC KEY-----\n"}}, {}},
        {"an empty grant id", {{"grantId", ""}}, {}},
        {"another product", {{"product", "helper"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->reset();
        issue(c.changes, c.drop);
        auto reporter = make();
        EXPECT_EQ(reportNow(*reporter, status()).error(), kUnavailable);
        EXPECT_EQ(requests(kGrantPath).size(), 1);
        EXPECT_TRUE(requests(kReportPath).isEmpty());
        EXPECT_EQ(stateFile(), QJsonObject{});
    }

    server->reset();
    issue({{"owningServer", QJsonValue::Null}, {"expiresAt", kStart + 86'400'000}});
    auto reporter = make();
    ASSERT_TRUE(reportNow(*reporter, status()).ok());
    EXPECT_EQ(lastEnvelope()["payload"].toObject()["owningServer"], QJsonValue::Null);
    EXPECT_EQ(requests(kReportPath).last()["verified"], true);
}

TEST_F(ReporterTest, StatusBecomesThePayloadOrIsRefused) {
    const QJsonValue null = QJsonValue::Null;
    const struct {
        const char* name;
        QJsonObject status;
        QJsonObject expected;  // stage, targetRelease, operationId, errorCode; {} when refused
    } cases[] = {
        {"no operation",
         status({}, "timeout"),
         {{"stage", "idle"}, {"targetRelease", null}, {"operationId", null}, {"errorCode", null}}},
        {"an empty phase",
         status({{"id", "op-3"}, {"releaseId", ""}, {"phase", ""}}, "health-failed"),
         {{"stage", "idle"},
          {"targetRelease", null},
          {"operationId", "op-3"},
          {"errorCode", "health-failed"}}},
        {"not text",
         status({{"id", 7}, {"releaseId", true}, {"phase", "rolled-back"}}, "bootstrap-required"),
         {{"stage", "rolled-back"},
          {"targetRelease", null},
          {"operationId", null},
          {"errorCode", "bootstrap-required"}}},
        {"a phase outside the list", status({{"id", "op-4"}, {"phase", "paused"}}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reporter = make();
        const qsizetype before = requests(kReportPath).size();
        const QJsonValue counter = stateFile()["counter"];
        const Result<QJsonObject> answer = reportNow(*reporter, c.status);
        if (c.expected.isEmpty()) {
            EXPECT_EQ(answer.error(), kUnavailable);
            EXPECT_EQ(requests(kReportPath).size(), before);
            EXPECT_EQ(stateFile()["counter"], counter);
            // The delay grows: a minute later, not before.
            now += 59'999;
            const int calls = bindingCalls;
            EXPECT_EQ(reportNow(*reporter, status()).error(), kUnavailable);
            EXPECT_EQ(requests(kReportPath).size(), before);
            now += 1;
            EXPECT_TRUE(reportNow(*reporter, status()).ok());
            EXPECT_EQ(bindingCalls, calls);  // the grant was still good
            continue;
        }
        ASSERT_TRUE(answer.ok()) << answer.error().code.toStdString();
        const QJsonObject payload = lastEnvelope()["payload"].toObject();
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
            EXPECT_EQ(payload[it.key()], it.value()) << it.key().toStdString();
        }
        EXPECT_EQ(payload["installedRelease"], "rel-1");
    }
}

// The grant is stored as soon as it arrives, before any report is made under it.
TEST_F(ReporterTest, AGrantIsKeptAtCounterZeroWhenNoReportFollows) {
    auto reporter = make();
    EXPECT_EQ(reportNow(*reporter, status({{"phase", "paused"}})).error(), kUnavailable);
    EXPECT_TRUE(requests(kReportPath).isEmpty());
    const QJsonObject state = stateFile();
    EXPECT_EQ(state.keys(), (QStringList{"counter", "grant"}));
    EXPECT_EQ(state["counter"], 0);
    EXPECT_EQ(state["grant"].toObject()["grantId"], "grant-1");
}

TEST_F(ReporterTest, TheLastCounterIsUsedOnceThenOnlyANewGrantHelps) {
    {
        auto reporter = make();
        ASSERT_TRUE(reportNow(*reporter, status()).ok());
    }
    writeStateFile(patched(stateFile(), {{"counter", qint64(9007199254740990)}}));
    auto reporter = make();
    ASSERT_TRUE(reportNow(*reporter, status()).ok());
    EXPECT_EQ(lastEnvelope()["counter"].toInteger(), 9007199254740991);
    EXPECT_EQ(requests(kReportPath).last()["verified"], true);
    EXPECT_EQ(stateFile()["counter"].toInteger(), 9007199254740991);

    EXPECT_EQ(reportNow(*reporter, status()).error(), kUnavailable);
    EXPECT_EQ(requests(kReportPath).size(), 2);

    now = kStart + kHour - 300'000;
    issue({{"grantId", "grant-2"}, {"expiresAt", now + kHour}});
    ASSERT_TRUE(reportNow(*reporter, status()).ok());
    EXPECT_EQ(lastEnvelope()["counter"], 1);
}

// 60 s doubling per failure up to 6 hours from the tenth on; a refusal inside the delay changes
// nothing and a success resets it.
TEST_F(ReporterTest, FailuresPushTheNextAttemptBack) {
    binding = Error{"reporting-unavailable", "Registration mismatch"};
    auto reporter = make();
    qint64 expectedDelay = 0;
    for (int failure = 1; failure <= 11; ++failure) {
        SCOPED_TRACE(failure);
        now += expectedDelay;
        const int calls = bindingCalls;
        EXPECT_EQ(reportNow(*reporter, status()).error(), kUnavailable);
        EXPECT_EQ(bindingCalls, calls + 1);
        expectedDelay = std::min<qint64>(60'000LL << (failure - 1), 21'600'000);
        now += expectedDelay - 1;
        EXPECT_EQ(reportNow(*reporter, status()).error(), kUnavailable);
        EXPECT_EQ(bindingCalls, calls + 1);
        now -= expectedDelay - 1;
    }
    EXPECT_EQ(expectedDelay, 21'600'000);

    now += expectedDelay;
    binding =
        QJsonObject{{"serverUrl", origin()}, {"token", QString(kToken)}, {"collectorId", "col-1"}};
    issue();
    ASSERT_TRUE(reportNow(*reporter, status()).ok());
    EXPECT_EQ(reporter->availability(), "available");

    server->script(kReportPath, {{"status", 500}}, 1);
    EXPECT_EQ(reportNow(*reporter, status()).error().code, "http-500");
    EXPECT_EQ(reporter->availability(), "unavailable");
    EXPECT_EQ(stateFile()["counter"], 2);  // spent although refused
    now += 59'999;
    EXPECT_EQ(reportNow(*reporter, status()).error(), kUnavailable);
    EXPECT_EQ(requests(kReportPath).size(), 2);
    now += 1;
    ASSERT_TRUE(reportNow(*reporter, status()).ok());
    EXPECT_EQ(lastEnvelope()["counter"], 3);
}

TEST_F(ReporterTest, BadBindingsFailBeforeAnyRequest) {
    const QJsonObject good = binding.value();
    const struct {
        const char* name;
        QJsonObject binding;
    } cases[] = {
        {"a server URL the validator rewrites", patched(good, {{"serverUrl", origin() + "/"}})},
        {"plain http", patched(good, {{"serverUrl", "http://127.0.0.1:9"}})},
        {"no token", patched(good, {{"token", ""}})},
        {"a numeric binding id", patched(good, {{"collectorId", 7}})},
        {"no binding id", orv::test::without(good, "collectorId")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        binding = c.binding;
        auto reporter = make();
        EXPECT_EQ(reportNow(*reporter, status()).error(), kUnavailable);
    }
    EXPECT_TRUE(server->requests().isEmpty());
}

TEST_F(ReporterTest, OneExchangeAtATime) {
    server->script(kGrantPath, {{"delay", 0.5}}, 1);
    auto reporter = make();
    std::optional<Result<QJsonObject>> first;
    reporter->report(status(), [&](Result<QJsonObject> result) { first = std::move(result); });
    std::optional<Result<QJsonObject>> second;
    reporter->report(status(), [&](Result<QJsonObject> result) { second = std::move(result); });
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->error(), kUnavailable);
    ASSERT_TRUE(orv::test::waitUntil([&] { return first.has_value(); }, 15000));
    EXPECT_TRUE(first->ok());
    EXPECT_TRUE(reportNow(*reporter, status()).ok());  // no delay was started
    EXPECT_EQ(requests(kReportPath).size(), 2);
}

TEST_F(ReporterTest, DestroyedWhileTheGrantIsOutAnswersStoppedOnce) {
    server->script(kGrantPath, {{"delay", 0.5}}, 1);
    auto reporter = make();
    std::vector<Result<QJsonObject>> answers;
    reporter->report(status(), [&](Result<QJsonObject> result) { answers.push_back(result); });
    ASSERT_TRUE(orv::test::waitUntil([] { return !requests(kGrantPath).isEmpty(); }, 15000));
    reporter.reset();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].error(), (Error{"stopped", "Collector stopped"}));
    orv::test::waitUntil([] { return false; }, 1000);
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_FALSE(QFile::exists(directory() + "/state.json"));
    EXPECT_FALSE(QFile::exists(directory() + "/updater.lock"));
}

// A directory in state.json's place stops every write, for root as for anyone.
TEST_F(ReporterTest, AStateThatCannotBeWrittenSendsNothingAndSpendsNoCounterTwice) {
    auto reporter = make();
    ASSERT_TRUE(reportNow(*reporter, status()).ok());
    const QString statePath = directory() + "/state.json";
    ASSERT_TRUE(QFile::remove(statePath));
    ASSERT_TRUE(QDir().mkdir(statePath));

    EXPECT_EQ(reportNow(*reporter, status()).error(), kUnavailable);
    EXPECT_EQ(requests(kReportPath).size(), 1);
    EXPECT_EQ(reporter->availability(), "unavailable");

    ASSERT_TRUE(QDir().rmdir(statePath));
    now += 59'999;
    EXPECT_EQ(reportNow(*reporter, status()).error(), kUnavailable);
    EXPECT_EQ(requests(kReportPath).size(), 1);
    now += 1;
    ASSERT_TRUE(reportNow(*reporter, status()).ok());
    const QJsonArray reports = requests(kReportPath);
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(reports[0]["verified"], true);
    EXPECT_EQ(reports[1]["verified"], true);
    const qint64 sent = body(reports[1])["envelope"].toObject()["counter"].toInteger();
    EXPECT_GT(sent, body(reports[0])["envelope"].toObject()["counter"].toInteger());
    EXPECT_EQ(stateFile()["counter"].toInteger(), sent);
    EXPECT_EQ(requests(kGrantPath).size(), 1);
}

// The counter is on disk before the report leaves, so a stop in mid-request spends it for good.
TEST_F(ReporterTest, DestroyedWhileTheReportIsOutAnswersStoppedOnce) {
    server->script(kReportPath, {{"delay", 0.5}}, 1);
    auto reporter = make();
    std::vector<Result<QJsonObject>> answers;
    reporter->report(status(), [&](Result<QJsonObject> result) { answers.push_back(result); });
    ASSERT_TRUE(orv::test::waitUntil([] { return !requests(kReportPath).isEmpty(); }, 15000));
    EXPECT_TRUE(answers.empty());
    reporter.reset();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].error(), (Error{"stopped", "Collector stopped"}));
    EXPECT_EQ(lastEnvelope()["counter"], 1);
    EXPECT_EQ(stateFile()["counter"], 1);
    EXPECT_EQ(stateFile()["nonce"], lastEnvelope()["nonce"]);
    orv::test::waitUntil([] { return false; }, 1000);
    EXPECT_EQ(answers.size(), 1u);

    reporter = make();
    ASSERT_TRUE(reportNow(*reporter, status()).ok());
    EXPECT_EQ(lastEnvelope()["counter"], 2);
    EXPECT_EQ(requests(kReportPath).last()["verified"], true);
}

TEST_F(ReporterTest, NoPersistentKeyNoReports) {
    // A store that can keep secrets only for this session never holds the report key.
    orv::CredentialStore sessionOnly(root + "/session-only", std::make_shared<RefusingBackend>());
    {
        Reporter reporter(config(), sessionOnly, client);
        EXPECT_EQ(reportNow(reporter, status()).error(), kUnavailable);
        EXPECT_EQ(sessionOnly.mode(kKeyName), "unavailable");
    }
    // A reporting state whose key has gone is never paired with a new key.
    {
        auto reporter = make();
        ASSERT_TRUE(reportNow(*reporter, status()).ok());
    }
    credentials = persistentStore("fresh-credentials");
    auto reporter = make();
    EXPECT_EQ(reportNow(*reporter, status()).error(), kUnavailable);
    EXPECT_EQ(credentials->mode(kKeyName), "unavailable");
    EXPECT_EQ(requests(kGrantPath).size(), 1);
    EXPECT_EQ(requests(kReportPath).size(), 1);
}

TEST_F(ReporterTest, ReporterThatCannotBeSetUpRefusesAtOnce) {
    const struct {
        const char* name;
        std::function<void(ReportingConfig&)> change;
    } cases[] = {
        {"an origin with a trailing slash", [](ReportingConfig& c) { c.origin += "/"; }},
        {"a plain http origin", [](ReportingConfig& c) { c.origin = "http://127.0.0.1:9"; }},
        {"no installation id", [](ReportingConfig& c) { c.installId.clear(); }},
        {"an unknown target", [](ReportingConfig& c) { c.target = "linux-arm64"; }},
        {"a relative directory", [](ReportingConfig& c) { c.directory = "reporting"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportingConfig configuration = config();
        c.change(configuration);
        auto reporter = make(std::move(configuration));
        EXPECT_EQ(reportNow(*reporter, status()).error(), kUnavailable);
        EXPECT_EQ(reporter->availability(), "unavailable");
    }
    {
        orv::updates::StateStore holder(directory());
        ASSERT_TRUE(holder.lock().ok());
        auto reporter = make();
        EXPECT_EQ(reportNow(*reporter, status()).error(), kUnavailable);
    }
    EXPECT_EQ(bindingCalls, 0);
    EXPECT_TRUE(server->requests().isEmpty());
    EXPECT_EQ(credentials->mode(kKeyName), "unavailable");

    // The accepted targets besides this build's.
    for (const char* target : {"windows-x64", "macos-arm64", "macos-x64"}) {
        ReportingConfig configuration = config();
        configuration.target = target;
        auto reporter = make(std::move(configuration));
        EXPECT_TRUE(reportNow(*reporter, status()).ok()) << target;
        EXPECT_EQ(lastEnvelope()["payload"].toObject()["platform"], target);
    }
}

}  // namespace
