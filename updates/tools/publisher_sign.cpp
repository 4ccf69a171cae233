// orv-publisher-sign: appends the publisher signature to a program and checks it.
//   sign KEY_PEM FILE   appends the signature block made with the Ed25519 private key
//   pin KEY_PEM         prints the pin of a private or public Ed25519 key
//   verify PIN FILE     checks FILE under the qualified policy of that pin
// sign and verify print one line {"result":{}} or {"error":{"code","message"}}; exit 0 or 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QtEndian>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/headers/platform/unique_fd.h"
#include "updates/installation/publisher_policy.h"

namespace {

using namespace orv;
using namespace orv::updates;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

int answer(const Result<QJsonObject>& result) {
    const QJsonObject line = result.ok() ? QJsonObject{{"result", result.value()}}
                                         : QJsonObject{{"error", result.error().toJson()}};
    std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).append('\n').constData(), stdout);
    return result.ok() ? 0 : 1;
}

Error usage() { return {"invalid-request", "Invalid signing arguments"}; }
Error badKey() { return {"invalid-key", "Key is not an Ed25519 key"}; }
Error notSigned() { return {"signing-failed", "File could not be signed"}; }

// A private key when the PEM holds one, else its public key.
Key readKey(const QString& path, bool requirePrivate) {
    QFile file(path);
    Key key(nullptr, &EVP_PKEY_free);
    // An unreadable file gives the same null key as a file without a usable key, so callers report
    // both as a bad key.
    if (!file.open(QIODevice::ReadOnly)) return key;
    const QByteArray pem = file.readAll();
    // The BIO reads straight from the buffer of pem without copying it, so pem has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())), &BIO_free);
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key && !requirePrivate) {
        // The failed private read has already consumed the first BIO, so the second attempt needs
        // a new one at the start of the text.
        bio.reset(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
        key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    }
    // A failed attempt leaves entries in the OpenSSL error queue of this thread, even when the
    // second attempt succeeds.
    ERR_clear_error();
    // The fixed sizes used later, 32 bytes for the public key and 64 for the signature, hold only
    // for Ed25519.
    if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) key.reset();
    return key;
}

QByteArray rawPublicKey(EVP_PKEY* key) {
    QByteArray raw(32, Qt::Uninitialized);
    // Passed in as the room available and set by the call to the length written. Failure gives an
    // empty array, which callers test for.
    size_t size = 32;
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) !=
            1 ||
        size != 32) {
        return {};
    }
    return raw;
}

QByteArray bigEndian(quint64 value) {
    char bytes[8];
    qToBigEndian(value, bytes);
    return QByteArray(bytes, 8);
}

// Hashes the file, signs the hash together with the length, then appends the block. The length is
// that of the unsigned content and must stay the same until the append.
Result<QJsonObject> sign(const QString& keyPath, const QString& path) {
    const Key key = readKey(keyPath, true);
    if (!key) return badKey();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return notSigned();
    const qint64 length = file.size();
    // A shorter file cannot end with the magic. A file that does is refused, so a second block is
    // never stacked on the first.
    if (length >= 8) {
        file.seek(length - 8);
        if (file.read(8) == kPublisherMagic.toByteArray()) {
            return Error{"already-signed", "File is already signed"};
        }
        // Reading the tail moved the position to the end, and the hash has to cover the file from
        // its first byte.
        file.seek(0);
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Ending exactly at length shows that the bytes hashed match the size that goes into the
    // signed message.
    if (!hash.addData(&file) || file.pos() != length) return notSigned();
    file.close();

    const QByteArray message = publisherSignedMessage(hash.result(), static_cast<quint64>(length));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    QByteArray signature(64, Qt::Uninitialized);
    size_t signatureSize = 64;
    const QByteArray publicKey = rawPublicKey(key.get());
    // No digest is named because Ed25519 hashes internally and signs the whole message in one
    // call.
    if (publicKey.isEmpty() || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                       &signatureSize, reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<size_t>(message.size())) != 1 ||
        signatureSize != 64) {
        ERR_clear_error();
        return notSigned();
    }
    // With a magic of 8 bytes the block takes 8 + 32 + 64 + 8 + 8 = 120 bytes, so a file of 1,000
    // bytes grows to 1,120 and stores 1,000 as its length. The closing magic is what the check for
    // an existing signature looks for.
    const QByteArray trailer = kPublisherMagic.toByteArray() + publicKey + signature +
                               bigEndian(static_cast<quint64>(length)) +
                               kPublisherMagic.toByteArray();
    // O_APPEND puts the block at the end without a seek, and O_NOFOLLOW makes the open fail if the
    // last path component is a symbolic link.
    const UniqueFd fd(
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    // The file was closed after hashing, so its size is compared again before anything is written.
    // The order of the conditions matters: write runs only after the size matches, and a short
    // write counts as failure.
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || status.st_size != length ||
        ::write(fd.get(), trailer.constData(), static_cast<size_t>(trailer.size())) !=
            trailer.size() ||
        ::fsync(fd.get()) != 0) {
        return notSigned();
    }
    return QJsonObject{};
}

// The policy check takes a directory and a name relative to it, so the path is split. The same pin
// goes into both the configuration and the policy.
Result<QJsonObject> verify(const QString& pin, const QString& path) {
    const QFileInfo info(path);
    InstallerConfig config;
    config.coreRelative = info.fileName();
    config.publisherIdentity = pin;
    return verifyPublisherPolicy(
        info.absolutePath(), config,
        {{"publisherPolicy", QJsonObject{{"mode", "qualified"}, {"identity", pin}}}});
}

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    // Gives an empty string when there are no arguments, which matches no command and ends in the
    // usage error.
    const QString command = arguments.value(0);
    if (command == "pin" && arguments.size() == 2) {
        const Key key = readKey(arguments[1], false);
        // The pin comes from the public half, so a private key and its public key print the same
        // one.
        const QString pin = key ? publisherPin(rawPublicKey(key.get())) : QString();
        if (pin.isEmpty()) return answer(badKey());
        std::puts(qPrintable(pin));
        return 0;
    }
    if (command == "sign" && arguments.size() == 3) return answer(sign(arguments[1], arguments[2]));
    if (command == "verify" && arguments.size() == 3) {
        return answer(verify(arguments[1], arguments[2]));
    }
    return answer(usage());
}
