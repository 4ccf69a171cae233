#pragma once

#include <memory>

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace orv::test {

// The one account of the mail servers of tests/peers.
inline constexpr char kMailUser[] = "mailer";
QString mailPassword();

// The messages the aiosmtpd server's STARTTLS mode saved for exactly this one recipient.
QList<QJsonObject> messagesTo(const QString& recipient);

// One session of the scripted fault server (smtp-fault.sh): the steps it plays, over TLS from
// the connection's start, and the lines it received.
class FaultMailServer {
public:
    explicit FaultMailServer(const QJsonArray& steps);
    ~FaultMailServer();
    quint16 port() const { return port_; }
    // Every line the server received, once the session ended.
    QStringList lines();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    quint16 port_ = 0;
};

// A dialogue that accepts everything up to the data, then does what `afterData` says.
QJsonArray faultDialogue(const QJsonObject& afterData);
QJsonObject faultStep(const QString& expect, const QString& reply, const QString& action = {});

}  // namespace orv::test
