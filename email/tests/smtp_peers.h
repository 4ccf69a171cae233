#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include "email/delivery.h"
#include "email/settings/settings.h"
#include "email/smtp_client.h"

namespace orv::email::test {

// Settings for a mail server on 127.0.0.1 with the peers' one account.
Settings smtpSettings(quint16 port, bool tls, const QString& user = "mailer");
Delivery smtpDelivery(const QString& recipient = "ops@example.com");
QString smtpPassword();

struct SendOutcome {
    SmtpResult result;
    QList<int> phases;  // the phases the client reported, in order
};

// Runs one dialogue to its end. A null phase answer records every phase.
SendOutcome sendAndWait(SmtpClient& client, const Settings& settings, const QByteArray& message,
                        std::function<Result<bool>(Phase)> phase = {}, int timeoutMs = 30000);

// One session of the scripted fault server: the steps it plays and the lines it received.
class FaultSession {
public:
    explicit FaultSession(const QJsonObject& script);
    ~FaultSession();
    quint16 port() const { return port_; }
    // Every line the server received, once the session ended.
    QStringList lines();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    quint16 port_ = 0;
};

QJsonObject step(const QString& expect, const QString& reply, const QString& action = {},
                 double delay = 0);

// The messages the aiosmtpd server of `mode` saved so far, oldest first.
QList<QJsonObject> savedMessages(const QString& mode);

}  // namespace orv::email::test
