#pragma once

#include <memory>

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"
#include "core/secure_bytes.h"

namespace orv {

class CredentialStore;

// Imports a legacy installation into a data directory once, in checkpointed steps that a later run
// resumes from the manifest D/upgrade.json: prepare, then any number of imports, then activate or
// rollback. The legacy installation is only read; it stays locked against writes while the engine
// lives, and the data directory stays locked for this process.
class Upgrade {
public:
    explicit Upgrade(CredentialStore& credentials);
    Upgrade(const Upgrade&) = delete;
    Upgrade& operator=(const Upgrade&) = delete;
    ~Upgrade();

    // The manifest; once per engine.
    Result<QJsonObject> prepare(const QString& legacyDirectory, const QString& dataDirectory);
    // {"imported": true}; the secret is wiped and released before this returns.
    Result<QJsonObject> importSecret(const QString& kind, const QString& id, SecureBytes&& secret);
    Result<QJsonObject> activate(const QJsonObject& sessionManifest);
    Result<QJsonObject> rollback(const QJsonObject& sessionManifest);

    // {} without a manifest, {"migrationId": id} after an activation; refuses any other state.
    static Result<QJsonObject> checkStartup(const QString& dataDirectory);

    // D/upgrade/<area>/<file>, or D/<file> for a working file that activation already moved.
    QString areaPath(const QString& area, const QString& file) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
