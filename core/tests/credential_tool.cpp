// Test helper: one credential-store operation in a process of its own, printed as one JSON line.
//   credential_tool <root> write <name> <size> <seed>   a secret of size bytes made from seed
//   credential_tool <root> read|mode|remove <name>
// read prints the SHA-256 of the secret, never the secret.
#include <cstdio>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonDocument>

#include "core/credential_store.h"
#include "core/platform/process_start.h"
#include "core/platform/protected_file_backend.h"

int main(int argc, char** argv) {
    orv::prepareProcess();
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 4) return 64;
    const QString root = arguments.at(1);
    const QString command = arguments.at(2);
    const QString name = arguments.at(3);
    orv::CredentialStore store(root, orv::makeProtectedFileBackend(root));

    QJsonObject line;
    const auto failed = [&line](const orv::Error& error) { line = error.toJson(); };
    if (command == "write" && arguments.size() == 6) {
        const QByteArray seed = arguments.at(5).toUtf8();
        orv::SecureBytes secret;
        for (qsizetype size = arguments.at(4).toLongLong(); size > 0; size -= seed.size()) {
            secret.append(seed.left(size));
        }
        const auto result = store.write(name, std::move(secret));
        result.ok() ? void(line.insert("result", result.value())) : failed(result.error());
    } else if (command == "read") {
        const auto result = store.read(name);
        if (result.ok()) {
            const QByteArray digest = QCryptographicHash::hash(
                QByteArrayView(result.value().data(), result.value().size()),
                QCryptographicHash::Sha256);
            line.insert("sha256", QString::fromLatin1(digest.toHex()));
        } else {
            failed(result.error());
        }
    } else if (command == "mode") {
        line.insert("mode", store.mode(name));
    } else if (command == "remove") {
        const auto result = store.remove(name);
        result.ok() ? void(line.insert("result", result.value())) : failed(result.error());
    } else {
        return 64;
    }
    std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    return 0;
}
