#pragma once

#include <optional>

#include <QByteArray>
#include <QJsonObject>

namespace orv {

inline constexpr qint64 kTransferChunkBytes = 65536;

// The bytes of one chunk of a transfer from the collector, read at offset: `data` canonical
// standard base64 of at most kTransferChunkBytes bytes and `nextOffset` exactly offset plus their
// number. Anything else, so nothing is ever pieced together from a short, long or garbled chunk.
std::optional<QByteArray> decodeTransferChunk(const QJsonObject& reply, qint64 offset);

}  // namespace orv
