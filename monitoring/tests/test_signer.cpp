/*
 * Drives the openssl program to make a key pair and sign with it, and builds JSON test data around
 * the result. The private key stays in a file that each signing call hands to openssl, while the
 * public half is kept as text. A failed key generation is not thrown but shows as an empty public
 * key, so valid() has to be checked before use.
 */
#include "monitoring/tests/test_signer.h"

#include <atomic>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

namespace orv::test {

namespace {

// Gives an empty array when the program cannot start, runs over 30 seconds, crashes or exits with
// a non-zero code. The exit code is meaningful only after a normal exit, hence the order of the
// checks.
QByteArray runOpenssl(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        return {};
    }
    return process.readAllStandardOutput();
}

// Shared by all signers in the process, so two made in one directory get, say, key-0.pem and
// key-1.pem and neither overwrites the other's key.
std::atomic<int> keyCounter{0};

}  // namespace

TestSigner::TestSigner(const QString& directory, const QString& algorithm)
    : directory_(directory),
      keyPath_(directory + QStringLiteral("/key-%1.pem").arg(keyCounter.fetch_add(1))) {
    QStringList generate = {"genpkey", "-algorithm", algorithm, "-out", keyPath_};
    if (algorithm == QLatin1String("EC"))
        generate << "-pkeyopt"
                 << "ec_paramgen_curve:P-256";
    // The result can be ignored: without a key file the export below fails too and leaves
    // publicKeyPem_ empty.
    runOpenssl(generate);
    publicKeyPem_ = QString::fromLatin1(runOpenssl({"pkey", "-in", keyPath_, "-pubout"}));
}

QByteArray TestSigner::sign(const QByteArray& message) const {
    const QString input = directory_ + QStringLiteral("/message.bin");
    const QString output = directory_ + QStringLiteral("/signature.bin");
    QFile file(input);
    if (!file.open(QIODevice::WriteOnly) || file.write(message) != message.size()) return {};
    // Closing flushes the buffered message, which openssl must find complete on disk.
    file.close();
    runOpenssl({"pkeyutl", "-sign", "-inkey", keyPath_, "-rawin", "-in", input, "-out", output});
    QFile signature(output);
    return signature.open(QIODevice::ReadOnly) ? signature.readAll() : QByteArray();
}

QJsonObject signedEnvelope(const TestSigner& signer, const QString& keyId,
                           const QByteArray& payload) {
    // The signature covers the raw payload bytes, not their Base64 text: a payload of {} travels
    // as e30= but is signed as its two original bytes.
    return {{"keyId", keyId},
            {"payload", QString::fromLatin1(payload.toBase64())},
            {"signature", QString::fromLatin1(signer.sign(payload).toBase64())}};
}

QJsonObject smallSupportCatalog(int revision) {
    const QJsonObject connection{{"port", 161}, {"version", "2c"}};
    const QJsonObject fallback{{"id", "generic"},
                               {"brand", "Generic"},
                               {"modelLabel", "Standard printer"},
                               {"match", QJsonObject{{"models", QJsonArray()},
                                                     {"families", QJsonArray()},
                                                     {"objectIdPrefixes", QJsonArray()}}},
                               {"connection", connection},
                               {"readerId", "generic"}};
    const QJsonObject pantum{{"id", "pantum-p3010"},
                             {"brand", "Pantum"},
                             {"modelLabel", "Pantum P3010"},
                             {"match", QJsonObject{{"models", QJsonArray{"Pantum P3010DW"}},
                                                   {"families", QJsonArray{"Pantum P3010DW"}},
                                                   {"objectIdPrefixes", QJsonArray()}}},
                             {"connection", connection},
                             {"readerId", "pantum-snmp"}};
    return {{"schemaVersion", 1},
            {"revision", revision},
            {"minCollectorVersion", "0.1.0"},
            {"profiles", QJsonArray{fallback, pantum}}};
}

QByteArray compactJson(const QJsonObject& object) {
    // Compact output has no added spaces and the keys are sorted, so equal objects give the same
    // bytes to sign.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace orv::test
