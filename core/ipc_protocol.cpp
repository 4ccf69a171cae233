/*
 * Implements the framing, nonces, proofs and request checks of the local protocol. A frame is a
 * big-endian 32-bit length followed by compact JSON; encodeIpcFrame writes one, and
 * IpcFrameDecoder rebuilds objects from chunks of varying size, keeping the unfinished part
 * between calls. For the handshake, ipcProof binds a role and both nonces to the shared key, and
 * verifyIpcProof recomputes that value to compare it.
 */
#include "core/ipc_protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QtEndian>

namespace orv {

namespace {

constexpr qsizetype kNonceBytes = 32;
// Base64 of 32 bytes: ten groups of three give 40 characters, and the two bytes left over give
// three more and one padding sign.
constexpr qsizetype kNonceTextLength = 44;

Error authenticationError() { return {"authentication", "Local authentication failed"}; }

bool isMethodName(const QString& method) {
    if (method.isEmpty() || method.size() > 64) return false;
    // Only ASCII counts, and the first character must be a lower-case letter: "page.read2" passes,
    // "Page" and "page_read" do not.
    const QChar first = method.front();
    if (first < u'a' || first > u'z') return false;
    return std::all_of(method.begin() + 1, method.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'.';
    });
}

}  // namespace

Error ipcProtocolError() { return {"ipc-protocol", "Invalid local protocol frame"}; }

bool isIpcVersion(const QJsonValue& value) {
    return value.isDouble() && value.toDouble() == kIpcProtocolVersion;
}

QString ipcEndpointName(const QString& directory) {
    const QByteArray digest =
        QCryptographicHash::hash(directory.toUtf8(), QCryptographicHash::Sha256).toHex();
    // Keeps 32 hex digits, or 128 bits, so the name's length does not depend on the path. Both
    // ends must use the same spelling, since a trailing slash already gives another name.
    return QStringLiteral("orv-harborlamp-native-") + QString::fromLatin1(digest.left(32));
}

struct IpcFrameDecoder::Impl {
    QByteArray pending;
    // 0 while a header is being gathered, otherwise the length of the body. feed refuses a length
    // of zero, so the two cases cannot be confused.
    quint32 expected = 0;
    bool failed = false;
};

IpcFrameDecoder::IpcFrameDecoder() : impl_(std::make_unique<Impl>()) {}
IpcFrameDecoder::~IpcFrameDecoder() = default;
IpcFrameDecoder::IpcFrameDecoder(IpcFrameDecoder&&) noexcept = default;
IpcFrameDecoder& IpcFrameDecoder::operator=(IpcFrameDecoder&&) noexcept = default;

// Also lifts the failed state, which feed itself leaves set.
void IpcFrameDecoder::reset() { *impl_ = Impl{}; }

qsizetype IpcFrameDecoder::bytesToNextBoundary() const {
    const qsizetype size = impl_->expected == 0 ? kIpcHeaderBytes : qsizetype(impl_->expected);
    // With 100 bytes expected and 30 gathered this gives 70. feed leaves no complete header or
    // body in pending, so the result stays above zero.
    return size - impl_->pending.size();
}

bool IpcFrameDecoder::holdsPartialFrame() const {
    // The first test covers the moment after a header, when pending is empty but a body is still
    // due.
    return !impl_->failed && (impl_->expected != 0 || !impl_->pending.isEmpty());
}

Result<QJsonArray> IpcFrameDecoder::feed(const QByteArray& bytes) {
    Impl& d = *impl_;
    // After a bad frame the start of the next one is unknown, so failure lasts until reset.
    // Objects decoded earlier in the same call are lost with it.
    auto fail = [&d]() -> Result<QJsonArray> {
        d.failed = true;
        d.pending.clear();
        d.expected = 0;
        return ipcProtocolError();
    };
    if (d.failed) return ipcProtocolError();
    QJsonArray objects;
    qsizetype at = 0;
    while (at < bytes.size()) {
        // If a chunk holds a header announcing 10 and four body bytes, the first turn sets
        // expected to 10 and the second stores four and stops. The next call then wants six.
        const qsizetype frameSize = d.expected == 0 ? kIpcHeaderBytes : qsizetype(d.expected);
        const qsizetype wanted = frameSize - d.pending.size();
        const qsizetype taken = std::min(wanted, bytes.size() - at);
        d.pending.append(bytes.constData() + at, taken);
        at += taken;
        if (taken < wanted) break;
        if (d.expected == 0) {
            const quint32 length = qFromBigEndian<quint32>(d.pending.constData());
            d.pending.clear();
            // Tested before body bytes are gathered, so an announced length cannot make pending
            // grow past the limit.
            if (length == 0 || length > quint32(kIpcMaxFrameBytes)) return fail();
            d.expected = length;
            continue;
        }
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(d.pending, &error);
        d.pending.clear();
        d.expected = 0;
        // The count is taken before appending: the last permitted object passes, and one more
        // fails the whole read.
        if (error.error != QJsonParseError::NoError || !document.isObject() ||
            objects.size() >= kIpcMaxFramesPerRead) {
            return fail();
        }
        objects.append(document.object());
    }
    return objects;
}

Result<QByteArray> encodeIpcFrame(const QJsonObject& object) {
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // The limit applies to the JSON text without its header, the same quantity feed checks; it
    // also comes before the narrowing to 32 bits.
    if (text.size() > kIpcMaxFrameBytes) return ipcProtocolError();
    QByteArray frame(kIpcHeaderBytes, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(text.size()), frame.data());
    frame.append(text);
    return frame;
}

Result<QString> makeRandomNonce() {
    unsigned char bytes[kNonceBytes];
    if (RAND_bytes(bytes, int(kNonceBytes)) != 1) {
        return Error{"random", "Cannot initialize local authentication"};
    }
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes), kNonceBytes).toBase64());
}

QByteArray decodeIpcNonce(const QString& text) {
    // Empty bytes signal refusal and cannot be mistaken for a valid result, which has 32.
    if (text.size() != kNonceTextLength) return {};
    const QByteArray encoded = text.toUtf8();
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != kNonceBytes) return {};
    // Only the canonical text of 32 bytes: no stray padding bits, no alternative spellings.
    if (decoded.decoded.toBase64() != encoded) return {};
    return decoded.decoded;
}

Result<QString> ipcProof(const SecureBytes& key, const QString& role, const QString& serverNonce,
                         const QString& clientNonce) {
    if (key.size() != std::size_t(kIpcKeyBytes) || (role != u"client" && role != u"server")) {
        return ipcProtocolError();
    }
    const QByteArray server = decodeIpcNonce(serverNonce);
    const QByteArray client = decodeIpcNonce(clientNonce);
    if (server.isEmpty() || client.isEmpty()) return ipcProtocolError();

    // Both ends must build these bytes in the same order, server nonce first. The role makes the
    // two directions' proofs differ even for equal nonces.
    QByteArray message(kIpcProofLabel);
    message.append(role.toLatin1()).append('/').append(server).append(client);
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t macLength = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                  reinterpret_cast<const unsigned char*>(message.constData()),
                  std::size_t(message.size()), mac, sizeof mac, &macLength) == nullptr ||
        macLength != std::size_t(kNonceBytes)) {
        return authenticationError();
    }
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(mac), kNonceBytes).toBase64());
}

bool verifyIpcProof(const SecureBytes& key, const QString& role, const QString& serverNonce,
                    const QString& clientNonce, const QString& proof) {
    // An HMAC-SHA256 value has 32 bytes like a nonce, so the nonce decoder also enforces the
    // proof's length and canonical text.
    const QByteArray received = decodeIpcNonce(proof);
    if (received.isEmpty()) return false;
    const Result<QString> expected = ipcProof(key, role, serverNonce, clientNonce);
    if (!expected.ok()) return false;
    const QByteArray wanted = decodeIpcNonce(expected.value());
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a proof matched.
    return wanted.size() == received.size() &&
           CRYPTO_memcmp(wanted.constData(), received.constData(), std::size_t(kNonceBytes)) == 0;
}

Result<QJsonObject> validateIpcRequest(const QJsonObject& request, qint64 previousId) {
    // Exactly version, id, method and params; an additional member is refused.
    if (request.size() != 4 || !isIpcVersion(request.value(u"version"))) {
        return ipcProtocolError();
    }
    const QJsonValue id = request.value(u"id");
    if (!id.isDouble()) return ipcProtocolError();
    const double number = id.toDouble();
    // Ids must rise but may skip: after 7, 9 passes while 7 and 8.5 fail.
    if (!std::isfinite(number) || std::trunc(number) != number || number <= double(previousId) ||
        number > double(kIpcMaxRequestId)) {
        return ipcProtocolError();
    }
    if (!request.value(u"params").isObject()) return ipcProtocolError();
    // toString gives an empty string for a value that is not text, and isMethodName refuses that.
    if (!isMethodName(request.value(u"method").toString())) return ipcProtocolError();
    return request;
}

}  // namespace orv
