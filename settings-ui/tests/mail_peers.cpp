/*
 * Lets a test see what a mail client sent, by reading back the JSON records one server saved to a
 * directory or by scripting a second server over a TCP control connection on 127.0.0.1. For the
 * scripted server, the constructor sends the steps as one line of JSON and takes the mail port
 * from the line that comes back; lines() then takes the next line, with what the session received.
 * Both replies go through one buffer, so their order matters. faultStep and faultDialogue build
 * the steps.
 */
#include "settings-ui/tests/mail_peers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTcpSocket>

#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace orv::test {

QString mailPassword() { return QStringLiteral("s3cret pass"); }

// Compares the whole rcptTos array, so a message to this recipient and a second one is left out.
// Files that can't be opened are skipped, and the result follows file name order.
QList<QJsonObject> messagesTo(const QString& recipient) {
    const QDir dir(peerValue("smtp-server", "SMTP_MESSAGES"));
    QList<QJsonObject> messages;
    for (const QString& name : dir.entryList({"starttls.*.json"}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
        if (record.value("rcptTos").toArray() == QJsonArray{recipient}) messages.append(record);
    }
    return messages;
}

struct FaultMailServer::Impl {
    QTcpSocket control;
    QByteArray received;
    // Bytes past the first newline stay in the buffer for the next call. A timeout, or a line that
    // is no JSON object, gives an empty object.
    QJsonObject readLine(int timeoutMs) {
        waitUntil(
            [&] {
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

FaultMailServer::FaultMailServer(const QJsonArray& steps) : impl_(std::make_unique<Impl>()) {
    impl_->control.connectToHost("127.0.0.1",
                                 peerValue("smtp-fault", "SMTP_FAULT_PORT").toUShort());
    if (!impl_->control.waitForConnected(5000)) {
        ADD_FAILURE() << "fault server control port unreachable";
        return;
    }
    const QJsonObject script{{"tls", true}, {"steps", steps}};
    impl_->control.write(QJsonDocument(script).toJson(QJsonDocument::Compact) + "\n");
    port_ = static_cast<quint16>(impl_->readLine(5000).value("port").toInt());
    EXPECT_NE(port_, 0);
}

FaultMailServer::~FaultMailServer() = default;

// Takes a reply off the connection, so keep the result rather than calling again for the same
// session.
QStringList FaultMailServer::lines() {
    QStringList lines;
    for (const QJsonValue& line : impl_->readLine(10000).value("lines").toArray()) {
        lines.append(line.toString());
    }
    return lines;
}

// An empty argument leaves its key out of the step altogether.
QJsonObject faultStep(const QString& expect, const QString& reply, const QString& action) {
    QJsonObject object;
    if (!expect.isEmpty()) object.insert("expect", expect);
    if (!reply.isEmpty()) object.insert("reply", reply);
    if (!action.isEmpty()) object.insert("action", action);
    return object;
}

QJsonArray faultDialogue(const QJsonObject& afterData) {
    // No expect here, because in SMTP the server speaks first.
    return {faultStep("", "220 fault ready\r\n"),
            faultStep("EHLO", "250-fault\r\n250 AUTH PLAIN\r\n"),
            faultStep("AUTH PLAIN", "235 ok\r\n"),
            faultStep("MAIL FROM", "250 ok\r\n"),
            faultStep("RCPT TO", "250 ok\r\n"),
            faultStep("DATA", "354 go\r\n"),
            afterData};
}

}  // namespace orv::test
