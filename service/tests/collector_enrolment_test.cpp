// Cloud enrolment through the real collector, with an snmpsim printer as the selected one:
// the enrolment body, the stored registration and what stays out of the data files, the bound
// printer's guard, the pending setup across a restart, the conflict and the cancellation.
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include "service/tests/collector_cloud_fixture.h"

namespace orv {
namespace {

using test::CollectorCloudTest;
using test::waitUntil;

// Takes a recorded request body, which the fake cloud keeps as text. Text that is not a JSON
// object gives an empty object, so a malformed body shows up as a failed comparison.
QJsonObject parse(const QJsonValue& text) {
    return QJsonDocument::fromJson(text.toString().toUtf8()).object();
}

// Each test starts with a saved printer and a signed-in user, and with no enrolment yet, so its
// first cloud call passes generation 0.
class CollectorEnrolmentTest : public CollectorCloudTest {
protected:
    void SetUp() override {
        CollectorCloudTest::SetUp();
        // A skip or fatal failure in the base only leaves that function, so it is tested here and
        // again after the sign-in. Otherwise the setup would go on with a half-made sandbox.
        if (IsSkipped() || HasFatalFailure()) return;
        saveSnmpsimPrinterAndSignIn();
        if (HasFatalFailure()) return;
        port = snmpsimPort;
        identity = QString("127.0.0.1:%1:2c").arg(port);
    }
    // The member "extra" is unknown on purpose: the first test compares the whole body sent and
    // expects it gone. Passing another printerId makes a different selection, which matters
    // because an unchanged one sends nothing.
    QJsonObject enrollParams(int generation, const QString& printerId = "s1") const {
        return {
            {"generation", generation},
            {"customerId", "c1"},
            {"bindings", QJsonArray{QJsonObject{
                             {"localPrinterId", "p1"}, {"printerId", printerId}, {"extra", 1}}}}};
    }
    // A registration reply of the server, for the selection of enrollParams.
    QJsonObject registration(const QString& collectorId, const QByteArray& key,
                             const QString& token = "reg-token") const {
        // The key travels as base64 of its raw bytes. Its length is the caller's choice, so that a
        // test can also build a reply which the collector must refuse.
        return {
            {"json", QJsonObject{{"collectorId", collectorId},
                                 {"serverId", "srv1"},
                                 {"customerId", "c1"},
                                 {"keyId", "k1"},
                                 {"token", token},
                                 {"key", QString(key.toBase64())},
                                 {"status", "active"},
                                 {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "p1"},
                                                                     {"printerId", "s1"},
                                                                     {"identity", identity}}}}}}};
    }
    // Reads through the sqlite3 tool, in a process of its own, while the collector still has the
    // data directory in use. Only standard output is returned, so an error of the tool shows as
    // missing text.
    QString shellOutput(const QString& database, const QString& sql) const {
        QProcess shell;
        shell.start("sqlite3", {sandbox.dataDirectory() + "/" + database, sql});
        EXPECT_TRUE(shell.waitForFinished(10000));
        return QString::fromUtf8(shell.readAllStandardOutput());
    }

    // A new registration syncs at once and holds the registration while it does: later setup
    // calls would find it "busy".
    void waitForTheFirstSync() const {
        // Both conditions are needed: "syncing" is also false before the sync has begun, so only a
        // recorded check-in proves that the idle state comes after it.
        ASSERT_TRUE(waitUntil([&] {
            return !cloud.requests("POST /api/collectors/check").isEmpty() &&
                   result("cloud.state").value("syncing") == false;
        }));
    }

    int port = 0;
    QString identity;
};

TEST_F(CollectorEnrolmentTest, EnrolsTheSelectionAndGuardsTheBoundPrinter) {
    // Long and distinctive, 44 characters, so that a match in the file search below cannot be
    // chance.
    const QString token = "reg-" + QString(40, 'z');
    // 64 hex digits give 32 bytes of 0xaa.
    const QByteArray key = QByteArray::fromHex(QByteArray(64, 'a'));
    cloud.script("POST /api/collectors/enroll", registration("col1", key, token), 1);
    // The server never issued this token: its check-in is answered here.
    cloud.script("POST /api/collectors/check", {{"json", QJsonObject{{"status", "active"}}}});
    // Read before enrolling, so the body is compared with an id that existed already and not with
    // one made during the call.
    const QString installationId = result("cloud.state").value("installationId").toString();
    // Drops the events of the setup, so that the list taken later begins with those of the
    // enrolment.
    takeEvents();
    EXPECT_EQ(result("cloud.enroll", enrollParams(0)), QJsonObject());

    const QJsonArray sent = cloud.requests("POST /api/collectors/enroll");
    ASSERT_EQ(sent.size(), 1);
    // Enrolment is authorised by the user's session, since the collector has no token of its own
    // yet.
    EXPECT_TRUE(sent.at(0)["headers"]["Authorization"].toString().startsWith("Bearer sess-"));
    const QJsonObject body = parse(sent.at(0)["body"]);
    const QString requestId = body.value("requestId").toString();
    // A lower-case UUID in groups of 8, 4, 4, 4 and 12 digits. It is random, so only its form can
    // be checked, and the comparison below takes it from the body itself.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$")
                    .match(requestId)
                    .hasMatch())
        << requestId.toStdString();
    // Comparing the whole object also catches members that should not be sent. The caller gave no
    // identity: the collector adds it to the binding.
    EXPECT_EQ(body, (QJsonObject{{"requestId", requestId},
                                 {"installationId", installationId},
                                 {"customerId", "c1"},
                                 {"name", "ORV Harborlamp collector"},
                                 {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "p1"},
                                                                     {"printerId", "s1"},
                                                                     {"identity", identity}}}}}));
    // The access change step announces itself before the completion's two events. The contact
    // that enrolment plans a second later may add its own by then, on a busy machine.
    EXPECT_TRUE(waitUntil([&] { return events.size() >= 3; }));
    const QStringList announced = takeEvents();
    EXPECT_EQ(announced.mid(0, 3),
              (QStringList{"access.changed", "cloud.changed", "access.changed"}));
    // With five events, two remain after the first three, and both must be "cloud.changed".
    EXPECT_EQ(announced.mid(3).count("cloud.changed"), announced.size() - 3)
        << announced.join(", ").toStdString();
    waitForTheFirstSync();

    const QJsonObject state = result("cloud.state");
    EXPECT_EQ(state.value("enabled"), true);
    EXPECT_EQ(state.value("status"), "active");
    EXPECT_EQ(state.value("accessState"), "allowed");
    // The enrolment raised the generation from 0 to 1, so the repeated call further down has to
    // pass 1.
    EXPECT_EQ(state.value("generation"), 1);
    EXPECT_EQ(state.value("pendingSetup"), false);
    // Neither the request nor the scripted reply holds this name, only the id "c1".
    EXPECT_EQ(state.value("selectionCustomerName"), "Acme");
    EXPECT_EQ(state.value("credentialMode"), "persistent");
    const QString dump = shellOutput("cloud.sqlite", ".dump");
    // Finding the stored registration shows that the dump has real content. Without this, an empty
    // dump would pass all the searches for secrets.
    EXPECT_TRUE(dump.contains("\"collectorId\":\"col1\"")) << dump.toStdString();

    // Neither the token nor the key is readable in any file of the data directory.
    const QList<QByteArray> secrets{token.toUtf8(), key.toBase64(), key.toHex(), key};
    for (const QByteArray& secret : secrets) {
        EXPECT_FALSE(dump.toUtf8().contains(secret));
        EXPECT_FALSE(shellOutput("printers.sqlite", ".dump").toUtf8().contains(secret));
    }
    // The raw files are searched as well as the dumps: they include journals and files that are no
    // database, while a dump joins values that SQLite may split across pages.
    QDirIterator files(sandbox.dataDirectory(), QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        const QByteArray bytes = file.readAll();
        for (const QByteArray& secret : secrets) {
            EXPECT_FALSE(bytes.contains(secret)) << file.fileName().toStdString();
        }
    }

    // The same selection again sends nothing.
    EXPECT_EQ(result("cloud.enroll", enrollParams(1)), (QJsonObject{{"unchanged", true}}));
    EXPECT_EQ(cloud.requests("POST /api/collectors/enroll").size(), 1);

    const Error bound{"authentication-required",
                      "Authenticate and remove this printer selection before changing its "
                      "connection or deleting it"};
    // Port + 1 is a change of connection, which would part the printer from the identity enrolled
    // with the server. Removal is refused for the same binding, but a new name leaves the identity
    // alone and is allowed.
    EXPECT_EQ(failure("printers.save", {{"generation", 1}, {"config", printerConfig(port + 1)}}),
              bound);
    EXPECT_EQ(failure("printers.remove", {{"generation", 1}, {"id", "p1"}}), bound);
    EXPECT_EQ(
        result("printers.rename", {{"generation", 1}, {"id", "p1"}, {"name", "Front"}}).value("id"),
        "p1");
}

TEST_F(CollectorEnrolmentTest, MachinesAsTheCloudPageSendsThem) {
    // Unlike a binding, a machine names no server printer: it asks for one to be created.
    const QJsonArray machines{
        QJsonObject{{"localPrinterId", "p1"}, {"uniqueId", "p1"}, {"create", true}}};
    EXPECT_EQ(result("cloud.enroll", {{"generation", 0},
                                      {"customerId", "c1"},
                                      {"machines", machines},
                                      {"selectLocal", true}}),
              QJsonObject());
    const QJsonObject body = parse(cloud.requests("POST /api/collectors/enroll").at(0)["body"]);
    // The member must be absent, not just empty, when machines are sent.
    EXPECT_FALSE(body.contains("bindings"));
    // The collector completes the entry from the saved printer, adding identity and name.
    EXPECT_EQ(body.value("machines"), (QJsonArray{QJsonObject{{"localPrinterId", "p1"},
                                                              {"uniqueId", "p1"},
                                                              {"create", true},
                                                              {"identity", identity},
                                                              {"name", "Front desk"}}}));
    EXPECT_EQ(body.value("selectLocal"), true);
    // The server chose its printer.
    EXPECT_EQ(result("cloud.state").value("bindings"),
              (QJsonArray{QJsonObject{
                  {"localPrinterId", "p1"}, {"printerId", "sp1"}, {"identity", identity}}}));
}

TEST_F(CollectorEnrolmentTest, APendingSetupIsResumedAfterARestart) {
    // One byte short of the 32 used elsewhere, so the reply is refused. The script serves one
    // request, which leaves the retry to the server's own answer.
    cloud.script("POST /api/collectors/enroll", registration("col1", QByteArray(31, 'k')), 1);
    EXPECT_EQ(failure("cloud.enroll", enrollParams(0)),
              (Error{"invalid-registration",
                     "Invalid collector registration response. Authenticate again."}));
    QJsonObject state = result("cloud.state");
    // The server may have registered the collector although its reply was unusable, so the setup
    // is kept for a retry and the generation stays at 0.
    EXPECT_EQ(state.value("pendingSetup"), true);
    EXPECT_EQ(state.value("setupServerUrl"), cloud.url().toString());
    EXPECT_EQ(state.value("generation"), 0);
    // Another selection is refused before anything is sent: the two requests counted below are the
    // first attempt and the resumed one.
    EXPECT_EQ(failure("cloud.enroll", enrollParams(0, "s2")),
              (Error{"pending-setup", "Retry pending setup before changing selection"}));

    restart(cloud.requests("GET /api/collector-session").size());
    // Only the generation is passed, so the selection has to come from what was stored before the
    // restart.
    EXPECT_EQ(result("cloud.resume", {{"generation", 0}}), QJsonObject());
    const QJsonArray sent = cloud.requests("POST /api/collectors/enroll");
    ASSERT_EQ(sent.size(), 2);
    // Equal bodies mean an equal requestId too, so the server can recognise the retry as the same
    // operation.
    EXPECT_EQ(parse(sent.at(1)["body"]), parse(sent.at(0)["body"]));
    state = result("cloud.state");
    EXPECT_EQ(state.value("pendingSetup"), false);
    EXPECT_EQ(state.value("status"), "active");
    EXPECT_EQ(state.value("generation"), 1);
}

TEST_F(CollectorEnrolmentTest, AConflictIsSettledByTheOperationsReceipt) {
    // The path tested is enrol, 409, look up the operation, find no receipt, then recover the
    // collector that the lookup names.
    cloud.script("POST /api/collectors/enroll", {{"status", 409}}, 1);
    cloud.script("GET /api/collectors/operations/*",
                 {{"json", QJsonObject{{"receiptAvailable", false}, {"collectorId", "col9"}}}}, 1);
    cloud.script("POST /api/collectors/recover", registration("col9", QByteArray(32, 'k')), 1);
    EXPECT_EQ(result("cloud.enroll", enrollParams(0)), QJsonObject());
    const QString first =
        parse(cloud.requests("POST /api/collectors/enroll").at(0)["body"])["requestId"].toString();
    // The script matches any operation, so this check ties the lookup to the id of the refused
    // enrolment.
    ASSERT_EQ(cloud.requests("GET /api/collectors/operations/" + first).size(), 1);
    const QJsonArray recovered = cloud.requests("POST /api/collectors/recover");
    ASSERT_EQ(recovered.size(), 1);
    const QJsonObject recovery = parse(recovered.at(0)["body"]);
    // Recovery is an operation of its own and needs a new id.
    EXPECT_NE(recovery.value("requestId"), first);
    EXPECT_EQ(recovery.value("collectorId"), "col9");
    EXPECT_EQ(result("cloud.state").value("pendingSetup"), false);
    waitForTheFirstSync();

    // With the receipt still held the user must sign in afresh.
    cloud.script("POST /api/collectors/enroll", {{"status", 409}}, 1);
    cloud.script("GET /api/collectors/operations/*",
                 {{"json", QJsonObject{{"receiptAvailable", true}, {"collectorId", "col9"}}}}, 1);
    // "s2" makes the selection differ from the enrolled one. With "s1" the call would answer
    // "unchanged" and never reach the 409.
    EXPECT_EQ(failure("cloud.enroll", enrollParams(1, "s2")),
              (Error{"http-409", "Pending setup requires fresh authentication"}));
    EXPECT_EQ(result("cloud.state").value("pendingSetup"), true);
    // Still the one from the first half: a held receipt does not lead to another recovery.
    EXPECT_EQ(cloud.requests("POST /api/collectors/recover").size(), 1);
}

TEST_F(CollectorEnrolmentTest, CancelsThePendingSetup) {
    // A server error does not tell whether the enrolment took effect, so the setup has to stay
    // pending.
    cloud.script("POST /api/collectors/enroll", {{"status", 500}}, 1);
    EXPECT_EQ(failure("cloud.enroll", enrollParams(0)).code, "http-500");
    ASSERT_EQ(result("cloud.state").value("pendingSetup"), true);
    // A successful reply that says "cancelled": false confirms nothing. The pending setup must
    // survive it, or the user could no longer retry.
    cloud.script("POST /api/collectors/operations/*", {{"json", QJsonObject{{"cancelled", false}}}},
                 1);
    EXPECT_EQ(failure("cloud.cancelPending", {{"generation", 0}}),
              (Error{"invalid-response", "Invalid cancellation response"}));
    EXPECT_EQ(result("cloud.state").value("pendingSetup"), true);
    // The script is used up, so the server now answers for itself and the setup is dropped.
    EXPECT_EQ(result("cloud.cancelPending", {{"generation", 0}}), QJsonObject());
    EXPECT_EQ(result("cloud.state").value("pendingSetup"), false);
    const QString requestId =
        parse(cloud.requests("POST /api/collectors/enroll").at(0)["body"])["requestId"].toString();
    // Both attempts name the original enrolment's requestId, which a failed cancellation must
    // therefore keep.
    EXPECT_EQ(cloud.requests("POST /api/collectors/operations/" + requestId + "/cancel").size(), 2);
}

}  // namespace
}  // namespace orv
