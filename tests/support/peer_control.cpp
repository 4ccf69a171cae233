#include "tests/support/peer_control.h"

#include <QJsonDocument>
#include <QTcpSocket>

namespace orv::test {

QByteArray controlPeer(int port, const QByteArray& method, const QByteArray& path,
                       const QJsonObject& body) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    if (!socket.waitForConnected(5000)) return {};
    const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
    socket.write(method + " " + path + " HTTP/1.0\r\nContent-Type: application/json\r\n" +
                 "Content-Length: " + QByteArray::number(payload.size()) + "\r\n\r\n" + payload);
    QByteArray answer;
    // The peer marks the end of its answer by closing the connection; 10 seconds without new data
    // also end the loop.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000)) {
        answer += socket.readAll();
    }
    answer += socket.readAll();
    const qsizetype split = answer.indexOf("\r\n\r\n");
    // The status line goes with the headers, so an error status still yields its body.
    return split < 0 ? QByteArray() : answer.mid(split + 4);
}

}  // namespace orv::test
