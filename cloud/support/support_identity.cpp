/*
 * Makes, stores and uses an Ed25519 key pair through OpenSSL's EVP calls. Both public methods take
 * one path: load or create the private key, derive the public key from it and, when a request is
 * given, sign a JSON array built from that request. Only the public key is cached, so each
 * signature loads the private key again through the credential store. Helpers throw on failure;
 * identity() turns that into a Result, while signRequest() lets it reach the caller.
 */
#include "cloud/support/support_identity.h"

#include <openssl/evp.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "core/credential_store.h"
#include "core/headers/guard.h"
#include "core/secure_bytes.h"
#include "storage/cloud_store.h"

namespace orv {

namespace {

// Raw Ed25519 private and public keys are both 32 bytes, so one size checks either.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

[[noreturn]] void unverifiable() {
    throwError("invalid-response", "Printer access settings could not be verified");
}

// A fresh key's raw private bytes; the buffer OpenSSL filled is wiped with the key.
SecureBytes generatePrivateKey() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) unverifiable();
    SecureBytes raw(QByteArray(kKeySize, '\0'));
    // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
    // second check on it.
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                     &size) != 1 ||
        size != kKeySize) {
        unverifiable();
    }
    return raw;
}

// Keeps a missing member's place in the signed array as an explicit null, so the positions of the
// others do not depend on which members are present.
QJsonValue orNull(const QJsonValue& value) {
    return value.isUndefined() ? QJsonValue(QJsonValue::Null) : value;
}

}  // namespace

struct SupportIdentity::Impl {
    CloudStore& cloud;
    CredentialStore& credentials;
    Clock clock;
    QJsonObject cache;

    // The private key, made and stored persistently on first use.
    SecureBytes loadKey() {
        const QString name = "support_identity_" + unwrap(cloud.installationId());
        // Any mode but "unavailable" means that the stored key is read. A failed read throws and
        // never leads to a new key, which would change the installation's identity.
        if (credentials.mode(name) != QLatin1String("unavailable")) {
            return unwrap(credentials.read(name));
        }
        SecureBytes key = generatePrivateKey();
        // The write consumes its argument, so it gets a copy and the original can still be
        // returned.
        SecureBytes stored = key;
        if (unwrap(credentials.write(name, std::move(stored))) != QLatin1String("persistent")) {
            // A key that ends with this run would make every proof of it worthless later.
            (void)credentials.remove(name);
            throwError("credentials-unavailable",
                       "Collector access identity could not be stored. Contact your "
                       "administrator.");
        }
        return key;
    }
};

SupportIdentity::SupportIdentity(CloudStore& cloud, CredentialStore& credentials, Clock clock)
    : impl(std::make_unique<Impl>(Impl{cloud, credentials, std::move(clock), {}})) {}

SupportIdentity::~SupportIdentity() = default;

Result<QJsonObject> SupportIdentity::identity() {
    return guardStorage([&] { return signRequest(QJsonValue(), std::nullopt); });
}

QJsonObject SupportIdentity::signRequest(const QJsonValue& serverId,
                                         const std::optional<QJsonObject>& request) {
    // Only a call without a request may use the cache; a proof depends on the request and the time
    // and is made afresh.
    if (!request && !impl->cache.isEmpty()) return impl->cache;
    const SecureBytes raw = impl->loadKey();
    if (raw.size() != kKeySize) unverifiable();
    const Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.bytes(), raw.size()));
    if (!key) unverifiable();
    QByteArray publicKey(kKeySize, '\0');
    std::size_t publicSize = kKeySize;
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()),
                                    &publicSize) != 1 ||
        publicSize != kKeySize) {
        unverifiable();
    }
    QJsonObject result{{"publicKey", QString::fromLatin1(publicKey.toBase64())}};
    if (request) {
        const qint64 issuedAt = impl->clock().toMSecsSinceEpoch();
        // Element order and compact form are part of what is signed. With no server id and no
        // endpoint the text is, for example, [null,"c1","i1",null,"r1",1700000000000]. The same
        // issuedAt is returned below, so the text can be rebuilt for verification.
        const QByteArray message =
            QJsonDocument(QJsonArray{orNull(serverId), orNull(request->value("customerId")),
                                     orNull(request->value("installationId")),
                                     orNull(request->value("endpoint")),
                                     orNull(request->value("requestId")), issuedAt})
                .toJson(QJsonDocument::Compact);
        const std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
        QByteArray signature(kSignatureSize, '\0');
        std::size_t signatureSize = kSignatureSize;
        if (!context ||
            EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                           &signatureSize, reinterpret_cast<const unsigned char*>(message.data()),
                           static_cast<std::size_t>(message.size())) != 1 ||
            signatureSize != kSignatureSize) {
            unverifiable();
        }
        result["issuedAt"] = issuedAt;
        result["signature"] = QString::fromLatin1(signature.toBase64());
    }
    // Leaves out issuedAt and signature, so a later identity() cannot return an old proof.
    impl->cache = QJsonObject{{"publicKey", result.value("publicKey")}};
    return result;
}

}  // namespace orv
