// Printer credential entries that no stored printer names, through the real collector: killed
// with SIGKILL in the middle of a burst of printer saves and removals, and started on the entries
// and notes a killed collector leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <functional>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QSet>
#include <QSocketNotifier>

#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "tests/support/collector_process.h"
#include "tests/support/connected_collector.h"
#include "tests/support/wait.h"

namespace {

using orv::test::CollectorConnection;
using orv::test::CollectorSandbox;
using orv::test::RunningCollector;

QString stemOf(const QString& name) {
    return QString::fromLatin1(
        QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QStringList sqlite(const QString& database, const QString& sql) {
    QProcess shell;
    shell.start("sqlite3", {database, sql});
    EXPECT_TRUE(shell.waitForFinished(30000));
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().constData();
    return QString::fromUtf8(shell.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

QJsonObject printerConfig(const QString& id, int port) {
    return {{"id", id},
            {"name", "Printer " + id},
            {"host", "127.0.0.2"},
            {"port", port},
            {"version", "2c"}};
}

QJsonObject community(const QString& text) { return {{"version", "2c"}, {"community", text}}; }

class CredentialCleanup : public ::testing::Test {
protected:
    QString data() const { return sandbox.dataDirectory(); }
    QString credentialDirectory() const { return data() + "/credentials"; }
    QString printers() const { return data() + "/printers.sqlite"; }

    // The stems the stored printers name: their references, or their ids where they have none.
    QSet<QString> namedStems() const {
        QSet<QString> stems;
        for (const QString& name :
             sqlite(printers(),
                    "SELECT ifnull(c.reference,p.id) FROM printers p LEFT JOIN native_credentials "
                    "c ON c.printerId=p.id")) {
            stems.insert(stemOf(name));
        }
        return stems;
    }
    // The entries of the store: secrets at rest and the markers that say a secret is there.
    QSet<QString> entryStems() const {
        QSet<QString> stems;
        for (const QString& file : QDir(credentialDirectory()).entryList(QDir::Files)) {
            const QString stem = file.section('.', 0, 0);
            if (stem.size() != 64) continue;
            if (file.endsWith(".dpapi")) stems.insert(stem);
            if (file.endsWith(".mode")) {
                QFile marker(credentialDirectory() + "/" + file);
                if (marker.open(QIODevice::ReadOnly) && marker.readAll() != "deleted") {
                    stems.insert(stem);
                }
            }
        }
        return stems;
    }
    // Their stems, sorted and space-separated.
    std::string unnamedEntries(const QSet<QString>& others) const {
        const QSet<QString> unnamed = entryStems() - namedStems() - others;
        QStringList list(unnamed.begin(), unnamed.end());
        list.sort();
        return list.join(' ').toStdString();
    }

    CollectorSandbox sandbox;
};

// A kill at every step of the credential writes and removals, one step further each round: after
// the next start no entry is left that no printer names, and every stored printer still reads its
// own.
TEST_F(CredentialCleanup, AKillDuringSavesAndRemovalsLeavesNoUnnamedEntryAfterTheNextStart) {
    QSet<QString> others;
    constexpr int kRounds = 24;
    int killed = 0;
    for (int round = 0; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RunningCollector collector(sandbox);
        ASSERT_TRUE(collector.waitReady()) << collector.err().constData();
        CollectorConnection client;
        ASSERT_TRUE(client.connect(data(), sandbox.environment()));
        if (round == 0) {
            // Whatever the collector keeps for itself is no printer's.
            others = entryStems();
        } else {
            EXPECT_EQ(unnamedEntries(others), "");
            const auto listed = client.call("printers.list", {{"limit", 50}});
            ASSERT_TRUE(listed.ok()) << listed.error().message.toStdString();
            for (const QJsonValue& item : listed.value().value("items").toArray()) {
                EXPECT_EQ(item["credentialMode"], "persistent")
                    << item["id"].toString().toStdString();
            }
        }
        if (round == kRounds) {
            EXPECT_EQ(collector.terminate(), 0);
            break;
        }

        ASSERT_TRUE(QDir().mkpath(credentialDirectory()));
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(credentialDirectory()).constData(),
                                      IN_CREATE | IN_MOVED_TO | IN_DELETE),
                  0);
        // The kill follows the n-th change of the store: one more each round, so that the rounds
        // together stop the collector between every two steps of the first saves and removals.
        const int killAt = 1 + round;
        int changes = 0;
        QSocketNotifier notifier(watch, QSocketNotifier::Read);
        const pid_t pid = pid_t(collector.processId());
        QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
            alignas(inotify_event) char buffer[4096];
            for (;;) {
                const ssize_t got = ::read(watch, buffer, sizeof buffer);
                if (got <= 0) break;
                for (ssize_t offset = 0; offset < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    if (++changes == killAt) ::kill(pid, SIGKILL);
                }
            }
        });

        // Saves with credentials, replacements of them and removals, until the kill.
        bool alive = true;
        for (int step = 0; alive && step < 300; ++step) {
            const QString id = QString("r%1p%2").arg(round).arg(step / 3);
            const int port = 1000 + round * 100 + step / 3;
            orv::Result<QJsonObject> answer = QJsonObject();
            switch (step % 3) {
                case 0:
                case 1:
                    answer = client.call(
                        "printers.save",
                        {{"generation", 0},
                         {"config", printerConfig(id, port)},
                         {"credentials", community(QString("secret-%1-%2").arg(step).arg(round))}});
                    break;
                default:
                    answer = client.call("printers.remove", {{"generation", 0}, {"id", id}});
            }
            alive = answer.ok();
        }
        EXPECT_FALSE(alive) << "the collector outlived the burst";
        EXPECT_NE(collector.waitForExit(60000), 0);
        ::close(watch);
        ++killed;
    }
    EXPECT_EQ(killed, kRounds);
}

// What a killed collector leaves, planted beside a store of the collector's own: the next start
// removes the noted entries no printer names and nothing else.
TEST_F(CredentialCleanup, AStartRemovesOnlyNotedEntriesThatNoPrinterNames) {
    {
        RunningCollector collector(sandbox);
        ASSERT_TRUE(collector.waitReady()) << collector.err().constData();
        CollectorConnection client;
        ASSERT_TRUE(client.connect(data(), sandbox.environment()));
        for (const char* id : {"removed", "kept", "legacy"}) {
            const auto saved = client.call("printers.save",
                                           {{"generation", 0},
                                            {"config", printerConfig(id, 2000 + int(qstrlen(id)))},
                                            {"credentials", community(QString("secret-") + id)}});
            ASSERT_TRUE(saved.ok()) << saved.error().message.toStdString();
        }
        client.disconnect();
        ASSERT_EQ(collector.terminate(), 0);
    }
    const auto referenceOf = [&](const QString& id) {
        const QStringList found = sqlite(
            printers(), "SELECT reference FROM native_credentials WHERE printerId='" + id + "'");
        return found.isEmpty() ? QString() : found.first();
    };
    const QString removedReference = referenceOf("removed");
    const QString keptReference = referenceOf("kept");
    ASSERT_FALSE(removedReference.isEmpty());
    ASSERT_FALSE(keptReference.isEmpty());

    // Entries written the way the collector writes them, under names of the test's choice.
    orv::CredentialStore store(
        credentialDirectory(),
        orv::makeProtectedFileBackend(credentialDirectory(),
                                      sandbox.root() + "/config/orv-harborlamp/credential-key"));
    const auto plant = [&](const QString& name) {
        ASSERT_EQ(store.write(name, orv::SecureBytes(QByteArray("{\"community\":\"x\"}"))).value(),
                  "persistent");
    };
    const QString halfWritten = "printer_00000000000000000000000000000001";
    const QString refused = "printer_00000000000000000000000000000002";
    const QString neverWritten = "printer_00000000000000000000000000000003";
    const QString unnoted = "printer_00000000000000000000000000000004";
    const QString migrated = "migration_m1_0123456789abcdef";
    for (const QString& name :
         {QString("legacy"), halfWritten, refused, unnoted, migrated, QString("smtp/collector")}) {
        plant(name);
    }
    // A kill inside the write leaves the marker at "session" over a complete secret.
    {
        QFile marker(credentialDirectory() + "/" + stemOf(halfWritten) + ".mode");
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly | QIODevice::Truncate));
        marker.write("session");
    }
    // A marker the store refuses to follow keeps its entry from being removed.
    const QString refusedMarker = credentialDirectory() + "/" + stemOf(refused) + ".mode";
    ASSERT_TRUE(QFile::remove(refusedMarker));
    ASSERT_TRUE(QFile::link(credentialDirectory() + "/elsewhere", refusedMarker));

    // "removed" went from the database, and "legacy" lost its own reference, before the kill.
    sqlite(printers(),
           "PRAGMA foreign_keys=ON;DELETE FROM printers WHERE id='removed';"
           "DELETE FROM native_credentials WHERE printerId='legacy';");
    for (const QString& noted :
         {removedReference, keptReference, QString("legacy"), halfWritten, refused, neverWritten}) {
        sqlite(printers(), "INSERT INTO credential_cleanup VALUES('" + noted + "')");
    }

    const struct {
        QString name;
        bool entryStays;
    } expected[] = {
        {removedReference, false}, {halfWritten, false},     {keptReference, true},
        {"legacy", true},          {refused, true},          {unnoted, true},
        {migrated, true},          {"smtp/collector", true},
    };
    RunningCollector collector(sandbox);
    ASSERT_TRUE(collector.waitReady()) << collector.err().constData();
    for (const auto& entry : expected) {
        SCOPED_TRACE(entry.name.toStdString());
        EXPECT_EQ(QFile::exists(credentialDirectory() + "/" + stemOf(entry.name) + ".dpapi"),
                  entry.entryStays);
    }
    EXPECT_FALSE(QFile::exists(credentialDirectory() + "/" + stemOf(neverWritten) + ".dpapi"));
    // Only the entry that could not be removed is still to be settled.
    EXPECT_EQ(sqlite(printers(), "SELECT reference FROM credential_cleanup"), QStringList{refused});
    CollectorConnection client;
    ASSERT_TRUE(client.connect(data(), sandbox.environment()));
    for (const char* id : {"kept", "legacy"}) {
        const auto printer = client.call("printers.get", {{"id", id}});
        ASSERT_TRUE(printer.ok()) << id;
        EXPECT_EQ(printer.value()["credentialMode"], "persistent") << id;
    }
    client.disconnect();
    EXPECT_EQ(collector.terminate(), 0);
}

}  // namespace
