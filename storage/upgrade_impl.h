#pragma once

#include <memory>
#include <vector>

#include <QJsonObject>
#include <QString>

#include "core/platform/data_directory_lock.h"
#include "core/secure_bytes.h"
#include "storage/legacy_database_hold.h"
#include "storage/upgrade.h"

namespace orv {

class CredentialStore;

// The workers throw orv::Error; the public operations run them under the storage guard.
struct Upgrade::Impl {
    explicit Impl(CredentialStore& store) : credentials(store) {}
    ~Impl();

    CredentialStore& credentials;
    std::unique_ptr<DataDirectoryLock> lock;
    std::vector<LegacyDatabaseHold> holds;
    QString dataDirectory;
    QString legacyDirectory;
    QJsonObject manifest;

    QString phase() const;
    QString manifestPath() const;
    QString legacyPath(const QString& file) const;
    QString areaPath(const QString& area, const QString& file) const;

    // The held manifest changes only once the new one is saved, so memory never runs ahead of
    // the checkpoint a later run resumes from.
    void commitManifest(const QJsonObject& next);
    void setPhase(const QString& phase, const QJsonObject& fields = {});

    QJsonObject prepare(const QString& legacyDir, const QString& dataDir);
    void holdLegacyDatabases();
    void checkSourceUnchanged() const;
    void makeCopies();
    void convertWorkingCopies();

    QString credentialName(const QString& kind, const QString& id) const;
    QJsonObject transformCredential(const QString& kind, const QString& id,
                                    const SecureBytes& secret, const QString& area) const;
    QJsonObject importSecret(const QString& kind, const QString& id, const SecureBytes& secret);
    void recordReference(const QString& kind, const QString& id, const QString& name);
    void verifyImports(const QString& area) const;
    void verifyBackups() const;
    void verifyCopies() const;
    void checkSessionManifest(const QJsonObject& sessionManifest) const;
    QJsonObject activate(const QJsonObject& sessionManifest);
    void installCopies();
    QJsonObject rollback(const QJsonObject& sessionManifest);
};

}  // namespace orv
