#pragma once

#include <QList>
#include <QMap>
#include <QTimer>
#include <QUrl>

#include "updates/client/transport.h"

namespace orv::test {

// An update transport that answers from replies scripted per URL path, from the event loop as the
// HTTPS transport does, and records what was asked. It applies the transport's contract (one
// request at a time, callbacks in order, the failure codes) so client logic can be tested without
// a server; the HTTPS transport itself is tested against the fake update server.
class ScriptedTransport : public updates::Transport {
public:
    struct Reply {
        int status = 200;
        updates::HeaderMap headers;
        QByteArray body;
        bool stall = false;  // never answers until cancelled
    };

    // Replies for a path are used in order; the last one stays for later requests.
    void serve(const QString& path, Reply reply) { replies_[path].append(std::move(reply)); }
    void clear() { replies_.clear(); }
    // What a path without replies gets; 404 unless set.
    void serveOthers(Reply reply) { others_ = std::move(reply); }

    QStringList requested;

    void get(const QUrl& url, qint64, const QByteArray&, HeadersCallback onHeaders,
             ChunkCallback onChunk, DoneCallback onDone) override {
        if (pending_) return onDone(Error{"check-failed", "Update request failed"});
        requested.append(url.toString());
        QList<Reply>& queue = replies_[url.path()];
        const Reply reply = queue.isEmpty()    ? others_
                            : queue.size() > 1 ? queue.takeFirst()
                                               : queue.first();
        pending_ = std::make_shared<DoneCallback>(std::move(onDone));
        if (reply.stall) return;
        QTimer::singleShot(0, [this, pending = pending_, reply, url, onHeaders, onChunk] {
            if (pending != pending_) return;
            bool ok = (reply.status == 200 || reply.status == 206) &&
                      onHeaders(reply.status, reply.headers);
            for (qsizetype at = 0; ok && at < reply.body.size(); at += 65536) {
                ok = onChunk(reply.body.mid(at, 65536));
            }
            const bool bootstrap =
                url.path() == "/api/updates/v1/transitions" && reply.status == 409;
            finish(ok ? Result<QJsonObject>(QJsonObject{})
                      : Result<QJsonObject>(
                            Error{bootstrap ? "bootstrap-required" : "verification-failed",
                                  "Update request failed"}));
        });
    }

    void cancel() override {
        if (pending_) finish(Error{"verification-failed", "Update request failed"});
    }

    bool inFlight() const { return pending_ != nullptr; }

private:
    void finish(Result<QJsonObject> result) {
        const auto done = std::move(pending_);
        pending_.reset();
        (*done)(std::move(result));
    }

    QMap<QString, QList<Reply>> replies_;
    Reply others_{404, {}, {}, false};
    std::shared_ptr<DoneCallback> pending_;
};

}  // namespace orv::test
