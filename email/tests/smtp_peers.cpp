/*
 * Lets a test run one client dialogue against a mail server and look at what reached the other
 * side. FaultSession sends its script as a line of JSON over a control connection, gets back the
 * port to connect to, and later reads the received lines from the same connection. The dialogue
 * therefore has to run between the constructor and lines(). sendAndWait turns the client's
 * callbacks into a blocking call, and savedMessages reads the records of the ordinary server from
 * disk.
 */
#include "email/tests/smtp_peers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTcpSocket>

#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace orv::email::test {

Settings smtpSettings(quint16 port, bool tls, const QString& user) {
    Settings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.tls = tls;
    settings.username = user;
    settings.senderEmail = "alerts@example.com";
    settings.senderName = "Fleet";
    settings.enabled = true;
    settings.recipients = {"ops@example.com"};
    settings.events = {EventKind::Unreachable};
    return settings;
}

Delivery smtpDelivery(const QString& recipient) {
    Delivery delivery;
    delivery.id = "d1";
    delivery.recipient = recipient;
    delivery.messageId = "<d1@notifications.harborlamp.local>";
    return delivery;
}

QString smtpPassword() { return QStringLiteral("s3cret pass"); }

SendOutcome sendAndWait(SmtpClient& client, const Settings& settings, const QByteArray& message,
                        std::function<Result<bool>(Phase)> phase, int timeoutMs) {
    SendOutcome outcome;
    bool done = false;
    client.send(
        settings, SecureBytes(smtpPassword().toUtf8()), smtpDelivery(), message,
        [&](Phase p) -> Result<bool> {
            // Recorded before the test's own callback answers, so a refused phase is listed too.
            outcome.phases.append(static_cast<int>(p));
            return phase ? phase(p) : Result<bool>(true);
        },
        [&](const SmtpResult& result) {
            outcome.result = result;
            done = true;
        });
    EXPECT_TRUE(orv::test::waitUntil([&] { return done; }, timeoutMs));
    return outcome;
}

struct FaultSession::Impl {
    QTcpSocket control;
    QByteArray received;
    // Returns the next line as an object, or an empty object on timeout. Bytes behind the newline
    // stay in received for the next call.
    QJsonObject readLine(int timeoutMs) {
        orv::test::waitUntil(
            [&] {
                // Runs at each check of the condition, so a line that arrives in pieces is put
                // together.
                received += control.readAll();
                return received.contains('\n');
            },
            timeoutMs);
        const qsizetype end = received.indexOf('\n');
        if (end < 0) return {};
        const QJsonObject object = QJsonDocument::fromJson(received.left(end)).object();
        received.remove(0, end + 1);
        return object;
    }
};

FaultSession::FaultSession(const QJsonObject& script) : impl_(std::make_unique<Impl>()) {
    const QString control = orv::test::peerValue("smtp-fault", "SMTP_FAULT_PORT");
    impl_->control.connectToHost("127.0.0.1", control.toUShort());
    if (!impl_->control.waitForConnected(5000)) {
        // The fatal gtest assertions cannot be used in a constructor, hence the failure and the
        // return. port_ stays 0.
        ADD_FAILURE() << "fault server control port unreachable";
        return;
    }
    impl_->control.write(QJsonDocument(script).toJson(QJsonDocument::Compact) + "\n");
    // A timeout or a reply without a port gives 0, which the check below reports.
    port_ = static_cast<quint16>(impl_->readLine(5000).value("port").toInt());
    EXPECT_NE(port_, 0);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
FaultSession::~FaultSession() = default;

QStringList FaultSession::lines() {
    QStringList lines;
    // Takes the report off the control connection, so a caller that needs the lines twice has to
    // keep the list.
    for (const QJsonValue& line : impl_->readLine(10000).value("lines").toArray())
        lines.append(line.toString());
    return lines;
}

// Empty and zero arguments are left out of the object; a greeting step, for example, has no expect
// key.
QJsonObject step(const QString& expect, const QString& reply, const QString& action, double delay) {
    QJsonObject object;
    if (!expect.isEmpty()) object.insert("expect", expect);
    if (!reply.isEmpty()) object.insert("reply", reply);
    if (!action.isEmpty()) object.insert("action", action);
    if (delay > 0) object.insert("delay", delay);
    return object;
}

QList<QJsonObject> savedMessages(const QString& mode) {
    const QDir dir(orv::test::peerValue("smtp-server", "SMTP_MESSAGES"));
    QList<QJsonObject> messages;
    // The dot after the mode keeps starttls from also matching the files of starttls-noauth.
    // Oldest first depends on file names that sort by age.
    for (const QString& name : dir.entryList({mode + ".*.json"}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            messages.append(QJsonDocument::fromJson(file.readAll()).object());
    }
    return messages;
}

}  // namespace orv::email::test
