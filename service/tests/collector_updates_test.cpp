// The update methods of the collector program, run as the test user: without an installation
// record, and installed with the fake update server as the trust origin, from a check to the
// hand-over to a stub update helper.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include "core/tests/json_helpers.h"
#include "tests/support/collector_process.h"
#include "tests/support/connected_collector.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/installed_collector_fixture.h"
#include "tests/support/update_server.h"
#include "tests/support/wait.h"
#include "updates/cloud-follow/registration_binding.h"
#include "updates/installation/state_store.h"
#include "updates/metadata/release_version.h"
#include "updates/tests/metadata_peer.h"

namespace {

using orv::test::CollectorSandbox;
using orv::test::onlyLine;
using orv::test::patched;
using orv::test::RunningCollector;

using orv::test::kCatalog;
using orv::test::kTransitions;

// Builds the whole reply, not only its code, so a comparison also fails on a changed message or an
// extra member. It serves for replies to requests and for the line a refused start writes to its
// error output.
QJsonObject errorLine(const char* code, const char* message) {
    return {{"error", QJsonObject{{"code", code}, {"message", message}}}};
}

// A file that is missing, unreadable or not a JSON object gives an empty object. Tests that poll a
// record can therefore compare a member at once: it is simply unequal until the file is there.
QJsonObject readJson(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                          : QJsonObject();
}

// The installed collector, its record written by each test.
class CollectorUpdatesTest : public orv::test::InstalledCollectorTest {
protected:
    // Tries the collector's lock itself instead of asking the collector, so it works after the
    // process has ended. The file is opened without O_CREAT: a missing lock file counts as not
    // free. LOCK_NB makes a held lock answer at once, and closing the descriptor gives back a lock
    // taken here.
    bool lockIsFree() const {
        const int fd =
            ::open(QFile::encodeName(data() + "/collector.lock").constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    // A check and the approval of the release by the running collector; the operation's id,
    // empty when either failed.
    QString approve(const Published& published) const {
        // The check comes first because the approval names a release the collector has to know.
        // The expectations are not fatal, since a function that returns a value cannot use ASSERT;
        // callers must test the returned id for emptiness before they go on.
        const QJsonObject checked = request("updates.check");
        EXPECT_TRUE(checked.contains("result")) << orv::test::compact(checked).toStdString();
        // Only a collector without a cloud registration reports "standalone", so this helper fits
        // the local road and not the cloud-directed test.
        EXPECT_EQ(checked["result"].toObject()["cloudFollow"].toObject()["mode"], "standalone");
        const QJsonObject approved =
            request("updates.approve", {{"releaseId", published.release["id"]},
                                        {"sha256", published.artifact.sha256},
                                        {"requestId", "q1"}});
        const QString id = approved["result"].toObject()["id"].toString();
        EXPECT_FALSE(id.isEmpty()) << orv::test::compact(approved).toStdString();
        return id;
    }

    // The operation record as the update client keeps it.
    QJsonObject operation() const { return readJson(state_ + "/operation.json"); }

    // The artifact requests the server logged, in order.
    QJsonArray artifactRequests(const orv::test::UpdateServer& server, const QString& path) const {
        // The path is compared exactly, and it may be that of a metadata file as well as of an
        // artifact: the interrupted-update test counts requests for kTransitions with it.
        QJsonArray found;
        for (const QJsonValue& entry : server.requests()) {
            if (entry["path"] == path) found.append(entry);
        }
        return found;
    }

    // The publisher's signing key, whose pin the record may hold, and a key of somebody else.
    void makePublisherKeys() {
        publisherKey_ = root_ + "/publisher.pem";
        otherKey_ = root_ + "/other.pem";
        // A fatal assertion leaves only this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE; otherwise they would go on with missing keys or an empty pin.
        for (const QString& path : {publisherKey_, otherKey_}) {
            ASSERT_EQ(
                QProcess::execute("openssl", {"genpkey", "-algorithm", "ed25519", "-out", path}),
                0);
        }
        QProcess pinning;
        pinning.start(ORV_PUBLISHER_SIGN, {"pin", publisherKey_});
        ASSERT_TRUE(pinning.waitForFinished(10000));
        // The pin is printed with surrounding white space, which must go before the text is put
        // into the record.
        pin_ = QString::fromLatin1(pinning.readAllStandardOutput().trimmed());
        ASSERT_TRUE(pin_.startsWith("sha256:")) << pin_.toStdString();
    }

    // False covers both a signing program that reports failure and one that could not be started,
    // as QProcess::execute then returns a negative number.
    static bool sign(const QString& signingKey, const QString& path) {
        return QProcess::execute(ORV_PUBLISHER_SIGN, {"sign", signingKey, path}) == 0;
    }

    // A fresh helper directory of stub programs that log their arguments to runs.log and answer
    // their runtime information (the helper with this protocol, padded with blanks to
    // answerBytes when not 0), beside three libraries, all signed by the publisher (the last
    // library by the other key when foreign) and listed in helper-runtime.json. The helper
    // records an --apply run as writeStubHelper's does. It removes the record, which lives there
    // too.
    void writeHelperDirectory(const QString& protocol, qsizetype answerBytes = 0,
                              bool foreign = false) const {
        // The programs describe the build they belong to. The identity's osVersion and ipcVersion
        // are not part of that description, so they are taken out of a copy and the fixture's
        // identity stays whole.
        QJsonObject build = identity_;
        build.remove("osVersion");
        build.remove("ipcVersion");
        // Starting from nothing removes what an earlier case added or spoiled, and dropping the
        // log lets the run counts start at zero. The record goes too, so writeRecord has to be
        // called after this method and not before it.
        QDir(helper_).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(helper_ + "/lib"));
        QFile::remove(runsLog());
        QStringList files;
        // Writes one file and remembers its relative name. The same name is later used for signing
        // and as the path in the description, so each file written through here ends up signed and
        // listed.
        const auto write = [&](const QString& name, const QByteArray& content, bool executable) {
            QFile file(helper_ + "/" + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content);
            file.close();
            // Only the programs get the execute bit. The description below reads this bit back
            // from the file, so the listing agrees with what is on disk.
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner |
                                (executable ? QFile::ExeOwner : QFile::Permissions()));
            files.append(name);
        };
        for (const char* name : {"orv-update-helper", "orv-update-bootstrap", "orv-settings"}) {
            const bool isHelper = QString(name) == "orv-update-helper";
            QByteArray answer = orv::test::compact(
                isHelper ? QJsonObject{{"helperProtocol", protocol}, {"build", build}}
                         : QJsonObject{{"build", build}});
            // Blanks after a JSON object leave it valid, so the length is the only thing that
            // changes. With answerBytes 8193 and an answer of 300 bytes, 7893 blanks are added and
            // the program prints exactly 8193 bytes.
            if (isHelper && answerBytes > 0) {
                answer += QByteArray(answerBytes - answer.size(), ' ');
            }
            // The run is written to a ".part" file and then renamed, so a test that polls for the
            // record cannot read half of it. The first line is the working directory and the
            // arguments follow, one on each line: the helper directory, --apply, the operation id.
            const QByteArray record = (root_ + "/helper-run.txt").toUtf8();
            const QByteArray apply =
                isHelper
                    ? "if [ \"$1\" = --apply ]; then printf '%s\\n' \"$PWD\" \"$@\" > '" + record +
                          ".part'; mv '" + record + ".part' '" + record + "'; exit 0; fi\n"
                    : QByteArray();
            // Every run is logged before anything else, so --apply runs appear in runs.log as
            // well; the --apply branch then exits without printing runtime information. The answer
            // stands in single quotes to keep its double quotes, so it must not contain an
            // apostrophe. The printf adds no newline, which keeps the padded length exact.
            write(name,
                  "#!/bin/sh\necho \"" + QByteArray(name) + " $*\" >> '" + runsLog().toUtf8() +
                      "'\n" + apply + "printf '%s' '" + answer + "'\nexit 0\n",
                  true);
        }
        // The libraries have 4096, 4097 and 4098 bytes filled with 'a', 'b' and 'c', so no two
        // share a size or a digest and a mixed-up entry would not match.
        for (int i = 0; i < 3; ++i) {
            write(QString("lib/libruntime%1.so").arg(i), QByteArray(4096 + i, char('a' + i)),
                  false);
        }
        QJsonArray entries;
        // Signing comes before size and digest are taken, so the entries describe the files as
        // signed. With a foreign key the last library is still listed with its true size and
        // digest, which leaves the signature as the only thing wrong.
        for (const QString& file : files) {
            const bool byOther = foreign && file == "lib/libruntime2.so";
            ASSERT_TRUE(sign(byOther ? otherKey_ : publisherKey_, helper_ + "/" + file));
            QFile signedFile(helper_ + "/" + file);
            ASSERT_TRUE(signedFile.open(QIODevice::ReadOnly));
            entries.append(QJsonObject{
                {"path", file},
                {"type", "file"},
                {"executable", signedFile.permissions().testFlag(QFile::ExeOwner)},
                {"size", signedFile.size()},
                {"sha256", QString::fromLatin1(QCryptographicHash::hash(signedFile.readAll(),
                                                                        QCryptographicHash::Sha256)
                                                   .toHex())}});
        }
        // The description is written last and directly, not through the lambda, so it is neither
        // signed nor listed in itself.
        QFile description(helper_ + "/helper-runtime.json");
        ASSERT_TRUE(description.open(QIODevice::WriteOnly));
        // The protocol in the description stays "1.1.0" whatever the protocol argument says. A
        // helper that answers 1.0.0 therefore differs in its own answer and not in this file.
        description.write(orv::test::compact(
            {{"schema", 1},
             {"helperProtocol", "1.1.0"},
             {"runtime", QJsonObject{{"build", QJsonObject{{"version", build["version"]},
                                                           {"sourceCommit", build["sourceCommit"]},
                                                           {"sequence", build["sequence"]}}},
                                     {"files", entries}}}}));
    }

    QString runsLog() const { return root_ + "/runs.log"; }

    // The two key paths and the pin stay empty until makePublisherKeys has run, so it must come
    // before writeHelperDirectory, which signs with them.
    QString publisherKey_;
    QString otherKey_;
    QString pin_;
};

// No record is written here, so the collector runs without the installation the update methods
// need. It must still start, answer status in full and give one fixed error for the methods that
// would act.
TEST_F(CollectorUpdatesTest, WithoutRecordTheMethodsAnswerBootstrapRequired) {
    RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                               sandbox_.environment(), program_);
    ASSERT_TRUE(collector.waitReady(30000)) << collector.err().toStdString();
    // The whole reply is compared, so a member added to the status has to be added here too.
    // Unknown values are spelled out: desiredVersion is null and lastContact is 0.
    EXPECT_EQ(
        request("updates.status"),
        (QJsonObject{{"result", QJsonObject{{"installed", identity_},
                                            {"available", QJsonArray()},
                                            {"operation", QJsonObject()},
                                            {"errorCode", "bootstrap-required"},
                                            {"reporting", "unavailable"},
                                            {"cloudFollow",
                                             QJsonObject{{"currentVersion", identity_["version"]},
                                                         {"desiredVersion", QJsonValue::Null},
                                                         {"lastContact", 0},
                                                         {"mode", "standalone"},
                                                         {"phase", "waiting"},
                                                         {"reason", "unsupported"}}}}}}));
    // The comparison above takes its expected identity from the fixture, so it would also hold if
    // osVersion were missing on both sides. This line rules that out.
    EXPECT_TRUE(identity_.contains("osVersion"));
    const QJsonObject required =
        errorLine("bootstrap-required", "Install the updater bootstrap to enable updates");
    const QJsonObject invalid = errorLine("invalid-input", "Invalid update request");
    EXPECT_EQ(request("updates.check"), required);
    // A release id of 128 characters is well formed and gets as far as the missing installation;
    // the one of 129 characters below is refused as invalid. The pair fixes the limit and shows
    // that the input is judged before the installation is.
    EXPECT_EQ(request("updates.approve", {{"releaseId", QString(128, 'r')},
                                          {"sha256", QString(64, 'a')},
                                          {"requestId", "q-1"}}),
              required);
    EXPECT_EQ(request("updates.cancel", {{"operationId", "op_1"}}), required);
    // Status takes no parameters, so even one unknown member makes the request invalid, although
    // the method itself works without a record.
    EXPECT_EQ(request("updates.status", {{"x", 1}}), invalid);
    EXPECT_EQ(request("updates.approve", {{"releaseId", QString(129, 'r')},
                                          {"sha256", QString(64, 'a')},
                                          {"requestId", "q-1"}}),
              invalid);
    EXPECT_EQ(collector.terminate(), 0);
}

// The same data directory is started twice: first as it is, then with a printer whose credential
// has no stored secret. Both starts must succeed, and only the reported health may differ.
TEST_F(CollectorUpdatesTest, StartupHealthOfTheDataDirectory) {
    if (!hasCommit())
        GTEST_SKIP() << "this build has no source commit (configure as scripts/setup.sh does)";
    const QList<orv::test::PeerKey> keys = orv::test::makeKeys({"k1"});
    ASSERT_EQ(keys.size(), 1);
    // This origin is a loopback port where no update server is run. The test asks only for the
    // status and never for a check, so the record just has to be there.
    writeRecord(keys[0], "https://127.0.0.1:9");
    // Each call is a complete run, from start to a clean stop, over whatever the data directory
    // holds at that moment. It returns the JSON value and not a bool, so an absent
    // installedHealthy equals neither true nor false and fails both comparisons.
    const auto healthy = [&] {
        RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                                   sandbox_.environment(), program_);
        EXPECT_TRUE(collector.waitReady(30000)) << collector.err().toStdString();
        const QJsonObject status = request("updates.status")["result"].toObject();
        EXPECT_EQ(status["installed"].toObject()["agentVersion"], "1.0.0");
        EXPECT_FALSE(status.contains("errorCode") && status["errorCode"] == "bootstrap-required");
        EXPECT_EQ(request("updates.status", {{"x", 1}}),
                  errorLine("invalid-input", "Invalid update request"));
        EXPECT_EQ(collector.terminate(), 0);
        return status["installedHealthy"];
    };
    EXPECT_EQ(healthy(), true);
    // A printer whose stored secret is gone: the collector still starts, but unhealthy.
    const QString config = QString::fromUtf8(QJsonDocument(QJsonObject{{"id", "p1"},
                                                                       {"name", "Printer p1"},
                                                                       {"host", "127.0.0.1"},
                                                                       {"port", 9},
                                                                       {"version", "2c"}})
                                                 .toJson(QJsonDocument::Compact));
    QProcess shell;
    // The rows go in while no collector is running. The insert creates no tables, so it relies on
    // those already there after the first start. The credential row names a secret, "printer_" and
    // 32 times 'a', that nothing here has stored. The config is pasted into an SQL string and so
    // must hold no apostrophe.
    shell.start("/usr/bin/sqlite3", {data() + "/printers.sqlite",
                                     "INSERT INTO printers(id,config) VALUES('p1','" + config +
                                         "');INSERT INTO native_credentials VALUES('p1','printer_" +
                                         QString(32, 'a') + "');"});
    ASSERT_TRUE(shell.waitForFinished(10000));
    ASSERT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
    EXPECT_EQ(healthy(), false);
}

// The road of a local update: check, approval, download, and about 100 ms after "ready" the
// hand-over: a window connected hears the ready operation and then that the collector stops, the
// stub helper runs with --apply and the operation id in the helper directory, the collector ends
// and frees its lock, and the operation waits for the helper in "quiescing".
TEST_F(CollectorUpdatesTest, ApprovedReleaseIsHandedToTheUpdateHelper) {
    if (const QString why = roadUnavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
    orv::test::UpdateServer server;
    ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
    const QList<orv::test::PeerKey> keys = orv::test::makeKeys({"k1"});
    ASSERT_EQ(keys.size(), 1);
    const Published published = publish(server, keys[0]);
    writeRecord(keys[0], server.origin().toString());
    // The helper has to exist before the collector starts, and its run record is later the proof
    // that the hand-over reached it.
    writeStubHelper();

    RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                               sandbox_.environment(), program_);
    ASSERT_TRUE(collector.waitReady(30000)) << collector.err().toStdString();
    // The window connects before the approval, so its event list covers the whole operation up to
    // the stop.
    orv::test::CollectorConnection window;
    ASSERT_TRUE(window.connect(data(), sandbox_.environment()));
    // The process id is read while the collector is running and kept, because it is compared with
    // the receipt only after the process has ended.
    const qint64 pid = collector.processId();
    const QString id = approve(published);
    ASSERT_FALSE(id.isEmpty());

    EXPECT_EQ(collector.waitForExit(30000), 0) << collector.err().toStdString();
    const auto& events = window.events;
    // The first stop event marks the end of the range searched below. A "ready" event that came
    // only after it would not count, so the order of the two is tested and not just their
    // presence.
    const auto stopping = std::find_if(events.begin(), events.end(), [](const auto& event) {
        return event.first == "runtime.stopping";
    });
    ASSERT_NE(stopping, events.end());
    EXPECT_TRUE(std::any_of(events.begin(), stopping, [](const auto& event) {
        return event.first == "updates.changed" &&
               event.second["operation"].toObject()["phase"] == "ready";
    }));
    // The helper outlives the collector and may not have written its record when the collector's
    // exit is seen, hence the wait.
    ASSERT_TRUE(orv::test::waitUntil([&] { return !helperRun().isEmpty(); }, 5000));
    EXPECT_EQ(helperRun(), (QStringList{helper_, "--apply", id}));
    const QJsonObject handed = operation();
    EXPECT_EQ(handed["phase"], "quiescing");
    // The receipt ties the stop to this operation and to the very process that was running, whose
    // id was kept above.
    const QJsonObject receipt = handed["quiesce"].toObject();
    EXPECT_EQ(receipt["operationId"], id);
    EXPECT_EQ(receipt["processes"].toArray().first().toObject()["pid"].toInteger(), pid);
    EXPECT_TRUE(lockIsFree());
    // The next start meets the operation the helper has not taken over and refuses.
    EXPECT_EQ(onlyLine(run({"--headless", "--data-dir", data()}).err),
              errorLine("recovery-required", "Update recovery is required before startup"));
}

// A stop in the middle of an update. The next start resumes an operation left "approved" (the
// stop came between the approval and its download) or "downloading" (from the bytes it kept),
// and hands over one left "ready" about 100 ms after it started, with nobody asking.
TEST_F(CollectorUpdatesTest, InterruptedUpdateGoesOnAtTheNextStart) {
    if (const QString why = roadUnavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
    orv::test::UpdateServer server;
    ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
    const QList<orv::test::PeerKey> keys = orv::test::makeKeys({"k1"});
    ASSERT_EQ(keys.size(), 1);
    writeRecord(keys[0], server.origin().toString());
    writeStubHelper();
    const QString staged = state_ + "/staging/artifact.part";
    // Bytes received so far, as the running collector reports them. While there is no progress yet
    // the chain of missing members ends in 0, so the wait for more than 0 can begin right after
    // the approval.
    const auto received = [&] {
        return request("updates.status")["result"]
            .toObject()["progress"]
            .toObject()["received"]
            .toInteger();
    };

    // One way to be interrupted: the phase the first run must leave on disk, and the server's
    // behaviour that makes it stop there.
    struct Case {
        const char* leftIn;
        // How the server answers the first download.
        QJsonObject served;
    };
    // The delay keeps the whole answer back, so no byte arrives. The two holds let 65536 or 32768
    // bytes through first, so the download has visibly begun and cannot finish before the test
    // allows it.
    const Case cases[] = {
        {"approved", {{"delay", 60}}},
        // Held part of the way, until the collector stops or the server is reset.
        {"downloading", {{"hold", QJsonObject{{"gate", "body"}, {"after", 65536}}}}},
        {"ready", {{"hold", QJsonObject{{"gate", "body"}, {"after", 32768}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leftIn);
        const QString leftIn = c.leftIn;
        // Each case starts with an empty state directory. Otherwise the operation of the case
        // before, left in "quiescing", would make the first start refuse; a helper record left
        // over would likewise pass for a hand-over by this case.
        ASSERT_TRUE(QDir(state_).removeRecursively() && QDir().mkpath(state_));
        QFile::remove(root_ + "/helper-run.txt");
        server.reset();
        const Published published = publish(server, keys[0]);
        const QString path = published.artifact.path;
        // The script holds for one request only, so the download after the restart is answered
        // normally.
        server.script(path, c.served, 1);

        qint64 kept = 0;
        QString id;
        {
            // The first collector lives in its own block and is stopped inside it, so the state on
            // disk is at rest when the test reads and changes it below.
            RunningCollector first(sandbox_, {"--headless", "--data-dir", data()},
                                   sandbox_.environment(), program_);
            ASSERT_TRUE(first.waitReady(30000)) << first.err().toStdString();
            id = approve(published);
            ASSERT_FALSE(id.isEmpty());
            if (leftIn == "approved") {
                // The server holds the answer back: nothing of the artifact arrived yet.
                ASSERT_TRUE(orv::test::waitUntil(
                    [&] { return !artifactRequests(server, path).isEmpty(); }, 10000));
            } else {
                ASSERT_TRUE(orv::test::waitUntil([&] { return received() > 0; }, 10000));
            }
            if (leftIn == "ready") {
                // Without metadata the hand-over's fresh check fails and the operation waits;
                // the reset lets the held body go on.
                server.reset();
                // The phase "ready" alone could be seen before the hand-over has tried anything.
                // The request for the transitions shows that its fresh check reached the server,
                // and the phase shows that the operation was kept despite the failure.
                ASSERT_TRUE(orv::test::waitUntil(
                    [&] {
                        return operation()["phase"] == "ready" &&
                               artifactRequests(server, kTransitions).size() == 1;
                    },
                    15000));
                // The metadata returns only now, just before the stop, so that the next start
                // finds what its own check needs.
                serveMetadata(server);
            }
            EXPECT_EQ(first.terminate(), 0) << first.err().toStdString();
        }
        // The first run must not have handed over already; a record here would make the check
        // after the restart meaningless.
        ASSERT_TRUE(helperRun().isEmpty());
        if (leftIn == "approved") {
            // The gap between approval and download is too short to stop in reliably. The run is
            // therefore stopped with the request sent but nothing received, which leaves
            // "downloading" with an empty etag, and the phase is then set back by hand.
            ASSERT_EQ(operation()["phase"], "downloading");
            ASSERT_EQ(operation()["etag"], "");
            orv::updates::StateStore store(state_);
            // The record is changed through the store and under its lock, so it stays in the form
            // the collector reads. The store lives only in this block and is gone before the next
            // collector starts.
            ASSERT_TRUE(store.lock().ok());
            QJsonObject record = store.readOperation().value();
            record["phase"] = "approved";
            ASSERT_TRUE(store.writeOperation(record).ok());
        } else if (leftIn == "downloading") {
            // The staged part must hold some bytes but not all. With none there would be nothing
            // to resume from, and with all of them no further request would be needed.
            kept = QFileInfo(staged).size();
            ASSERT_GT(kept, 0);
            ASSERT_LT(kept, published.artifact.size);
        }
        ASSERT_EQ(operation()["phase"], leftIn);
        // Counted after the first collector has ended, so a difference later comes from the second
        // start alone.
        const qsizetype downloadsBefore = artifactRequests(server, path).size();

        RunningCollector next(sandbox_, {"--headless", "--data-dir", data()},
                              sandbox_.environment(), program_);
        // No request is sent to this collector and its readiness is not awaited: it has to finish
        // the update and exit by itself, perhaps very soon after starting.
        EXPECT_EQ(next.waitForExit(20000), 0) << next.err().toStdString();
        ASSERT_TRUE(orv::test::waitUntil([&] { return !helperRun().isEmpty(); }, 5000));
        EXPECT_EQ(helperRun(), (QStringList{helper_, "--apply", id}));
        EXPECT_EQ(operation()["phase"], "quiescing");
        EXPECT_TRUE(lockIsFree());
        const QJsonArray downloads = artifactRequests(server, path);
        // A finished artifact must not be fetched again. In the other cases exactly one more
        // request is due: with 65536 bytes kept its Range is "bytes=65536-", and with nothing kept
        // the header must be absent, which reads as null.
        if (leftIn == "ready") {
            EXPECT_EQ(downloads.size(), downloadsBefore);
        } else {
            ASSERT_EQ(downloads.size(), downloadsBefore + 1);
            EXPECT_EQ(orv::test::UpdateServer::header(downloads.last().toObject(), "Range"),
                      kept > 0 ? QJsonValue("bytes=" + QString::number(kept) + "-")
                               : QJsonValue(QJsonValue::Null));
        }
    }
}

// The bootstrap prerequisite at start-up over a helper directory of stub programs signed with the
// key the record pins: only an exact, signed, listed directory whose helper speaks protocol 1.1.0
// within its bound makes the update helper the installed agent.
TEST_F(CollectorUpdatesTest, SignedHelperDirectoryMakesTheAgentCurrent) {
    if (!hasCommit())
        GTEST_SKIP() << "this build has no source commit (configure as scripts/setup.sh does)";
    const QList<orv::test::PeerKey> keys = orv::test::makeKeys({"k1"});
    ASSERT_EQ(keys.size(), 1);
    ASSERT_NO_FATAL_FAILURE(makePublisherKeys());

    // One helper directory and how it departs from a correct one. Members left at their defaults
    // describe the correct directory.
    struct Case {
        // The name also decides the expected outcome: "exact" is the one case that passes, so
        // renaming it would turn the expectation round.
        const char* name;
        QString helperProtocol = "1.1.0";
        qsizetype helperAnswerBytes = 0;  // padded with blanks to that size when not 0
        bool foreignSignature = false;
        // Changes the finished directory, after signing and listing. It is empty for cases that
        // differ only in how the directory is written.
        std::function<void(const QString& helper)> spoil;
    };
    const Case cases[] = {
        {"exact", "1.1.0", 0, false, {}},
        {"unlisted file", "1.1.0", 0, false,
         [&](const QString& helper) {
             // The extra library is signed by the right publisher, so the one thing wrong with it
             // is that the description does not list it.
             QFile extra(helper + "/lib/libextra.so");
             ASSERT_TRUE(extra.open(QIODevice::WriteOnly));
             extra.write("extra");
             extra.close();
             ASSERT_TRUE(sign(publisherKey_, helper + "/lib/libextra.so"));
         }},
        {"empty subdirectory", "1.1.0", 0, false,
         [&](const QString& helper) { ASSERT_TRUE(QDir().mkpath(helper + "/empty")); }},
        {"listed file missing", "1.1.0", 0, false,
         [&](const QString& helper) {
             // The description still lists this library, so the directory now holds less than it
             // claims.
             ASSERT_TRUE(QFile::remove(helper + "/lib/libruntime1.so"));
         }},
        {"helper protocol 1.0.0", "1.0.0", 0, false, {}},
        {"helper answer of 8193 bytes", "1.1.0", 8193, false, {}},
        {"signed by another key", "1.1.0", 0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(
            writeHelperDirectory(c.helperProtocol, c.helperAnswerBytes, c.foreignSignature));
        // Written after the directory, which removes the record when it is made anew. It is the
        // same in every case, so a different outcome comes from the directory alone.
        writeRecord(keys[0], "https://127.0.0.1:9", pin_, "1.1.0");
        if (c.spoil) c.spoil(helper_);

        RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                                   sandbox_.environment(), program_);
        // A directory that fails the prerequisite must not keep the collector from starting; it
        // only lowers the agent version reported below.
        ASSERT_TRUE(collector.waitReady(30000)) << collector.err().toStdString();
        const QJsonObject status = request("updates.status")["result"].toObject();
        const bool passes = QString(c.name) == "exact";
        EXPECT_EQ(status["installed"].toObject()["agentVersion"], passes ? "1.1.0" : "1.0.0")
            << orv::test::compact(status).toStdString();
        EXPECT_EQ(collector.terminate(), 0);
        // One check of a correct directory asks the helper twice and the bootstrap program once.
        // The total of 3 lines also shows that orv-settings, though signed and listed, is not run.
        // The log is read after the collector has ended, so it is complete.
        if (passes) {
            QFile log(runsLog());
            ASSERT_TRUE(log.open(QIODevice::ReadOnly));
            const QStringList lines =
                QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
            EXPECT_EQ(lines.count("orv-update-helper --runtime-info"), 2)
                << lines.join("; ").toStdString();
            EXPECT_EQ(lines.count("orv-update-bootstrap --runtime-info"), 1);
            EXPECT_EQ(lines.size(), 3);
        }
    }
}

// The cloud-directed road of an enrolled collector whose signed helper directory makes the
// agent current: the check-in's target is approved as the cloud policy's and downloaded; once it
// is ready the prerequisite is checked again and the cloud asked under the registration's bearer
// whether the target holds, and only then the helper gets the operation.
TEST_F(CollectorUpdatesTest, CloudTargetIsFollowedToTheHandOver) {
    if (const QString why = roadUnavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
    orv::test::FakeCloud cloud;
    ASSERT_TRUE(cloud.error().isEmpty()) << cloud.error().toStdString();
    orv::test::UpdateServer server;
    ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
    const QList<orv::test::PeerKey> keys = orv::test::makeKeys({"k1"});
    ASSERT_EQ(keys.size(), 1);
    ASSERT_NO_FATAL_FAILURE(makePublisherKeys());
    // The keys must exist first, and the record comes last, because writing the directory removes
    // it.
    ASSERT_NO_FATAL_FAILURE(writeHelperDirectory("1.1.0"));
    // Cloud-directed updates need a release for the current updater agent.
    const Published published = publish(server, keys[0], {{"minAgentVersion", "1.1.0"}});
    const QJsonObject& release = published.release;
    // The body waits until the test has watched the download begin.
    server.script(published.artifact.path, {{"hold", QJsonObject{{"gate", "body"}}}});
    writeRecord(keys[0], server.origin().toString(), pin_, "1.1.0");

    RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                               sandbox_.environment(), program_);
    ASSERT_TRUE(collector.waitReady(30000)) << collector.err().toStdString();
    // Enrolment binds a local printer to one in the cloud, so a printer has to be saved first.
    ASSERT_TRUE(request("printers.save",
                        {{"generation", 0},
                         {"config", QJsonObject{{"id", "p1"},
                                                {"name", "Front desk"},
                                                {"host", "127.0.0.1"},
                                                {"port", 9},
                                                {"version", "2c"}}},
                         {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}})
                    .contains("result"));
    ASSERT_TRUE(request("cloud.login", {{"generation", 0},
                                        {"serverUrl", cloud.url().toString()},
                                        {"username", "u"},
                                        {"password", "p"}})
                    .contains("result"));
    const QJsonObject enrolled = request(
        "cloud.enroll",
        {{"generation", 0},
         {"customerId", "c1"},
         {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "p1"}, {"printerId", "s1"}}}}});
    ASSERT_TRUE(enrolled.contains("result")) << orv::test::compact(enrolled).toStdString();
    // Read from the data directory after enrolment. It is used twice: its values address the
    // target to this very registration, and at the end the operation must carry the same binding.
    // The size check stops the test before a target is built from an incomplete one.
    const QJsonObject binding = orv::updates::currentCloudBinding(data());
    ASSERT_EQ(binding.size(), 6);

    // The target is valid for 120000 ms, two minutes from now. The waits with a stated limit up to
    // the collector's exit add up to 20 + 20 + 30 = 70 seconds, so longer limits need a later
    // expiry.
    const qint64 issued = QDateTime::currentMSecsSinceEpoch();
    const QJsonObject target{{"schema", 1},
                             {"serverId", binding["serverId"]},
                             {"collectorId", binding["collectorId"]},
                             {"installationId", binding["installationId"]},
                             {"keyId", binding["keyId"]},
                             {"version", release["version"]},
                             {"revision", QString(40, 'a')},
                             {"channel", "stable"},
                             {"issuedAt", issued},
                             {"expiresAt", issued + 120000}};
    // The window spans the day in UTC, so the update may go ahead at whatever hour the test is
    // run.
    const QJsonObject schedule{{"start", "00:00"}, {"end", "23:59"}, {"timezone", "UTC"}};
    // The check-in offers the target. It can be scripted only now, since the target needs the
    // identifiers that enrolment produced.
    cloud.script("POST /api/collectors/check",
                 {{"json", QJsonObject{{"status", "active"},
                                       {"configuration", QJsonObject{{"schedule", schedule},
                                                                     {"updateTarget", target}}}}}});
    // The question asked before the hand-over is answered with the same target, which tells the
    // collector that it still holds.
    cloud.script("POST /api/collectors/update-target", {{"json", QJsonObject{{"target", target}}}});
    // Whichever of this sync and enrolment's own contact meets the target first leads the way to
    // the same end.
    const QJsonObject synced = syncWhenFree(20000);
    ASSERT_TRUE(synced.contains("result"))
        << orv::test::compact(synced).toStdString() << "; " << collector.describe();

    // Declared outside the wait so that the failure message can show the last status seen.
    QJsonObject status;
    ASSERT_TRUE(orv::test::waitUntil(
        [&] {
            status = request("updates.status")["result"].toObject();
            return status["cloudFollow"].toObject()["phase"] == "downloading";
        },
        20000))
        << orv::test::compact(status).toStdString();
    const QJsonObject followed = status["cloudFollow"].toObject();
    EXPECT_EQ(followed["mode"], "automatic");
    EXPECT_EQ(followed["currentVersion"], identity_["version"]);
    EXPECT_EQ(followed["desiredVersion"], release["version"]);
    // The actor tells this operation from one approved by a local user. The test approved nothing
    // itself, so the id needed for the later comparison is taken from the status.
    EXPECT_EQ(status["operation"].toObject()["actor"], "cloud-follow-policy");
    const QString id = status["operation"].toObject()["id"].toString();
    // The cloud hears of the download while it lasts.
    const auto reportedPhases = [&] {
        QStringList phases;
        for (const QJsonValue& sent : cloud.requests("POST /api/collectors/update-status")) {
            phases.append(QJsonDocument::fromJson(sent["body"].toString().toUtf8())
                              .object()["phase"]
                              .toString());
        }
        return phases;
    };
    EXPECT_TRUE(orv::test::waitUntil([&] { return reportedPhases().contains("downloading"); }))
        << reportedPhases().join(", ").toStdString();
    // The gate opens only after the cloud has heard of the download. Opened earlier, the operation
    // could reach its next phase before that report was sent.
    server.release("body");

    EXPECT_EQ(collector.waitForExit(30000), 0) << collector.err().toStdString();
    ASSERT_TRUE(orv::test::waitUntil([&] { return !helperRun().isEmpty(); }, 5000));
    EXPECT_EQ(helperRun(), (QStringList{helper_, "--apply", id}));
    const QJsonObject handed = operation();
    EXPECT_EQ(handed["phase"], "quiescing");
    // The operation keeps the registration it was approved under, equal in every member to the one
    // read after enrolment.
    EXPECT_EQ(handed["cloudFollow"].toObject()["binding"], binding);
    EXPECT_TRUE(handed["requestId"].toString().startsWith("cloud-follow-"));

    const QJsonArray asked = cloud.requests("POST /api/collectors/update-target");
    // The cloud is asked exactly once whether the target holds. The request carries an empty
    // object and the same bearer as the check-in, so the registration is named by the header and
    // not by the body.
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0]["body"], "{}");
    const QJsonArray checkIns = cloud.requests("POST /api/collectors/check");
    ASSERT_FALSE(checkIns.isEmpty());
    EXPECT_TRUE(asked[0]["headers"]["Authorization"].toString().startsWith("Bearer reg-"));
    EXPECT_EQ(asked[0]["headers"]["Authorization"], checkIns[0]["headers"]["Authorization"]);
    // The prerequisite ran at start-up and again before the hand-over.
    QFile log(runsLog());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    // One run of the prerequisite asks the helper twice and the bootstrap program once. Two runs
    // make 4 and 2, and the --apply line must come after all of them.
    EXPECT_EQ(lines.count("orv-update-helper --runtime-info"), 4) << lines.join("; ").toStdString();
    EXPECT_EQ(lines.count("orv-update-bootstrap --runtime-info"), 2);
    EXPECT_EQ(lines.last(), "orv-update-helper --apply " + id);

    // What the sync reported on the way: the six members as compact JSON under the registration's
    // bearer with the installed channel, and never a failure, neither during the download nor
    // at the re-authorisation of the hand-over.
    const QJsonArray reports = cloud.requests("POST /api/collectors/update-status");
    ASSERT_FALSE(reports.isEmpty());
    const QString version = identity_["version"].toString();
    // A build whose version is not a valid release version reports null as installed, so the
    // expected value is chosen by the same rule and the test holds for such builds too.
    const QJsonValue installedVersion =
        orv::updates::isValidVersion(version) ? QJsonValue(version) : QJsonValue::Null;
    // The checks of a "downloading" report stand inside a condition. This flag makes sure that at
    // least one report reached them.
    bool downloading = false;
    for (const QJsonValue& sent : reports) {
        const QByteArray body = sent["body"].toString().toUtf8();
        const QJsonObject report = QJsonDocument::fromJson(body).object();
        SCOPED_TRACE(body.toStdString());
        // Parsing the body and writing it compactly must give the same bytes, so added white space
        // or another member order would fail here.
        EXPECT_EQ(orv::test::compact(report), body);
        // QJsonObject returns its keys sorted, so the expected list is alphabetical. The exact
        // comparison refuses missing members as well as additional ones.
        EXPECT_EQ(report.keys(), (QStringList{"capability", "desiredVersion", "installedVersion",
                                              "phase", "reason", "schema"}));
        EXPECT_EQ(report["schema"], 1);
        EXPECT_EQ(report["capability"], 1);
        EXPECT_EQ(report["installedVersion"], installedVersion);
        EXPECT_NE(report["reason"], "update-failed");
        EXPECT_EQ(sent["headers"]["X-Harborlamp-Installed-Channel"], "stable");
        EXPECT_EQ(sent["headers"]["Authorization"], checkIns[0]["headers"]["Authorization"]);
        // Only for this phase are the desired version and the reason fixed. Reports of other
        // phases may differ in both, apart from the failure excluded above.
        if (report["phase"] == "downloading") {
            downloading = true;
            EXPECT_EQ(report["desiredVersion"], release["version"]);
            EXPECT_EQ(report["reason"], QJsonValue::Null);
        }
    }
    EXPECT_TRUE(downloading);
}

// A collector registered with the cloud whose update helper speaks only protocol 1.0.0 cannot
// follow the cloud's updates: its cloud-follow status waits with "upgrade-required" from the
// enrolment on and after a restart, where the unregistered collector showed no such reason.
TEST_F(CollectorUpdatesTest, RegisteredCollectorWithAnOldHelperWaitsForItsUpgrade) {
    if (const QString why = roadUnavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
    orv::test::FakeCloud cloud;
    ASSERT_TRUE(cloud.error().isEmpty()) << cloud.error().toStdString();
    const QList<orv::test::PeerKey> keys = orv::test::makeKeys({"k1"});
    ASSERT_EQ(keys.size(), 1);
    ASSERT_NO_FATAL_FAILURE(makePublisherKeys());
    // The directory is signed and listed like a correct one; only the helper's answer names
    // protocol 1.0.0. What holds the collector back is thus the helper's age and not a broken
    // directory.
    ASSERT_NO_FATAL_FAILURE(writeHelperDirectory("1.0.0"));
    writeRecord(keys[0], "https://127.0.0.1:9", pin_, "1.1.0");
    // Each reading also checks that the agent still counts as 1.0.0, before and after enrolment
    // and after the restart.
    const auto cloudFollow = [&] {
        const QJsonObject status = request("updates.status")["result"].toObject();
        EXPECT_EQ(status["installed"].toObject()["agentVersion"], "1.0.0");
        return status["cloudFollow"].toObject();
    };
    // Sends a request that is expected to succeed. An error reply marks the test as failed and
    // gives an empty object, so the steps after it still run and show their own messages.
    const auto result = [&](const QString& method, const QJsonObject& params) {
        const QJsonObject reply = request(method, params);
        EXPECT_TRUE(reply.contains("result"))
            << method.toStdString() << " " << orv::test::compact(reply).toStdString();
        return reply["result"].toObject();
    };

    {
        // This collector is stopped at the end of the block, so the second one can take over the
        // same data directory.
        RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                                   sandbox_.environment(), program_);
        ASSERT_TRUE(collector.waitReady(30000)) << collector.err().toStdString();
        // Only the one reason is excluded. The old helper is already in place here, so it is the
        // registration that must bring "upgrade-required" about.
        EXPECT_NE(cloudFollow()["reason"], "upgrade-required");
        // Enrolment binds a printer; this one is on a loopback port where nothing answers.
        result("printers.save",
               {{"generation", 0},
                {"config", QJsonObject{{"id", "p1"},
                                       {"name", "Front desk"},
                                       {"host", "127.0.0.1"},
                                       {"port", 9},
                                       {"version", "2c"}}},
                {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}});
        // The generation is asked for right before it is used, here and again for the enrolment,
        // because the calls between may have changed it. The server address is given with a slash
        // at its end and must be accepted like that.
        result("cloud.login", {{"generation", result("cloud.state", {})["generation"]},
                               {"serverUrl", cloud.url().toString() + "/"},
                               {"username", "u"},
                               {"password", "p"}});
        const QJsonValue generation = result("cloud.state", {})["generation"];
        // A successful enrolment answers with an empty result. The lambda also gives an empty
        // object on failure, but it has then already marked the test as failed.
        EXPECT_EQ(
            result("cloud.enroll", {{"generation", generation},
                                    {"customerId", "c1"},
                                    {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "p1"},
                                                                        {"printerId", "s1"}}}}}),
            QJsonObject());
        const QJsonObject status = cloudFollow();
        EXPECT_EQ(status["phase"], "waiting") << orv::test::compact(status).toStdString();
        EXPECT_EQ(status["reason"], "upgrade-required") << orv::test::compact(status).toStdString();
        EXPECT_EQ(collector.terminate(), 0);
    }
    // Nothing is enrolled again, so the reason can come only from the registration kept in the
    // data directory.
    RunningCollector restarted(sandbox_, {"--headless", "--data-dir", data()},
                               sandbox_.environment(), program_);
    ASSERT_TRUE(restarted.waitReady(30000)) << restarted.err().toStdString();
    const QJsonObject status = cloudFollow();
    EXPECT_EQ(status["phase"], "waiting") << orv::test::compact(status).toStdString();
    EXPECT_EQ(status["reason"], "upgrade-required") << orv::test::compact(status).toStdString();
    EXPECT_EQ(restarted.terminate(), 0);
}

}  // namespace
