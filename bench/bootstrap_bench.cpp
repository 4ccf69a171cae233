// The bootstrap's installation of an updater runtime of 2,048 signed files (512 MiB) beside
// `cp -a` of the same tree, two `sha256sum` passes over it and `sync`.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "update-bootstrap/runtime_installation.h"
#include "updates/installation/build_identity.h"
#include "updates/installation/publisher_policy.h"

namespace {

using namespace orv::updates;

// 512 MiB over 2,048 files makes 262,144 bytes per file. The programs count among the 2,048, which
// leaves 2,045 libraries.
constexpr int kFiles = 2048;
constexpr qint64 kBytes = qint64{512} << 20;
constexpr int kPrograms = 3;
constexpr int kFolders = 16;

// The source tree with its keys and descriptions, shared by both benchmarks. The temporary
// directory also holds the installed and copied trees, so all of them go with it.
struct Runtime {
    QTemporaryDir directory;
    QString root;
    QString source;
    QJsonObject description;
    QJsonObject build;
    InstallerConfig config;
    EVP_PKEY* key = nullptr;
    QByteArray rawKey;
};

// Signs the content, appends the signature block, writes the file and lists it in the description.
// The signature covers the content before the block is added, while the listed hash and size cover
// the file as written.
void writeSigned(Runtime& made, const QString& relative, QByteArray content, bool executable) {
    const QByteArray message =
        publisherSignedMessage(QCryptographicHash::hash(content, QCryptographicHash::Sha256),
                               static_cast<quint64>(content.size()));
    QByteArray signature(64, Qt::Uninitialized);
    // Goes in as the room available and comes back as the length used; an Ed25519 signature is
    // always 64 bytes.
    size_t signatureSize = 64;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing; OpenSSL accepts it only through the
    // one-shot EVP_DigestSign.
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, made.key);
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &signatureSize,
                   reinterpret_cast<const unsigned char*>(message.constData()),
                   static_cast<size_t>(message.size()));
    EVP_MD_CTX_free(context);
    char length[8];
    // Must be taken before the append below, which changes content.size().
    qToBigEndian(static_cast<quint64>(content.size()), length);
    // Between the two magics lie 104 bytes: a 32-byte key, a 64-byte signature and an 8-byte
    // big-endian length.
    content += kPublisherMagic.toByteArray() + made.rawKey + signature + QByteArray(length, 8) +
               kPublisherMagic.toByteArray();
    const QString path = made.source + "/" + relative;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(content);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner |
                        (executable ? QFile::ExeOwner : QFile::Permissions()));
    // toArray() returns a copy, so the grown array has to be inserted again or the new entry would
    // be lost.
    QJsonArray files = made.description.value("files").toArray();
    files.append(QJsonObject{
        {"executable", executable},
        {"path", relative},
        {"sha256", QString::fromLatin1(
                       QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex())},
        {"size", content.size()},
        {"type", "file"}});
    made.description.insert("files", files);
}

// The public key in the PEM form a trust root carries.
QString publicPem(EVP_PKEY* key) {
    BIO* memory = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(memory, key);
    char* data = nullptr;
    // data points into memory owned by the BIO, so the text is copied into a QString before the
    // BIO is freed.
    const long size = BIO_get_mem_data(memory, &data);
    const QString pem = QString::fromLatin1(data, size);
    BIO_free(memory);
    return pem;
}

// The three programs answer --runtime-info with this process's build; the libraries fill the
// rest of the 512 MiB.
const Runtime& runtime() {
    // Built on the first call and kept until the process exits. Both benchmarks call runtime()
    // ahead of their loops, which keeps this costly step out of the timing.
    static const std::unique_ptr<Runtime> made = [] {
        auto made = std::make_unique<Runtime>();
        made->root = QDir(made->directory.path()).canonicalPath();
        made->source = made->root + "/runtime";
        QDir().mkdir(made->source);
        made->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        made->rawKey = QByteArray(32, Qt::Uninitialized);
        size_t rawSize = 32;
        EVP_PKEY_get_raw_public_key(
            made->key, reinterpret_cast<unsigned char*>(made->rawKey.data()), &rawSize);
        made->build = buildIdentity();
        made->description = {
            {"build", QJsonObject{{"version", made->build.value("version")},
                                  {"sourceCommit", made->build.value("sourceCommit")},
                                  {"sequence", made->build.value("sequence")}}},
            {"files", QJsonArray{}}};
        const QByteArray answer =
            QJsonDocument(QJsonObject{{"build", made->build}, {"helperProtocol", "1.1.0"}})
                .toJson(QJsonDocument::Compact);
        for (const char* name : {"orv-update-helper", "orv-update-bootstrap", "orv-settings"}) {
            // The script gets a literal \n that printf expands to a newline. The JSON stands in
            // single quotes, so none of its values may contain one.
            writeSigned(*made, name, "#!/bin/sh\nprintf '%s\\n' '" + answer + "'\nexit 0\n", true);
        }
        for (int folder = 0; folder < kFolders; ++folder)
            QDir().mkdir(made->source + "/lib" + QString::number(folder));
        // 262,144 - 200 gives 261,944 bytes of content, which keeps the signed file close to 256
        // KiB.
        const qint64 each = kBytes / kFiles - 200;  // room for the signature block
        for (int index = 0; index < kFiles - kPrograms; ++index) {
            QByteArray content(each, Qt::Uninitialized);
            // Each word is its offset in the whole set times an odd constant, modulo 2^64, so no
            // two words are equal and no two libraries share content. 261,944 divides by 8, so no
            // byte is left unset.
            for (qint64 i = 0; i + 8 <= each; i += 8) {
                qToLittleEndian<quint64>(
                    static_cast<quint64>(index * each + i) * 0x9e3779b97f4a7c15u,
                    content.data() + i);
            }
            // The remainder spreads the libraries over the 16 folders: index 17 becomes
            // lib1/libbench17.so.1.
            writeSigned(*made, QString("lib%1/libbench%2.so.1").arg(index % kFolders).arg(index),
                        std::move(content), false);
        }
        // The pin comes from the key that signed every file above; another key here would not
        // match their signature blocks.
        made->config.publisherIdentity = publisherPin(made->rawKey);
        made->config.channel = "stable";
        made->config.appDirectory = made->root + "/app";
        made->config.profileDirectory = made->root + "/profile";
        made->config.launcherRelative = "orv-settings";
        made->config.coreRelative = "orv-collector";
        made->config.trust.generation = 1;
        made->config.trust.origin = "https://updates.example.test";
        made->config.trust.keys = {
            QJsonObject{{"id", "k1"}, {"publicKeyPem", publicPem(made->key)}}};
        made->config.installed = made->build;
        made->config.installed.insert("agentVersion", "1.1.0");
        return made;
    }();
    return *made;
}

void removeTree(const QString& path) {
    std::filesystem::remove_all(QFile::encodeName(path).toStdString());
}

void BM_Bootstrap(benchmark::State& state) {
    const Runtime& made = runtime();
    if (made.build.value("sourceCommit").toString().isEmpty()) {
        state.SkipWithError("this build has no source commit");
        return;
    }
    const QString local = made.root + "/local";
    BootstrapPlatform platform;
    for (auto _ : state) {
        // Both target directories lie under the local tree, which is removed after each pass, so
        // each iteration installs from nothing.
        InstallerConfig config = made.config;
        config.helperDirectory = local + "/ORVHarborlamp/updater";
        config.stateDirectory = local + "/ORVHarborlamp/update-state";
        const BootstrapConfig input{installationJson(config), made.description};
        installUpdaterRuntime(config, input, made.source, platform, made.build);
        state.PauseTiming();
        removeTree(local);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_Bootstrap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CopyHashSyncBaseline(benchmark::State& state) {
    const Runtime& made = runtime();
    const QString copy = made.root + "/copied";
    // The two-argument arg() fills %1 and %2 in one pass, so a percent sign in a path is not
    // substituted again. The && chain stops at the first failing step and passes its exit code on.
    const QString script = QString(
                               "cp -a '%1' '%2' && find '%2' -type f -exec sha256sum {} + "
                               ">/dev/null && find '%2' -type f -exec sha256sum {} + "
                               ">/dev/null && sync")
                               .arg(made.source, copy);
    for (auto _ : state) {
        QProcess process;
        process.start("sh", {"-c", script});
        // -1 lifts the default limit of 30 seconds, which copying, hashing and syncing 512 MiB
        // could exceed.
        process.waitForFinished(-1);
        if (process.exitCode() != 0) std::abort();
        state.PauseTiming();
        // The copy must be gone before the next pass: with an existing target directory, cp would
        // put the tree inside it instead of creating it.
        removeTree(copy);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_CopyHashSyncBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
