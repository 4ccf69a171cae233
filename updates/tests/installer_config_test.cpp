/*
 * Writes installation records to a temporary directory and checks which ones the installer
 * configuration loader accepts and with which error it refuses the others. Each fixture test
 * starts from a valid record and a fresh directory tree; a case changes a field, writes the file
 * through load and reads it back. The file must lie in the helper directory that the record names,
 * so the tree and the record are built from the same base path. The last test checks the path
 * helpers directly, without a record.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "core/tests/json_helpers.h"
#include "updates/installation/installer_config.h"
#include "updates/tests/metadata_peer.h"

namespace {

using namespace orv::updates;
using orv::test::patched;
using orv::test::without;

// The first two errors share a code and differ only in their message, so the tests compare whole
// errors and not codes alone.
const orv::Error failed{"bootstrap-required", "Local update operation failed"};
const orv::Error overlap{"bootstrap-required", "Update paths must not overlap"};
const orv::Error ownership{"local-ownership", "Local installation ownership unavailable"};

// Runs as the unprivileged test user: the record and its directories pass ownership checks.
class InstallerConfigTest : public ::testing::Test {
public:
    // The keys are made once and shared by the suite, as the tests only read them; the record is
    // rebuilt for each test.
    static void SetUpTestSuite() { keys_ = orv::test::makeKeys({"k1"}); }
    static void TearDownTestSuite() { keys_.clear(); }

protected:
    void SetUp() override {
        ASSERT_NE(::geteuid(), 0u) << "ownership checks must run as the unprivileged test user";
        ASSERT_EQ(keys_.size(), 1);
        ASSERT_TRUE(temp_.isValid());
        // The loader returns canonical paths. Without this step the comparisons would fail
        // wherever the temporary directory is reached through a link.
        base_ = QDir(temp_.path()).canonicalPath();
        // No profile directory is created although the record names one, so the tests that load it
        // also show that it may be missing.
        for (const char* name : {"app", "updater", "update-state", "other"}) {
            ASSERT_TRUE(QDir(base_).mkdir(name));
        }
        record_ = {{"schema", 1},
                   {"appDirectory", base_ + "/app"},
                   {"profileDirectory", base_ + "/profile"},
                   {"helperDirectory", base_ + "/updater"},
                   {"stateDirectory", base_ + "/update-state"},
                   {"launcherRelative", "orv-settings"},
                   {"coreRelative", "bin/orv-collector"},
                   {"publisherIdentity", "sha256:" + QString(64, 'a')},
                   {"trust", orv::test::trustJson(keys_, 2)},
                   {"installed", QJsonObject{{"version", "1.0.0"}}}};
    }

    QString recordPath() const { return base_ + "/updater/installation.json"; }

    // Replaces the content of the same file each time and closes it before loading, so that
    // buffered bytes are on disk when the loader reads them. The file stays behind, and later
    // steps of a test may load it again by path.
    orv::Result<InstallerConfig> load(const QByteArray& bytes) const {
        QFile file(recordPath());
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        return loadInstallerConfig(recordPath());
    }

    orv::Result<InstallerConfig> load(const QJsonObject& record) const {
        return load(QJsonDocument(record).toJson());
    }

    static inline QList<orv::test::PeerKey> keys_;
    QTemporaryDir temp_;
    QString base_;
    QJsonObject record_;
};

TEST_F(InstallerConfigTest, ReadsTheRecord) {
    // An unknown key is ignored, so a record with extra fields still loads.
    auto config = load(patched(record_, {{"unknown", true}}));
    ASSERT_TRUE(config.ok()) << qPrintable(config.error().message);
    EXPECT_EQ(config.value().appDirectory, base_ + "/app");
    EXPECT_EQ(config.value().helperDirectory, base_ + "/updater");
    // The record has no channel, preview flag or timeouts, so this value and the ones checked
    // below for them are defaults.
    EXPECT_EQ(config.value().channel, "stable");
    EXPECT_EQ(config.value().trust.generation, 2);
    EXPECT_EQ(config.value().installed, (QJsonObject{{"version", "1.0.0"}}));
    EXPECT_FALSE(config.value().developmentPreview);
    EXPECT_EQ(config.value().quiesceTimeoutMs, 15000);
    EXPECT_EQ(config.value().healthTimeoutMs, 30000);

    // Paths resolve through their canonical parents, and only then are checked.
    ASSERT_TRUE(QFile::link(base_, base_ + "/other/via"));
    // The link leads back to the base directory, so this is the file written above. It loads
    // because its resolved directory equals the helper directory in the record.
    auto linked = loadInstallerConfig(base_ + "/other/via/updater/installation.json");
    ASSERT_TRUE(linked.ok());
    EXPECT_EQ(linked.value().helperDirectory, base_ + "/updater");
    // The directory is reported in its resolved form and not as the record spells it.
    auto viaLink = load(patched(record_, {{"appDirectory", base_ + "/other/via/app"}}));
    ASSERT_TRUE(viaLink.ok());
    EXPECT_EQ(viaLink.value().appDirectory, base_ + "/app");
}

TEST_F(InstallerConfigTest, RecordRules) {
    struct Case {
        const char* name;
        QJsonObject record;
        orv::Error error;  // empty code: loads
    };
    // Directories resolve through their parent: app-to-come may be missing because its parent
    // exists, while no/app fails because no does not. The state directory itself must exist.
    // Overlap ignores case, so UPDATE-STATE collides with update-state, but it compares whole path
    // components, so app2 is not inside app. A channel that is not text loads, while unknown text
    // such as beta is refused. Relative paths may have up to 1023 characters, and they must not
    // contain empty, dot or dot-dot components.
    const Case cases[] = {
        {"preview", patched(record_, {{"channel", "preview"}}), {}},
        {"missing application directory",
         patched(record_, {{"appDirectory", base_ + "/app-to-come"}}),
         {}},
        {"channel not text", patched(record_, {{"channel", 5}}), {}},
        {"beta", patched(record_, {{"channel", "beta"}}), failed},
        {"schema 2", patched(record_, {{"schema", 2}}), failed},
        {"schema text", patched(record_, {{"schema", "1"}}), failed},
        {"no schema", without(record_, "schema"), failed},
        {"other helper directory", patched(record_, {{"helperDirectory", base_ + "/other"}}),
         failed},
        {"relative directory", patched(record_, {{"appDirectory", "app"}}), failed},
        {"unresolvable directory", patched(record_, {{"appDirectory", base_ + "/no/app"}}), failed},
        {"missing state directory", patched(record_, {{"stateDirectory", base_ + "/state2"}}),
         ownership},
        {"profile inside application",
         patched(record_, {{"profileDirectory", base_ + "/app/profile"}}), overlap},
        {"state and profile differ in case",
         patched(record_, {{"profileDirectory", base_ + "/UPDATE-STATE"}}), overlap},
        {"application equals helper", patched(record_, {{"appDirectory", base_ + "/updater"}}),
         overlap},
        {"siblings sharing a prefix",
         patched(record_, {{"profileDirectory", base_ + "/app2"}}),
         {}},
        {"invalid trust",
         patched(record_, {{"trust", patched(orv::test::trustJson(keys_, 2),
                                             {{"origin", "http://updates.example.test"}})}}),
         failed},
        {"no trust", without(record_, "trust"), failed},
        {"empty publisher", patched(record_, {{"publisherIdentity", ""}}), failed},
        {"core in a sub-directory", patched(record_, {{"coreRelative", "a/b/orv-collector"}}), {}},
        {"core //", patched(record_, {{"coreRelative", "bin//orv-collector"}}), failed},
        {"core ..", patched(record_, {{"coreRelative", "../orv-collector"}}), failed},
        {"core .", patched(record_, {{"coreRelative", "./orv-collector"}}), failed},
        {"core absolute", patched(record_, {{"coreRelative", "/orv-collector"}}), failed},
        {"core backslash", patched(record_, {{"coreRelative", "bin\\orv-collector"}}), failed},
        {"core colon", patched(record_, {{"coreRelative", "c:orv-collector"}}), failed},
        {"core trailing slash", patched(record_, {{"coreRelative", "bin/"}}), failed},
        {"core of 1023", patched(record_, {{"coreRelative", QString(1023, 'c')}}), {}},
        {"core of 1024", patched(record_, {{"coreRelative", QString(1024, 'c')}}), failed},
        {"launcher missing", without(record_, "launcherRelative"), failed},
    };
    for (const Case& c : cases) {
        auto config = load(c.record);
        // An empty code stands for success. Failures here are not fatal, so one wrong case does
        // not hide those after it.
        if (c.error.code.isEmpty()) {
            EXPECT_TRUE(config.ok())
                << c.name << ": " << (config.ok() ? "" : qPrintable(config.error().message));
        } else {
            EXPECT_FALSE(config.ok()) << c.name;
            // The error is read only when there is one; a record that loaded by mistake was
            // already reported above.
            if (!config.ok()) {
                EXPECT_EQ(config.error(), c.error) << c.name;
            }
        }
    }
}

TEST_F(InstallerConfigTest, FileRules) {
    const QByteArray compact = QJsonDocument(record_).toJson(QJsonDocument::Compact);
    // Trailing spaces are valid JSON, so these two files differ only in length: 65536 bytes are
    // accepted and one more is refused.
    EXPECT_TRUE(load(compact + QByteArray(65536 - compact.size(), ' ')).ok());
    EXPECT_EQ(load(compact + QByteArray(65537 - compact.size(), ' ')).error(), failed);
    EXPECT_EQ(load(QByteArray("[]")).error(), failed);
    EXPECT_EQ(load(QByteArray("{")).error(), failed);
    // Writes a valid record again after the broken ones, so that the next refusal can only come
    // from the file mode.
    ASSERT_TRUE(load(record_).ok());
    ASSERT_TRUE(QFile::setPermissions(recordPath(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::WriteGroup));
    // Group write permission is enough for refusal, even though the owner and the content are
    // right.
    EXPECT_EQ(loadInstallerConfig(recordPath()).error(), ownership);
    ASSERT_TRUE(QFile::remove(recordPath()));
    // A missing file gives the ownership error, not the general one used for bad content or,
    // below, for a relative path.
    EXPECT_EQ(loadInstallerConfig(recordPath()).error(), ownership);
    EXPECT_EQ(loadInstallerConfig("updater/installation.json").error(), failed);
}

TEST(InstallationPathTest, SafeRelativePaths) {
    EXPECT_TRUE(isSafeRelativePath("orv-collector"));
    EXPECT_TRUE(isSafeRelativePath("a/b.c/d"));
    // The zero character is added as a QChar because a string literal would end at it. Length 1024
    // is one above the limit, matching the record cases.
    for (const QString& text :
         {QString(), QString("a/"), QString("a/./b"), QString("a/../b"), QString("a\\b"),
          QString("a:b"), QString("/a"), QString("a") + QChar(0) + "b", QString(1024, 'a')}) {
        EXPECT_FALSE(isSafeRelativePath(text)) << text.toStdString();
    }
    // This helper throws the error, unlike the loader, which returns it in a Result.
    EXPECT_THROW(resolveInstallationPath(""), orv::Error);
    EXPECT_THROW(resolveInstallationPath("relative/x"), orv::Error);
    // The last component need not exist, since only its parent is resolved.
    EXPECT_EQ(resolveInstallationPath("/tmp/../tmp/x"), "/tmp/x");
}

}  // namespace
