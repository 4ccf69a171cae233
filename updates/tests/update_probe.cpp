// orv-update-probe: runs one check of the update library on files and standard input, so tests
// can drive it as a separate program. Prints one compact line {"result":...} and exits 0, or
// {"error":{"code","message"}} and exits 1.
//   transitions TRUST_FILE                                   < transitions response
//   catalog TRUST_FILE HIGHEST_SEQUENCE LAST_ACCEPTED_MS NOW_MS < catalogue envelope
//   release INSTALLED_FILE                                   < release record
//   lock DIR      takes the state store's lock and holds it until standard input closes
//   identify PID  the identity of a running process
//   fetch URL [OFFSET ETAG]   one GET through the HTTPS transport, accepting any headers:
//                             {"status", "headers", "size", "sha256"} of what arrived
//   fingerprint                                              < registration binding
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <cstdio>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QStringList>

#include "updates/client/https_transport.h"
#include "updates/cloud-follow/registration_binding.h"
#include "updates/installation/process_identity.h"
#include "updates/installation/state_store.h"
#include "updates/metadata/catalog.h"
#include "updates/metadata/release_version.h"
#include "updates/metadata/trust.h"

namespace {

using namespace orv;
using namespace orv::updates;

int answer(const Result<QJsonValue>& result) {
    const QJsonObject line = result.ok() ? QJsonObject{{"result", result.value()}}
                                         : QJsonObject{{"error", result.error().toJson()}};
    std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).append('\n').constData(), stdout);
    return result.ok() ? 0 : 1;
}

Error usage() { return {"invalid-request", "Invalid probe arguments"}; }

QByteArray readInput() {
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly)) return {};
    return input.readAll();
}

QJsonObject readObjectFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

bool readNumber(const QString& text, qint64& number) {
    bool ok = false;
    number = text.toLongLong(&ok);
    return ok;
}

Result<QJsonValue> run(const QStringList& arguments) {
    const QString command = arguments.value(0);
    if (command == "transitions" && arguments.size() == 2) {
        auto trust = readTrust(readObjectFile(arguments[1]));
        if (!trust.ok()) return trust.error();
        auto next = applyTrustTransitions(readInput(), trust.value());
        if (!next.ok()) return next.error();
        return trustToJson(next.value());
    }
    if (command == "catalog" && arguments.size() == 5) {
        CatalogState state;
        qint64 now = 0;
        if (!readNumber(arguments[2], state.highestSequence) ||
            !readNumber(arguments[3], state.lastAcceptedTimeMs) || !readNumber(arguments[4], now)) {
            return usage();
        }
        auto trust = readTrust(readObjectFile(arguments[1]));
        if (!trust.ok()) return trust.error();
        auto catalog = verifyCatalog(readInput(), trust.value(), state, now);
        if (!catalog.ok()) return catalog.error();
        return catalog.value().payload;
    }
    if (command == "release" && arguments.size() == 2) {
        const QJsonObject release = QJsonDocument::fromJson(readInput()).object();
        return QJsonObject{
            {"reason", incompatibilityReason(release, readObjectFile(arguments[1]))}};
    }
    if (command == "fingerprint" && arguments.size() == 1) {
        return bindingFingerprint(QJsonDocument::fromJson(readInput()).object());
    }
    if (command == "identify" && arguments.size() == 2) {
        qint64 pid = 0;
        if (!readNumber(arguments[1], pid) || pid < 0) return usage();
        auto identity = identifyProcess(static_cast<quint64>(pid));
        if (!identity.ok()) return identity.error();
        return processIdentityJson(identity.value());
    }
    return usage();
}

// The lock is reported first and then held while the test decides what to do next.
int holdLock(const QString& directory) {
    StateStore store(directory);
    auto locked = store.lock();
    const int code = answer(locked.ok() ? Result<QJsonValue>(QJsonValue(locked.value()))
                                        : Result<QJsonValue>(locked.error()));
    std::fflush(stdout);
    if (locked.ok()) readInput();
    return code;
}

// Runs the event loop until the transfer ends.
Result<QJsonValue> fetch(const QStringList& arguments) {
    qint64 offset = 0;
    if (arguments.size() == 4 && !readNumber(arguments[2], offset)) return usage();
    const QByteArray etag = arguments.value(3).toUtf8();
    int status = 0;
    QJsonObject headers;
    qint64 size = 0;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    Result<QJsonValue> result = Error{"probe", "The transfer did not end"};
    HttpsTransport transport;
    bool done = false;
    transport.get(
        QUrl(arguments[1], QUrl::StrictMode), offset, etag,
        [&](int answered, const HeaderMap& received) {
            status = answered;
            for (auto it = received.begin(); it != received.end(); ++it) {
                headers.insert(QString::fromLatin1(it.key()), QString::fromLatin1(it.value()));
            }
            return true;
        },
        [&](const QByteArray& chunk) {
            size += chunk.size();
            hash.addData(chunk);
            return true;
        },
        [&](Result<QJsonObject> outcome) {
            done = true;
            if (outcome.ok()) {
                result = QJsonObject{{"status", status},
                                     {"headers", headers},
                                     {"size", size},
                                     {"sha256", QString::fromLatin1(hash.result().toHex())}};
            } else {
                result = outcome.error();
            }
            QCoreApplication::exit(0);
        });
    if (!done) QCoreApplication::exec();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    // OpenSSL's exit handler deletes its per-thread keys while Qt's network thread may still be
    // ending, and so loses that thread's state (its random generators); without the handler the
    // thread frees its state itself, or it goes with the process.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() == 2 && arguments[0] == "lock") return holdLock(arguments[1]);
    if ((arguments.size() == 2 || arguments.size() == 4) && arguments[0] == "fetch") {
        return answer(fetch(arguments));
    }
    return answer(run(arguments));
}
