// Reports and the configuration backup through the collector program, as the settings window
// uses them: requests and events over the local connection, the database seeded while stopped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QRegularExpression>

#include "core/ipc_client.h"
#include "core/ipc_key.h"
#include "storage/tests/repository_fixture.h"
#include "tests/support/collector_process.h"
#include "tests/support/wait.h"

namespace orv {
namespace {

using test::CollectorSandbox;
using test::RunningCollector;
using test::waitUntil;

// One collector of its own, with a client connected as the settings window connects.
class Collector {
public:
    // TMPDIR is moved into the sandbox, and the directory is created first because programs expect
    // it to exist. Tests can then plant and look for leftover workspaces without meeting those of
    // other processes.
    Collector() {
        QDir().mkpath(tmp());
        environment_ = sandbox_.environment();
        environment_.insert("TMPDIR", tmp());
    }
    // Stops the program before the members go, so it is never left running over a sandbox that is
    // being removed.
    ~Collector() { stop(); }

    QString database() const { return sandbox_.dataDirectory() + "/printers.sqlite"; }
    QString tmp() const { return sandbox_.root() + "/tmp"; }
    // Needs a database the collector has already created and is not using, hence the start, stop
    // and seed order in SetUp.
    void seed(const QString& sql) const { test::sqliteShell(database(), sql); }

    // Brings up the program and a client for it and returns true only once the client has reported
    // ready. It can be called again after stop(): the data directory stays, so seeded rows are
    // there on the next start.
    bool start() {
        running_ = std::make_unique<RunningCollector>(
            sandbox_, QStringList{"--headless", "--data-dir", sandbox_.dataDirectory()},
            environment_);
        if (!running_->waitReady()) return false;
        // The client lives in this process, so the test's own environment is set to the
        // directories the program was given. These variables are process-wide: with two
        // collectors, those of the last one started hold.
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            qputenv(name, environment_.value(name).toUtf8());
        }
        // Read after waitReady, when the program has had its chance to set up a new data
        // directory.
        auto key = loadIpcKey(sandbox_.dataDirectory(), false);
        if (!key.ok()) return false;
        client_ = std::make_unique<IpcClient>();
        bool ready = false;
        QObject::connect(client_.get(), &IpcClient::ready, [&] { ready = true; });
        // Both handlers are connected before connectTo, so a signal sent early in the connection
        // is not missed. Notifications queue up in events until next() takes them.
        QObject::connect(client_.get(), &IpcClient::notification,
                         [this](const QString& event, const QJsonObject& params) {
                             events.append({event, params});
                         });
        return client_->connectTo(sandbox_.dataDirectory(), SecureBytes(key.value())).ok() &&
               waitUntil([&] { return ready; });
    }
    // Drops the client, then ends the program and returns its exit code. With nothing running it
    // returns 0, so the destructor may call it after a test already has.
    int stop() {
        client_.reset();
        if (!running_) return 0;
        const int code = running_->terminate();
        running_.reset();
        return code;
    }
    // Valid only between start() and stop(), since the pointer is null otherwise.
    RunningCollector& program() { return *running_; }

    Result<QJsonObject> call(const QString& method, const QJsonObject& params = {}) {
        // The optional keeps "no answer yet" apart from an answer that is an error, both of which
        // the tests have to handle.
        std::optional<Result<QJsonObject>> answer;
        client_->call(method, params, [&](Result<QJsonObject> result) { answer = result; });
        if (!waitUntil([&] { return answer.has_value(); }, 60000)) {
            // A missing answer becomes an ordinary error naming the method, so the caller's
            // comparison fails with a readable text.
            return Error{"timeout", method};
        }
        return *answer;
    }
    // For calls that must succeed. A failure is recorded without ending the test, and the empty
    // object returned lets the caller's next comparison fail in turn.
    QJsonObject ok(const QString& method, const QJsonObject& params = {}) {
        Result<QJsonObject> result = call(method, params);
        EXPECT_TRUE(result.ok()) << method.toStdString() << ": "
                                 << (result.ok() ? "" : result.error().message.toStdString());
        return result.ok() ? result.value() : QJsonObject();
    }
    // The next event of that name, consumed.
    QJsonObject next(const QString& event) {
        // Stays empty if 60 seconds pass without such an event. Events of other names keep their
        // place in the list, so a test may ask for them in another order than they came.
        QJsonObject found;
        waitUntil(
            [&] {
                for (qsizetype i = 0; i < events.size(); ++i) {
                    if (events[i].first == event) {
                        // Taking the entry out shifts the later ones, so the search ends here. The
                        // next call of the same name gets the following event.
                        found = events.takeAt(i).second;
                        return true;
                    }
                }
                return false;
            },
            60000);
        return found;
    }
    // Collects an export piece by piece. The offset asked for is the number of bytes held so far:
    // after a first chunk of 65536 bytes the next read starts at 65536.
    QByteArray readAll(const QString& jobId) {
        QByteArray bytes;
        for (;;) {
            const QJsonObject chunk =
                ok("reports.read", {{"jobId", jobId}, {"offset", bytes.size()}});
            // ok() has recorded the failure already. Without this return the same offset would be
            // asked for again without end.
            if (chunk.isEmpty()) return bytes;
            bytes += QByteArray::fromBase64(chunk["data"].toString().toLatin1());
            if (chunk["eof"].toBool()) {
                // The size announced with the last chunk must agree with what was put together, so
                // a lost or doubled piece shows.
                EXPECT_EQ(chunk["total"].toInteger(), bytes.size());
                return bytes;
            }
        }
    }

    QList<QPair<QString, QJsonObject>> events;

private:
    // Declared first and so destroyed last: the client and the program are gone before their
    // directory is.
    CollectorSandbox sandbox_;
    QProcessEnvironment environment_;
    std::unique_ptr<RunningCollector> running_;
    std::unique_ptr<IpcClient> client_;
};

QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Printers on loopback ports where nothing answers; the first named like a formula.
const char* const kPrinters =
    "INSERT INTO printers(id,config) VALUES"
    "('p1','{\"id\":\"p1\",\"name\":\"=1+2\",\"host\":\"127.0.0.1\",\"port\":9,"
    "\"version\":\"2c\"}'),"
    "('p2','{\"id\":\"p2\",\"name\":\"Front desk\",\"host\":\"Printer.Localhost\",\"port\":9,"
    "\"version\":\"2c\"}');";

// Builds a reading of p1 with the given lifetime total. arg() replaces every %1 with the time in
// one call, and the second arg() then fills %2, the lowest marker left.
QString countSnapshot(const QString& at, int total) {
    return QString(
               "INSERT INTO snapshots(printerId,observedAt,data) VALUES('p1','%1',json_object("
               "'printerId','p1','attemptedAt','%1','reachable',json('true'),'counterProfile',"
               "'[]','model',json_object('value','Office Laser 400','observedAt','%1',"
               "'availability','available'),'printCounts',json_object('total',json_object("
               "'value',json_object('value',%2,'unit','impressions'),'observedAt','%1',"
               "'availability','available')),'countSources',json_object('total','marker:1.1')));")
        .arg(at)
        .arg(total);
}

class CollectorReportsTest : public ::testing::Test {
protected:
    // The first start creates the database with its tables, and the program is stopped again
    // before rows are written into it. Every test then begins with two printers and two readings
    // of p1, 100 and 130.
    void SetUp() override {
        ASSERT_TRUE(collector.start());
        ASSERT_EQ(collector.stop(), 0);
        collector.seed(QString(kPrinters) + countSnapshot("2026-01-05T10:00:00.000Z", 100) +
                       countSnapshot("2026-01-05T11:00:00.000Z", 130));
        ASSERT_TRUE(collector.start());
    }

    Collector collector;
};

TEST_F(CollectorReportsTest, ExportsAndUsageReadBack) {
    const QJsonObject started = collector.ok("reports.start", {{"kind", "fleet"}});
    const QString id = started["jobId"].toString();
    // The id is checked for its form and then reused in the expected object, since its value
    // differs on every run.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch());
    EXPECT_EQ(
        started,
        (QJsonObject{
            {"jobId", id}, {"kind", "fleet"}, {"status", "running"}, {"result", QJsonObject()}}));
    const QJsonObject ready = collector.next("reports.changed");
    EXPECT_EQ(ready["status"], "ready");
    const QJsonObject result = ready["result"].toObject();
    const QByteArray file = collector.readAll(id);
    // Size and digest announced in the event are compared with the bytes actually read back.
    EXPECT_EQ(result["bytes"].toInteger(), file.size());
    EXPECT_EQ(result["sha256"], sha256(file));
    EXPECT_EQ(result["rows"], 2);
    EXPECT_TRUE(file.startsWith(
        "\"Name\",\"Address\",\"Model\",\"Serial\",\"SNMP reachable\",\"Status\",\"Supplies\","
        "\"Lifetime counters\",\"Last attempt\",\"Model observed\",\"Issues\"\r\n"));
    // A header and two printers make three lines. The count of bare line feeds is also three, so
    // none stands without its carriage return.
    EXPECT_EQ(file.count("\r\n"), 3);
    EXPECT_EQ(file.count('\n'), 3);
    EXPECT_TRUE(file.endsWith("\r\n"));
    // The apostrophe put before "=1+2" makes a spreadsheet show the name as text where it would
    // otherwise calculate 3.
    EXPECT_TRUE(file.contains("\r\n\"'=1+2\",\"127.0.0.1\","));

    const qint64 total = file.size();
    // Reading exactly at the end is allowed and gives an empty last chunk. One byte further is
    // refused, as the table below shows.
    const QJsonObject atEnd = collector.ok("reports.read", {{"jobId", id}, {"offset", total}});
    EXPECT_EQ(atEnd["data"], "");
    EXPECT_EQ(atEnd["eof"], true);
    struct Refusal {
        const char* method;
        QJsonObject params;
        Error error;
    };
    // Two checks follow each other: -1, 1.5 and 65537 fail the first as numbers, while 0 passes it
    // and is refused as a chunk size.
    const Error chunk{"invalid-input", "Invalid export chunk"};
    const Error integer{"invalid-input", "Invalid page or generation"};
    // The page request names the fleet export, which is finished but has no usage pages. "backup"
    // is refused as a kind here because a backup has its own method.
    const Refusal refusals[] = {
        {"reports.read", {{"jobId", id}, {"limit", 0}}, chunk},
        {"reports.read", {{"jobId", id}, {"limit", 65537}}, integer},
        {"reports.read", {{"jobId", id}, {"limit", -1}}, integer},
        {"reports.read", {{"jobId", id}, {"limit", 1.5}}, integer},
        {"reports.read",
         {{"jobId", id}, {"offset", total + 1}},
         {"read-failed", "Export could not be read"}},
        {"reports.page", {{"jobId", id}}, {"not-ready", "Usage report is not ready"}},
        {"reports.state",
         {{"jobId", "0123456789abcdef0123456789abcdef"}},
         {"not-found", "Report is no longer available"}},
        {"reports.start", {{"kind", "Fleet"}}, {"invalid-input", "Invalid report kind"}},
        {"reports.start", {{"kind", "backup"}}, {"invalid-input", "Invalid report kind"}},
    };
    for (const Refusal& r : refusals) {
        const Result<QJsonObject> answer = collector.call(r.method, r.params);
        EXPECT_FALSE(answer.ok()) << r.method;
        // The error may be read only from a failed result, so an unexpected success is reported
        // above and skipped here.
        if (!answer.ok()) {
            EXPECT_EQ(answer.error(), r.error) << r.method;
        }
    }

    // From and to are the same day, which still takes in both readings, so the end date is
    // inclusive.
    const QJsonObject filters{
        {"from", "2026-01-05"}, {"to", "2026-01-05"}, {"group", "day"}, {"timezone", "UTC"}};
    const QString usage =
        collector.ok("reports.start", {{"kind", "usage"}, {"filters", filters}})["jobId"]
            .toString();
    // The event of a usage report carries the first page, so no separate page request is needed.
    const QJsonObject page = collector.next("reports.changed")["result"].toObject();
    EXPECT_EQ(page["nextCursor"], "");
    EXPECT_EQ(page["hasMore"], false);
    ASSERT_EQ(page["rows"].toArray().size(), 1);
    const QJsonObject row = page["rows"].toArray().first().toObject();
    // 130 minus 100. The reading of 100 is only the starting point, which the note below reports.
    // p2 has no readings and so no row.
    EXPECT_EQ(row["total"], 30);
    // The key has to be present and null. A missing key would read as undefined, which is not
    // equal to null.
    EXPECT_EQ(row["color"], QJsonValue());
    EXPECT_EQ(row["notes"], QJsonArray{"Partial: first reading establishes baseline"});
    // The cursor is text on the wire, and one out of range is refused like any other bad page.
    EXPECT_EQ(collector.call("reports.page", {{"jobId", usage}, {"cursor", "1000001"}}).error(),
              (Error{"invalid-input", "Invalid report page"}));

    const QString csv =
        collector.ok("reports.start", {{"kind", "usage-csv"}, {"filters", filters}})["jobId"]
            .toString();
    EXPECT_EQ(collector.next("reports.changed")["status"], "ready");
    EXPECT_TRUE(collector.readAll(csv).startsWith(
        "\"Printer\",\"Period\",\"Unit\",\"Color\",\"B&W\",\"Total\",\"Coverage notes\"\r\n"));

    // Dates and timezone are those that worked above, so the grouping alone causes the refusal.
    // The start itself is accepted, and the error arrives with the event.
    QJsonObject week = filters;
    week["group"] = "week";
    collector.ok("reports.start", {{"kind", "usage"}, {"filters", week}});
    EXPECT_EQ(collector.next("reports.changed")["result"],
              (QJsonObject{{"code", "invalid-input"},
                           {"message",
                            "Choose valid dates within one year, grouping and "
                            "timezone"}}));
}

TEST_F(CollectorReportsTest, CancelAndQuitDuringALongExport) {
    ASSERT_EQ(collector.stop(), 0);
    // A hundred thousand rows keep the export busy long enough to be cancelled. Odd x goes to p2
    // and even x to p1, which gives each printer 50000.
    collector.seed(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<100000) "
        "INSERT INTO events(printerId,source,key,message,severity,firstSeen,lastSeen) "
        "SELECT 'p'||(1+x%2),'bits','k','Paper jam '||x,'critical','2026-01-05T10:00:00.000Z',"
        "'2026-01-05T10:00:00.000Z' FROM n");
    ASSERT_TRUE(collector.start());
    const QString id = collector.ok("reports.start", {{"kind", "history"}})["jobId"].toString();
    // The cancel call answers with the new status, and the event for the same change still
    // follows.
    EXPECT_EQ(collector.ok("reports.cancel", {{"jobId", id}})["status"], "cancelled");
    const QJsonObject ended = collector.next("reports.changed");
    EXPECT_EQ(ended["status"], "cancelled");
    EXPECT_EQ(ended["result"],
              (QJsonObject{{"code", "cancelled"}, {"message", "Report cancelled"}}));
    // A cancelled job stays known: the answer is "not-ready", not the "not-found" of an unknown
    // id.
    EXPECT_EQ(collector.call("reports.read", {{"jobId", id}}).error(),
              (Error{"not-ready", "Export is not ready"}));
    QStringList left;
    // Walks all levels and includes hidden files. Only files count, so an empty directory would
    // not fail the check.
    QDirIterator it(collector.tmp(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) left.append(it.next());
    EXPECT_TRUE(left.isEmpty()) << left.join(", ").toStdString();

    // A second export is started and not waited for, so the quit has to end it and still leave
    // with exit code 0.
    collector.ok("reports.start", {{"kind", "history"}});
    EXPECT_TRUE(collector.call("runtime.quit").ok());
    EXPECT_EQ(collector.program().waitForExit(60000), 0);
}

TEST_F(CollectorReportsTest, StartRemovesOnlyItsOwnLeftoverWorkspaces) {
    ASSERT_EQ(collector.stop(), 0);
    // Beyond the largest process id: no process of that number can live.
    QFile maximum("/proc/sys/kernel/pid_max");
    ASSERT_TRUE(maximum.open(QIODevice::ReadOnly));
    // With a maximum of 4194304, the planted names carry 4194305.
    const QString gone = QString::number(maximum.readAll().trimmed().toLongLong() + 1);
    // The test's own process id stands for a live owner, as it surely runs while the collector
    // starts.
    const QString live = QString::number(QCoreApplication::applicationPid());
    const QDir tmp(collector.tmp());
    // Puts a file one level down, so a removal has to work through the tree. The mode is set last,
    // on the outer directory only.
    const auto plant = [&](const QString& name, QFile::Permissions permissions) {
        const QString path = tmp.filePath(name);
        EXPECT_TRUE(QDir().mkpath(path + "/inner"));
        QFile file(path + "/inner/usage.sqlite");
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_TRUE(QFile::setPermissions(path, permissions));
        return path;
    };
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    // These match in every point: a known prefix, a dead process, six characters at the end and
    // access for the owner alone.
    const QStringList leftovers{plant("orv-usage-" + gone + "-a1B2c3", ownerOnly),
                                plant("orv-report-" + gone + "-Zz9yX8", ownerOnly)};
    // Each of these misses the pattern in one way: a live process, access for the group, seven
    // characters at the end, another prefix, or an unrelated name. A cleanup that drops one of its
    // conditions loses the matching entry.
    QStringList kept{
        plant("orv-report-" + live + "-a1B2c3", ownerOnly),
        plant("orv-usage-" + gone + "-open01", ownerOnly | QFile::ReadGroup | QFile::ExeGroup),
        plant("orv-usage-" + gone + "-seven07", ownerOnly),
        plant("orv-mail-" + gone + "-a1B2c3", ownerOnly), plant("elsewhere", ownerOnly)};
    // The link's name fits the pattern, but it points at a directory that does not. Following it
    // would delete files elsewhere.
    EXPECT_TRUE(
        QFile::link(tmp.filePath("elsewhere"), tmp.filePath("orv-usage-" + gone + "-link01")));
    kept.append(tmp.filePath("orv-usage-" + gone + "-link01"));
    // Giving a directory to another user needs root, so this case is added only when the test runs
    // as root.
    if (::geteuid() == 0) {
        const QString foreign = plant("orv-usage-" + gone + "-nobody", ownerOnly);
        ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        kept.append(foreign);
    }

    ASSERT_TRUE(collector.start());
    for (const QString& path : leftovers) {
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    }
    for (const QString& path : kept) {
        // The inner file is checked, not just the directory, so a workspace that was emptied but
        // left standing fails too. For the link this path leads into its target.
        EXPECT_TRUE(QFileInfo::exists(path + "/inner/usage.sqlite")) << path.toStdString();
    }
    // Its own workspaces still work.
    collector.ok("reports.start", {{"kind", "history"}});
    EXPECT_EQ(collector.next("reports.changed")["status"], "ready");
}

TEST_F(CollectorReportsTest, BackupIntoAFreshCollectorAndBack) {
    // Unlike a report, the backup is ready in the reply itself, so there is no event to wait for.
    const QJsonObject download = collector.ok("backup.download");
    EXPECT_EQ(download["kind"], "backup");
    EXPECT_EQ(download["status"], "ready");
    const QByteArray file = collector.readAll(download["jobId"].toString());
    EXPECT_EQ(download["result"], (QJsonObject{{"bytes", file.size()}, {"sha256", sha256(file)}}));
    EXPECT_TRUE(file.startsWith("{\"format\":\"orv-harborlamp\",\"version\":1,\"printers\":[{"));
    EXPECT_TRUE(file.endsWith("}\n"));

    // A second collector with a sandbox of its own runs beside the first, and the backup moves
    // between them through the test.
    Collector fresh;
    ASSERT_TRUE(fresh.start());
    const QJsonObject begun = fresh.ok("backup.begin", {{"generation", 0}});
    const QString upload = begun["uploadId"].toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(upload).hasMatch());
    // 65536 bytes are 64 KiB for each chunk, and 1048576 are 1 MiB for the whole upload.
    EXPECT_EQ(begun["chunkLimit"], 65536);
    EXPECT_EQ(begun["sizeLimit"], 1048576);
    // Splitting after 10 bytes gives a first chunk whose Base64 ends in padding and makes the
    // second start at an offset other than zero.
    const QByteArray head = file.left(10);
    const QByteArray rest = file.mid(10);
    const QJsonObject first{
        {"uploadId", upload}, {"offset", 0}, {"data", QString::fromLatin1(head.toBase64())}};
    EXPECT_EQ(fresh.ok("backup.chunk", first), (QJsonObject{{"offset", 10}}));
    // The same chunk again names offset 0 while the upload stands at 10, so a repeated chunk is
    // refused and not appended.
    EXPECT_EQ(fresh.call("backup.chunk", first).error(),
              (Error{"invalid-chunk", "Invalid backup upload chunk"}));
    // When the length divides by three there is no padding to leave out, so one character is cut
    // off to make the text invalid anyway. For 300 bytes that is 399 characters in place of 400.
    QByteArray unpadded = rest.toBase64(QByteArray::OmitTrailingEquals);
    if (unpadded == rest.toBase64()) unpadded.chop(1);
    EXPECT_EQ(
        fresh
            .call("backup.chunk",
                  {{"uploadId", upload}, {"offset", 10}, {"data", QString::fromLatin1(unpadded)}})
            .error(),
        (Error{"invalid-chunk", "Backup chunk exceeds limits"}));
    // Offset 10 is still the right one: the two refused chunks have not moved the upload.
    fresh.ok(
        "backup.chunk",
        {{"uploadId", upload}, {"offset", 10}, {"data", QString::fromLatin1(rest.toBase64())}});
    // Generation 1 is not the current one. The refusal must not use up the upload, because the
    // preview after it succeeds with the same id.
    const QJsonObject stale{{"generation", 1}, {"uploadId", upload}};
    EXPECT_EQ(fresh.call("backup.preview", stale).error().code, "stale-generation");
    const QJsonObject preview =
        fresh.ok("backup.preview", {{"generation", 0}, {"uploadId", upload}});
    const QString previewId = preview["previewId"].toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}:[0-9a-f]{64}$").match(previewId).hasMatch());
    EXPECT_EQ(preview["count"], 2);
    EXPECT_EQ(preview["credentialsIncluded"], false);
    // The bytes C2 B7 are the middle dot in UTF-8, between name and address. The formula-like name
    // appears without the apostrophe, which belongs to the CSV export only.
    EXPECT_EQ(preview["names"],
              (QJsonArray{QString::fromUtf8("=1+2 \xC2\xB7 127.0.0.1"),
                          QString::fromUtf8("Front desk \xC2\xB7 Printer.Localhost")}));
    // A successful preview uses up the upload, so from then on only the preview id leads to the
    // data.
    EXPECT_EQ(fresh.call("backup.preview", {{"generation", 0}, {"uploadId", upload}}).error(),
              (Error{"invalid-upload", "Backup upload expired or is unavailable"}));

    const QJsonObject restore{{"generation", 0}, {"previewId", previewId}, {"preferences", true}};
    EXPECT_EQ(fresh.ok("backup.restore", restore), (QJsonObject{{"added", 2}, {"skipped", 0}}));
    EXPECT_EQ(fresh.next("printers.changed"), QJsonObject());
    EXPECT_EQ(fresh.next("settings.changed"), QJsonObject());
    const QJsonArray items = fresh.ok("printers.list")["items"].toArray();
    ASSERT_EQ(items.size(), 2);
    for (const QJsonValue& item : items) {
        const QString printerId = item.toObject()["id"].toString();
        // Restored printers get new ids of 32 hex digits in place of p1 and p2. Their credentials
        // are unavailable because the backup held none.
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(printerId).hasMatch());
        EXPECT_EQ(item.toObject()["credentialMode"], "unavailable");
    }
    // A preview can be restored once. Sending it again finds nothing to restore, so it cannot add
    // the printers twice.
    EXPECT_EQ(fresh.call("backup.restore", restore).error(),
              (Error{"invalid-preview", "Choose and review a backup first"}));

    // Into its origin every address is taken already.
    const QString again = collector.ok("backup.begin", {{"generation", 0}})["uploadId"].toString();
    // The whole file goes in one chunk this time, which works while it stays within the chunk
    // limit.
    collector.ok(
        "backup.chunk",
        {{"uploadId", again}, {"offset", 0}, {"data", QString::fromLatin1(file.toBase64())}});
    const QString back =
        collector.ok("backup.preview", {{"generation", 0}, {"uploadId", again}})["previewId"]
            .toString();
    // Both addresses are present already, so both printers are skipped and nothing is added, even
    // though a restored printer would get a new id.
    EXPECT_EQ(collector.ok("backup.restore",
                           {{"generation", 0}, {"previewId", back}, {"preferences", false}}),
              (QJsonObject{{"added", 0}, {"skipped", 2}}));
    // The preview has been used up by now, and cancelling is still answered with an empty success.
    EXPECT_EQ(collector.ok("backup.cancel"), QJsonObject());
}

}  // namespace
}  // namespace orv
