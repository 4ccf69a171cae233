#pragma once

#include <memory>

#include <QObject>

#include "updates/client/transport.h"

namespace orv::updates {

// The update transport over Qt's network access manager: redirects never followed, the peer
// verified against the default TLS configuration, the body streamed in reads of at most 64 KiB.
// Metadata paths get short time limits; HTTP 409 on the transitions is "bootstrap-required".
// The callbacks run inside the reply's signals: they must not destroy the transport.
class HttpsTransport : public QObject, public Transport {
    Q_OBJECT

public:
    explicit HttpsTransport(QObject* parent = nullptr);
    ~HttpsTransport() override;

    void get(const QUrl& url, qint64 offset, const QByteArray& etag, HeadersCallback onHeaders,
             ChunkCallback onChunk, DoneCallback onDone) override;
    void cancel() override;

private:
    struct State;
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace orv::updates
