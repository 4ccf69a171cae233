#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include "email/condition.h"

namespace orv::email {

// A claimed delivery: one incident's message to one recipient, for one attempt.
struct Delivery {
    QString id;
    QString incidentId;
    QString printerId;
    QString recipient;
    QString messageId;
    QJsonObject snapshot;  // the event snapshot
    QList<Condition> conditions;
    QDateTime createdAt;
    QDateTime expiresAt;
    int attempt = 0;  // the attempt now starting, from 1
};

enum class SmtpKind : int {
    Accepted = 0,
    Transient = 1,
    Permanent = 2,
    Unconfirmed = 3,
    Cancelled = 4
};

// The outcome of one send.
struct SmtpResult {
    SmtpKind kind = SmtpKind::Accepted;
    QString error;

    bool operator==(const SmtpResult&) const = default;
};

// The stored error word of an outcome's code: known words as they are, anything else "send-failed".
QString errorName(const QString& code);

}  // namespace orv::email
