#pragma once

#include <cstdint>

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include "core/headers/result.h"

namespace orv::email {

// The printer events that can trigger an e-mail; the numbers are stored in condition objects.
enum class EventKind : int {
    Unreachable = 0,
    LowToner = 1,
    PaperJam = 2,
    PaperEmpty = 3,
    CoverOpen = 4,
    OtherFault = 5,
    Recovery = 6,
};

inline constexpr int kEventKindCount = 7;

// The JSON name of an event number, or "" for a number outside 0 to 6.
QString eventName(int kind);

struct Settings {
    QString host;
    QString username;
    QString senderName;
    QString senderEmail;
    quint16 port = 587;
    bool tls = false;
    bool enabled = false;
    QStringList recipients;
    QList<EventKind> events;  // distinct, in EventKind order
    std::int64_t generation = 0;

    bool hasEvent(EventKind kind) const { return events.contains(kind); }
};

inline constexpr int kMaxRecipients = 20;

// Throws "invalid-email-settings" "Check email addresses, events and SMTP settings" on any
// violation; the result has generation 0.
Settings parseSettings(const QJsonObject& object);
// parseSettings as a result; anything but an orv::Error becomes "storage".
Result<Settings> readSettings(const QJsonObject& object);
// The address with its domain lower-cased, or the same error.
QString normalizeAddress(const QString& text);
QJsonObject settingsJson(const Settings& settings);

const Error& invalidSettingsError();

}  // namespace orv::email
