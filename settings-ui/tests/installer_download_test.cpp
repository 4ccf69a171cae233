// The installer download box in process against the installer download server peer on
// https://localhost (the per-run test CA added to this process's TLS configuration): the feed's
// rules, the verified download into the folder, every refusal with its dialog, cancellation, and
// the re-check before the folder is shown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "core/build_info.h"
#include "settings-ui/appearance.h"
#include "settings-ui/installer_download.h"
#include "settings-ui/installer_download_panel.h"
#include "settings-ui/installer_feed.h"
#include "settings-ui/tests/fifo_release.h"
#include "settings-ui/tests/settings_fixture.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/installer_server.h"
#include "tests/support/wait.h"

namespace {

using orv::InstallerDownload;
using orv::InstallerDownloadPanel;
using orv::test::InstallerServer;
using orv::test::SchemePortal;
using orv::test::waitUntil;

// The installer's address is built from this one: it lies in a folder named after the version,
// beside the feed.
const QString kFeedPath = "/collector/latest.json";
const QString kInvalid = "The download information is invalid. Try checking again later.";

QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The generator has a fixed seed, so each run downloads the same bytes and a failure can be
// repeated.
QByteArray randomBytes(qint64 size) {
    QByteArray bytes(size, '\0');
    QRandomGenerator generator(7);
    for (char& byte : bytes) byte = char(generator.bounded(256));
    return bytes;
}

// Builds a complete, valid feed whose digest and size are taken from the given bytes. A test that
// serves other bytes than these gets a mismatch.
QJsonObject feedOf(const QString& version, const QByteArray& bytes) {
    return {{"version", version},
            {"fileName", "Harborlamp-Setup-" + version + ".run"},
            {"sha256", sha256(bytes)},
            {"platform", "linux-x64"},
            {"size", bytes.size()}};
}

// Tests the parser alone, without a server: first the largest feed it accepts, then one departure
// from the rules at a time, then the address and the length of the body.
TEST(InstallerFeed, TheFeedsRules) {
    const QUrl feedUrl("https://downloads.example.test/collector/latest.json");
    const QJsonObject valid = feedOf("1.2.3", QByteArray("installer"));
    // Starts from the valid feed each time, so a refusal comes from the fields changed or dropped
    // and from nothing else.
    const auto parse = [&](const QJsonObject& changes, const QStringList& drop = {}) {
        QJsonObject feed = valid;
        for (auto it = changes.begin(); it != changes.end(); ++it) feed[it.key()] = it.value();
        for (const QString& name : drop) feed.remove(name);
        return orv::parseInstallerFeed(QJsonDocument(feed).toJson(), feedUrl);
    };
    // 536870912 bytes, 512 MiB, is the largest size allowed; one more is among the refusals below.
    // A field the parser does not know is ignored.
    const auto accepted = parse({{"size", 536870912}, {"extra", true}});
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(accepted.value().version, "1.2.3");
    EXPECT_EQ(accepted.value().fileName, "Harborlamp-Setup-1.2.3.run");
    EXPECT_EQ(accepted.value().sha256, valid["sha256"].toString());
    EXPECT_EQ(accepted.value().size, 536870912);
    // The feed carries no address of its own. The download address is the feed's folder followed
    // by the version and the file name.
    EXPECT_EQ(accepted.value().url,
              QUrl("https://downloads.example.test/collector/1.2.3/Harborlamp-Setup-1.2.3.run"));

    struct Refusal {
        const char* name;
        QJsonObject changes;
        QStringList drop;
    };
    // Where the version is the fault, the file name is changed to match, so that the case does not
    // fail for a name that disagrees. The trailing line feed has its own case because a "$" in a
    // regular expression also matches just before one.
    const Refusal refusals[] = {
        {"upper-case digest", {{"sha256", valid["sha256"].toString().toUpper()}}, {}},
        {"short digest", {{"sha256", QString(63, 'a')}}, {}},
        {"other platform", {{"platform", "windows-x64"}}, {}},
        {"Windows file name", {{"fileName", "Harborlamp-Setup-1.2.3.exe"}}, {}},
        {"file name of another case", {{"fileName", "harborlamp-setup-1.2.3.run"}}, {}},
        {"file name with a folder", {{"fileName", "../Harborlamp-Setup-1.2.3.run"}}, {}},
        {"four parts", {{"version", "1.2.3.4"}, {"fileName", "Harborlamp-Setup-1.2.3.4.run"}}, {}},
        {"six digits",
         {{"version", "123456.1.1"}, {"fileName", "Harborlamp-Setup-123456.1.1.run"}},
         {}},
        {"version and a line feed",
         {{"version", "1.2.3\n"}, {"fileName", "Harborlamp-Setup-1.2.3\n.run"}},
         {}},
        {"size 0", {{"size", 0}}, {}},
        {"size 1.5", {{"size", 1.5}}, {}},
        {"size one past the limit", {{"size", 536870913}}, {}},
        {"size as text", {{"size", "9"}}, {}},
        {"no size", {}, {"size"}},
        {"no platform", {}, {"platform"}},
    };
    for (const Refusal& refusal : refusals) {
        const auto parsed = parse(refusal.changes, refusal.drop);
        ASSERT_FALSE(parsed.ok()) << refusal.name;
        // All these faults give the same error, so the message does not tell which field was
        // refused.
        EXPECT_EQ(parsed.error(), (orv::Error{"manifest", kInvalid})) << refusal.name;
    }
    // Valid JSON that is no object, then JSON that breaks off.
    EXPECT_EQ(orv::parseInstallerFeed("[]", feedUrl).error().message, kInvalid);
    EXPECT_EQ(orv::parseInstallerFeed("{\"version\":", feedUrl).error().message, kInvalid);

    // The address it came from must be a plain https one, and the body small.
    const QByteArray body = QJsonDocument(valid).toJson();
    // The body is valid here, so the address alone is at fault: no https, a user name, a query, a
    // fragment and no host. The message differs from the one for bad content.
    for (const char* address :
         {"http://downloads.example.test/collector/latest.json",
          "https://user@downloads.example.test/collector/latest.json",
          "https://downloads.example.test/collector/latest.json?x=1",
          "https://downloads.example.test/collector/latest.json#top", "https:///latest.json"}) {
        EXPECT_EQ(orv::parseInstallerFeed(body, QUrl(address)).error(),
                  (orv::Error{"manifest", "Invalid download feed."}))
            << address;
    }
    // JSON allows spaces after the object, so the padding brings the body to exactly the limit
    // without changing its meaning. One more space is refused.
    QByteArray padded = body;
    padded.append(QByteArray(orv::kInstallerFeedMaxBytes - padded.size(), ' '));
    EXPECT_TRUE(orv::parseInstallerFeed(padded, feedUrl).ok());
    EXPECT_EQ(orv::parseInstallerFeed(padded + " ", feedUrl).error().message,
              "Invalid download feed.");
}

// Each test has its own server and folders. publish() sets what the server offers, makePanel()
// opens the box on it, and the tests then drive either the buttons or the model behind them.
class InstallerDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
        // Without this the process would not accept the server's certificate, and no download
        // could start.
        ASSERT_TRUE(orv::test::trustTestCaInProcess());
        // Names a folder inside the temporary one without creating it. folderEntries() gives an
        // empty list for a folder that does not exist, so it can be asked at any time.
        folder = downloads.path() + "/Harborlamp";
        // Three MiB, so a stall after the first leaves most of the download still to come.
        installer = randomBytes(3 << 20);
    }
    // The installer served as version 9.8.7 and a feed that describes the `described` bytes.
    void publish(const QByteArray& served, const QByteArray& described) {
        QFile file(scratch.filePath("served"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(served);
        // Closing writes the buffered bytes out before the server is asked for the file.
        file.close();
        server.route(installerPath(), {{"file", file.fileName()}});
        server.route(kFeedPath, {{"json", feedOf("9.8.7", described)}});
    }
    static QString installerPath() { return "/collector/9.8.7/Harborlamp-Setup-9.8.7.run"; }
    QString savedPath() const { return folder + "/Harborlamp-Setup-9.8.7.run"; }
    std::unique_ptr<InstallerDownloadPanel> makePanel(int timeoutMs = 60000) {
        auto made =
            std::make_unique<InstallerDownloadPanel>(server.url(kFeedPath), folder, timeoutMs);
        made->resize(640, 320);
        // The panel has to be shown, since isVisible() is false for the children of a hidden
        // window.
        made->show();
        return made;
    }
    static QPushButton* button(QWidget* panel, const char* name) {
        return panel->findChild<QPushButton*>(name);
    }
    static QPushButton* cancelButton(QWidget* panel) {
        for (QPushButton* candidate : panel->findChildren<QPushButton*>()) {
            if (candidate->text() == "Cancel download") return candidate;
        }
        return nullptr;
    }
    // The status line: the third label.
    static QString status(QWidget* panel) { return panel->findChildren<QLabel*>().at(2)->text(); }
    // The installer download boxes shown, closed on the way.
    static QStringList takeBoxes(QWidget* panel) {
        QStringList texts;
        for (QMessageBox* box : panel->findChildren<QMessageBox*>("operationError")) {
            if (!box->isVisible()) continue;
            EXPECT_EQ(box->windowTitle(), "Installer download");
            texts << box->text();
            box->close();
        }
        return texts;
    }
    // What the download folder holds, temporary files included.
    QStringList folderEntries() const {
        // Hidden files are included because a temporary file may have a name that starts with a
        // dot.
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    // Success and failure both count as settled, so a test has to check the state or the error
    // text afterwards.
    static bool settled(InstallerDownload* model) {
        return model->state() != "checking" && model->state() != "downloading";
    }

    InstallerServer server;
    QTemporaryDir downloads;
    QTemporaryDir scratch;
    QString folder;
    QByteArray installer;
};

// Follows one download from the feed to the saved file, then changes, removes and replaces that
// file to test the check before its folder is shown.
TEST_F(InstallerDownloadTest, VerifiedDownloadAndTheCheckBeforeOpening) {
    publish(installer, installer);
    auto panel = makePanel();
    const QString installed = "Installed: " + QString(orv::build_info::version);
    EXPECT_EQ(status(panel.get()), installed);
    EXPECT_FALSE(button(panel.get(), "downloadInstaller")->isEnabled());
    EXPECT_FALSE(button(panel.get(), "openDownloadedInstaller")->isEnabled());
    EXPECT_FALSE(cancelButton(panel.get())->isVisible());
    EXPECT_FALSE(panel->findChild<QProgressBar*>()->isVisible());

    InstallerDownload* model = panel->model();
    button(panel.get(), "checkInstallerDownload")->click();
    // Read straight after the click: the state changes at once and does not wait for the server.
    EXPECT_EQ(status(panel.get()), installed + "\nChecking the download server…");
    EXPECT_FALSE(button(panel.get(), "checkInstallerDownload")->isEnabled());
    EXPECT_TRUE(cancelButton(panel.get())->isVisible());
    ASSERT_TRUE(waitUntil([&] { return model->state() == "available"; }, 15000))
        << model->errorText().toStdString();
    EXPECT_EQ(status(panel.get()), installed + " | Latest installer: 9.8.7");
    EXPECT_TRUE(button(panel.get(), "downloadInstaller")->isEnabled());

    // Held back after the first MiB, the progress shows.
    server.route(installerPath(),
                 {{"file", scratch.filePath("served")}, {"stallAfter", 1 << 20}, {"stall", 1.5}});
    button(panel.get(), "downloadInstaller")->click();
    EXPECT_EQ(status(panel.get()),
              installed + " | Latest installer: 9.8.7\nDownloading and verifying…");
    auto* progress = panel->findChild<QProgressBar*>();
    ASSERT_TRUE(waitUntil([&] { return model->received() >= (1 << 20); }, 15000));
    EXPECT_TRUE(progress->isVisible());
    // A whole percentage of the size in the feed, 33 when exactly one of the three MiB has
    // arrived.
    EXPECT_EQ(progress->value(), int(model->received() * 100 / installer.size()));
    // Nothing may start beside the download.
    model->checkLatest();
    model->download();
    EXPECT_EQ(model->state(), "downloading");
    ASSERT_TRUE(waitUntil([&] { return settled(model); }, 20000));
    ASSERT_EQ(model->state(), "ready") << model->errorText().toStdString();
    EXPECT_EQ(status(panel.get()),
              installed + " | Latest installer: 9.8.7\nVerified SHA-256. Saved to: " + savedPath());
    EXPECT_FALSE(progress->isVisible());
    EXPECT_TRUE(button(panel.get(), "openDownloadedInstaller")->isEnabled());
    QFile saved(savedPath());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), installer);
    // No execute permission for anyone: the verified installer is not made runnable by being
    // saved.
    EXPECT_EQ(saved.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther),
              QFile::Permissions());
    // One file and no temporary one left beside it.
    EXPECT_EQ(folderEntries(), QStringList{"Harborlamp-Setup-9.8.7.run"});
    QStringList paths;
    for (const QJsonValue& request : server.requests()) paths << request["path"].toString();
    EXPECT_EQ(paths, (QStringList{kFeedPath, installerPath()}));
    EXPECT_TRUE(takeBoxes(panel.get()).isEmpty());

    ASSERT_TRUE(SchemePortal::instance().ready());
    orv::applyAppearance(panel.get());
    for (const auto& [scheme, name] :
         {std::pair{0, "installer-ready-light"}, std::pair{1, "installer-ready-dark"}}) {
        SchemePortal::instance().set(scheme);
        // The height follows from the width because the status text wraps, and the saved path
        // makes it longer.
        panel->resize(680, panel->heightForWidth(680));
        orv::test::saveScreenshot(panel.get(), name);
    }
    SchemePortal::instance().set(0);

    // The saved file is hashed again before its folder is shown: changed or gone, it is not.
    saved.close();
    // Opening for reading and writing does not truncate the file. One byte is overwritten and the
    // size stays the same, so only the digest can reveal the change.
    ASSERT_TRUE(saved.open(QIODevice::ReadWrite));
    saved.seek(100);
    saved.write("x");
    saved.close();
    // The first round meets the changed file, which is then removed, so the second meets none at
    // all. Both get the same answer, and the path is free for the FIFO afterwards.
    for (int round = 0; round < 2; ++round) {
        panel->openInstaller();
        EXPECT_EQ(takeBoxes(panel.get()),
                  QStringList{"The saved installer changed. Download it again before opening."});
        EXPECT_EQ(model->state(), "ready");
        QFile::remove(savedPath());
    }
    // Nor is a FIFO in its place, which is not read: the window never waits for a writer.
    ASSERT_EQ(::mkfifo(QFile::encodeName(savedPath()).constData(), 0600), 0);
    orv::test::FifoRelease release(savedPath());
    panel->openInstaller();
    EXPECT_FALSE(release.release()) << "the window waited for a writer";
    EXPECT_EQ(takeBoxes(panel.get()),
              QStringList{"The saved installer changed. Download it again before opening."});
}

// One panel and model go through all the failures in turn, so each attempt also shows that the one
// before has left them usable.
TEST_F(InstallerDownloadTest, EveryRefusalDiscardsTheDownloadAndShowsOneBox) {
    QByteArray otherDigest = installer;
    // One flipped bit with the length unchanged, so the size is right and only the digest can
    // tell.
    otherDigest[1000] = char(otherDigest[1000] ^ 1);
    struct Case {
        const char* name;
        QByteArray served;
        QString message;
    };
    // A download that runs past the announced size is stopped for its size. One that ends early is
    // refused at the verification, so it shares its message with the digest case.
    const Case cases[] = {
        {"another digest", otherDigest,
         "Installer verification failed. The incomplete download was discarded."},
        {"one byte more", installer + "x",
         "Installer size or disk write failed. The incomplete download was discarded."},
        {"one byte fewer", installer.left(installer.size() - 1),
         "Installer verification failed. The incomplete download was discarded."},
    };
    auto panel = makePanel();
    InstallerDownload* model = panel->model();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish(c.served, installer);
        model->checkLatest();
        ASSERT_TRUE(waitUntil([&] { return model->state() == "available"; }, 15000));
        model->download();
        ASSERT_TRUE(waitUntil([&] { return settled(model); }, 20000));
        EXPECT_EQ(model->state(), "error");
        EXPECT_EQ(model->errorText(), c.message);
        EXPECT_TRUE(status(panel.get()).endsWith("9.8.7\n" + c.message));
        // Exactly one box per failure. Taking it here also closes it, so the next round starts
        // with none.
        EXPECT_EQ(takeBoxes(panel.get()), QStringList{c.message});
        EXPECT_TRUE(folderEntries().isEmpty()) << folderEntries().join(' ').toStdString();
        // The feed stays, so the download can be tried again.
        EXPECT_TRUE(button(panel.get(), "downloadInstaller")->isEnabled());
    }

    // A redirect of the feed is refused unfollowed; the earlier feed stays.
    server.route(kFeedPath, {{"status", 302}, {"location", "/elsewhere.json"}, {"body", "moved"}});
    model->checkLatest();
    ASSERT_TRUE(waitUntil([&] { return settled(model); }, 15000));
    const QString notOk =
        "Download server did not return HTTP 200. Check your connection and try again.";
    EXPECT_EQ(model->errorText(), notOk);
    EXPECT_EQ(takeBoxes(panel.get()), QStringList{notOk});
    EXPECT_TRUE(status(panel.get()).contains(" | Latest installer: 9.8.7\n" + notOk));
    EXPECT_TRUE(button(panel.get(), "downloadInstaller")->isEnabled());
    // The message alone would not show whether the redirect had been followed first, so the
    // server's own list of requests is checked.
    for (const QJsonValue& request : server.requests()) {
        EXPECT_NE(request["path"], "/elsewhere.json");
    }

    // Feeds: one byte past the limit while reading, a status with a body, and none at all.
    const QByteArray large(orv::kInstallerFeedMaxBytes + 1, ' ');
    // The large body is only spaces and would not parse either, so its message shows that the
    // length is checked first. The last feed is valid JSON but lacks the other fields.
    const std::pair<QJsonObject, QString> feeds[] = {
        {{{"body", QString::fromLatin1(large)}}, "Download information is too large."},
        {{{"status", 500}, {"body", "down"}}, notOk},
        {{{"json", QJsonObject{{"version", "9.8.7"}}}}, kInvalid},
    };
    for (const auto& [reply, message] : feeds) {
        SCOPED_TRACE(message.toStdString());
        server.route(kFeedPath, reply);
        model->checkLatest();
        ASSERT_TRUE(waitUntil([&] { return settled(model); }, 15000));
        EXPECT_EQ(model->errorText(), message);
        EXPECT_EQ(takeBoxes(panel.get()), QStringList{message});
        // A failed check never replaces what an earlier one has found.
        EXPECT_EQ(model->latestVersion(), "9.8.7");
    }
}

// Uses the model without a panel, once against a certificate that is not trusted and once against
// a server that falls silent. Both end in the same message.
TEST_F(InstallerDownloadTest, UnreachableServers) {
    const QString unreachable =
        "Unable to reach the download server. Check your connection and try again.";
    InstallerServer rogue(InstallerServer::Certificate::Untrusted);
    ASSERT_TRUE(rogue.error().isEmpty());
    // The feed itself is valid, so the certificate is the one thing that can stop the check.
    rogue.route(kFeedPath, {{"json", feedOf("9.8.7", installer)}});
    // Declared before the download that uses it, so that it is destroyed after it.
    QNetworkAccessManager network;
    InstallerDownload untrusted(&network, rogue.url(kFeedPath), folder, 60000);
    untrusted.checkLatest();
    ASSERT_TRUE(waitUntil([&] { return settled(&untrusted); }, 15000));
    EXPECT_EQ(untrusted.errorText(), unreachable);
    // The connection fails in the TLS handshake, before any request is sent.
    EXPECT_TRUE(rogue.requests().isEmpty());

    // A server that stops sending runs into the transfer timeout.
    publish(installer, installer);
    // Replaces the feed route that publish() has just set. Ten bytes arrive and then nothing for
    // 30 s, longer than the 15 s the test waits, so only the timeout of 1000 ms can end the check
    // in time.
    server.route(kFeedPath,
                 {{"json", feedOf("9.8.7", installer)}, {"stallAfter", 10}, {"stall", 30}});
    QNetworkAccessManager other;
    InstallerDownload stalled(&other, server.url(kFeedPath), folder, 1000);
    stalled.checkLatest();
    ASSERT_TRUE(waitUntil([&] { return settled(&stalled); }, 15000));
    EXPECT_EQ(stalled.errorText(), unreachable);
}

// Cancels once during the check and once during the download. The state it returns to depends on
// whether a feed is already known.
TEST_F(InstallerDownloadTest, CancelReturnsToTheLastFeed) {
    auto panel = makePanel();
    InstallerDownload* model = panel->model();
    server.route(kFeedPath, {{"json", feedOf("9.8.7", installer)}, {"stall", 30}});
    button(panel.get(), "checkInstallerDownload")->click();
    // Waits until the request has reached the server, so that Cancel meets one that is really in
    // flight.
    ASSERT_TRUE(waitUntil([&] { return !server.requests().isEmpty(); }));
    cancelButton(panel.get())->click();
    // No feed has been read yet, so there is nothing to offer and the model is back at its start.
    EXPECT_EQ(model->state(), "idle");
    EXPECT_FALSE(cancelButton(panel.get())->isVisible());

    // Also replaces the stalled feed route, so this check can finish.
    publish(installer, installer);
    model->checkLatest();
    ASSERT_TRUE(waitUntil([&] { return model->state() == "available"; }, 15000));
    server.route(installerPath(),
                 {{"file", scratch.filePath("served")}, {"stallAfter", 65536}, {"stall", 30}});
    button(panel.get(), "downloadInstaller")->click();
    // Some of the installer has to be there first, otherwise the empty folder below would not show
    // that a partial file was removed.
    ASSERT_TRUE(waitUntil([&] { return model->received() > 0; }, 15000));
    cancelButton(panel.get())->click();
    // The feed from the finished check is kept, so the download can be started again without
    // asking the server for it.
    EXPECT_EQ(model->state(), "available");
    EXPECT_TRUE(button(panel.get(), "downloadInstaller")->isEnabled());
    EXPECT_TRUE(folderEntries().isEmpty()) << folderEntries().join(' ').toStdString();
    // Cancelling is the user's own choice and not a failure, so no box appears.
    EXPECT_TRUE(takeBoxes(panel.get()).isEmpty());
    // Cancelling with nothing in flight changes nothing.
    model->cancel();
    EXPECT_EQ(model->state(), "available");
}

}  // namespace
