#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace orv::test {

// One blocking HTTP/1.0 exchange with a peer's control port; no event loop runs meanwhile. The
// answer's body, or empty when the peer could not be reached or answered nothing.
QByteArray controlPeer(int port, const QByteArray& method, const QByteArray& path,
                       const QJsonObject& body = {});

}  // namespace orv::test
