/*
 * Turns the JSON form of the e-mail settings into a checked Settings value and back.
 * parseSettings() reads the smtp and preferences objects field by field through small helpers that
 * throw one shared error at the first violation, and readSettings() turns that throw into a
 * result. Fields are checked even while e-mail is disabled, but empty ones are refused only when
 * it is enabled. settingsJson() writes a form that parseSettings() accepts again, apart from the
 * generation, which parsing ignores.
 */
#include "email/settings/settings.h"

#include <exception>

#include <QJsonArray>
#include <QJsonValue>
#include <QRegularExpression>

namespace orv::email {
namespace {

// The position of each name is its EventKind number: eventName() indexes this table and
// readEvents() casts the index back. Reordering it would change the meaning of stored numbers.
const char* const kEventNames[kEventKindCount] = {"unreachable", "low-toner",  "paper-jam",
                                                  "paper-empty", "cover-open", "other-fault",
                                                  "recovery"};

// Being noreturn, it can end a branch that would otherwise have to return a value, as in the
// search inside readEvents().
[[noreturn]] void fail() { throw invalidSettingsError(); }

// Refuses codes 0 to 31 and 127. CR and LF matter most, because addresses are placed in SMTP
// command lines, where a line break would end one command and begin another.
bool hasControlCharacter(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() < 32 || c.unicode() == 127) return true;
    }
    return false;
}

// A missing field reads as empty, but a JSON null is not a string and fails. The length is counted
// in UTF-16 units before trimming, so surrounding spaces use up part of the maximum.
QString readSettingText(const QJsonObject& object, const char* name, qsizetype maximum) {
    const QJsonValue value = object.value(QLatin1String(name));
    if (value.isUndefined()) return {};
    if (!value.isString()) fail();
    const QString text = value.toString();
    if (hasControlCharacter(text) || text.size() > maximum) fail();
    return text.trimmed();
}

// ASCII only, with exactly one "@", as neither side of the pattern admits another. Consecutive
// dots do pass here and are refused separately in normalizeAddress().
const QRegularExpression& addressPattern() {
    static const QRegularExpression pattern(QStringLiteral(
        "^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?$"));
    return pattern;
}

// The first and last characters must be letters or digits. Single-label names and dotted IPv4
// addresses pass; an IPv6 address fails because of its colons.
const QRegularExpression& hostPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?$"));
    return pattern;
}

quint16 readPort(const QJsonObject& smtp, bool tls) {
    const QJsonValue value = smtp.value("port");
    if (value.isUndefined()) return tls ? 465 : 587;
    if (!value.isDouble()) fail();
    const double number = value.toDouble();
    // Written as a negated range so that NaN fails too, and placed before the cast because
    // converting a double outside int's range is undefined. A fraction fails the second test:
    // 587.5 becomes 587, which differs from 587.5.
    if (!(number >= 1 && number <= 65535) ||
        number != static_cast<double>(static_cast<int>(number)))
        fail();
    return static_cast<quint16>(number);
}

QList<EventKind> readEvents(const QJsonArray& names) {
    // Marking kinds and then collecting them in number order removes duplicates and fixes the
    // order that Settings promises: "recovery", "low-toner", "low-toner" becomes LowToner,
    // Recovery.
    bool seen[kEventKindCount] = {};
    for (const QJsonValue& value : names) {
        if (!value.isString()) fail();
        const int kind = [&] {
            for (int i = 0; i < kEventKindCount; ++i) {
                if (value.toString() == QLatin1String(kEventNames[i])) return i;
            }
            fail();
        }();
        seen[kind] = true;
    }
    QList<EventKind> events;
    for (int i = 0; i < kEventKindCount; ++i) {
        if (seen[i]) events.append(static_cast<EventKind>(i));
    }
    return events;
}

}  // namespace

const Error& invalidSettingsError() {
    static const Error error{"invalid-email-settings",
                             "Check email addresses, events and SMTP settings"};
    return error;
}

QString eventName(int kind) {
    if (kind < 0 || kind >= kEventKindCount) return {};
    return QLatin1String(kEventNames[kind]);
}

QString normalizeAddress(const QString& text) {
    if (text.size() > 254 || !addressPattern().match(text).hasMatch() ||
        text.contains(QLatin1String("..")))
        fail();
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    // The index of "@" is the length of the local part, so 64 characters pass and 65 fail. The
    // pattern has already made sure that an "@" exists.
    if (at > 64) fail();
    // Only the domain is lower-cased, since its case has no meaning; the local part may be
    // case-sensitive for the receiving server and stays as written.
    return text.left(at + 1) + text.mid(at + 1).toLower();
}

Settings parseSettings(const QJsonObject& object) {
    const QJsonValue smtpValue = object.value("smtp");
    const QJsonValue preferencesValue = object.value("preferences");
    if (!smtpValue.isObject() || !preferencesValue.isObject()) fail();
    const QJsonObject smtp = smtpValue.toObject();
    const QJsonObject preferences = preferencesValue.toObject();

    Settings settings;
    settings.host = readSettingText(smtp, "host", 253).toLower();
    settings.username = readSettingText(smtp, "username", 256);
    settings.senderName = readSettingText(smtp, "senderName", 256);
    settings.senderEmail = readSettingText(smtp, "senderEmail", 254);
    if (!settings.host.isEmpty() && (!hostPattern().match(settings.host).hasMatch() ||
                                     settings.host.contains(QLatin1String(".."))))
        fail();
    if (!settings.senderEmail.isEmpty())
        settings.senderEmail = normalizeAddress(settings.senderEmail);

    QString security = readSettingText(smtp, "security", 16);
    // Missing or empty security means STARTTLS. It must be settled before the port, whose default
    // depends on it: 465 for TLS, 587 for STARTTLS.
    if (security.isEmpty()) security = QStringLiteral("starttls");
    if (security != QLatin1String("tls") && security != QLatin1String("starttls")) fail();
    settings.tls = security == QLatin1String("tls");
    settings.port = readPort(smtp, settings.tls);

    const QJsonValue enabled = preferences.value("enabled");
    if (!enabled.isBool()) fail();
    settings.enabled = enabled.toBool();
    const QJsonValue recipients = preferences.value("recipients");
    const QJsonValue events = preferences.value("events");
    if (!recipients.isArray() || !events.isArray()) fail();
    for (const QJsonValue& value : recipients.toArray()) {
        if (!value.isString() || hasControlCharacter(value.toString())) fail();
        const QString address = normalizeAddress(value.toString().trimmed());
        // Duplicates are dropped after normalizing and before counting, so two spellings that
        // differ only in domain case are one recipient, and a repeated address does not fail a
        // list that already holds 20.
        if (settings.recipients.contains(address)) continue;
        if (settings.recipients.size() == kMaxRecipients) fail();
        settings.recipients.append(address);
    }
    settings.events = readEvents(events.toArray());

    // Disabled settings may be incomplete, which lets a half-filled form be stored. Enabling needs
    // a host, a sender, a recipient and an event.
    if (settings.enabled && (settings.host.isEmpty() || settings.senderEmail.isEmpty() ||
                             settings.recipients.isEmpty() || settings.events.isEmpty()))
        fail();
    return settings;
}

Result<Settings> readSettings(const QJsonObject& object) {
    try {
        return parseSettings(object);
    } catch (const Error& error) {
        return error;
    } catch (const std::exception&) {
        return Error{"storage", "Local storage operation failed"};
    }
}

QJsonObject settingsJson(const Settings& settings) {
    QJsonArray events;
    for (const EventKind kind : settings.events) events.append(eventName(static_cast<int>(kind)));
    return {
        {"smtp", QJsonObject{{"host", settings.host},
                             {"port", static_cast<int>(settings.port)},
                             {"security", settings.tls ? "tls" : "starttls"},
                             {"username", settings.username},
                             {"senderName", settings.senderName},
                             {"senderEmail", settings.senderEmail}}},
        {"preferences", QJsonObject{{"enabled", settings.enabled},
                                    {"recipients", QJsonArray::fromStringList(settings.recipients)},
                                    {"events", events}}},
        {"generation", static_cast<qint64>(settings.generation)},
    };
}

}  // namespace orv::email
