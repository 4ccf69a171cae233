/*
 * Finds test settings in environment variables and in the env files that fixtures leave behind,
 * reading the file anew on each call.
 */
#include "tests/support/peer_env.h"

#include <QFile>
#include <QProcessEnvironment>

namespace orv::test {

QString peerValue(const QString& fixture, const QString& key) {
    const QString root = qEnvironmentVariable("ORV_PEERS_DIR");
    if (root.isEmpty()) return {};
    QFile file(root + "/" + fixture + "/env");
    if (!file.open(QIODevice::ReadOnly)) return {};
    // With the "=" included, the key A_CERT does not match a line A_CERT_OLD=x.
    const QString prefix = key + "=";
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(prefix)) return line.mid(prefix.size());
    }
    return {};
}

QString sourcePath(const QString& relative) {
    QString root = qEnvironmentVariable("ORV_SOURCE_DIR");
    // The path compiled in serves programs started without the variable.
    if (root.isEmpty()) root = QStringLiteral(ORV_TEST_SOURCE_DIR);
    return root + "/" + relative;
}

}  // namespace orv::test
