// The bootstrap prerequisite over a helper directory of 40 signed files and 150 MiB (the check
// blocks the collector's main thread), beside SHA-256 of the same files plus three plain
// `--runtime-info` runs of the stub programs, same run. The files stay in the page cache (warm).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <memory>

#include <openssl/evp.h>

#include "updates/bootstrap_prerequisite.h"

namespace {

using namespace orv::updates;

constexpr int kFiles = 40;
constexpr qint64 kTotalBytes = 150LL * 1024 * 1024;
const char* const kPrograms[] = {"orv-update-helper", "orv-update-bootstrap", "orv-settings"};

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0) return false;
    if (output) *output = process.readAllStandardOutput().trimmed();
    return true;
}

// SHA-256 with the same library and read size as the check's own hashing.
QString sha256(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
    EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr);
    while (!file.atEnd()) {
        const QByteArray piece = file.read(65536);
        EVP_DigestUpdate(hash.get(), piece.constData(), static_cast<size_t>(piece.size()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(hash.get(), digest, &length);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex());
}

// A helper directory as the bootstrap leaves it: three stub programs and 37 runtime files, all
// signed with the installation's publisher key, described in helper-runtime.json.
struct HelperDirectory {
    QTemporaryDir dir;
    QString helper;
    QStringList files;
    InstallerConfig config;
    bool ready = false;

    HelperDirectory() {
        const QString root = QDir(dir.path()).canonicalPath();
        helper = root + "/helper";
        QDir().mkpath(helper + "/lib");
        const QString key = root + "/publisher.pem";
        QByteArray pin;
        if (!run("openssl", {"genpkey", "-algorithm", "ed25519", "-out", key}) ||
            !run(ORV_PUBLISHER_SIGN, {"pin", key}, &pin)) {
            return;
        }
        const QJsonObject build{{"product", "orv"},
                                {"version", "2.1.0"},
                                {"sourceCommit", QString(40, 'c')},
                                {"sequence", 21}};
        for (const char* name : kPrograms) {
            const QJsonObject answer =
                QString(name) == "orv-update-helper"
                    ? QJsonObject{{"helperProtocol", "1.1.0"}, {"build", build}}
                    : QJsonObject{{"build", build}};
            write(name, "#!/bin/sh\nprintf '%s' '" + compact(answer) + "'\nexit 0\n", true);
        }
        const qint64 each = kTotalBytes / (kFiles - 3);
        QRandomGenerator generator(7);
        for (int i = 0; i < kFiles - 3; ++i) {
            QByteArray content(each, Qt::Uninitialized);
            generator.fillRange(reinterpret_cast<quint32*>(content.data()),
                                content.size() / sizeof(quint32));
            write(QString("lib/libruntime%1.so").arg(i), content, false);
        }
        QJsonArray entries;
        for (const QString& file : files) {
            if (!run(ORV_PUBLISHER_SIGN, {"sign", key, helper + "/" + file})) return;
            const QFileInfo info(helper + "/" + file);
            entries.append(QJsonObject{{"path", file},
                                       {"type", "file"},
                                       {"executable", info.permission(QFile::ExeOwner)},
                                       {"size", info.size()},
                                       {"sha256", sha256(info.filePath())}});
        }
        QFile description(helper + "/helper-runtime.json");
        description.open(QIODevice::WriteOnly);
        description.write(compact(
            {{"schema", 1},
             {"helperProtocol", "1.1.0"},
             {"runtime",
              QJsonObject{{"build", QJsonObject{{"version", build.value("version")},
                                                {"sourceCommit", build.value("sourceCommit")},
                                                {"sequence", build.value("sequence")}}},
                          {"files", entries}}}}));
        description.close();
        config.helperDirectory = helper;
        config.publisherIdentity = QString::fromLatin1(pin);
        config.channel = "stable";
        config.installed = build;
        config.installed.insert("digest", QString(64, 'd'));
        config.installed.insert("agentVersion", "1.1.0");
        ready = true;
    }

    void write(const QString& name, const QByteArray& content, bool executable) {
        QFile file(helper + "/" + name);
        file.open(QIODevice::WriteOnly);
        file.write(content);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner |
                            (executable ? QFile::ExeOwner : QFile::Permissions()));
        files.append(name);
    }
};

HelperDirectory& helperDirectory() {
    static HelperDirectory made;
    return made;
}

void BM_CheckBootstrapPrerequisite(benchmark::State& state) {
    HelperDirectory& made = helperDirectory();
    if (!made.ready) return state.SkipWithError("helper directory not made");
    for (auto _ : state) {
        BootstrapPlatform platform;
        const orv::Result<QJsonObject> result = checkBootstrapPrerequisite(made.config, platform);
        if (!result.ok()) return state.SkipWithError(result.error().message.toUtf8().constData());
    }
    state.SetBytesProcessed(state.iterations() * kTotalBytes);
}
BENCHMARK(BM_CheckBootstrapPrerequisite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashFilesAndRunProgramsPlainly(benchmark::State& state) {
    HelperDirectory& made = helperDirectory();
    if (!made.ready) return state.SkipWithError("helper directory not made");
    for (auto _ : state) {
        for (const QString& file : made.files)
            benchmark::DoNotOptimize(sha256(made.helper + "/" + file));
        for (const char* name : kPrograms) run(made.helper + "/" + name, {"--runtime-info"});
    }
    state.SetBytesProcessed(state.iterations() * kTotalBytes);
}
BENCHMARK(BM_HashFilesAndRunProgramsPlainly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
