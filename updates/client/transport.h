#pragma once

#include <functional>

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QUrl>

#include "core/headers/result.h"

namespace orv::updates {

// Response header names in lower case, mapped to their values as received; a repeated name keeps
// the later value.
using HeaderMap = QMap<QByteArray, QByteArray>;

// The update client's one way to the update distribution server: a streaming HTTPS GET with
// optional resume, one transfer at a time.
class Transport {
public:
    // Called at most once, with 200 or 206, before any chunk; false refuses the response.
    using HeadersCallback = std::function<bool(int status, const HeaderMap& headers)>;
    // The body in order, in pieces of at most 65,536 bytes; false stops the transfer.
    using ChunkCallback = std::function<bool(const QByteArray& chunk)>;
    // Once per get (unless the transport is destroyed first): an empty object on success.
    using DoneCallback = std::function<void(Result<QJsonObject>)>;

    // Destroying the transport calls none of the pending request's callbacks.
    virtual ~Transport() = default;
    // An offset above 0 resumes at that byte when the entity is still `etag`. A refused request
    // answers onDone before get returns.
    virtual void get(const QUrl& url, qint64 offset, const QByteArray& etag,
                     HeadersCallback onHeaders, ChunkCallback onChunk, DoneCallback onDone) = 0;
    // Aborts the transfer in flight, which then fails through its onDone; nothing otherwise.
    virtual void cancel() = 0;
};

}  // namespace orv::updates
