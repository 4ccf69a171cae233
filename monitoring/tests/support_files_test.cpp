/*
 * Runs the support file and trust functions against real files in a temporary directory, so modes,
 * links and access lists are those the file system reports. Googletest builds a new fixture for
 * each test, so no test sees another's files. The first fixture plants files and reads them
 * through the code under test, or writes through that code and inspects the disk. The second adds
 * a generated key and builds identities around it, checking them alone and then storing them in
 * sequence, where results depend on what was stored before.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "monitoring/catalog/support_files.h"
#include "monitoring/catalog/support_trust.h"
#include "monitoring/tests/test_signer.h"

namespace orv {
namespace {

const Error kStorageError{"storage", "Could not store printer support settings"};
const QString kServer = "https://cloud.example.test";

class SupportFilesTest : public ::testing::Test {
protected:
    // Only the path is set here, not the directory, so a first write has to create both data and
    // printer-support.
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        directory_ = root_.filePath("data/printer-support");
    }

    // A file written directly, as another program or a damaged disk would leave it.
    QString plant(const QString& name, const QByteArray& bytes, mode_t mode = 0600) {
        // The mode mkpath gives depends on the umask, so it is then forced to 0700. With a private
        // directory, a refusal in the reading test comes from the file itself.
        QDir().mkpath(directory_);
        ::chmod(QFile::encodeName(directory_).constData(), 0700);
        const QString path = directory_ + "/" + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        ::chmod(QFile::encodeName(path).constData(), mode);
        return path;
    }

    // lstat describes a link itself rather than its target, and the 07777 mask drops the file type
    // bits, leaving permissions such as 0600 to compare.
    static mode_t modeOf(const QString& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
        return status.st_mode & 07777;
    }

    QTemporaryDir root_;
    QString directory_;
};

// {"pad":"xx..."} of exactly size bytes.
QByteArray objectOfSize(qsizetype size) {
    // The text around the padding takes 8 + 2 = 10 bytes, so a size of 12288 gets 12278 letters.
    // The size must be at least 10.
    return "{\"pad\":\"" + QByteArray(size - 10, 'x') + "\"}";
}

TEST_F(SupportFilesTest, FilesAreNamedByTheServerKeyDigest) {
    // The full name is pinned, since another digest or suffix would leave files already on disk
    // unfound. Both kinds share the 64 hex digits and differ only in the ending.
    EXPECT_EQ(supportFilePath("/data/printer-support", kServer, "trust"),
              "/data/printer-support/"
              "bdf2ba363dc7bd1849052a4ecd3bb1579f2605ca4866720c3c661bdf54695cca-trust.json");
    EXPECT_EQ(supportFilePath("/data/printer-support", kServer, "catalog"),
              "/data/printer-support/"
              "bdf2ba363dc7bd1849052a4ecd3bb1579f2605ca4866720c3c661bdf54695cca-catalog.json");
}

// An empty object stands for an absent file, so the objects expected to be readable are never
// empty. The make functions run inside the loop, which creates each file just before it is read.
// The limit is inclusive: 12288 bytes are read, 12289 are not.
TEST_F(SupportFilesTest, ReadingTreatsEveryDoubtfulFileAsAbsent) {
    const struct {
        const char* name;
        std::function<QString()> make;
        bool readable;
    } cases[] = {
        {"at the limit", [&] { return plant("a.json", objectOfSize(12288)); }, true},
        {"over the limit", [&] { return plant("b.json", objectOfSize(12289)); }, false},
        {"missing", [&] { return directory_ + "/missing.json"; }, false},
        {"not an object", [&] { return plant("c.json", "[1,2]"); }, false},
        {"not JSON", [&] { return plant("d.json", "{\"pad\":"); }, false},
        {"readable by others", [&] { return plant("e.json", objectOfSize(100), 0644); }, false},
        {"symbolic link",
         [&] {
             const QString target = plant("f.json", objectOfSize(100));
             QFile::link(target, directory_ + "/link.json");
             return directory_ + "/link.json";
         },
         false},
        {"second hard link",
         [&] {
             // The original name is returned, not the new one: both names share one inode with a
             // link count of 2, so even the first name must be refused.
             const QString target = plant("g.json", objectOfSize(100));
             ::link(QFile::encodeName(target).constData(),
                    QFile::encodeName(directory_ + "/hard.json").constData());
             return target;
         },
         false},
        {"directory",
         [&] {
             QDir().mkpath(directory_ + "/h.json");
             return directory_ + "/h.json";
         },
         false},
    };
    for (const auto& c : cases) {
        const QJsonObject read = readSupportJson(c.make(), 12288);
        EXPECT_EQ(!read.isEmpty(), c.readable) << c.name;
    }
}

TEST_F(SupportFilesTest, WritingMakesAPrivateDirectoryAndAnOwnerOnlyFile) {
    const QString path = supportFilePath(directory_, kServer, "trust");
    // Keys are given as b, a, but QJsonObject keeps them sorted, so the compact bytes compared
    // below begin with a.
    const QJsonObject object{{"b", 2}, {"a", QJsonObject{{"c", "d"}}}};
    const Result<QJsonObject> written = writeSupportJson(directory_, path, object);
    ASSERT_TRUE(written.ok()) << written.error().message.toStdString();
    EXPECT_EQ(written.value(), object);
    EXPECT_EQ(modeOf(directory_), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("{\"a\":{\"c\":\"d\"},\"b\":2}"));
    EXPECT_EQ(readSupportJson(path, 12288), object);

    // Replacing keeps the file owner-only and leaves no temporary file behind.
    ASSERT_TRUE(writeSupportJson(directory_, path, {{"b", 3}}).ok());
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(readSupportJson(path, 12288), (QJsonObject{{"b", 3}}));
    // QDir::Hidden lists names that start with a dot too, so a leftover temporary file of that
    // kind would also be noticed.
    EXPECT_EQ(QDir(directory_).entryList(QDir::Files | QDir::Hidden),
              QStringList{QFileInfo(path).fileName()});
}

TEST_F(SupportFilesTest, WritingRefusesLinksAndSharedPlaces) {
    const QJsonObject object{{"a", 1}};
    const QString elsewhere = root_.filePath("elsewhere");
    // This directory is private and empty, so when it is reached through a link below, the link
    // alone accounts for the refusal.
    QDir().mkpath(elsewhere);
    ::chmod(QFile::encodeName(elsewhere).constData(), 0700);

    // A linked target file is refused and the file it points at stays untouched.
    const QString target = plant("target.json", "{\"kept\":true}");
    const QString linked = directory_ + "/linked.json";
    ASSERT_TRUE(QFile::link(target, linked));
    EXPECT_EQ(writeSupportJson(directory_, linked, object), Result<QJsonObject>(kStorageError));
    EXPECT_EQ(readSupportJson(target, 100), (QJsonObject{{"kept", true}}));

    const QString linkedDirectory = root_.filePath("linked-support");
    ASSERT_TRUE(QFile::link(elsewhere, linkedDirectory));
    EXPECT_EQ(writeSupportJson(linkedDirectory, linkedDirectory + "/x.json", object),
              Result<QJsonObject>(kStorageError));
    EXPECT_TRUE(QDir(elsewhere).isEmpty());

    // An existing directory of ours is restricted to its owner; one that names another user in
    // its access list is not taken over.
    const QString shared = root_.filePath("shared");
    QDir().mkpath(shared);
    ::chmod(QFile::encodeName(shared).constData(), 0755);
    ASSERT_TRUE(writeSupportJson(shared, shared + "/x.json", object).ok());
    EXPECT_EQ(modeOf(shared), 0700u);

    const QString granted = root_.filePath("granted");
    QDir().mkpath(granted);
    QProcess setfacl;
    // The entry gives rights to a named user, which the owner, group and other bits cannot
    // express, so a look at the mode alone would not reveal it.
    setfacl.start("setfacl", {"-m", "u:root:rx", granted});
    ASSERT_TRUE(setfacl.waitForFinished(10000) && setfacl.exitCode() == 0)
        << "the setfacl command is needed: " << setfacl.readAllStandardError().toStdString();
    EXPECT_EQ(writeSupportJson(granted, granted + "/x.json", object),
              Result<QJsonObject>(kStorageError));
    EXPECT_FALSE(QFile::exists(granted + "/x.json"));
}

class SupportTrustTest : public SupportFilesTest {
protected:
    void SetUp() override {
        SupportFilesTest::SetUp();
        // Keys get their own directory, apart from the support files being tested. It is made
        // first because openssl does not create missing directories for its output.
        QDir().mkpath(root_.filePath("keys"));
        signer_ = std::make_unique<test::TestSigner>(root_.filePath("keys"));
        ASSERT_TRUE(signer_->valid()) << "the openssl command is needed to make test keys";
    }

    // Repeated calls with the same arguments in one test give equal objects, because the signer's
    // key stays the same. The storage test relies on this to compare what it reads with a newly
    // built value.
    QJsonObject trust(const QString& keyId = "key-1", int revision = 5) const {
        return {{"schemaVersion", 1},   {"serverId", "server-1"},
                {"keyId", keyId},       {"publicKey", signer_->publicKeyPem()},
                {"revision", revision}, {"issuedAt", "2026-01-01T00:00:00Z"}};
    }

    std::unique_ptr<test::TestSigner> signer_;
};

TEST_F(SupportTrustTest, TrustCheckTable) {
    const test::TestSigner ecKey(root_.filePath("keys"), "EC");
    ASSERT_TRUE(ecKey.valid());
    const QString pem = signer_->publicKeyPem();
    using Change = std::function<void(QJsonObject&)>;
    // Limits are tested on both sides: a server id passes at 200 characters and fails at 201, a
    // key passes at 8192 bytes and fails at 8193. Both key cases pad the real PEM with newlines,
    // so only the length changes. The largest revision is 2^53 - 1; from 2^53 on, a double can no
    // longer tell all neighbouring integers apart.
    const struct {
        const char* name;
        Change change;
        bool valid;
    } cases[] = {
        {"as sent", [](QJsonObject&) {}, true},
        {"schema 2", [](QJsonObject& t) { t["schemaVersion"] = 2; }, false},
        {"revision as text", [](QJsonObject& t) { t["revision"] = "5"; }, false},
        {"revision 0", [](QJsonObject& t) { t["revision"] = 0; }, false},
        {"revision 1.5", [](QJsonObject& t) { t["revision"] = 1.5; }, false},
        {"largest revision", [](QJsonObject& t) { t["revision"] = 9007199254740991.0; }, true},
        {"no server id", [](QJsonObject& t) { t.remove("serverId"); }, false},
        {"server id of 200", [](QJsonObject& t) { t["serverId"] = QString(200, 's'); }, true},
        {"server id of 201", [](QJsonObject& t) { t["serverId"] = QString(201, 's'); }, false},
        {"empty key id", [](QJsonObject& t) { t["keyId"] = ""; }, false},
        {"key id of 101", [](QJsonObject& t) { t["keyId"] = QString(101, 'k'); }, false},
        {"key over 8192 bytes",
         [&](QJsonObject& t) { t["publicKey"] = pem + QString(8193 - pem.size(), '\n'); }, false},
        {"key at 8192 bytes",
         [&](QJsonObject& t) { t["publicKey"] = pem + QString(8192 - pem.size(), '\n'); }, true},
        {"not PEM", [](QJsonObject& t) { t["publicKey"] = "ed25519:AAAA"; }, false},
        {"P-256 key", [&](QJsonObject& t) { t["publicKey"] = ecKey.publicKeyPem(); }, false},
    };
    for (const auto& c : cases) {
        QJsonObject candidate = trust();
        c.change(candidate);
        EXPECT_EQ(isValidSupportTrust(candidate), c.valid) << c.name;
    }
}

TEST_F(SupportTrustTest, ChangedIdentityNeedsAFreshSignIn) {
    EXPECT_TRUE(readSupportTrust(directory_, kServer).isEmpty());
    // With nothing stored there is no identity to compare with, so the first one is taken even
    // though the last argument reports no fresh sign-in.
    EXPECT_EQ(storeSupportTrust(directory_, kServer, trust(), false), Result<QJsonObject>(trust()));
    EXPECT_EQ(readSupportTrust(directory_, kServer), trust());

    // The same identity announcing a new revision is taken without a sign-in.
    EXPECT_TRUE(storeSupportTrust(directory_, kServer, trust("key-1", 6), false).ok());
    EXPECT_EQ(readSupportTrust(directory_, kServer), trust("key-1", 6));

    const Error signIn{"authentication-required",
                       "Sign in again to accept updated printer support"};
    const test::TestSigner rotated(root_.filePath("keys"));
    // Each variant differs from the stored identity in one field alone (key id, public key or
    // server id) and keeps revision 6, so the revision cannot be the cause of the refusal.
    QJsonObject newKey = trust("key-1", 6);
    newKey["publicKey"] = rotated.publicKeyPem();
    QJsonObject newServer = trust("key-1", 6);
    newServer["serverId"] = "server-2";
    for (const QJsonObject& changed : {trust("key-2", 6), newKey, newServer}) {
        EXPECT_EQ(storeSupportTrust(directory_, kServer, changed, false),
                  Result<QJsonObject>(signIn));
        EXPECT_EQ(readSupportTrust(directory_, kServer), trust("key-1", 6));
    }
    EXPECT_TRUE(storeSupportTrust(directory_, kServer, trust("key-2", 6), true).ok());
    EXPECT_EQ(readSupportTrust(directory_, kServer), trust("key-2", 6));

    // A second server's identity lives in its own file.
    EXPECT_TRUE(storeSupportTrust(directory_, "https://other.example.test", newServer, false).ok());
    EXPECT_EQ(readSupportTrust(directory_, kServer), trust("key-2", 6));
}

TEST_F(SupportTrustTest, UnusableIdentitiesAreRefused) {
    const Error invalid{"invalid-response", "Invalid support signing identity"};
    QJsonObject broken = trust();
    broken["schemaVersion"] = 2;
    // Stored, this one could never be read back within the limit of the trust file.
    QJsonObject oversized = trust();
    // The notes text alone has 12288 characters, so its quotes and the other fields make the JSON
    // longer than that.
    oversized["notes"] = QString(12288, 'n');
    for (const QJsonObject& candidate : {broken, oversized}) {
        // Passing true shows that a fresh sign-in does not excuse an unusable identity.
        EXPECT_EQ(storeSupportTrust(directory_, kServer, candidate, true),
                  Result<QJsonObject>(invalid));
    }
    EXPECT_FALSE(QFile::exists(supportFilePath(directory_, kServer, "trust")));
}

}  // namespace
}  // namespace orv
