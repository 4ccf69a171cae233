/*
 * Talks to a Python process, started anew for each request, by JSON on its standard input and
 * output. makeKeys(), peerRelease() and peerEnvelope() phrase their requests for metadataPeer(),
 * while trustJson() and compact() work without the peer. Keys from makeKeys() feed both sides of a
 * check: peerEnvelope() sends the private half back for signing, and trustJson() lists the public
 * half. ADD_FAILURE() marks the test failed without stopping it, so callers go on with empty
 * results.
 */
#include "tests/support/update_metadata_peer.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QProcess>

#include "core/build_info.h"
#include "tests/support/peer_env.h"

namespace orv::test {

QJsonValue metadataPeer(const QJsonValue& request) {
    QProcess peer;
    peer.start("/usr/bin/python3", {sourcePath("tests/peers/update_metadata.py")});
    if (!peer.waitForStarted(10000)) {
        ADD_FAILURE() << "the update metadata peer did not start";
        return {};
    }
    peer.write(request.isArray() ? QJsonDocument(request.toArray()).toJson()
                                 : QJsonDocument(request.toObject()).toJson());
    // End of input tells the peer that the request is complete; one that reads to the end would
    // otherwise wait on.
    peer.closeWriteChannel();
    peer.waitForFinished(60000);
    const QJsonDocument answer = QJsonDocument::fromJson(peer.readAllStandardOutput());
    // A null document means output that is empty or not JSON, which counts as a failure even with
    // exit code 0.
    if (peer.exitStatus() != QProcess::NormalExit || peer.exitCode() != 0 || answer.isNull()) {
        ADD_FAILURE() << "update metadata peer failed: "
                      << peer.readAllStandardError().toStdString();
        return {};
    }
    return answer.isArray() ? QJsonValue(answer.array()) : QJsonValue(answer.object());
}

QList<PeerKey> makeKeys(const QStringList& ids, const QString& type) {
    // The requests carry no id: answers are matched to ids by position, so the first answer
    // becomes the key named ids[0].
    QJsonArray requests;
    for (qsizetype i = 0; i < ids.size(); ++i)
        requests.append(QJsonObject{{"op", "key"}, {"type", type}});
    const QJsonArray answers = metadataPeer(requests).toArray();
    QList<PeerKey> keys;
    // The second bound covers a failed peer, whose null answer turns into an empty array and so
    // into an empty list of keys.
    for (qsizetype i = 0; i < ids.size() && i < answers.size(); ++i) {
        const QJsonObject answer = answers[i].toObject();
        keys.append(
            {ids[i], answer.value("privatePem").toString(), answer.value("publicPem").toString()});
    }
    return keys;
}

QJsonObject trustJson(const QList<PeerKey>& keys, qint64 generation, const QString& origin) {
    QJsonArray trustKeys;
    for (const PeerKey& key : keys) {
        trustKeys.append(QJsonObject{{"id", key.id}, {"publicKeyPem", key.publicPem}});
    }
    return {{"origin", origin}, {"generation", generation}, {"keys", trustKeys}};
}

QJsonObject peerRelease(const QJsonObject& set, const QJsonObject& compatibility,
                        const QStringList& remove) {
    // A failed call falls through each toObject() as an empty object, so the caller gets {} rather
    // than a crash.
    return metadataPeer(QJsonObject{{"op", "release"},
                                    {"target", orv::build_info::target},
                                    {"architecture", orv::build_info::architecture},
                                    {"set", set},
                                    {"compatibility", compatibility},
                                    {"remove", QJsonArray::fromStringList(remove)}})
        .toObject()
        .value("release")
        .toObject();
}

QJsonObject peerEnvelope(const QString& label, const PeerKey& signer, const QByteArray& payload) {
    return metadataPeer(QJsonObject{{"op", "sign"},
                                    {"label", label},
                                    {"signer", signer.signer()},
                                    {"payload", QString::fromUtf8(payload)}})
        .toObject()
        .value("envelope")
        .toObject();
}

// Without whitespace and with sorted keys, equal objects give equal bytes, whatever order their
// members were added in.
QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace orv::test
