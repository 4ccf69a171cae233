// credentialsFor on an access.json of 1,000 addresses (discovery asks for every probed host),
// beside its building blocks: reading and parsing that file with QJsonDocument plus one
// credential-store read. Run from the build tree: the stores go below the current directory.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "bench/no_transport.h"
#include "cloud/client/cloud_transport.h"
#include "cloud/support/printer_support.h"
#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "storage/cloud_store.h"

namespace {

using orv::bench::NoTransport;

// The address the setup loop makes for i = 500: 500 / 250 = 2 and 500 % 250 + 1 = 1. It must stay
// one of the generated addresses, or no secret is stored for it.
const QString kQueried = "10.0.2.1";

// Member order matters: dir comes first because the stores lie below it and must be gone before it
// is removed, and support comes after the store, credentials and transport it is built from.
struct Setup {
    QTemporaryDir dir{QDir::currentPath() + "/printer-access-bench.XXXXXX"};
    QString supportDirectory = dir.filePath("printer-support");
    orv::CloudStore store{dir.filePath("cloud.sqlite")};
    orv::CredentialStore credentials{
        dir.filePath("credentials"),
        orv::makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("key"))};
    NoTransport transport;
    orv::PrinterSupport support{store, credentials, transport, supportDirectory, &orv::currentUtc};
    QString secretName;

    Setup() {
        const QJsonObject grant{{"origin", "https://cloud.example.test"},
                                {"serverId", "srv-1"},
                                {"customerId", "c1"},
                                {"installationId", orv::unwrap(store.installationId())},
                                {"generation", 1},
                                {"tokenRef", "cloud_registration"},
                                {"freshAuthentication", false},
                                {"networkEnabled", true}};
        support.setGrant(grant);
        QJsonObject scoped;
        for (int i = 0; i < 1000; ++i) {
            const QString address = QString("10.0.%1.%2").arg(i / 250).arg(i % 250 + 1);
            const QString name = QString("printer_access_%1").arg(i, 32, 16, QLatin1Char('0'));
            scoped[address] = QJsonArray{QJsonObject{{"credentialRef", name},
                                                     {"port", 161},
                                                     {"accessId", QString("access-%1").arg(i)},
                                                     {"revision", 1}}};
            if (address == kQueried) secretName = name;
        }
        (void)orv::unwrap(credentials.write(
            secretName, orv::SecureBytes(QByteArray(R"({"community":"colour","version":"2c"})"))));
        QDir().mkpath(supportDirectory);
        QFile file(supportDirectory + "/access.json");
        file.open(QIODevice::WriteOnly);
        // The outer key is derived from the same grant that support was given, so the entries
        // stand under the scope it works in.
        file.write(QJsonDocument(QJsonObject{{orv::accessScopeKey(grant), scoped}})
                       .toJson(QJsonDocument::Compact));
        file.close();
        QFile::setPermissions(file.fileName(), QFile::ReadOwner | QFile::WriteOwner);
    }
};

Setup& setup() {
    // Built on first use and kept until exit, so neither repeated runs of a benchmark nor the
    // second benchmark pay for the 1,000 entries again.
    static Setup instance;
    return instance;
}

void BM_CredentialsFor(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        const orv::Result<QJsonArray> entries = s.support.credentialsFor(kQueried);
        // The queried address has an array of one entry; any other count means the lookup did not
        // find it, and its time would say nothing.
        if (!entries.ok() || entries.value().size() != 1) state.SkipWithError("no entries");
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_CredentialsFor);

void BM_ParseFilePlusOneSecretRead(benchmark::State& state) {
    Setup& s = setup();
    const QString path = s.supportDirectory + "/access.json";
    for (auto _ : state) {
        // Opened, read and parsed anew in each iteration, so nothing is carried over from the one
        // before.
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
        benchmark::DoNotOptimize(document);
        benchmark::DoNotOptimize(s.credentials.read(s.secretName));
    }
}
BENCHMARK(BM_ParseFilePlusOneSecretRead);

}  // namespace
