/*
 * Reads and replaces the stored e-mail settings together with the SMTP password, which lives in a
 * separate credential store. Since the two stores share no transaction, a password change takes
 * two settings writes with the credential change between them, and the generation number ties
 * these steps to the state the caller read.
 */
#include "email/settings_save.h"

namespace orv::email {

Result<QJsonObject> loadSettingsJson(Store& store, const CredentialStore& credentials) {
    Result<Settings> settings = store.loadSettings();
    if (!settings.ok()) return settings.error();
    QJsonObject json = settingsJson(settings.value());
    json.insert("passwordStatus", credentials.mode(kPasswordCredential));
    return json;
}

Result<QJsonObject> saveSettings(Store& store, CredentialStore& credentials,
                                 const QJsonObject& config, PasswordAction action,
                                 SecureBytes password, std::int64_t expectedGeneration) {
    // Its destructor clears the password on each way out, early error returns included, so it is
    // declared before the first of them.
    struct Wipe {
        SecureBytes& bytes;
        ~Wipe() { bytes.clear(); }
    } wipe{password};

    Result<Settings> parsed = readSettings(config);
    if (!parsed.ok()) return parsed.error();
    Result<Settings> current = store.loadSettings();
    if (!current.ok()) return current.error();
    if (current.value().generation != expectedGeneration)
        return Error{"stale-generation", "Settings changed; reload before saving"};
    // An empty replacement is refused here, before anything is written; removing the password
    // takes the Clear action.
    if (action == PasswordAction::Replace && (password.empty() || password.size() > 4096))
        return invalidSettingsError();

    if (action != PasswordAction::Preserve) {
        Settings disabled = current.value();
        disabled.enabled = false;
        Result<bool> written = store.writeSettings(disabled, expectedGeneration, false);
        if (!written.ok()) return written.error();
        // The disabling write has moved the stored generation on by one. A caller that read 7 gets
        // the disabled settings written against 7 and the new ones against 8. If the credential
        // step fails in between, e-mail stays disabled and 7 is stale.
        ++expectedGeneration;
        if (action == PasswordAction::Replace) {
            Result<QString> stored = credentials.write(kPasswordCredential, std::move(password));
            if (!stored.ok()) return stored.error();
        } else {
            Result<bool> removed = credentials.remove(kPasswordCredential);
            if (!removed.ok()) return removed.error();
        }
    }
    Result<bool> written = store.writeSettings(parsed.value(), expectedGeneration, true);
    if (!written.ok()) return written.error();
    return loadSettingsJson(store, credentials);
}

}  // namespace orv::email
