// The publisher check of a large program beside hashing the same file, and a state write beside
// one plain atomic save of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <openssl/evp.h>

#include "updates/installation/publisher_policy.h"
#include "updates/installation/state_store.h"

namespace {

using namespace orv::updates;

// 268,435,456 bytes of content; the publisher block comes on top of that.
constexpr qint64 kProgramBytes = qint64{256} << 20;
constexpr qsizetype kReadBytes = 65536;

// Owns the temporary directory, so the program on disk lasts as long as this object, and carries
// the configuration and release that the policy check is given with it.
struct SignedProgram {
    QTemporaryDir directory;
    InstallerConfig config;
    QJsonObject release;
    QString path;
};

// 256 MiB of content with a publisher block appended, signed by a throw-away key.
const SignedProgram& program() {
    // Made once, on the first call, and then shared: both benchmarks read the same file, and
    // repeated runs do not write it again.
    static const std::unique_ptr<SignedProgram> made = [] {
        auto made = std::make_unique<SignedProgram>();
        made->path = made->directory.filePath("orv-collector");
        QFile file(made->path);
        file.open(QIODevice::WriteOnly);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        // 256 rounds of one 1 MiB chunk. The digest is built from the chunks as they are written,
        // so the file need not be read back to sign it.
        for (qint64 written = 0; written < kProgramBytes; written += chunk.size()) {
            for (qsizetype i = 0; i < chunk.size(); i += 8) {
                // The byte offset times an odd constant, modulo 2^64, gives a different value for
                // each 8-byte word, so the content never repeats a word. Little-endian storing
                // makes the bytes the same on every machine.
                qToLittleEndian<quint64>(static_cast<quint64>(written + i) * 0x9e3779b97f4a7c15u,
                                         chunk.data() + i);
            }
            file.write(chunk);
            hash.addData(chunk);
        }
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        // A raw Ed25519 public key has 32 bytes and its signature, below, 64; both calls take the
        // buffer size in and write the used size back.
        QByteArray raw(32, Qt::Uninitialized);
        size_t rawSize = 32;
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &rawSize);
        // The signature covers the digest and length of the content alone, since the block that
        // holds it is appended afterwards.
        const QByteArray message =
            publisherSignedMessage(hash.result(), static_cast<quint64>(kProgramBytes));
        QByteArray signature(64, Qt::Uninitialized);
        size_t signatureSize = 64;
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        // No digest is named because Ed25519 does its own hashing; OpenSSL therefore takes the
        // whole message in the one EVP_DigestSign call.
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &signatureSize,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<size_t>(message.size()));
        EVP_MD_CTX_free(context);
        EVP_PKEY_free(key);
        char length[8];
        // Big-endian, so 256 MiB is stored as 00 00 00 00 10 00 00 00.
        qToBigEndian(static_cast<quint64>(kProgramBytes), length);
        // The block in order: magic, public key, signature, content length, magic again. Between
        // the two magics lie 32 + 64 + 8 = 104 bytes.
        file.write(kPublisherMagic.toByteArray() + raw + signature + QByteArray(length, 8) +
                   kPublisherMagic.toByteArray());
        file.close();
        made->config.coreRelative = "orv-collector";
        // The pin of the throw-away key goes into both the configuration and the release, so the
        // two name the same publisher as the block.
        made->config.publisherIdentity = publisherPin(raw);
        made->release = {{"publisherPolicy",
                          QJsonObject{{"mode", "qualified"}, {"identity", publisherPin(raw)}}}};
        return made;
    }();
    return *made;
}

void VerifyPublisherOf256MiB(benchmark::State& state) {
    // Fetched before the loop, so making and signing the program is not timed.
    const SignedProgram& p = program();
    for (auto _ : state) {
        if (!verifyPublisherPolicy(p.directory.path(), p.config, p.release).ok()) {
            state.SkipWithError("the program did not verify");
        }
    }
    // Counts the content without the small block, as the baseline does, so the two throughput
    // figures compare directly.
    state.SetBytesProcessed(state.iterations() * kProgramBytes);
}
BENCHMARK(VerifyPublisherOf256MiB)->Unit(benchmark::kMillisecond);

// The baseline: SHA-256 of the same file through OpenSSL in 64 KiB reads.
void BaselineSha256Of256MiB(benchmark::State& state) {
    const SignedProgram& p = program();
    QByteArray buffer(kReadBytes, Qt::Uninitialized);
    unsigned char digest[32];
    for (auto _ : state) {
        const int fd = ::open(QFile::encodeName(p.path).constData(), O_RDONLY | O_CLOEXEC);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        ssize_t count;
        // A read may bring less than the buffer holds, as at the end of the file, so just count
        // bytes are hashed.
        while ((count = ::read(fd, buffer.data(), static_cast<size_t>(buffer.size()))) > 0) {
            EVP_DigestUpdate(context, buffer.constData(), static_cast<size_t>(count));
        }
        EVP_DigestFinal_ex(context, digest, nullptr);
        EVP_MD_CTX_free(context);
        ::close(fd);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * kProgramBytes);
}
BENCHMARK(BaselineSha256Of256MiB)->Unit(benchmark::kMillisecond);

QJsonObject stateOf100KiB() {
    const QByteArray head = "{\"pad\":\"";
    // The head is 8 bytes and the closing quote and brace are 2, so 102,390 letters bring the
    // compact JSON to exactly 102,400 bytes.
    return {{"pad", QString(102400 - head.size() - 2, 'x')}};
}

void StateStoreWrite100KiB(benchmark::State& state) {
    QTemporaryDir directory;
    StateStore store(directory.filePath("update-state"));
    // Locked once before the loop, so the writes are timed without the locking.
    if (!store.lock().ok()) state.SkipWithError("the store could not be locked");
    const QJsonObject object = stateOf100KiB();
    for (auto _ : state) {
        if (!store.writeState(object).ok()) state.SkipWithError("the write failed");
    }
}
BENCHMARK(StateStoreWrite100KiB)->Unit(benchmark::kMicrosecond);

// The baseline: one atomic save of the same bytes.
void BaselineSaveFile100KiB(benchmark::State& state) {
    QTemporaryDir directory;
    // Serialised once outside the loop: the baseline times the save alone.
    const QByteArray bytes = QJsonDocument(stateOf100KiB()).toJson(QJsonDocument::Compact);
    for (auto _ : state) {
        // A new object each time, because commit ends a QSaveFile: it writes a temporary file and
        // renames it over state.json.
        QSaveFile file(directory.filePath("state.json"));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        if (!file.commit()) state.SkipWithError("the save failed");
    }
}
BENCHMARK(BaselineSaveFile100KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
