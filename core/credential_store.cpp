/*
 * Stores named secrets in a backend and falls back to process memory when the backend or its
 * marker cannot be written. A small marker file per name says whether the backend's copy may be
 * read: read consults the session map first, then goes to the backend only if the marker says
 * persistent. write and remove therefore change the marker before they touch the backend.
 */
#include "core/credential_store.h"

#include <map>

#include <QCryptographicHash>
#include <QDir>

#include "core/platform/private_file_io.h"

namespace orv {
namespace {

// Bounds what is read from a marker file; the longest word written here, persistent, takes 10
// bytes.
constexpr qint64 kMaxMarkerSize = 32;
const QByteArray kPersistent = QByteArrayLiteral("persistent");

bool validName(const QString& name) {
    return !name.isEmpty() && name.size() <= CredentialStore::kMaxNameLength;
}

}  // namespace

const Error& credentialsUnavailableError() {
    static const Error error{"credentials-unavailable",
                             "Credentials unavailable. Enter them again."};
    return error;
}

QString credentialFileStem(const QString& name) {
    return QString::fromLatin1(
        QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex());
}

struct CredentialStore::Impl {
    QString root;
    std::shared_ptr<SecretBackend> backend;
    std::map<QString, SecureBytes> session;

    QString markerPath(const QString& name) const {
        return root + '/' + credentialFileStem(name) + ".mode";
    }

    // Also the place where write and remove get their name checked. Symbolic links are refused for
    // both the directory and the marker, so the word is not written through a link to somewhere
    // else.
    bool writeMarker(const QString& name, const QByteArray& word) const {
        if (!validName(name) || root.isEmpty() || isSymbolicLink(root)) return false;
        if (!makeOwnerOnlyDirectory(root)) return false;
        const QString path = markerPath(name);
        if (isSymbolicLink(path)) return false;
        return savePrivateFile(path, word);
    }

    // Any doubt counts as not persistent: a bad name, a link, an unreadable file or a different
    // word such as session or deleted.
    bool markedPersistent(const QString& name) const {
        if (!validName(name)) return false;
        const QString path = markerPath(name);
        if (isSymbolicLink(root) || isSymbolicLink(path)) return false;
        const std::optional<QByteArray> word = readRegularFile(path, kMaxMarkerSize);
        return word && *word == kPersistent;
    }

    void keepInSession(const QString& name, SecureBytes&& bytes) {
        // Assigning wipes the older value before it is released.
        session[name] = std::move(bytes);
    }
};

CredentialStore::CredentialStore(const QString& root, std::shared_ptr<SecretBackend> backend)
    : impl_(std::make_unique<Impl>()) {
    impl_->root = root.isEmpty() ? QString() : QDir::cleanPath(root);
    impl_->backend = std::move(backend);
}

CredentialStore::~CredentialStore() = default;

Result<QString> CredentialStore::write(const QString& name, SecureBytes&& bytes) {
    // Takes ownership first, so the caller's bytes are consumed even when the checks below reject
    // them.
    SecureBytes secret(std::move(bytes));
    if (!impl_->backend || secret.empty() || secret.size() > kMaxSecretSize) {
        return credentialsUnavailableError();
    }
    // Until the backend's copy is complete, the marker keeps it from being read.
    if (!impl_->writeMarker(name, "session")) return credentialsUnavailableError();
    const Result<bool> stored = impl_->backend->write(name, secret);
    if (!stored.ok() || !stored.value()) {
        (void)impl_->backend->remove(name);
        // The marker still says session, so a later run will not ask the backend for this name,
        // while this process can read the secret from memory.
        impl_->keepInSession(name, std::move(secret));
        return QStringLiteral("session");
    }
    // Without the persistent marker the backend's copy would not be read, so the secret stays in
    // memory and the answer is session.
    if (!impl_->writeMarker(name, kPersistent)) {
        impl_->keepInSession(name, std::move(secret));
        return QStringLiteral("session");
    }
    // An older session value must go, since read would return it ahead of the newly stored one.
    impl_->session.erase(name);
    return QStringLiteral("persistent");
}

Result<SecureBytes> CredentialStore::read(const QString& name) const {
    if (const auto entry = impl_->session.find(name); entry != impl_->session.end()) {
        return entry->second;
    }
    if (!impl_->backend || !impl_->markedPersistent(name)) return credentialsUnavailableError();
    return impl_->backend->read(name);
}

Result<bool> CredentialStore::remove(const QString& name) {
    if (!impl_->backend) return credentialsUnavailableError();
    // Marked first, so the secret stays unreadable even if the backend's removal fails afterwards.
    // If the marker cannot be written, nothing is removed, including the session entry.
    if (!impl_->writeMarker(name, "deleted")) return credentialsUnavailableError();
    impl_->session.erase(name);
    return impl_->backend->remove(name);
}

QString CredentialStore::mode(const QString& name) const {
    if (impl_->session.contains(name)) return QStringLiteral("session");
    return impl_->markedPersistent(name) ? QStringLiteral("persistent")
                                         : QStringLiteral("unavailable");
}

}  // namespace orv
