// The SMTP client against aiosmtpd and the scripted fault server. The test CA is added to the
// default TLS configuration here, in test code; smtp_system_trust_test runs with the system
// store alone.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include "email/tests/smtp_peers.h"
#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace orv::email::test {
namespace {

using orv::test::peerValue;

// Text that is not a number from 0 to 65535 becomes port 0.
quint16 serverPort(const char* key) { return peerValue("smtp-server", key).toUShort(); }

// The lines with one and two leading dots test dot-stuffing, and the missing final line end tests
// that the client completes the last line. The text before the first dot is also the mark by which
// mine() finds these messages.
const QByteArray kMessage =
    "Subject: test\r\n\r\nfirst line\r\n.starts with a dot\r\n..two dots\r\nlast line";

// One client serves all the dialogues of a test in turn, so state left over from one dialogue
// would show in the next. Each test gets a fresh client.
class SmtpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once, before the first test. The default configuration belongs to the whole process
        // and applies only to connections made after the change, so it must be set before a client
        // connects.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(peerValue("test-ca", "TEST_CA_CERT"));
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    SmtpClient client;
};

// The indexes matter to callers of faultAt: 0 greeting, 1 EHLO, 2 AUTH, 3 MAIL, 4 RCPT, 5 DATA, 6
// message text, 7 QUIT. Inserting a step shifts the faults of the tests below. There is no
// STARTTLS step, so the script only suits a session with implicit TLS.
QJsonArray happyPath() {
    return {step("", "220 fault ready\r\n"),
            step("EHLO collector.harborlamp.local", "250-fault\r\n250 AUTH PLAIN LOGIN\r\n"),
            step("AUTH PLAIN", "235 ok\r\n"),
            step("MAIL FROM:<alerts@example.com>", "250 ok\r\n"),
            step("RCPT TO:<ops@example.com>", "250 ok\r\n"),
            step("DATA", "354 go\r\n"),
            step("<data>", "250 queued\r\n"),
            step("QUIT", "", "close")};
}

// Other tests use the same mail server: these are the messages of this file, told apart by the
// start of their text.
QList<QJsonObject> mine(const QString& mode) {
    QList<QJsonObject> kept;
    for (const QJsonObject& record : savedMessages(mode)) {
        // Compares only the text before the first dot. A message whose dot lines were damaged is
        // therefore still found, and the full comparison in the test then reports it.
        if (QByteArray::fromBase64(record.value("data").toString().toLatin1())
                .startsWith(kMessage.left(kMessage.indexOf('.')))) {
            kept.append(record);
        }
    }
    return kept;
}

// The happy path over implicit TLS with step `index` replaced and the rest dropped.
QJsonObject faultAt(qsizetype index, const QJsonObject& replacement) {
    // With index 4 the loop removes steps 7 down to 4, which leaves greeting, EHLO, AUTH and MAIL
    // in front of the replacement.
    QJsonArray steps = happyPath();
    while (steps.size() > index) steps.removeLast();
    steps.append(replacement);
    return {{"tls", true}, {"steps", steps}};
}

TEST_F(SmtpClientTest, DeliversOverStartTlsAndImplicitTls) {
    // The folder may already hold matching messages, so the test counts the growth and looks only
    // at the new records.
    const qsizetype before = mine("starttls").size();
    // Sent once without and once with the final line end. Both must arrive with exactly one, so
    // the client may add it only where it is missing.
    for (const QByteArray& message : {kMessage, kMessage + "\r\n"}) {
        const SendOutcome outcome =
            sendAndWait(client, smtpSettings(serverPort("SMTP_STARTTLS_PORT"), false), message);
        EXPECT_EQ(outcome.result, (SmtpResult{SmtpKind::Accepted, ""}));
        // The callback is asked once, for phase 1. An accepted message brings no second call,
        // unlike the 421 after data further down.
        EXPECT_EQ(outcome.phases, QList<int>{1});
    }
    const QList<QJsonObject> saved = mine("starttls");
    ASSERT_EQ(saved.size(), before + 2);
    // Relies on savedMessages returning the oldest first, so that the new records are at the end.
    for (const QJsonObject& record : saved.mid(before)) {
        EXPECT_EQ(record.value("mailFrom").toString(), "alerts@example.com");
        EXPECT_EQ(record.value("rcptTos").toArray(), QJsonArray{"ops@example.com"});
        EXPECT_EQ(record.value("user").toString(), "mailer");
        EXPECT_EQ(record.value("mechanism").toString(), "PLAIN");
        EXPECT_TRUE(record.value("tlsAtAuth").toBool());
        EXPECT_EQ(QByteArray::fromBase64(record.value("data").toString().toLatin1()),
                  kMessage + "\r\n");
    }

    const SendOutcome tls =
        sendAndWait(client, smtpSettings(serverPort("SMTP_TLS_PORT"), true), kMessage);
    EXPECT_EQ(tls.result, (SmtpResult{SmtpKind::Accepted, ""}));
    const QList<QJsonObject> overTls = mine("tls");
    // Fatal on purpose, because last() must not be called on an empty list.
    ASSERT_FALSE(overTls.isEmpty());
    EXPECT_EQ(overTls.last().value("user").toString(), "mailer");

    // No user name: no AUTH, even where the server offers it.
    Settings anonymous = smtpSettings(serverPort("SMTP_STARTTLS_NOAUTH_PORT"), false, "");
    EXPECT_EQ(sendAndWait(client, anonymous, kMessage).result.kind, SmtpKind::Accepted);
    const QList<QJsonObject> unnamed = mine("starttls-noauth");
    ASSERT_FALSE(unnamed.isEmpty());
    EXPECT_EQ(unnamed.last().value("user").toString(), "");
    EXPECT_EQ(unnamed.last().value("mechanism").toString(), "");
}

TEST_F(SmtpClientTest, RefusesWhatItCannotTrust) {
    // A certificate that fails the check and a server without STARTTLS give the same permanent
    // result. The client does not fall back to an unencrypted dialogue.
    const SmtpResult certificate{SmtpKind::Permanent, "certificate"};
    EXPECT_EQ(
        sendAndWait(client, smtpSettings(serverPort("SMTP_PLAIN_PORT"), false), kMessage).result,
        certificate);
    EXPECT_EQ(sendAndWait(client, smtpSettings(serverPort("SMTP_UNTRUSTED_PORT"), false), kMessage)
                  .result,
              certificate);
    // Listening on 127.0.0.2, which the certificate does not name.
    Settings otherName = smtpSettings(serverPort("SMTP_OTHER_NAME_PORT"), false);
    otherName.host = "127.0.0.2";
    EXPECT_EQ(sendAndWait(client, otherName, kMessage).result, certificate);
    EXPECT_EQ(
        sendAndWait(client, smtpSettings(serverPort("SMTP_TLS_UNTRUSTED_PORT"), true), kMessage)
            .result,
        certificate);

    FaultSession noStartTls({{"steps", QJsonArray{step("", "220 hi\r\n"),
                                                  step("EHLO", "250-hi\r\n250 AUTH PLAIN\r\n")}}});
    EXPECT_EQ(sendAndWait(client, smtpSettings(noStartTls.port(), false), kMessage).result,
              certificate);
    // EHLO is all the server received, so neither the password nor the message was sent in the
    // clear, although AUTH PLAIN was offered.
    EXPECT_EQ(noStartTls.lines(), QStringList{"EHLO collector.harborlamp.local\r\n"});

    FaultSession implicit({{"tls", true},
                           {"certificate", "untrusted"},
                           {"steps", QJsonArray{step("", "220 hi\r\n")}}});
    EXPECT_EQ(sendAndWait(client, smtpSettings(implicit.port(), true), kMessage).result,
              certificate);
    // With implicit TLS the handshake comes first, so its failure means that not even EHLO was
    // sent.
    EXPECT_TRUE(implicit.lines().isEmpty());

    // A 220 to STARTTLS with more bytes behind it: whatever came in the clear stays out.
    FaultSession injected(
        {{"steps", QJsonArray{step("", "220 hi\r\n"), step("EHLO", "250-hi\r\n250 STARTTLS\r\n"),
                              step("STARTTLS", "220 go ahead\r\n250-AUTH PLAIN ")}}});
    // The bytes behind the 220 do not form a complete line. The client has to notice leftover
    // input as such, not just a further whole reply.
    EXPECT_EQ(sendAndWait(client, smtpSettings(injected.port(), false), kMessage).result,
              (SmtpResult{SmtpKind::Permanent, "protocol"}));
    EXPECT_EQ(injected.lines().last(), "STARTTLS\r\n");  // no handshake followed
}

TEST_F(SmtpClientTest, AuthenticationChoices) {
    // Holds the EHLO reply that offers the mechanisms, the steps expected after it, and the
    // outcome.
    struct Case {
        QString ehlo;
        QJsonArray steps;
        SmtpKind kind;
        QString error;
    };
    const QString user = QByteArray("mailer").toBase64();
    const QString pass = smtpPassword().toUtf8().toBase64();
    // PLAIN is chosen even when LOGIN is listed first, the spelling with an equals sign counts as
    // an offer, and a server with neither mechanism gets no AUTH at all. A 535 is permanent, a 454
    // transient. The explicit length 19 is 1 + 6 + 1 + 11; without it the literal would end at its
    // leading zero byte.
    const QList<Case> cases = {
        {"250-hi\r\n250 AUTH LOGIN PLAIN\r\n",
         {step("AUTH PLAIN " + QByteArray("\0mailer\0s3cret pass", 19).toBase64(), "535 no\r\n")},
         SmtpKind::Permanent,
         "authentication"},
        {"250-hi\r\n250 AUTH=LOGIN\r\n",
         {step("AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"), step(user, "334 UGFzc3dvcmQ6\r\n"),
          step(pass, "454 later\r\n")},
         SmtpKind::Transient,
         "authentication"},
        {"250-hi\r\n250 AUTH CRAM-MD5\r\n", {}, SmtpKind::Permanent, "authentication"},
    };
    for (const Case& c : cases) {
        QJsonArray steps{step("", "220 hi\r\n"), step("EHLO", c.ehlo)};
        for (const QJsonValue& s : c.steps) steps.append(s);
        FaultSession session({{"tls", true}, {"steps", steps}});
        EXPECT_EQ(sendAndWait(client, smtpSettings(session.port(), true), kMessage).result,
                  (SmtpResult{c.kind, c.error}))
            << c.ehlo.toStdString();
        // EHLO plus one line for each expected step: 2, 4 and 1 for the three cases. Nothing, not
        // even QUIT, may follow the failure.
        EXPECT_EQ(session.lines().size(), 1 + c.steps.size()) << c.ehlo.toStdString();
    }

    FaultSession noPassword({{"tls", true}, {"steps", happyPath()}});
    bool done = false;
    SmtpResult result;
    // Calls send() directly because sendAndWait always passes the password. A user name with an
    // empty password must end as an authentication failure.
    client.send(
        smtpSettings(noPassword.port(), true), SecureBytes(), smtpDelivery(), kMessage,
        [](Phase) -> Result<bool> { return true; },
        [&](const SmtpResult& r) {
            result = r;
            done = true;
        });
    ASSERT_TRUE(orv::test::waitUntil([&] { return done; }, 10000));
    EXPECT_EQ(result, (SmtpResult{SmtpKind::Permanent, "authentication"}));
}

TEST_F(SmtpClientTest, RepliesAndFaultsMapToOutcomes) {
    // The field at is an index into happyPath(), recordPhases is the callback's answer to phases
    // other than DataSending, and phases lists the calls expected, in order.
    struct Case {
        const char* name;
        qsizetype at;
        QJsonObject replacement;
        bool recordPhases;
        SmtpResult expected;
        QList<int> phases;
    };
    // The first line has 4 + 4100 + 2 = 4106 bytes. It is well formed and a valid last line
    // follows, so only the length can be the reason for the failure.
    const QString longLine = "250-" + QString(4100, 'x') + "\r\n250 ok\r\n";
    // Before the message text is sent, the reply decides: 4xx is transient, 5xx permanent, a
    // malformed reply a protocol error. Afterwards the server may already have taken the message.
    // A 421 is still a clear refusal, but only if the callback accepts phase 0; without that, or
    // with a lost or unexpected reply, the outcome is unconfirmed.
    const QList<Case> cases = {
        {"550 to RCPT",
         4,
         step("RCPT", "550 unknown\r\n"),
         true,
         {SmtpKind::Permanent, "recipient"},
         {}},
        {"451 to RCPT",
         4,
         step("RCPT", "451 later\r\n"),
         true,
         {SmtpKind::Transient, "recipient"},
         {}},
        {"mixed codes",
         1,
         step("EHLO", "250-fault\r\n251 AUTH PLAIN\r\n"),
         true,
         {SmtpKind::Permanent, "protocol"},
         {}},
        {"bare code", 1, step("EHLO", "250\r\n"), true, {SmtpKind::Permanent, "protocol"}, {}},
        {"bare LF", 1, step("EHLO", "250 fault\n"), true, {SmtpKind::Permanent, "protocol"}, {}},
        {"long line", 1, step("EHLO", longLine), true, {SmtpKind::Permanent, "protocol"}, {}},
        {"421 after data",
         6,
         step("<data>", "421 bye\r\n"),
         true,
         {SmtpKind::Transient, "protocol"},
         {1, 0}},
        {"421 after data, not recorded",
         6,
         step("<data>", "421 bye\r\n"),
         false,
         {SmtpKind::Unconfirmed, "storage"},
         {1, 0}},
        {"dropped after data",
         6,
         step("<data>", "", "close"),
         true,
         {SmtpKind::Unconfirmed, "connection"},
         {1}},
        {"unexpected code after data",
         6,
         step("<data>", "354 again\r\n"),
         true,
         {SmtpKind::Unconfirmed, "protocol"},
         {1}},
    };
    for (const Case& c : cases) {
        FaultSession session(faultAt(c.at, c.replacement));
        // DataSending is granted in every case, so where recordPhases is false the refusal comes
        // at the second call, after the text has been sent.
        const SendOutcome outcome = sendAndWait(
            client, smtpSettings(session.port(), true), kMessage,
            [&](Phase p) -> Result<bool> { return p == Phase::DataSending || c.recordPhases; });
        EXPECT_EQ(outcome.result, c.expected) << c.name;
        EXPECT_EQ(outcome.phases, c.phases) << c.name;
        // The lines are not needed here. The call waits for the server's report on this session
        // before the next case begins.
        session.lines();
    }

    // 251 goes on like 250.
    QJsonObject script = faultAt(4, step("RCPT", "251 forwarded\r\n"));
    QJsonArray steps = script.value("steps").toArray();
    // faultAt ended the script at step 4, so DATA, the message text and QUIT are put back for the
    // dialogue to finish.
    for (qsizetype i = 5; i < happyPath().size(); ++i) steps.append(happyPath().at(i));
    FaultSession relayed({{"tls", true}, {"steps", steps}});
    EXPECT_EQ(sendAndWait(client, smtpSettings(relayed.port(), true), kMessage).result.kind,
              SmtpKind::Accepted);
    const QStringList lines = relayed.lines();
    // The fault server reports lines as they were sent, so the stuffing is visible: one leading
    // dot becomes two, and two become three.
    EXPECT_TRUE(lines.contains("..starts with a dot\r\n"));
    EXPECT_TRUE(lines.contains("...two dots\r\n"));
    EXPECT_EQ(lines.last(), "QUIT\r\n");

    // The phase callback refusing phase 1: nothing of the message leaves.
    FaultSession refused({{"tls", true}, {"steps", happyPath()}});
    const SendOutcome outcome = sendAndWait(client, smtpSettings(refused.port(), true), kMessage,
                                            [](Phase) -> Result<bool> { return false; });
    // Transient rather than unconfirmed: DATA had been sent, but none of the text, so the server
    // cannot have taken the message.
    EXPECT_EQ(outcome.result, (SmtpResult{SmtpKind::Transient, "storage"}));
    EXPECT_EQ(refused.lines().last(), "DATA\r\n");
}

TEST_F(SmtpClientTest, TimeLimits) {
    FaultSession silent(
        {{"tls", true}, {"steps", QJsonArray{step("", "220 hi\r\n"), step("EHLO", "", "stall")}}});
    QElapsedTimer timer;
    timer.start();
    // The 90 seconds exceed the helper's default wait, so that the client's own limit ends the
    // dialogue first.
    EXPECT_EQ(sendAndWait(client, smtpSettings(silent.port(), true), kMessage, {}, 90000).result,
              (SmtpResult{SmtpKind::Transient, "timeout"}));
    // Half a second of slack below a step limit of 15 seconds. An earlier end would mean that the
    // client gave up too soon.
    EXPECT_GE(timer.elapsed(), 14500);

    // Every step within the step limit, the whole dialogue over the message limit. The step limit
    // is far above a step's time even on a busy machine, so only the message limit can end it.
    SmtpClient quick({std::chrono::milliseconds(15000), std::chrono::milliseconds(3000)}, nullptr);
    QJsonArray slow;
    for (const QJsonValue& s : happyPath()) {
        QJsonObject delayed = s.toObject();
        // Eight steps of 0.6 seconds need 4.8 seconds, more than the 3 allowed, while each step
        // alone is far below 15.
        delayed.insert("delay", 0.6);
        slow.append(delayed);
    }
    FaultSession session({{"tls", true}, {"steps", slow}});
    timer.restart();
    EXPECT_EQ(sendAndWait(quick, smtpSettings(session.port(), true), kMessage).result,
              (SmtpResult{SmtpKind::Transient, "timeout"}));
    EXPECT_GE(timer.elapsed(), 2900);
    // Staying under the step limit shows that the message limit was the one that fired.
    EXPECT_LT(timer.elapsed(), 14500);
}

TEST_F(SmtpClientTest, BusyCancelAndInvalidInput) {
    FaultSession session({{"tls", true}, {"steps", happyPath()}});
    bool firstDone = false;
    SmtpResult first;
    // Sent without waiting, because the second send() has to find this dialogue still open.
    client.send(
        smtpSettings(session.port(), true), SecureBytes(smtpPassword().toUtf8()), smtpDelivery(),
        kMessage, [](Phase) -> Result<bool> { return true; },
        [&](const SmtpResult& r) {
            first = r;
            firstDone = true;
        });
    std::optional<SmtpResult> second;
    client.send(
        smtpSettings(session.port(), true), SecureBytes(), smtpDelivery(), kMessage,
        [](Phase) -> Result<bool> { return true; }, [&](const SmtpResult& r) { second = r; });
    // Checked without running the event loop: the refusal arrives before send() returns. The first
    // dialogue goes on undisturbed and is accepted.
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, (SmtpResult{SmtpKind::Permanent, "busy"}));
    ASSERT_TRUE(orv::test::waitUntil([&] { return firstDone; }, 10000));
    EXPECT_EQ(first.kind, SmtpKind::Accepted);

    FaultSession beforeData({{"tls", true}, {"steps", happyPath()}});
    bool cancelled = false;
    client.send(
        smtpSettings(beforeData.port(), true), SecureBytes(smtpPassword().toUtf8()), smtpDelivery(),
        kMessage, [](Phase) -> Result<bool> { return true; },
        [&](const SmtpResult& r) {
            EXPECT_EQ(r, (SmtpResult{SmtpKind::Cancelled, "cancelled"}));
            cancelled = true;
        });
    // No events have run since send(), so no message text has gone out and the result is
    // Cancelled. The callback runs inside cancel(), which is why the flag can be checked at once.
    client.cancel();
    EXPECT_TRUE(cancelled);

    FaultSession afterData(faultAt(6, step("<data>", "", "stall")));
    const SendOutcome outcome = sendAndWait(client, smtpSettings(afterData.port(), true), kMessage,
                                            [&](Phase) -> Result<bool> {
                                                // The callback is asked just before the text is
                                                // sent. By 300 ms later the server has the text and
                                                // stalls at step 6, so the cancel comes when the
                                                // client cannot know whether the message was taken,
                                                // and the result is Unconfirmed.
                                                QTimer::singleShot(300, [&] { client.cancel(); });
                                                return true;
                                            });
    EXPECT_EQ(outcome.result, (SmtpResult{SmtpKind::Unconfirmed, "cancelled"}));

    const SmtpResult configuration{SmtpKind::Permanent, "configuration"};
    Settings noHost = smtpSettings(25, true);
    noHost.host.clear();
    Settings noSender = smtpSettings(25, true);
    noSender.senderEmail.clear();
    // Each entry spoils one input: no host, no sender, a line break in the recipient, a message
    // one byte over 4 MiB (4194304), and an empty phase callback.
    struct Case {
        Settings settings;
        QString recipient;
        qsizetype size;
        bool phase;
    } cases[] = {{noHost, "ops@example.com", 10, true},
                 {noSender, "ops@example.com", 10, true},
                 {smtpSettings(25, true), "ops@example.com\n", 10, true},
                 {smtpSettings(25, true), "ops@example.com", 4194305, true},
                 {smtpSettings(25, true), "ops@example.com", 10, false}};
    for (const Case& c : cases) {
        std::optional<SmtpResult> result;
        // Both arms of the conditional are written as PhaseCallback, because a lambda and an empty
        // callback have no common type of their own.
        client.send(c.settings, SecureBytes(smtpPassword().toUtf8()), smtpDelivery(c.recipient),
                    QByteArray(c.size, 'm'),
                    c.phase ? SmtpClient::PhaseCallback([](Phase) -> Result<bool> { return true; })
                            : SmtpClient::PhaseCallback(),
                    [&](const SmtpResult& r) { result = r; });
        // The result is there when send() returns, so these inputs are refused up front and no
        // server has to listen on port 25.
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, configuration);
    }
}

// Destroyed during a dialogue: the held callback is dropped, never called.
TEST_F(SmtpClientTest, DestructionDropsTheCallback) {
    // The stall at EHLO keeps the dialogue open, so the client still holds the callback when it is
    // destroyed.
    FaultSession session(faultAt(1, step("EHLO", "", "stall")));
    // Declared outside the block so that it outlives the client and a late call would be seen.
    bool called = false;
    {
        SmtpClient local;
        local.send(
            smtpSettings(session.port(), true), SecureBytes(smtpPassword().toUtf8()),
            smtpDelivery(), kMessage, [](Phase) -> Result<bool> { return true; },
            [&](const SmtpResult&) { called = true; });
        // The condition is never true, so this runs the event loop for the full 500 ms and lets
        // the dialogue reach the stall.
        orv::test::waitUntil([] { return false; }, 500);
    }
    // Whatever the destruction left to deliver.
    orv::test::drainEvents();
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace orv::email::test
