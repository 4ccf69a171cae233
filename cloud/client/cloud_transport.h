#pragma once

#include <functional>

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include "core/headers/result.h"

namespace orv {

// Only POST carries a body.
enum class HttpMethod { Get = 0, Post = 1 };

// Every request to the cloud service leaves the program through one of these. A transport runs one
// request at a time; each completion is called exactly once.
class CloudTransport {
public:
    using Completion = std::function<void(Result<QJsonObject>)>;

    virtual ~CloudTransport() = default;
    // POST sends the body as compact JSON; GET sends none.
    virtual void request(HttpMethod method, const QUrl& server, const QString& path,
                         const QByteArray& token, const QJsonObject& body, Completion done) = 0;
    // The installed channel ("", "stable" or "preview") travels in a header.
    virtual void postUpdateStatus(const QUrl& server, const QByteArray& token,
                                  const QJsonObject& status, const QString& installedChannel,
                                  Completion done) = 0;
    // Aborts the running printer-support access request with that id; it completes through its
    // own done.
    virtual void cancelSupportRequest(const QString& requestId) = 0;
    // A POST of a ready-made body.
    virtual void postBytes(const QUrl& server, const QString& path, const QByteArray& token,
                           const QByteArray& body, Completion done) = 0;
};

}  // namespace orv
