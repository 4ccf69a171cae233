/*
 * Takes printer backups through export, preview and restore, between two SQLite repositories that
 * each test gets fresh. Backup bytes come from a real export or are built by hand, go into a
 * preview, and a successful preview answers an id that restore and the name pages then ask for.
 * The preview is held inside the ConfigurationBackup object: a successful restore uses it up and a
 * refused file drops it, so preview and restore run on the same object, in that order.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include "reports/configuration_backup.h"
#include "reports/tests/report_fixture.h"
#include "storage/repository.h"

namespace orv {
namespace {

using test::expectOk;
using test::printerConfig;

QJsonObject printer(const QString& id, const QString& host, int port = 161) {
    return printerConfig(id, host, port);
}

class ConfigurationBackupTest : public ::testing::Test {
protected:
    // Declared before the repositories because members are built in this order and destroyed in
    // reverse: the directory exists when the databases open and goes only after both are closed.
    QTemporaryDir dir;
    Repository origin{dir.filePath("origin.sqlite")};
    Repository target{dir.filePath("target.sqlite")};

    QByteArray exported(ConfigurationBackup& backup) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        const QJsonObject result = expectOk(backup.exportTo(buffer));
        EXPECT_EQ(result["bytes"].toInteger(), bytes.size());
        return bytes;
    }
    // Takes the bytes by value: QBuffer wants a pointer to a changeable array, and the copy lives
    // until preview has returned.
    static Result<QJsonObject> previewOf(ConfigurationBackup& backup, QByteArray bytes) {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        return backup.preview(buffer);
    }
    // The settings differ from the defaults of 1800 and 20, so a test can see whether a restore
    // wrote them. QJsonObject sorts its keys and toJson() indents, so this text also has another
    // layout than an export and shows that preview accepts it.
    static QByteArray backupText(const QJsonArray& printers) {
        return QJsonDocument(QJsonObject{{"format", "orv-harborlamp"},
                                         {"version", 1},
                                         {"printers", printers},
                                         {"settings", QJsonObject{{"intervalSeconds", 60},
                                                                  {"lowTonerPercent", 5}}}})
            .toJson();
    }
};

// Compares whole bytes, so the order of the top-level keys, the lack of spaces and the final
// newline are part of the format. Printer b is saved first and also comes first in the file: the
// order is that of saving, not of ids.
TEST_F(ConfigurationBackupTest, ExportHasTheFixedLayout) {
    ConfigurationBackup backup(origin, {});
    EXPECT_EQ(exported(backup),
              "{\"format\":\"orv-harborlamp\",\"version\":1,\"printers\":[],"
              "\"settings\":{\"intervalSeconds\":1800,\"lowTonerPercent\":20}}\n");
    expectOk(origin.savePrinter(printer("b", "192.0.2.2"), "printer_0123"));
    expectOk(origin.savePrinter(printer("a", "192.0.2.1"), {}));
    const QByteArray bytes = exported(backup);
    EXPECT_TRUE(
        bytes.startsWith("{\"format\":\"orv-harborlamp\",\"version\":1,\"printers\":[{"
                         "\"host\":\"192.0.2.2\",\"id\":\"b\",\"name\":\"Printer b\","
                         "\"port\":161,\"version\":\"2c\"},{\"host\":\"192.0.2.1\","));
    EXPECT_FALSE(bytes.contains("printer_0123"));
    EXPECT_FALSE(bytes.contains("rowId"));
}

TEST_F(ConfigurationBackupTest, ExportStopsAtOneThousandPrinters) {
    ConfigurationBackup backup(origin, {});
    test::sqliteShell(origin.path(),
                      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<1000) "
                      "INSERT INTO printers(id,config) SELECT 'p'||x,json_object('id','p'||x,"
                      "'name','Printer '||x,'host','10.0.'||(x/250)||'.'||(x%250),'port',161,"
                      "'version','2c') FROM n");
    EXPECT_EQ(QJsonDocument::fromJson(exported(backup))["printers"].toArray().size(), 1000);
    // The repository itself takes printer 1,001; it is the export that refuses, as a whole,
    // instead of writing the first 1,000.
    expectOk(origin.savePrinter(printer("extra", "192.0.2.99"), {}));
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    EXPECT_EQ(backup.exportTo(buffer).error(),
              (Error{"size-limit", "Portable backups support up to 1,000 printers"}));
}

TEST_F(ConfigurationBackupTest, PreviewAndRestoreIntoAnotherCollector) {
    expectOk(origin.savePrinter(printer("a", "192.0.2.1"), {}));
    expectOk(origin.savePrinter(printer("b", "printer-b.example"), {}));
    ConfigurationBackup from(origin, {});
    const QByteArray bytes = exported(from);

    QJsonArray guarded;
    // The guard runs during restore with the configuration about to be added; here it records what
    // it gets and agrees.
    ConfigurationBackup into(target, [&](const QJsonObject& config) -> Result<QJsonObject> {
        guarded.append(config);
        return QJsonObject();
    });
    const QJsonObject preview = expectOk(previewOf(into, bytes));
    const QString id = preview["previewId"].toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}:[0-9a-f]{64}$").match(id).hasMatch());
    // 32 hex digits and the colon make 33 characters, so the rest of the id is the SHA-256 that
    // the preview also reports.
    EXPECT_EQ(id.mid(33), preview["sha256"].toString());
    EXPECT_EQ(preview["count"], 2);
    EXPECT_EQ(preview["shown"], 2);
    EXPECT_EQ(preview["credentialsIncluded"], false);
    EXPECT_EQ(preview["names"],
              (QJsonArray{QString::fromUtf8("Printer a \xC2\xB7 192.0.2.1"),
                          QString::fromUtf8("Printer b \xC2\xB7 printer-b.example")}));

    const Error choose{"invalid-preview", "Choose and review a backup first"};
    // Both refusals, for the missing preferences choice and for an id that does not match, leave
    // the preview held; otherwise the valid restore after them would fail.
    EXPECT_EQ(into.restore({{"previewId", id}}).error(), choose);
    EXPECT_EQ(into.restore({{"previewId", id + "0"}, {"preferences", false}}).error(), choose);
    EXPECT_EQ(expectOk(into.restore({{"previewId", id}, {"preferences", false}})),
              (QJsonObject{{"added", 2}, {"skipped", 0}}));
    EXPECT_EQ(into.restore({{"previewId", id}, {"preferences", false}}).error(), choose);
    const QJsonArray added = expectOk(target.printers(0, 50));
    ASSERT_EQ(added.size(), 2);
    // The ids a and b of the file are not taken over: restored printers get new ones of 32 hex
    // digits, and the guard already sees the new id.
    for (const QJsonValue& entry : added) {
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$")
                        .match(entry.toObject()["id"].toString())
                        .hasMatch());
    }
    EXPECT_EQ(guarded.size(), 2);
    EXPECT_EQ(guarded[0].toObject()["id"], added[0].toObject()["id"]);

    // Into its origin nothing is new; preferences restore only the two monitoring settings.
    expectOk(origin.saveSettings(
        {{"intervalSeconds", 300}, {"lowTonerPercent", 20}, {"startAtLogin", true}}));
    // backupText wraps the origin's own printers in settings of 60 and 5, so the preferences have
    // something to change while both printers are skipped.
    ConfigurationBackup back(origin, {});
    const QString again = expectOk(previewOf(
        back, backupText(QJsonDocument::fromJson(bytes)["printers"].toArray())))["previewId"]
                              .toString();
    EXPECT_EQ(expectOk(back.restore({{"previewId", again}, {"preferences", true}})),
              (QJsonObject{{"added", 0}, {"skipped", 2}}));
    EXPECT_EQ(
        expectOk(origin.settings()),
        (QJsonObject{{"intervalSeconds", 60}, {"lowTonerPercent", 5}, {"startAtLogin", true}}));
}

// Asks for preferences too, so that both the printers and the settings prove untouched: the
// interval stays at 1800, not 60. The preview outlives the refusal, so its id remains usable.
TEST_F(ConfigurationBackupTest, GuardRefusalWritesNothing) {
    ConfigurationBackup backup(target, [](const QJsonObject&) -> Result<QJsonObject> {
        return Error{"busy", "Cloud setup or sync is running"};
    });
    const QString id =
        expectOk(previewOf(backup, backupText({printer("a", "192.0.2.1")})))["previewId"]
            .toString();
    EXPECT_EQ(backup.restore({{"previewId", id}, {"preferences", true}}).error(),
              (Error{"busy", "Cloud setup or sync is running"}));
    EXPECT_TRUE(expectOk(target.printers(0, 50)).isEmpty());
    EXPECT_EQ(expectOk(target.settings())["intervalSeconds"], 1800);
    EXPECT_TRUE(backup.previewPage(id, 0).ok());
}

TEST_F(ConfigurationBackupTest, PreviewRefusals) {
    ConfigurationBackup backup(target, {});
    const Error duplicate{"duplicate-printer", "Duplicate printer in backup"};
    const Error format{"invalid-backup", "Unsupported backup format"};
    QJsonObject wrongVersion = QJsonDocument::fromJson(backupText({})).object();
    wrongVersion["version"] = 2;
    struct Case {
        const char* name;
        QByteArray bytes;
        std::optional<Error> error;
    };
    // An address may appear twice if the ports differ. Hosts are compared regardless of letter
    // case and IPv6 addresses by value, so 2001:db8::1 and 2001:0db8:0:0::1 are one printer.
    // 1048577 bytes is 1024 * 1024 + 1, the first size over the limit.
    const Case cases[] = {
        {"two ports", backupText({printer("a", "192.0.2.1", 161), printer("b", "192.0.2.1", 162)}),
         std::nullopt},
        {"name case",
         backupText({printer("a", "Printer.Example"), printer("b", "printer.example")}), duplicate},
        {"IPv6 spelling",
         backupText({printer("a", "2001:db8::1"), printer("b", "2001:0db8:0:0::1")}), duplicate},
        {"over 1 MiB", QByteArray(1048577, ' '), Error{"size-limit", "Backup exceeds 1 MiB"}},
        {"not JSON", "{\"format\":", Error{"corrupt-data", "Invalid stored record"}},
        {"array", "[]", Error{"corrupt-data", "Invalid stored record"}},
        {"version 2", QJsonDocument(wrongVersion).toJson(), format},
        {"other format", "{\"format\":\"x\",\"version\":1,\"printers\":[]}", format},
        {"bad printer", backupText({QJsonObject{{"id", "a"}}}),
         Error{"invalid-input", "Invalid printer name or host"}},
        {"no settings", "{\"format\":\"orv-harborlamp\",\"version\":1,\"printers\":[]}",
         Error{"invalid-input", "Invalid settings or credentials"}},
    };
    for (const Case& c : cases) {
        const Result<QJsonObject> result = previewOf(backup, c.bytes);
        if (c.error) {
            EXPECT_EQ(result.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(result.ok()) << c.name;
        }
    }
    // The failed preview of the last case left none held.
    const QString held =
        expectOk(previewOf(backup, backupText({printer("a", "192.0.2.1")})))["previewId"]
            .toString();
    EXPECT_FALSE(previewOf(backup, "[]").ok());
    EXPECT_EQ(backup.previewPage(held, 0).error(),
              (Error{"invalid-preview", "Backup preview is unavailable"}));
}

TEST_F(ConfigurationBackupTest, PagesOfNames) {
    ConfigurationBackup backup(target, {});
    QJsonArray printers;
    for (int i = 0; i < 120; ++i) {
        printers.append(printer(QString("p%1").arg(i), QString("10.0.0.%1").arg(i)));
    }
    const QJsonObject preview = expectOk(previewOf(backup, backupText(printers)));
    const QString id = preview["previewId"].toString();
    EXPECT_EQ(preview["shown"], 50);
    struct Case {
        qint64 offset;
        qsizetype names;
        qint64 next;
    };
    // Pages hold up to 50 names, and a nextOffset of 0 says there is no further page: offset 100
    // leaves 20 of 120 names. An offset equal to the count is still a valid, empty page; 121 is
    // refused below.
    for (const Case& c : {Case{0, 50, 50}, Case{100, 20, 0}, Case{120, 0, 0}}) {
        const QJsonObject page = expectOk(backup.previewPage(id, c.offset));
        EXPECT_EQ(page["names"].toArray().size(), c.names) << c.offset;
        EXPECT_EQ(page["nextOffset"].toInteger(), c.next) << c.offset;
        EXPECT_EQ(page["count"], 120);
        EXPECT_EQ(page["offset"].toInteger(), c.offset);
    }
    EXPECT_EQ(expectOk(backup.previewPage(id, 100))["names"].toArray().first(),
              QString::fromUtf8("Printer p100 \xC2\xB7 10.0.0.100"));
    const Error unavailable{"invalid-preview", "Backup preview is unavailable"};
    EXPECT_EQ(backup.previewPage(id, 121).error(), unavailable);
    EXPECT_EQ(backup.previewPage("", 0).error(), unavailable);
}

}  // namespace
}  // namespace orv
