#pragma once

#include <cstdint>

#include <QJsonObject>

#include "core/credential_store.h"
#include "core/headers/result.h"
#include "core/secure_bytes.h"
#include "email/store.h"

namespace orv::email {

inline constexpr const char* kPasswordCredential = "smtp/collector";

enum class PasswordAction : int { Preserve = 0, Replace = 1, Clear = 2 };

// The stored settings' JSON form with `passwordStatus` added.
Result<QJsonObject> loadSettingsJson(Store& store, const CredentialStore& credentials);

// Validates and stores new settings at the generation the caller read. A password change first
// stores the old settings disabled, so a failed credential write never leaves e-mail sending with
// a password nobody chose. The password is wiped whatever the outcome.
Result<QJsonObject> saveSettings(Store& store, CredentialStore& credentials,
                                 const QJsonObject& config, PasswordAction action,
                                 SecureBytes password, std::int64_t expectedGeneration);

}  // namespace orv::email
