/*
 * Tests how saveSettings coordinates two stores, the settings row with its generation number and
 * the credential store with the password. Each save names the generation it was based on and is
 * refused when that is no longer current. The fixture's save helper calls saveSettings with its
 * own credential store unless a test passes another, and password reads the secret back. Later
 * saves depend on the generation left by earlier ones, so the steps within a test cannot be
 * reordered.
 */
#include "email/settings_save.h"

#include <QJsonArray>

#include "email/tests/store_fixture.h"

namespace orv::email::test {
namespace {

// Keeps nothing on disk: the credential store holds written secrets for this session.
class SessionBackend final : public SecretBackend {
public:
    // False is a successful result, not an error; the save then reports the password status as
    // "session".
    Result<bool> write(const QString&, const SecureBytes&) override { return false; }
    Result<SecureBytes> read(const QString&) override { return secureStoreUnavailableError(); }
    Result<bool> remove(const QString&) override { return true; }
};

QJsonObject form(bool enabled, const QJsonArray& recipients) {
    return {
        {"smtp", QJsonObject{{"host", "mail.example.com"}, {"senderEmail", "alerts@example.com"}}},
        {"preferences", QJsonObject{{"enabled", enabled},
                                    {"recipients", recipients},
                                    {"events", QJsonArray{"unreachable"}}}}};
}

class SaveSettingsTest : public StoreTest {
protected:
    // The base class is constructed first, so its dir is ready when this path is formed.
    CredentialStore credentials{dir.filePath("credentials"), std::make_shared<SessionBackend>()};
    Result<QJsonObject> save(const QJsonObject& config, PasswordAction action,
                             const QByteArray& password, std::int64_t generation,
                             CredentialStore* target = nullptr) {
        return saveSettings(*store, target ? *target : credentials, config, action,
                            SecureBytes(password), generation);
    }
    QString password() const {
        const Result<SecureBytes> read = credentials.read(kPasswordCredential);
        return read.ok() ? QString::fromUtf8(read.value().toByteArray()) : QString("<none>");
    }
};

TEST_F(SaveSettingsTest, GenerationsAndPassword) {
    const QJsonObject loaded = expectOk(loadSettingsJson(*store, credentials));
    EXPECT_EQ(loaded.value("generation").toInt(), 0);
    EXPECT_EQ(loaded.value("passwordStatus").toString(), "unavailable");

    QJsonObject saved =
        expectOk(save(form(true, {"ops@example.com"}), PasswordAction::Preserve, {}, 0));
    EXPECT_EQ(saved.value("generation").toInt(), 1);
    // Replacing the password raises the generation by two, from 1 to 3: the settings are stored
    // disabled before the credential write and stored again after it. The plain save above took
    // one step.
    saved = expectOk(save(form(true, {"ops@example.com"}), PasswordAction::Replace, "s3cret!", 1));
    EXPECT_EQ(saved.value("generation").toInt(), 3);
    EXPECT_EQ(saved.value("passwordStatus").toString(), "session");
    EXPECT_TRUE(saved.value("preferences").toObject().value("enabled").toBool());
    EXPECT_EQ(password(), "s3cret!");
    // The password must not appear in the settings payload.
    EXPECT_EQ(shell("SELECT count(*) FROM email_settings WHERE payload LIKE '%s3cret%';"), "0");

    const Error stale{"stale-generation", "Settings changed; reload before saving"};
    EXPECT_EQ(save(form(true, {"ops@example.com"}), PasswordAction::Preserve, {}, 2).error(),
              stale);
    const Error invalid{"invalid-email-settings",
                        "Check email addresses, events and SMTP settings"};
    // Enabled mail needs a recipient, and a replacement password must have 1 to 4096 bytes. These
    // saves use the current generation, so only their content can be at fault.
    EXPECT_EQ(save(form(true, {}), PasswordAction::Preserve, {}, 3).error(), invalid);
    EXPECT_EQ(save(form(true, {"ops@example.com"}), PasswordAction::Replace, {}, 3).error(),
              invalid);
    EXPECT_EQ(
        save(form(true, {"ops@example.com"}), PasswordAction::Replace, QByteArray(4097, 'p'), 3)
            .error(),
        invalid);
    // The refused saves have left the generation at 3.
    EXPECT_EQ(expectOk(store->loadSettings()).generation, 3);
    EXPECT_EQ(expectOk(save(form(true, {"ops@example.com"}), PasswordAction::Replace,
                            QByteArray(4096, 'p'), 3))
                  .value("generation")
                  .toInt(),
              5);

    // A disabled form may have no recipients. Clearing the password also takes two steps, from 5
    // to 7.
    saved = expectOk(save(form(false, {}), PasswordAction::Clear, {}, 5));
    EXPECT_EQ(saved.value("generation").toInt(), 7);
    EXPECT_EQ(password(), "<none>");
}

// The credential write fails after the settings were stored disabled: e-mail stays off, the old
// password stays in place, and the caller has to reload.
TEST_F(SaveSettingsTest, FailedPasswordWriteLeavesEmailDisabled) {
    expectOk(save(form(true, {"ops@example.com"}), PasswordAction::Replace, "old", 0));
    // Uses the same directory but has no backend, so its write fails while the fixture's store can
    // still read the old password.
    CredentialStore broken(dir.filePath("credentials"), nullptr);
    const Result<QJsonObject> result =
        save(form(true, {"ops@example.com"}), PasswordAction::Replace, "new", 2, &broken);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, "credentials-unavailable");
    const Settings stored = expectOk(store->loadSettings());
    // Only the first step took place, from 2 to 3. It already carries the new form's recipients,
    // but with mail switched off.
    EXPECT_EQ(stored.generation, 3);
    EXPECT_FALSE(stored.enabled);
    EXPECT_EQ(stored.recipients, QStringList{"ops@example.com"});
    EXPECT_EQ(password(), "old");
}

}  // namespace
}  // namespace orv::email::test
