/*
 * Checks how settings JSON is normalised, refused and written back. Small builders assemble an
 * object from its smtp and preferences halves, and the tests vary one half while the other stays
 * plain. Valid forms go through parseSettings, which hands back Settings directly; invalid ones go
 * through readSettings, whose Result carries the error to compare. The last test feeds the output
 * of settingsJson to the parser again.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "email/settings/settings.h"

namespace orv::email {
namespace {

// Malformed text gives an empty object rather than an error, because fromJson then returns a null
// document.
QJsonObject parseJson(const char* text) { return QJsonDocument::fromJson(text).object(); }

// The defaults make a complete but disabled preferences block. A disabled form may leave out host
// and sender, so a case passes or fails on the one field it sets.
QJsonObject withSmtp(const QJsonObject& smtp, bool enabled = false,
                     const QJsonArray& recipients = {}, const QJsonArray& events = {}) {
    return {{"smtp", smtp},
            {"preferences",
             QJsonObject{{"enabled", enabled}, {"recipients", recipients}, {"events", events}}}};
}

// Fills in host and sender because an enabled form lacking either is refused, as the last two
// cases of InvalidFormsFail show.
QJsonObject enabledSettings(const QJsonArray& recipients, const QJsonArray& events = {"recovery"}) {
    return withSmtp({{"host", "mail.example.com"}, {"senderEmail", "alerts@example.com"}}, true,
                    recipients, events);
}

TEST(EmailSettings, ValidFormsNormalise) {
    const Settings empty = parseSettings(
        parseJson(R"({"smtp":{},"preferences":{"enabled":false,"recipients":[],"events":[]}})"));
    // Without a port the security mode decides: 587 for STARTTLS, which is also the default mode,
    // and 465 for tls.
    EXPECT_EQ(empty.port, 587);
    EXPECT_FALSE(empty.tls);
    EXPECT_TRUE(empty.host.isEmpty());
    EXPECT_EQ(parseSettings(withSmtp({{"security", "tls"}})).port, 465);
    // An empty security value is accepted, and an explicit port wins over the default.
    EXPECT_EQ(parseSettings(withSmtp({{"security", ""}, {"port", 2525}})).port, 2525);
    EXPECT_EQ(parseSettings(withSmtp({{"host", "LocalHost "}})).host, "localhost");

    const Settings settings =
        parseSettings(enabledSettings({"Ops@Example.COM", " Ops@example.com", "b@x.org"},
                                      {"recovery", "unreachable", "recovery"}));
    // Trimming and lower-casing the domain make the first two entries equal, so one remains. The
    // local part keeps its capital O.
    EXPECT_EQ(settings.recipients, (QStringList{"Ops@example.com", "b@x.org"}));
    // Unreachable comes first although the input began with recovery, so the order is not the
    // caller's.
    EXPECT_EQ(settings.events, (QList<EventKind>{EventKind::Unreachable, EventKind::Recovery}));

    QJsonArray twenty;
    for (int i = 0; i < 20; ++i) twenty.append(QString("r%1@example.com").arg(i));
    twenty.append("r0@EXAMPLE.com");  // a repeat does not count
    // The limit applies after normalising: 21 entries go in, the last folds onto the first, and 20
    // remain.
    EXPECT_EQ(parseSettings(enabledSettings(twenty)).recipients.size(), 20);
}

TEST(EmailSettings, InvalidFormsFail) {
    QJsonArray twentyOne;
    for (int i = 0; i < 21; ++i) twentyOne.append(QString("r%1@example.com").arg(i));
    // One character over the 64 that SMTP allows in a local part.
    const QString longLocal = QString(65, 'a') + "@example.com";
    // Several values sit just past a limit: ports 0 and 65536, a host of 254 characters, 21
    // recipients. Many cases are disabled forms, so bad values are refused even while mail is off.
    const QList<QJsonObject> cases = {
        {},
        {{"smtp", QJsonObject()}, {"preferences", "x"}},
        withSmtp({{"port", 0}}),
        withSmtp({{"port", 65536}}),
        withSmtp({{"port", 25.5}}),
        withSmtp({{"port", "25"}}),
        withSmtp({{"port", QJsonValue::Null}}),
        withSmtp({{"security", "TLS"}}),
        withSmtp({{"host", QString(254, 'a')}}),
        withSmtp({{"host", "a..b"}}),
        withSmtp({{"host", "-a.b"}}),
        withSmtp({{"host", "a\tb"}}),
        withSmtp({{"username", 5}}),
        withSmtp({}, false, {}, {"Recovery"}),
        withSmtp({}, false, {}, {6}),
        {{"smtp", QJsonObject()},
         {"preferences",
          QJsonObject{{"enabled", false}, {"recipients", QJsonArray()}, {"events", "x"}}}},
        withSmtp({}, false, {longLocal}),
        withSmtp({}, false, {"a\tb@example.com"}),
        withSmtp({}, false, {"ops@example.com\t"}),
        withSmtp({}, false, {"a..b@example.com"}),
        enabledSettings(twentyOne),
        enabledSettings({"ops@example.com"}, {}),
        enabledSettings({}),
        withSmtp({{"senderEmail", "alerts@example.com"}}, true, {"ops@example.com"}, {"recovery"}),
        withSmtp({{"host", "mail.example.com"}}, true, {"ops@example.com"}, {"recovery"}),
    };
    for (const QJsonObject& object : cases) {
        const Result<Settings> result = readSettings(object);
        ASSERT_FALSE(result.ok()) << QJsonDocument(object).toJson().constData();
        // These refusals share one code and text, so the error does not tell which field was
        // wrong.
        EXPECT_EQ(result.error(), (Error{"invalid-email-settings",
                                         "Check email addresses, events and SMTP settings"}));
    }
}

TEST(EmailSettings, JsonFormRoundTrips) {
    Settings settings =
        parseSettings(enabledSettings({"ops@example.com"}, {"low-toner", "unreachable"}));
    settings.generation = 7;
    const QJsonObject json = settingsJson(settings);
    // Comparing the whole text also catches added or renamed keys. QJsonObject keeps its keys
    // sorted, so the text is stable.
    EXPECT_EQ(
        QJsonDocument(json).toJson(QJsonDocument::Compact),
        R"({"generation":7,"preferences":{"enabled":true,"events":["unreachable","low-toner"],)"
        R"("recipients":["ops@example.com"]},"smtp":{"host":"mail.example.com","port":587,)"
        R"("security":"starttls","senderEmail":"alerts@example.com","senderName":"",)"
        R"("username":""}})");
    const Settings back = parseSettings(json);
    EXPECT_EQ(back.events, settings.events);
    EXPECT_EQ(back.recipients, settings.recipients);
    EXPECT_EQ(eventName(6), "recovery");
    // 6 is the last valid number; 7 and -1 lie outside the range and give an empty name.
    EXPECT_EQ(eventName(7), "");
    EXPECT_EQ(eventName(-1), "");
}

}  // namespace
}  // namespace orv::email
