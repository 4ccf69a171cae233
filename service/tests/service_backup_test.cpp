// The backup methods of the service over a recording cloud side: the upload's lifetime on the
// test clock's monotonic time, the printer-change check of each restored printer, and the upload's
// end when the service stops.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include "monitoring/monitor.h"
#include "service/tests/recording_cloud.h"
#include "service/tests/service_fixture.h"

namespace orv::test {
namespace {

// One error covers an upload that expired, was cancelled, ended with the service or was named by
// something that is not an id.
const Error kExpired{"invalid-upload", "Backup upload expired or is unavailable"};

// The first host has capital letters on purpose: the change check is later expected to see it in
// lower case. The two printers also differ in port and version, so a mix-up between them would
// show.
QByteArray backupText() {
    return R"({"format":"orv-harborlamp","version":1,"printers":[)"
           R"({"host":"Printer.Example","id":"a","name":"A","port":161,"version":"2c"},)"
           R"({"host":"127.0.0.7","id":"b","name":"B","port":1161,"version":"1"}],)"
           R"("settings":{"intervalSeconds":60,"lowTonerPercent":5}})"
           "\n";
}

class ServiceBackupTest : public ::testing::Test, public ServiceFixture {
protected:
    // The recording parts go in through the options, so a test can make the registration busy or
    // let its change check fail by setting members of `parts`.
    void SetUp() override {
        service = std::make_unique<CollectorService>(*repository, *cloud, *credentials, recorder,
                                                     *transport, *ipc, options(parts));
    }
    // Generation 0 is fixed here, so this works only until a test saves another generation in the
    // cloud state.
    QString begin() {
        return expectOk(call("backup.begin", {{"generation", 0}}))["uploadId"].toString();
    }
    // The bytes travel as base64 text, but the offset counts the decoded bytes: after a first
    // chunk of 20 bytes the service answers offset 20, and the next chunk has to be sent with 20.
    Result<QJsonObject> send(const QString& upload, const QByteArray& bytes, qint64 offset = 0) {
        return call("backup.chunk", {{"uploadId", upload},
                                     {"offset", offset},
                                     {"data", QString::fromLatin1(bytes.toBase64())}});
    }
    Result<QJsonObject> preview(const QString& upload) {
        return call("backup.preview", {{"generation", 0}, {"uploadId", upload}});
    }

    std::shared_ptr<RecordingCloud> parts = std::make_shared<RecordingCloud>();
    std::unique_ptr<CollectorService> service;
};

TEST_F(ServiceBackupTest, GenerationThenBusyGuardFirst) {
    const Error stale{"stale-generation",
                      "Cloud connection changed. Refresh settings before retrying."};
    const Error busy{"busy", "Cloud setup or sync is running"};
    // The upload has to begin before the generation moves to 7, since `begin` sends 0 and would be
    // refused afterwards.
    const QString upload = begin();
    expectOk(cloud->saveState({{"generation", 7}}));
    // The registration is busy during the whole loop, so the stale answers below show that the
    // generation is compared before the busy state is looked at.
    parts->registrationPart->busy = true;
    for (const char* method : {"backup.begin", "backup.preview", "backup.restore"}) {
        // A call without a generation counts as stale, even though its other params are there.
        EXPECT_EQ(call(method, {{"uploadId", upload}, {"previewId", 5}}).error(), stale) << method;
        EXPECT_EQ(call(method, {{"generation", 6}, {"uploadId", upload}}).error(), stale) << method;
        EXPECT_EQ(call(method, {{"generation", 7}, {"uploadId", upload}}).error(), busy) << method;
    }
    // The refused preview left the upload open, and the unguarded methods still answer.
    EXPECT_TRUE(send(upload, backupText()).ok());
    EXPECT_EQ(expectOk(call("backup.cancel")), QJsonObject());
    parts->registrationPart->busy = false;
    // The generation matches and nothing is busy any more, so both guards let the call through and
    // the cancelled upload itself is what gets refused.
    EXPECT_EQ(call("backup.preview", {{"generation", 7}, {"uploadId", upload}}).error(), kExpired);
}

TEST_F(ServiceBackupTest, UploadLivesTenMinutesFromItsBegin) {
    const QByteArray text = backupText();
    QString upload = begin();
    // Two steps of 300,000 ms bring the clock to exactly 600,000 ms after the begin, and at that
    // limit the second chunk and the preview are still accepted.
    clock.advance(300000);
    EXPECT_EQ(expectOk(send(upload, text.left(20))), (QJsonObject{{"offset", 20}}));
    clock.advance(300000);
    EXPECT_TRUE(send(upload, text.mid(20), 20).ok());
    EXPECT_TRUE(preview(upload).ok());

    upload = begin();
    EXPECT_TRUE(send(upload, text).ok());
    // One millisecond past the ten minutes is enough to end the upload, for the preview as well as
    // for further chunks.
    clock.advance(600001);
    EXPECT_EQ(preview(upload).error(), kExpired);
    EXPECT_EQ(send(upload, "x", text.size()).error(), kExpired);
    // An id of the wrong type gets the same answer as an unknown one, not an error about invalid
    // input.
    EXPECT_EQ(call("backup.chunk", {{"uploadId", 5}, {"data", ""}}).error(), kExpired);

    // A stopped service keeps no upload.
    upload = begin();
    // The test clock does not move between the begin and the preview here, so only the stop can
    // have ended this upload.
    EXPECT_TRUE(send(upload, text).ok());
    service->stop();
    EXPECT_EQ(preview(upload).error(), kExpired);
}

TEST_F(ServiceBackupTest, EachRestoredPrinterPassesTheChangeCheck) {
    QString upload = begin();
    EXPECT_TRUE(send(upload, backupText()).ok());
    QString previewId = expectOk(preview(upload))["previewId"].toString();
    // An error from the change check becomes the answer of the whole restore, and no printer is
    // stored. The preview survives it: the same params are used again below and succeed.
    parts->registrationPart->change = Error{"cloud-state", "Cloud state could not be read"};
    const QJsonObject restore{{"generation", 0}, {"previewId", previewId}, {"preferences", true}};
    EXPECT_EQ(call("backup.restore", restore).error(),
              (Error{"cloud-state", "Cloud state could not be read"}));
    EXPECT_TRUE(expectOk(repository->printers(0, 50)).isEmpty());

    parts->registrationPart->change = QJsonObject();
    // Cleared so that only the checks of the second restore are counted.
    parts->registrationPart->changeChecks.clear();
    Monitor& monitor = partOf<Monitor>(*service);
    // Starting the service and draining its events first puts whatever rounds the start causes
    // into the baseline, so the later difference belongs to the restore.
    service->start();
    drainEvents();
    const int rounds = monitor.stats().value("rounds").toInt();
    EXPECT_EQ(expectOk(call("backup.restore", restore)),
              (QJsonObject{{"added", 2}, {"skipped", 0}}));
    const auto& checks = parts->registrationPart->changeChecks;
    ASSERT_EQ(checks.size(), 2);
    // The restored printer gets a new id of 32 hex digits in place of the "a" from the backup. The
    // check receives host, port and version as one text, with "Printer.Example" lowered to
    // "printer.example".
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(checks[0].first).hasMatch());
    EXPECT_EQ(checks[0].second, "printer.example:161:2c");
    EXPECT_EQ(checks[1].second, "127.0.0.7:1161:1");
    // Two printers were added, yet the change is announced once for the whole restore.
    EXPECT_EQ(events("printers.changed"), QList<QJsonObject>{QJsonObject()});
    EXPECT_EQ(events("settings.changed"), QList<QJsonObject>{QJsonObject()});
    EXPECT_EQ(expectOk(repository->settings())["intervalSeconds"], 60);
    // Polling follows the restored interval, with a whole round at once.
    EXPECT_EQ(monitor.interval(), 60000);
    EXPECT_EQ(monitor.stats().value("rounds").toInt(), rounds + 1);
}

TEST_F(ServiceBackupTest, RestoredNamesFollowTheNameRuleOfSaving) {
    const Error invalidName{"invalid-input", "Invalid printer name or host"};
    // What printers.save refuses as a new name, a backup cannot bring back either.
    for (const QString& name :
         {QString("Front\r\ndesk"), QString("Front\ndesk"), QString("Front") + QChar(0) + "desk"}) {
        EXPECT_EQ(call("printers.save",
                       {{"generation", 0},
                        {"config", QJsonObject{{"id", "n"},
                                               {"name", name},
                                               {"host", "127.0.0.9"},
                                               {"port", 161},
                                               {"version", "2c"}}},
                        {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}})
                      .error(),
                  invalidName);
    }
    // Five printers go in, and those with ids b, c and d carry a line break or a null character in
    // the name. Their hosts are all valid and distinct, so only the names can be the cause of a
    // refusal.
    QJsonArray printers;
    const auto add = [&](const QString& id, const QString& name, const QString& host) {
        printers.append(QJsonObject{
            {"host", host}, {"id", id}, {"name", name}, {"port", 161}, {"version", "2c"}});
    };
    add("a", "Front desk", "127.0.0.7");
    add("b", "Back\r\noffice", "127.0.0.8");
    add("c", "Bcc: x@example.test\nSubject", "127.0.0.9");
    add("d", QString("Null") + QChar(0) + "name", "127.0.0.10");
    add("e", "Second floor", "127.0.0.11");
    // The JSON writer escapes the control characters, so the text is valid JSON and the names come
    // back with them intact when the service parses it.
    const QByteArray text =
        QJsonDocument(
            QJsonObject{{"format", "orv-harborlamp"},
                        {"version", 1},
                        {"printers", printers},
                        {"settings", QJsonObject{{"intervalSeconds", 60}, {"lowTonerPercent", 5}}}})
            .toJson(QJsonDocument::Compact);
    const QString upload = begin();
    ASSERT_TRUE(send(upload, text).ok());
    const QJsonObject reviewed = expectOk(preview(upload));
    // The count covers only what can be restored: five entries give 2 here and 3 under
    // refusedCount.
    EXPECT_EQ(reviewed["count"], 2);
    EXPECT_EQ(reviewed["names"],
              (QJsonArray{QString::fromUtf8("Front desk \xC2\xB7 127.0.0.7"),
                          QString::fromUtf8("Second floor \xC2\xB7 127.0.0.11")}));
    EXPECT_EQ(reviewed["refusedCount"], 3);
    // Refused printers are shown by name and host with the control characters taken out, so
    // "Back\r\noffice" is expected as "Backoffice". The bytes C2 B7 are the middle dot in UTF-8.
    const auto refused = [&](const char* line) {
        return QJsonObject{{"name", QString::fromUtf8(line)},
                           {"code", invalidName.code},
                           {"message", invalidName.message}};
    };
    EXPECT_EQ(reviewed["refused"],
              (QJsonArray{refused("Backoffice \xC2\xB7 127.0.0.8"),
                          refused("Bcc: x@example.testSubject \xC2\xB7 127.0.0.9"),
                          refused("Nullname \xC2\xB7 127.0.0.10")}));
    const QString previewId = reviewed["previewId"].toString();
    EXPECT_EQ(expectOk(call("backup.page", {{"previewId", previewId}, {"offset", 0}}))["names"],
              reviewed["names"]);

    // The refused printers do not count as skipped: the answer is 2 added and 0 skipped although
    // the backup held five.
    EXPECT_EQ(expectOk(call("backup.restore",
                            {{"generation", 0}, {"previewId", previewId}, {"preferences", false}})),
              (QJsonObject{{"added", 2}, {"skipped", 0}}));
    QStringList names;
    for (const QJsonValue& row : expectOk(repository->printers(0, 50))) {
        names.append(row.toObject().value("name").toString());
    }
    // Sorted so that the comparison does not depend on the order in which the repository lists its
    // rows.
    names.sort();
    EXPECT_EQ(names, (QStringList{"Front desk", "Second floor"}));
}

}  // namespace
}  // namespace orv::test
