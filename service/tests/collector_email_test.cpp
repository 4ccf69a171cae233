// E-mail through the real collector: orv-collector --request against aiosmtpd, trusted through
// the test CA in the system store, with printers on a silent port and on snmpsim.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include "email/tests/smtp_peers.h"
#include "tests/support/collector_process.h"
#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace {

// Other tests use the same mail server: this one's mail goes to a recipient of its own.
const QString kRecipient = QStringLiteral("fleet-desk@example.com");

// Narrows the mail server's records to those whose whole recipient list is exactly kRecipient. A
// message that also went to somebody else doesn't count, and neither does one to another address,
// so the index arithmetic in the tests holds only while each test mail has this single recipient.
QList<QJsonObject> savedMessages(const QString& mode) {
    QList<QJsonObject> mine;
    for (const QJsonObject& record : orv::email::test::savedMessages(mode)) {
        if (record.value("rcptTos").toArray() == QJsonArray{kRecipient}) mine.append(record);
    }
    return mine;
}
using orv::test::CollectorSandbox;
using orv::test::onlyLine;
using orv::test::peerValue;
using orv::test::RunningCollector;

// Each test gets its own sandbox with a fresh store and a collector running on it. The tests drive
// it through request(), look at the mail server's records for what arrived, and read the database
// through delivery() for retry timing and phases.
class CollectorEmailTest : public ::testing::Test {
protected:
    // The skip returns before a collector is made. gtest still calls TearDown() after a skipped
    // SetUp(), which is why TearDown() accepts a null collector.
    void SetUp() override {
        const QString unavailable = peerValue("test-ca", "TEST_CA_UNAVAILABLE");
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        collector = std::make_unique<RunningCollector>(sandbox);
        ASSERT_TRUE(collector->waitReady()) << collector->err().constData();
    }
    // An exit code other than 0 fails the test even when its body passed, so a test that replaces
    // the collector has to leave a running one, or null, behind.
    void TearDown() override {
        if (!collector) return;
        EXPECT_EQ(collector->terminate(), 0) << collector->err().constData();
    }
    // Starts the program once per call, on the same data directory as the fixture's collector.
    // Nothing carries over from one run to the next on the caller's side, so a generation or a
    // preview id has to be passed back in through params.
    QJsonObject request(const QString& method, const QJsonObject& params = {}) {
        const auto run = sandbox.run({"--request", method, "--data-dir", sandbox.dataDirectory()},
                                     QJsonDocument(params).toJson(QJsonDocument::Compact));
        return onlyLine(run.out);
    }
    // For calls that have to succeed. An error reply is recorded as a test failure but doesn't
    // stop the test: the caller gets an empty object, and values read from it come out as 0, false
    // or an empty string.
    QJsonObject result(const QString& method, const QJsonObject& params = {}) {
        const QJsonObject reply = request(method, params);
        EXPECT_TRUE(reply.contains("result"))
            << method.toStdString() << " " << QJsonDocument(reply).toJson().constData();
        return reply.value("result").toObject();
    }
    // For calls that have to be refused. If the call succeeds after all, both code and message are
    // empty, so a comparison with an expected error fails instead of passing unnoticed.
    orv::Error failure(const QString& method, const QJsonObject& params = {}) {
        const QJsonObject error = request(method, params).value("error").toObject();
        return {error.value("code").toString(), error.value("message").toString()};
    }
    // A port of 0 selects the real mail server's STARTTLS port; the fault tests pass their own
    // port together with "tls". The password is in the request for every action, also for
    // "preserve".
    QJsonObject save(const QJsonArray& events, const QString& action = "replace", int port = 0,
                     const QString& security = "starttls") {
        if (port == 0) port = peerValue("smtp-server", "SMTP_STARTTLS_PORT").toInt();
        const QJsonObject config{{"smtp", QJsonObject{{"host", "127.0.0.1"},
                                                      {"port", port},
                                                      {"security", security},
                                                      {"username", "mailer"},
                                                      {"senderEmail", "alerts@example.com"}}},
                                 {"preferences", QJsonObject{{"enabled", true},
                                                             {"recipients", QJsonArray{kRecipient}},
                                                             {"events", events}}}};
        // A save that doesn't name the current generation is refused as stale. Reading it first
        // lets a test call save() several times without keeping track of the number.
        const qint64 generation = result("email.get").value("generation").toInteger();
        return result("email.save", {{"generation", generation},
                                     {"config", config},
                                     {"passwordAction", action},
                                     {"password", "s3cret pass"}});
    }
    // Waits for the mail server to hold `count` messages and answers the last one's data.
    QByteArray waitForMessage(qsizetype count) {
        EXPECT_TRUE(
            orv::test::waitUntil([&] { return savedMessages("starttls").size() >= count; }, 60000));
        // The count covers everything the server holds for the recipient, not just this test's
        // mail, so callers pass their starting count plus n. With before = 3,
        // waitForMessage(before + 1) answers the record at index 3.
        const QList<QJsonObject> saved = savedMessages("starttls");
        // After a timeout the expectation above has already failed; returning here keeps at() from
        // reading beyond the list.
        if (saved.size() < count) return {};
        return QByteArray::fromBase64(saved.at(count - 1).value("data").toString().toLatin1());
    }
    // Hands the raw message to a Python script and answers the JSON it prints, or an empty object
    // if the output is no JSON object. The same file is truncated and reused on each call.
    QJsonObject parsed(const QByteArray& message) {
        QFile file(sandbox.root() + "/message.eml");
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(message);
        // Closing flushes the buffered bytes; otherwise the script could read an incomplete
        // message.
        file.close();
        QProcess python;
        python.start("/usr/bin/python3",
                     {QString(ORV_EMAIL_TEST_SCRIPTS) + "/parse_message.py", file.fileName()});
        EXPECT_TRUE(python.waitForFinished(30000));
        return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    }
    // Saves under a caller-chosen id, so saving the same id again changes that printer. A test
    // with two printers needs a second id, as "back" does beside "front".
    QString savePrinter(const QString& name, int port, const QString& id = "front",
                        const QString& host = "127.0.0.1") {
        const QJsonObject config{
            {"id", id}, {"name", name}, {"host", host}, {"port", port}, {"version", "2c"}};
        return result("printers.save",
                      {{"generation", 0},
                       {"config", config},
                       {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}})
            .value("id")
            .toString();
    }

    // The columns of the printer's deliveries, as the sqlite3 shell shows them.
    QString delivery(const QString& printerId, const QString& columns) const {
        // The columns are pasted into the SQL as an expression. Both tables have an id, so that
        // one must be written d.id. The answer holds one line per delivery and is empty while the
        // printer has none, which lets callers poll it before the incident exists.
        QProcess sqlite;
        sqlite.start("sqlite3", {sandbox.dataDirectory() + "/printers.sqlite",
                                 "SELECT " + columns +
                                     " FROM email_deliveries d JOIN email_incidents i ON "
                                     "i.id=d.incident_id WHERE i.printer_id='" +
                                     printerId + "';"});
        sqlite.waitForFinished(10000);
        return QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed();
    }

    // Declared before the collector so that it is destroyed after it: the process is gone before
    // its sandbox is.
    CollectorSandbox sandbox;
    std::unique_ptr<RunningCollector> collector;
};

TEST_F(CollectorEmailTest, MethodsAnswerFromAFreshStore) {
    // QJsonObject keeps its keys sorted, so the compact text is the same on every run and can be
    // compared as a whole. A new field in the reply breaks this comparison.
    EXPECT_EQ(QJsonDocument(result("email.get")).toJson(QJsonDocument::Compact),
              R"({"delivery":{"busy":false,"error":"","paused":false,"testState":""},)"
              R"("generation":0,"lowTonerPercent":20,"passwordStatus":"unavailable",)"
              R"("preferences":{"enabled":false,"events":[],"recipients":[]},)"
              R"("smtp":{"host":"","port":587,"security":"starttls","senderEmail":"",)"
              R"("senderName":"","username":""}})");
    const QJsonObject config{
        {"smtp", QJsonObject()},
        {"preferences",
         QJsonObject{{"enabled", false}, {"recipients", QJsonArray()}, {"events", QJsonArray()}}}};
    // Without a generation the save is refused as stale, whereas 1.5 below is refused as malformed
    // input.
    EXPECT_EQ(failure("email.save", {{"config", config}}),
              (orv::Error{"stale-generation", "Email settings changed; reload before saving"}));
    EXPECT_EQ(failure("email.save", {{"generation", 1.5}, {"config", config}}),
              (orv::Error{"invalid-input", "Invalid page or generation"}));
    // Actions are matched with their case: "replace" is accepted further down, "Replace" is not.
    EXPECT_EQ(failure("email.save",
                      {{"generation", 0}, {"config", config}, {"passwordAction", "Replace"}}),
              (orv::Error{"invalid-input", "Invalid password action"}));
    // The euro sign takes three bytes in UTF-8, so 1,365 of them make 4,095. Adding "a" gives
    // 4,096 bytes, which is accepted; adding another euro sign gives 4,098, which is refused. Both
    // passwords are 1,366 characters long, so the pair shows that the limit counts bytes, not
    // characters.
    const QString euro(1365, QChar(0x20AC));  // 4,095 bytes
    EXPECT_EQ(result("email.save", {{"generation", 0},
                                    {"config", config},
                                    {"passwordAction", "replace"},
                                    {"password", euro + "a"}})
                  .value("generation")
                  .toInt(),
              2);
    // Names generation 2, which the save above answered; with 0 the refusal would be for a stale
    // generation and the password limit would go untested.
    EXPECT_EQ(failure("email.save", {{"generation", 2},
                                     {"config", config},
                                     {"passwordAction", "replace"},
                                     {"password", euro + QChar(0x20AC)}}),  // 4,098 bytes
              (orv::Error{"invalid-input", "Password exceeds limit"}));
    EXPECT_EQ(failure("email.history", {{"limit", 0}}),
              (orv::Error{"invalid-page", "Invalid history page"}));
    EXPECT_EQ(failure("email.history", {{"limit", 101}}),
              (orv::Error{"invalid-input", "Invalid page or generation"}));
    // The saves so far stored an empty SMTP object and no recipients, so there is nothing a test
    // mail could be sent with.
    EXPECT_EQ(failure("email.test"),
              (orv::Error{"configuration", "Save SMTP settings and recipients first"}));

    // The preview, read back in chunks.
    const QJsonObject preview = result("email.preview");
    const QString id = preview.value("previewId").toString();
    QByteArray png;
    qint64 offset = 0;
    // The collector decides the chunk size: each reply says where the next read starts and whether
    // it was the last. The size check ends the loop if data keeps coming without an end.
    for (bool eof = false; !eof;) {
        const QJsonObject chunk =
            result("email.preview.read", {{"previewId", id}, {"offset", offset}});
        png += QByteArray::fromBase64(chunk.value("data").toString().toLatin1());
        offset = chunk.value("nextOffset").toInteger();
        eof = chunk.value("eof").toBool();
        ASSERT_LT(png.size(), 3000000);
    }
    EXPECT_EQ(png.size(), preview.value("bytes").toInteger());
    EXPECT_EQ(QImage::fromData(png, "PNG").size(), QSize(1000, 754));
    // After the loop, offset is the end of the image, so this is one byte past it. The much larger
    // offset below gets a different message, which keeps the two refusals apart.
    EXPECT_EQ(failure("email.preview.read", {{"previewId", id}, {"offset", offset + 1}}),
              (orv::Error{"invalid-input", "Invalid preview offset"}));
    EXPECT_EQ(failure("email.preview.read", {{"previewId", id}, {"offset", 2097153}}),
              (orv::Error{"invalid-input", "Invalid page or generation"}));
    // Making a second preview expires the first, whose id worked until now.
    result("email.preview");
    EXPECT_EQ(failure("email.preview.read", {{"previewId", id}}),
              (orv::Error{"preview-expired", "Preview expired; generate it again"}));
}

TEST_F(CollectorEmailTest, TestMailAndPrinterIncidents) {
    save({"unreachable", "recovery"});
    // The mail server may already hold mail for this recipient from an earlier test, so everything
    // below is counted from here.
    const qsizetype before = savedMessages("starttls").size();
    EXPECT_EQ(result("email.test"), (QJsonObject{{"status", "queued"}, {"recipients", 1}}));
    const QJsonObject sample = parsed(waitForMessage(before + 1));
    // The server can hold the message before the collector has recorded the answer to it, so the
    // state is awaited separately.
    EXPECT_TRUE(orv::test::waitUntil(
        [&] {
            return result("email.get").value("delivery").toObject().value("testState") ==
                   QJsonValue("accepted");
        },
        10000));
    EXPECT_EQ(sample.value("subject").toString(), "Harborlamp: Warning - Sample office printer");
    const QJsonArray outer = sample.value("body").toObject().value("parts").toArray();
    EXPECT_TRUE(outer.at(0).toObject().value("content").toString().startsWith(QString::fromUtf8(
        "Harborlamp \u00b7 Sample notification\nWarning\n\nPrinter: Sample office printer\n")));
    // The text is the first outer part. The second is itself a container, and the image is the
    // second part inside it.
    const QJsonObject image = outer.at(1).toObject().value("parts").toArray().at(1).toObject();
    EXPECT_EQ(image.value("type").toString(), "image/png");
    EXPECT_EQ(image.value("contentId").toString(), "<notification-image>");
    EXPECT_EQ(QSize(image.value("width").toInt(), image.value("height").toInt()), QSize(1000, 754));
    const QJsonObject record = savedMessages("starttls").at(before);
    EXPECT_EQ(record.value("user").toString(), "mailer");
    EXPECT_TRUE(record.value("tlsAtAuth").toBool());

    // A printer that does not answer: one incident mail; the next poll sends nothing more.
    const QString id =
        savePrinter("Front desk", peerValue("silent-udp", "SILENT_UDP_PORT").toInt());
    result("printers.refresh", {{"id", id}});
    const QJsonObject offline = parsed(waitForMessage(before + 2));
    EXPECT_EQ(offline.value("subject").toString(), "Harborlamp: Attention required - Front desk");
    EXPECT_TRUE(offline.value("body")
                    .toObject()
                    .value("parts")
                    .toArray()
                    .at(0)
                    .toObject()
                    .value("content")
                    .toString()
                    .contains("\nPrinter is unreachable through SNMP\n"));
    const QJsonArray rows = result("email.history").value("rows").toArray();
    // Two mails have gone out by now but the history has one row: the test mail isn't listed
    // there.
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject row = rows.at(0).toObject();
    EXPECT_EQ(row.value("state").toString(), "accepted")
        << row.value("error").toString().toStdString();
    EXPECT_EQ(row.value("attempt").toInt(), 1);
    EXPECT_EQ(row.value("printerName").toString(), "Front desk");
    EXPECT_EQ(row.value("conditions").toArray().at(0).toObject().value("event").toString(),
              "unreachable");

    // The time of the last poll, taken before the next refresh. Only when it changes is it certain
    // that another poll took place; without that, an unchanged mail count would prove nothing.
    const QString attempted = [&] {
        return result("printers.get", {{"id", id}})
            .value("snapshot")
            .toObject()
            .value("attemptedAt")
            .toString();
    }();
    result("printers.refresh", {{"id", id}});
    EXPECT_TRUE(orv::test::waitUntil(
        [&] {
            return result("printers.get", {{"id", id}})
                       .value("snapshot")
                       .toObject()
                       .value("attemptedAt")
                       .toString() != attempted;
        },
        30000));
    // A plain pause with its result ignored: it gives an unwanted second mail time to arrive
    // before the count is checked.
    orv::test::waitUntil([] { return false; }, 1500);
    EXPECT_EQ(savedMessages("starttls").size(), before + 2);

    // The printer answers again: a recovery mail follows.
    QJsonObject config = result("printers.get", {{"id", id}}).value("config").toObject();
    // Only the port changes, from the silent one to snmpsim. The id stays, so the recovery belongs
    // to the incident already open for this printer.
    config.insert("port", peerValue("snmpsim", "SNMPSIM_PORT").toInt());
    ASSERT_FALSE(result("printers.save",
                        {{"generation", 0},
                         {"config", config},
                         {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}})
                     .isEmpty());
    result("printers.refresh", {{"id", id}});
    const QJsonObject recovered = parsed(waitForMessage(before + 3));
    if (recovered.isEmpty()) {
        ADD_FAILURE() << QJsonDocument(result("email.history")).toJson().constData()
                      << QJsonDocument(result("printers.get", {{"id", id}})).toJson().constData()
                      << QJsonDocument(result("email.get")).toJson().constData();
    }
    EXPECT_EQ(recovered.value("subject").toString(), "Harborlamp: Recovered - Front desk");
    EXPECT_TRUE(recovered.value("body")
                    .toObject()
                    .value("parts")
                    .toArray()
                    .at(0)
                    .toObject()
                    .value("content")
                    .toString()
                    .contains("\nRecovered: Printer is unreachable through SNMP\n"));
}

// A server dialogue that goes well up to the 354 reply, so that the step passed in alone decides
// what becomes of the message once its data is sent.
QJsonArray faultSteps(const QJsonObject& afterData) {
    using orv::email::test::step;
    return {step("", "220 fault ready\r\n"),
            step("EHLO", "250-fault\r\n250 AUTH PLAIN\r\n"),
            step("AUTH PLAIN", "235 ok\r\n"),
            step("MAIL FROM", "250 ok\r\n"),
            step("RCPT TO", "250 ok\r\n"),
            step("DATA", "354 go\r\n"),
            afterData};
}

// The outcomes a faulty server leaves in the history, and a retry by hand.
TEST_F(CollectorEmailTest, FaultyServerOutcomesAndRetry) {
    using orv::email::test::FaultSession;
    using orv::email::test::step;
    // A 451 is a temporary refusal in SMTP, and here it comes before any data was sent. The
    // collector can therefore try again by itself without risking a duplicate.
    const QJsonArray refusing{step("", "220 fault ready\r\n"),
                              step("EHLO", "250-fault\r\n250 AUTH PLAIN\r\n"),
                              step("AUTH PLAIN", "235 ok\r\n"), step("MAIL FROM", "250 ok\r\n"),
                              step("RCPT TO", "451 try later\r\n")};
    FaultSession later({{"tls", true}, {"steps", refusing}});
    save({"unreachable"}, "replace", later.port(), "tls");
    const int silent = peerValue("silent-udp", "SILENT_UDP_PORT").toInt();
    savePrinter("Front desk", silent);
    result("printers.refresh", {{"id", "front"}});
    // One line of id, state, error and retry delay, separated by spaces. In SQL a NULL in any of
    // them would make the whole line NULL and so empty.
    const auto row = [&](const QString& printerId) {
        return delivery(printerId, "d.id||' '||state||' '||error||' '||(next_at-updated_at)");
    };
    EXPECT_TRUE(
        orv::test::waitUntil([&] { return row("front").contains("retry-scheduled"); }, 60000));
    // The delay is the difference of two stored times, so it is 60 whenever the test runs. The id
    // in front varies, hence the comparison of the end only.
    EXPECT_TRUE(row("front").endsWith(" retry-scheduled recipient 60"))
        << row("front").toStdString();

    // The server takes the data and closes without a reply. The message may or may not have been
    // accepted, so the delivery becomes "unconfirmed" instead of being scheduled again.
    FaultSession dropped({{"tls", true}, {"steps", faultSteps(step("<data>", "", "close"))}});
    save({"unreachable"}, "preserve", dropped.port(), "tls");
    savePrinter("Back office", silent, "back", "127.0.0.2");
    result("printers.refresh", {{"id", "back"}});
    EXPECT_TRUE(orv::test::waitUntil([&] { return row("back").contains("unconfirmed"); }, 60000));
    const QStringList fields = row("back").split(' ');
    ASSERT_EQ(fields.size(), 4);
    EXPECT_EQ(fields.at(2), "connection");

    FaultSession accepting(
        {{"tls", true}, {"steps", faultSteps(step("<data>", "250 queued\r\n"))}});
    // The retry uses the settings current at that time, not those of the first attempt, so the
    // accepting server has to be saved first. The last check confirms that the mail went there.
    save({"unreachable"}, "preserve", accepting.port(), "tls");
    EXPECT_EQ(
        failure("email.retry", {{"id", fields.at(0)}}),
        (orv::Error{"duplicate-warning",
                    "This email may already have been accepted. Retry can send a duplicate."}));
    EXPECT_EQ(result("email.retry", {{"id", fields.at(0)}, {"acknowledgeDuplicate", true}}),
              (QJsonObject{{"queued", true}}));
    EXPECT_TRUE(orv::test::waitUntil([&] { return row("back").contains("accepted"); }, 30000));
    EXPECT_TRUE(accepting.lines().contains("RCPT TO:<" + kRecipient + ">\r\n"));
}

// A collector killed while the server sits on the message it sent cannot know whether the mail
// went: after the restart the delivery waits as "unconfirmed" for a retry by hand.
TEST_F(CollectorEmailTest, KilledWhileTheServerHoldsTheDataLeavesItUnconfirmed) {
    using orv::email::test::FaultSession;
    using orv::email::test::step;
    FaultSession holding({{"tls", true}, {"steps", faultSteps(step("<data>", "", "stall"))}});
    save({"unreachable"}, "replace", holding.port(), "tls");
    savePrinter("Front desk", peerValue("silent-udp", "SILENT_UDP_PORT").toInt());
    result("printers.refresh", {{"id", "front"}});
    // The kill only means something once the delivery is stored as being sent; any earlier and the
    // restart would find a delivery in another state.
    ASSERT_TRUE(orv::test::waitUntil(
        [&] { return delivery("front", "state||' '||phase") == "sending 1"; }, 60000))
        << delivery("front", "state||' '||phase||' '||error").toStdString();
    // The data's end reaches the server before the kill.
    orv::test::waitUntil([] { return false; }, 500);
    // The old process must be gone before the next one starts on the same data directory.
    // Assigning the new pointer alone would start the second collector first and destroy the old
    // one afterwards.
    collector.reset();  // SIGKILL

    collector = std::make_unique<RunningCollector>(sandbox);
    ASSERT_TRUE(collector->waitReady()) << collector->err().constData();
    // Read once, without waiting: a collector that reports ready has already settled the
    // deliveries its predecessor left. The error "restart" tells this case from the "connection"
    // of a dropped one.
    EXPECT_EQ(delivery("front", "state||' '||error"), "unconfirmed restart");
    const QJsonArray rows = result("email.history").value("rows").toArray();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.at(0).toObject().value("state").toString(), "unconfirmed");
    EXPECT_EQ(rows.at(0).toObject().value("error").toString(), "restart");
}

// A collector whose renderer is not beside it keeps its deliveries for a later try.
TEST_F(CollectorEmailTest, RendererMissingBesideTheCollector) {
    // Stopped explicitly, because the assignment below starts the new collector before it destroys
    // the old object.
    ASSERT_EQ(collector->terminate(), 0);
    const QString alone = sandbox.root() + "/alone/orv-collector";
    ASSERT_TRUE(QDir().mkpath(sandbox.root() + "/alone"));
    // Only the program itself is copied into the empty directory, so no renderer is beside it.
    // QFile::copy keeps the permissions, and the copy stays executable.
    ASSERT_TRUE(QFile::copy(orv::test::collectorProgram(), alone));
    collector = std::make_unique<RunningCollector>(
        sandbox, QStringList{"--headless", "--data-dir", sandbox.dataDirectory()},
        sandbox.environment(), alone);
    ASSERT_TRUE(collector->waitReady()) << collector->err().constData();
    // A preview reports the missing renderer to the caller at once. A delivery has no caller to
    // tell, so below it is kept with the error "render" and a retry delay of 60.
    EXPECT_EQ(failure("email.preview"),
              (orv::Error{"render", "Notification renderer unavailable"}));
    save({"unreachable"});
    savePrinter("Front desk", peerValue("silent-udp", "SILENT_UDP_PORT").toInt());
    result("printers.refresh", {{"id", "front"}});
    EXPECT_TRUE(orv::test::waitUntil(
        [&] {
            return delivery("front", "state||' '||error||' '||(next_at-updated_at)") ==
                   "retry-scheduled render 60";
        },
        60000))
        << delivery("front", "state||' '||error").toStdString();
}

}  // namespace
