// The e-mail service on the fixture's real IPC server and printers database, with the real
// renderer and aiosmtpd: the paths where storage or the service itself goes away mid-way.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSslConfiguration>
#include <QTimer>

#include "email/service.h"
#include "email/tests/smtp_peers.h"
#include "service/tests/service_fixture.h"
#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace orv::test {
namespace {

// The saved settings, the delivery row inserted by hand and the count in mails() share this one
// address; mails() compares whole recipient lists with it.
const QString kRecipient = QStringLiteral("service-desk@example.com");

// A second connection to printers.sqlite that holds the write lock while it lives.
class WriteLock {
public:
    explicit WriteLock(const QString& path) {
        sqlite3_open(path.toUtf8().constData(), &db_);
        // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the
        // first write. Readers may still get through. A constructor cannot use ASSERT, so a failed
        // lock is only recorded.
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~WriteLock() { release(); }
    // Clearing db_ makes a second call do nothing, so a test may release early and the destructor
    // still runs over it.
    void release() {
        if (db_ == nullptr) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

class EmailServiceTest : public ::testing::Test {
protected:
    // The default TLS configuration is process-wide, so the test CA is added once, before a test
    // creates a service that has to accept the test server's certificate.
    static void SetUpTestSuite() {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(peerValue("test-ca", "TEST_CA_CERT"));
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    // By default the real renderer is used and every printer may be watched. Tests keep the result
    // in a local variable, so it is destroyed before the fixture whose repository, credentials and
    // IPC server it was given.
    std::unique_ptr<email::Service> makeService(
        const QString& renderer = ORV_EMAIL_RENDER,
        email::Service::CanMonitor canMonitor = [](const QString&) { return true; }) {
        return std::make_unique<email::Service>(
            *fixture.repository, *fixture.credentials, *fixture.ipc, std::move(canMonitor),
            fixture.clock.clock(), email::Service::Options{renderer}, nullptr);
    }
    // Reads the current generation first, because a save with another one is refused as stale.
    // That makes the helper usable more than once in a test.
    void saveSettings() {
        const QJsonObject config{
            {"smtp", QJsonObject{{"host", "127.0.0.1"},
                                 {"port", peerValue("smtp-server", "SMTP_STARTTLS_PORT").toInt()},
                                 {"username", "mailer"},
                                 {"senderEmail", "alerts@example.com"}}},
            {"preferences", QJsonObject{{"enabled", true},
                                        {"recipients", QJsonArray{kRecipient}},
                                        {"events", QJsonArray{"unreachable"}}}}};
        const qint64 generation =
            expectOk(fixture.call("email.get")).value("generation").toInteger();
        expectOk(fixture.call("email.save", {{"generation", generation},
                                             {"config", config},
                                             {"passwordAction", "replace"},
                                             {"password", "s3cret pass"}}));
    }
    // Counts what the STARTTLS server has saved so far for exactly this recipient. The total may
    // include earlier mails, so tests compare it with a count taken beforehand.
    qsizetype mails() const {
        qsizetype count = 0;
        for (const QJsonObject& record : email::test::savedMessages("starttls"))
            count += record.value("rcptTos").toArray() == QJsonArray{kRecipient} ? 1 : 0;
        return count;
    }
    // The settings enable only the "unreachable" event, so it is the overwritten "reachable" field
    // that makes this snapshot worth a mail.
    QJsonObject offline(const QString& id) const {
        QJsonObject snapshot = sampleSnapshot(id, fixture.clock.now().toString(Qt::ISODateWithMs));
        snapshot.insert("reachable", false);
        return snapshot;
    }
    // An absent error field and an empty one both come back as an empty string, meaning that
    // nothing is reported.
    QString deliveryError() {
        return expectOk(fixture.call("email.get"))
            .value("delivery")
            .toObject()
            .value("error")
            .toString();
    }

    ServiceFixture fixture;
};

// A lock another program holds past the store's 50 ms is waited out: the delivery goes at a
// later step, and storage is never reported unavailable.
TEST_F(EmailServiceTest, LockHeldByAnotherProgramDelaysDelivery) {
    auto service = makeService();
    service->start();
    saveSettings();
    fixture.addPrinter("p1", "127.0.0.1", 9);
    const qsizetype before = mails();
    // The snapshot is recorded before the lock is taken. In the other order the observation itself
    // would meet the lock, not the delivery that follows it.
    ASSERT_TRUE(expectOk(service->observeSnapshot(offline("p1"), 20)));
    WriteLock lock(fixture.path("printers.sqlite"));
    // The timer fires from the event loop that waitUntil runs below, so the lock is held for about
    // 2 s of that wait.
    QTimer::singleShot(2000, [&] { lock.release(); });
    QStringList errors;
    // The error is read at every poll, since one that came and went during the lock would be
    // missed by a single read at the end.
    EXPECT_TRUE(waitUntil(
        [&] {
            errors.append(deliveryError());
            return mails() > before;
        },
        40000));
    // Polls without an error left empty strings, which are dropped here. The failure text is built
    // only when the check fails, so first() is not called on an empty list.
    errors.removeAll("");
    EXPECT_TRUE(errors.isEmpty()) << errors.first().toStdString();
    // The mail reaches the server before the outcome is stored, so the history gets a wait of its
    // own.
    EXPECT_TRUE(waitUntil(
        [&] {
            const QJsonArray rows = expectOk(fixture.call("email.history")).value("rows").toArray();
            return !rows.isEmpty() &&
                   rows.at(0).toObject().value("state") == QJsonValue("accepted");
        },
        20000));
}

// A restart recovery that failed at start is run again by the next successful save, so a
// delivery the earlier run left "sending" no longer blocks every claim.
TEST_F(EmailServiceTest, FailedRecoveryIsRetriedBeforeDeliveryResumes) {
    {
        // The first service exists only to store valid settings; it is gone before the rows are
        // inserted, while the database stays with the fixture.
        auto first = makeService();
        first->start();
        saveSettings();
        fixture.addPrinter("p1", "127.0.0.1", 9);
    }
    const qint64 now = fixture.clock.now().toSecsSinceEpoch();
    // Leaves what a run that ended in the middle of sending would leave. The first arg() fills all
    // three %1 places with now, the second puts a time 86400 s, one day, later into %2.
    fixture.shell(
        "printers.sqlite",
        QString("INSERT INTO email_incidents VALUES('i0','p1','{}',%1,%2);"
                "INSERT INTO email_deliveries(id,incident_id,recipient,message_id,state,"
                "next_at,updated_at) VALUES('left','i0','%3','<left@x>','sending',%1,%1);")
            .arg(now)
            .arg(now + 86400)
            .arg(kRecipient));
    auto service = makeService();
    {
        // The lock covers just start(), so the recovery's write fails there and the database is
        // writable again for the save below.
        WriteLock lock(fixture.path("printers.sqlite"));
        service->start();
    }
    EXPECT_TRUE(
        expectOk(fixture.call("email.get")).value("delivery").toObject().value("paused").toBool());
    // Counted before the save, because deliveries may resume as soon as it succeeds.
    const qsizetype before = mails();
    saveSettings();
    // No wait is needed: the recovery has already rewritten the row when the save is answered.
    EXPECT_EQ(fixture.shell("printers.sqlite",
                            "SELECT state||' '||error FROM email_deliveries "
                            "WHERE id='left';"),
              "retry-scheduled restart");
    EXPECT_FALSE(
        expectOk(fixture.call("email.get")).value("delivery").toObject().value("paused").toBool());
    ASSERT_TRUE(expectOk(service->observeSnapshot(offline("p1"), 20)));
    EXPECT_TRUE(waitUntil([&] { return mails() > before; }, 30000));
}

// Without the renderer a due delivery waits for a retry with the error "render".
TEST_F(EmailServiceTest, MissingRendererDelaysDeliveries) {
    auto service = makeService(fixture.path("absent-renderer"));
    service->start();
    saveSettings();
    fixture.addPrinter("p1", "127.0.0.1", 9);
    ASSERT_TRUE(expectOk(service->observeSnapshot(offline("p1"), 20)));
    EXPECT_TRUE(waitUntil(
        [&] {
            // The last number is the distance to the next attempt in seconds: updated at 1000, the
            // row would be due at 1060. One printer and one recipient give one row, so the query
            // needs no WHERE.
            return fixture.shell("printers.sqlite",
                                 "SELECT state||' '||error||' '||(next_at-updated_at) FROM "
                                 "email_deliveries;") == "retry-scheduled render 60";
        },
        10000));
}

// A preview whose service goes away during the render is still answered, once.
TEST_F(EmailServiceTest, PreviewAnsweredWhenTheServiceGoes) {
    // The service is never started in this test; previews are answered without it.
    auto service = makeService(sourcePath("tests/peers/record-argv.sh") + ".absent");
    EXPECT_EQ(fixture.call("email.preview").error(),
              (Error{"render", "Notification renderer unavailable"}));

    QTemporaryDir dir;
    QFile hang(dir.filePath("hang"));
    ASSERT_TRUE(hang.open(QIODevice::WriteOnly));
    // The sleep far outlasts the 500 ms timer, so the answer can only come from the service's end.
    // With exec the sleep replaces the shell and no child is left behind.
    hang.write("#!/bin/sh\nexec sleep 30\n");
    hang.close();
    hang.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The new service is built before the assignment destroys the old one, so both exist for a
    // moment.
    service = makeService(hang.fileName());
    // Fires while the call below waits for its reply, which destroys the service in the middle of
    // the render.
    QTimer::singleShot(500, [&] { service.reset(); });
    const Error error = fixture.call("email.preview").error();
    EXPECT_EQ(error, (Error{"stopped", "Collector stopped"}))
        << error.code.toStdString() << " " << error.message.toStdString();
}

// A preview lives 60 s from its render, however often it is read meanwhile.
TEST_F(EmailServiceTest, PreviewExpiresAMinuteAfterItWasMade) {
    auto service = makeService();
    const QString id = expectOk(fixture.call("email.preview")).value("previewId").toString();
    // Started after the reply, so the preview is slightly older than this timer says. The last
    // read at 57 s leaves room for that, and 61 s is past the limit in any case.
    QElapsedTimer made;
    made.start();
    const QJsonObject read{{"previewId", id}, {"offset", 0}};
    for (const qint64 at : {15000, 30000, 45000, 57000}) {
        // A condition that never holds turns waitUntil into a pause that keeps the event loop
        // running.
        waitUntil([] { return false; }, static_cast<int>(at - made.elapsed()));
        EXPECT_FALSE(
            expectOk(fixture.call("email.preview.read", read)).value("data").toString().isEmpty())
            << at;
    }
    // If reading prolonged the preview, the read at 57 s would keep it until 117 s and this one
    // would succeed.
    waitUntil([] { return false; }, static_cast<int>(61000 - made.elapsed()));
    EXPECT_EQ(fixture.call("email.preview.read", read).error(),
              (Error{"preview-expired", "Preview expired; generate it again"}));
}

// email.changed follows every observed snapshot of a printer the service may watch and every
// successful save; ignored snapshots and refused saves say nothing.
TEST_F(EmailServiceTest, ChangeBroadcasts) {
    auto service = makeService(ORV_EMAIL_RENDER, [](const QString& id) { return id != "p2"; });
    service->start();
    fixture.addPrinter("p1", "127.0.0.1", 9);
    fixture.addPrinter("p2", "127.0.0.2", 9);
    // Every broadcast of a step has arrived once the reply to a later request has.
    const auto broadcastsOf = [&](const std::function<void()>& step) {
        // This first request lets broadcasts of earlier steps arrive, so they are not counted for
        // this one.
        expectOk(fixture.call("email.get"));
        const qsizetype before = fixture.events("email.changed").size();
        step();
        expectOk(fixture.call("email.get"));
        return fixture.events("email.changed").size() - before;
    };
    const QString now = fixture.clock.now().toString(Qt::ISODateWithMs);
    struct Observed {
        const char* printerId;
        qsizetype broadcasts;
    };
    // p2 exists but the predicate refuses it; ghost passes the predicate but was never added. Both
    // observations succeed silently.
    for (const Observed& observed : {Observed{"p1", 1}, Observed{"p2", 0}, Observed{"ghost", 0}}) {
        EXPECT_EQ(
            broadcastsOf([&] {
                EXPECT_TRUE(
                    service->observeSnapshot(sampleSnapshot(observed.printerId, now), 20).ok());
            }),
            observed.broadcasts)
            << observed.printerId;
    }
    // The save's own, and one each for the pause and the resume around it.
    EXPECT_EQ(broadcastsOf([&] { saveSettings(); }), 3);
    const QJsonObject invalid{{"smtp", QJsonObject{{"port", 0}}},
                              {"preferences", QJsonObject{{"enabled", true}}}};
    // The current generation makes the first refusal one of content. The second request has no
    // config at all and is still refused for its generation.
    const qint64 generation = expectOk(fixture.call("email.get")).value("generation").toInteger();
    EXPECT_EQ(
        broadcastsOf([&] {
            EXPECT_EQ(fixture.call("email.save", {{"generation", generation}, {"config", invalid}})
                          .error()
                          .code,
                      "invalid-email-settings");
            EXPECT_EQ(fixture.call("email.save", {{"generation", generation + 1}}).error().code,
                      "stale-generation");
        }),
        0);
}

}  // namespace
}  // namespace orv::test
