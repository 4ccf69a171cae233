/*
 * Checks and decodes one chunk of a transfer, giving nothing unless the whole reply is consistent.
 */
#include "settings-ui/transfer_chunk.h"

#include <QJsonValue>

namespace orv {
namespace {

// Base64 turns each started group of 3 bytes into 4 characters: 65538 / 3 * 4 = 87384.
constexpr qint64 kMaxEncodedChars = (kTransferChunkBytes + 2) / 3 * 4;

}  // namespace

std::optional<QByteArray> decodeTransferChunk(const QJsonObject& reply, qint64 offset) {
    const QJsonValue data = reply.value(u"data");
    const QJsonValue next = reply.value(u"nextOffset");
    if (!data.isString() || !next.isDouble()) return std::nullopt;
    const QString text = data.toString();
    if (text.size() > kMaxEncodedChars) return std::nullopt;
    const QByteArray encoded = text.toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    // Encoding again catches what the decoder tolerates: "QQ" decodes like "QQ==" but does not
    // come back the same.
    if (!decoded || decoded.decoded.size() > kTransferChunkBytes ||
        decoded.decoded.toBase64() != encoded) {
        return std::nullopt;
    }
    const double nextOffset = next.toDouble();
    if (nextOffset != double(offset + decoded.decoded.size())) return std::nullopt;
    return std::move(decoded.decoded);
}

}  // namespace orv
