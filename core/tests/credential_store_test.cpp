/*
 * Checks how secrets are stored, read back and removed, using the real file backend, a wrapper
 * that fails one operation, and a helper program that repeats an operation in a new process. A
 * kept secret has two files with the same stem: an encrypted .dpapi blob and a plain .mode marker
 * that decides whether the blob may be read. The key lies apart from them, under the directory in
 * XDG_CONFIG_HOME, which the helper inherits. A test can so spoil marker, blob or key one at a
 * time and tell by the error which check refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "core/credential_store.h"
#include "core/platform/credential_key.h"
#include "core/platform/private_file_io.h"
#include "core/platform/protected_file_backend.h"

namespace {

// The two errors tell the layers apart. This one comes when the name, the size or the marker rules
// the secret out; the next one when the marker allows it but the backend cannot open or remove the
// blob.
const orv::Error kStoreUnavailable{"credentials-unavailable",
                                   "Credentials unavailable. Enter them again."};
const orv::Error kBackendUnavailable{"secure-store-unavailable",
                                     "OS credential storage unavailable"};

// Long enough that finding it in a file cannot be chance.
const QByteArray kSeed = "Harborlamp-secret-seed:7f3a9c";

// Repeats the seed and cuts the last piece to fit: 64 bytes of the 29-byte kSeed are 29 + 29 + 6.
// Size 0 gives an empty secret. The seed must not be empty, or the loop would never end. The
// helper program builds its secrets the same way, so the two sides can be compared.
orv::SecureBytes secretOf(qsizetype size, const QByteArray& seed = kSeed) {
    orv::SecureBytes secret;
    for (qsizetype left = size; left > 0; left -= seed.size()) secret.append(seed.left(left));
    return secret;
}

// The helper answers a read with this digest, so a secret can be compared across processes without
// passing through a pipe.
QString digestOf(const orv::SecureBytes& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(QByteArrayView(bytes.data(), bytes.size()),
                                                        QCryptographicHash::Sha256)
                                   .toHex());
}

// Wraps the real backend and fails the chosen slot.
class FaultyBackend : public orv::SecretBackend {
public:
    // writeFalse is a backend that declines without an error. The store has to treat it like
    // writeError and keep the secret for the session.
    enum class Fault { writeError, writeFalse, removeError };
    // Only the chosen operation fails; the others reach the real backend, so blobs written earlier
    // can still be read.
    FaultyBackend(std::shared_ptr<orv::SecretBackend> real, Fault fault)
        : real_(std::move(real)), fault_(fault) {}
    orv::Result<bool> write(const QString& name, const orv::SecureBytes& bytes) override {
        if (fault_ == Fault::writeError) return orv::secureStoreUnavailableError();
        if (fault_ == Fault::writeFalse) return false;
        return real_->write(name, bytes);
    }
    orv::Result<orv::SecureBytes> read(const QString& name) override { return real_->read(name); }
    orv::Result<bool> remove(const QString& name) override {
        if (fault_ == Fault::removeError) return orv::secureStoreUnavailableError();
        return real_->remove(name);
    }

private:
    std::shared_ptr<orv::SecretBackend> real_;
    Fault fault_;
};

class CredentialStoreTest : public ::testing::Test {
public:
    // Neither the credentials directory nor the configuration directory exists yet, so the first
    // write in a test has to create what it needs.
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        base_ = QDir(temp_.path()).canonicalPath();
        root_ = base_ + "/data/credentials";
        useConfig(base_ + "/config");
    }

    // Changes the environment of the whole process, and helpers started afterwards inherit it.
    // keyPath_ is set together with it so that both name the same key file. A test that switches
    // away must switch back before it needs the earlier key.
    void useConfig(const QString& config) {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
        keyPath_ = config + "/orv-harborlamp/credential-key";
    }

    // The root goes to the store and to the backend alike, because markers and blobs lie side by
    // side in it.
    std::unique_ptr<orv::CredentialStore> store(
        std::shared_ptr<orv::SecretBackend> backend = {}) const {
        if (!backend) backend = orv::makeProtectedFileBackend(root_);
        return std::make_unique<orv::CredentialStore>(root_, std::move(backend));
    }

    std::unique_ptr<orv::CredentialStore> faulty(FaultyBackend::Fault fault) const {
        return store(std::make_shared<FaultyBackend>(orv::makeProtectedFileBackend(root_), fault));
    }

    // The same operation in a new process.
    QJsonObject tool(const QStringList& arguments) const {
        // Exit code 0 is expected for refused operations too: the helper reports them as a code
        // and a message in its JSON answer, which errorOf turns into an Error.
        QProcess process;
        process.start(ORV_CREDENTIAL_TOOL, QStringList{root_} + arguments);
        EXPECT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
        return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    }

    // Members that are absent become empty texts, so the answer of a successful call matches
    // neither expected error.
    static orv::Error errorOf(const QJsonObject& line) {
        return {line.value("code").toString(), line.value("message").toString()};
    }
    // A success gives a default Error, so an unexpected success fails the comparison and error()
    // is never called on a good result.
    template <typename T>
    static orv::Error errorOf(const orv::Result<T>& result) {
        return result.ok() ? orv::Error{} : result.error();
    }

    QString markerOf(const QString& name) const {
        return root_ + "/" + orv::credentialFileStem(name) + ".mode";
    }
    QString blobOf(const QString& name) const {
        return root_ + "/" + orv::credentialFileStem(name) + ".dpapi";
    }
    // A file that cannot be opened gives a fixed text that matches none of the markers, so a
    // comparison with an expected marker fails.
    static QByteArray contentOf(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    // Rewrites an existing file in place, which keeps its mode and owner. A later refusal is then
    // due to the content alone.
    static void replaceContent(const QString& path, const QByteArray& content) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    QTemporaryDir temp_;
    QString base_;
    QString root_;
    QString keyPath_;
};

// Stored files are read whole up to a limit: a file of exactly the limit is read, one byte more
// is refused, and an empty file reads as empty.
TEST(ReadRegularFile, ReadsUpToTheLimitAndNoFurther) {
    QTemporaryDir dir;
    const QString path = dir.filePath("blob");
    for (const qsizetype size : {0, 1, 4095, 4096, 4097}) {
        SCOPED_TRACE(size);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QByteArray content = secretOf(size).toByteArray();
        file.write(content);
        // Closing flushes QFile's buffer; before that, the read below could find fewer bytes than
        // were written.
        file.close();
        const std::optional<QByteArray> read = orv::readRegularFile(path, 4096);
        if (size <= 4096) {
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(*read, content);
        } else {
            EXPECT_FALSE(read.has_value());
        }
    }
    // A directory is not a regular file, so it gives no value at all, unlike the empty file above.
    EXPECT_FALSE(orv::readRegularFile(dir.path(), 4096).has_value());
}

TEST_F(CredentialStoreTest, LargestSecretPersistsAcrossProcessesAndNeverLandsInAFile) {
    // 512 KiB, the largest size the store takes. Below, 524289 bytes and 0 bytes are both refused.
    constexpr qsizetype kLargest = 524288;
    auto first = store();
    orv::SecureBytes secret = secretOf(kLargest);
    // Taken before the write, which empties the secret it is given.
    const QString digest = digestOf(secret);
    const auto written = first->write("printer/1", std::move(secret));
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written.value(), "persistent");
    EXPECT_TRUE(secret.empty()) << "the store takes the bytes";
    EXPECT_EQ(first->mode("printer/1"), "persistent");

    EXPECT_EQ(tool({"mode", "printer/1"}).value("mode").toString(), "persistent");
    EXPECT_EQ(tool({"read", "printer/1"}).value("sha256").toString(), digest);
    // The other direction: another process writes, and the store already open here has to find the
    // new secret in the files.
    EXPECT_EQ(tool({"write", "smtp/collector", "40", "other"}).value("result").toString(),
              "persistent");
    const auto back = first->read("smtp/collector");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), secretOf(40, "other"));

    // The bytes are taken from the caller even when the write is refused, and the name is left
    // without a usable secret.
    for (const qsizetype size : {kLargest + 1, qsizetype(0)}) {
        orv::SecureBytes refused = secretOf(size);
        EXPECT_EQ(errorOf(first->write("refused", std::move(refused))), kStoreUnavailable) << size;
        EXPECT_TRUE(refused.empty());
        EXPECT_EQ(first->mode("refused"), "unavailable");
    }

    // Walks the data and configuration trees together. A plain copy of the large secret would
    // repeat these 16 bytes every 29 bytes, so even a partly plain file would be caught.
    QDirIterator files(base_, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        EXPECT_FALSE(contentOf(path).contains(kSeed.left(16))) << qPrintable(path);
    }
    EXPECT_EQ(contentOf(markerOf("printer/1")), "persistent");

    // lstat looks at the entry itself, so a link to a suitable file would not pass as the key.
    struct stat key {};
    ASSERT_EQ(::lstat(QFile::encodeName(keyPath_).constData(), &key), 0);
    EXPECT_EQ(key.st_mode & 07777, 0600u);
    EXPECT_EQ(key.st_size, 32);
    struct stat keyDirectory {};
    ASSERT_EQ(::lstat(QFile::encodeName(QFileInfo(keyPath_).path()).constData(), &keyDirectory), 0);
    EXPECT_EQ(keyDirectory.st_mode & 07777, 0700u);
    // The key stays outside the data directory, so a copy of that directory alone cannot be
    // decrypted.
    EXPECT_FALSE(keyPath_.startsWith(base_ + "/data/"));
}

// A backend that cannot keep a secret does not fail the write: the store answers "session", serves
// the secret from memory and records that in the marker. The helper, a new process without that
// memory, therefore finds it unavailable.
TEST_F(CredentialStoreTest, WhatTheBackendCannotKeepLastsOnlyForTheProcess) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<orv::CredentialStore>(CredentialStoreTest&)> make;
    };
    const Case cases[] = {
        {"backend error",
         [](CredentialStoreTest& t) { return t.faulty(FaultyBackend::Fault::writeError); }},
        {"backend answers false",
         [](CredentialStoreTest& t) { return t.faulty(FaultyBackend::Fault::writeFalse); }},
        {"key directory open to others",
         [](CredentialStoreTest& t) {
             // Mode 0750 lets the group into the key directory, so the key is refused there. chmod
             // sets the mode after mkpath, whose result depends on the umask.
             const QString config = t.base_ + "/shared-config";
             EXPECT_TRUE(QDir().mkpath(config + "/orv-harborlamp"));
             ::chmod(QFile::encodeName(config + "/orv-harborlamp").constData(), 0750);
             t.useConfig(config);
             return t.store();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto failing = c.make(*this);
        const auto written = failing->write("cloud/token", secretOf(64));
        ASSERT_TRUE(written.ok());
        EXPECT_EQ(written.value(), "session");
        EXPECT_EQ(failing->mode("cloud/token"), "session");
        const auto read = failing->read("cloud/token");
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read.value(), secretOf(64));
        EXPECT_EQ(contentOf(markerOf("cloud/token")), "session");

        EXPECT_EQ(tool({"mode", "cloud/token"}).value("mode").toString(), "unavailable");
        EXPECT_EQ(errorOf(tool({"read", "cloud/token"})), kStoreUnavailable);
        useConfig(base_ + "/config");
    }
}

// The limit counts characters, not bytes: 200 times U+00E9 is 400 bytes in UTF-8 and is still
// accepted. That is longer than the 255 bytes common Linux file systems allow for a file name, so
// the file stem cannot simply be the name.
TEST_F(CredentialStoreTest, NamesAreOneToTwoHundredCharacters) {
    auto credentials = store();
    const QString longest(200, QChar(0x00e9));
    ASSERT_TRUE(credentials->write(longest, secretOf(8)).ok());
    EXPECT_EQ(credentials->mode(longest), "persistent");
    EXPECT_TRUE(credentials->read(longest).ok());

    for (const QString& name : {QString(201, 'n'), QString()}) {
        EXPECT_EQ(errorOf(credentials->write(name, secretOf(8))), kStoreUnavailable);
        EXPECT_EQ(errorOf(credentials->read(name)), kStoreUnavailable);
        EXPECT_EQ(errorOf(credentials->remove(name)), kStoreUnavailable);
        EXPECT_EQ(credentials->mode(name), "unavailable");
    }
}

// Each turn writes the secret afresh and then spoils only the marker, so a good blob lies beside
// it. The store that wrote the secret must refuse as well: a persistent one is not answered from
// memory.
TEST_F(CredentialStoreTest, OnlyAnExactPersistentMarkerIsRead) {
    auto credentials = store();
    for (const QByteArray& edited :
         {QByteArray("persistent\n"), QByteArray(" persistent"), QByteArray("session")}) {
        ASSERT_TRUE(credentials->write("snmp/1", secretOf(16)).ok());
        replaceContent(markerOf("snmp/1"), edited);
        EXPECT_EQ(credentials->mode("snmp/1"), "unavailable") << edited.constData();
        EXPECT_EQ(errorOf(credentials->read("snmp/1")), kStoreUnavailable) << edited.constData();
    }
}

// The marker turns to "deleted" even when the backend fails to delete the blob, and that alone
// blocks reading. The caller still gets the backend's error and so learns that the file remains.
TEST_F(CredentialStoreTest, RemovedSecretsStayUnreadableEvenWhenTheFileRemains) {
    ASSERT_TRUE(store()->write("email/1", secretOf(16)).ok());
    auto credentials = faulty(FaultyBackend::Fault::removeError);
    EXPECT_EQ(errorOf(credentials->remove("email/1")), kBackendUnavailable);
    EXPECT_TRUE(QFileInfo::exists(blobOf("email/1")));
    EXPECT_EQ(contentOf(markerOf("email/1")), "deleted");
    EXPECT_EQ(errorOf(credentials->read("email/1")), kStoreUnavailable);
    EXPECT_EQ(credentials->mode("email/1"), "unavailable");

    // This secret lives in memory only and has no blob. Removing it must drop it there and count
    // as a success, although the backend has nothing to delete.
    auto sessionOnly = faulty(FaultyBackend::Fault::writeError);
    ASSERT_EQ(sessionOnly->write("email/2", secretOf(16)).value(), "session");
    auto removed = sessionOnly->remove("email/2");
    EXPECT_TRUE(removed.ok());
    EXPECT_EQ(errorOf(sessionOnly->read("email/2")), kStoreUnavailable);

    // Removing an unknown name succeeds and still leaves a "deleted" marker, so a removal can be
    // repeated without harm.
    auto fresh = store();
    const auto never = fresh->remove("never-written");
    ASSERT_TRUE(never.ok());
    EXPECT_TRUE(never.value());
    EXPECT_EQ(contentOf(markerOf("never-written")), "deleted");
    // A second removal, here from another process, finishes the one that failed: the "deleted"
    // marker does not stop it from deleting the blob.
    EXPECT_EQ(tool({"remove", "email/1"}).value("result").toBool(), true);
    EXPECT_FALSE(QFileInfo::exists(blobOf("email/1")));
}

TEST_F(CredentialStoreTest, SymbolicLinksAreRefused) {
    ASSERT_TRUE(store()->write("a", secretOf(16)).ok());

    // A link in place of a marker.
    const QString decoy = base_ + "/decoy";
    // The decoy holds exactly the text of a valid marker, and the blob of "a" is good. Following
    // the link would make the read succeed, so the refusal can only come from the link.
    replaceContent(decoy, "persistent");
    ASSERT_TRUE(QFile::remove(markerOf("a")));
    ASSERT_TRUE(QFile::link(decoy, markerOf("a")));
    EXPECT_EQ(store()->mode("a"), "unavailable");
    EXPECT_EQ(errorOf(store()->read("a")), kStoreUnavailable);
    // Without a marker that can be written the whole write fails; it does not fall back to
    // "session" as it does for a linked blob below.
    EXPECT_EQ(errorOf(store()->write("a", secretOf(16))), kStoreUnavailable);
    EXPECT_EQ(contentOf(decoy), "persistent");

    // A link in place of an encrypted file: nothing is written through it.
    ASSERT_TRUE(QFile::link(decoy, blobOf("b")));
    // Only the blob is blocked here. The marker can still be written, so the secret is kept for
    // the session and the link stays as it was.
    EXPECT_EQ(store()->write("b", secretOf(16)).value(), "session");
    EXPECT_EQ(contentOf(decoy), "persistent");
    EXPECT_TRUE(QFileInfo(blobOf("b")).isSymLink());
    EXPECT_EQ(errorOf(tool({"read", "b"})), kStoreUnavailable);

    // A link in place of the root.
    ASSERT_TRUE(store()->write("c", secretOf(16)).ok());
    const QString moved = base_ + "/moved";
    // The moved directory keeps its marker and blob intact and reachable through the link, so
    // these refusals are about the root being a link.
    ASSERT_TRUE(QDir().rename(root_, moved));
    ASSERT_TRUE(QFile::link(moved, root_));
    EXPECT_EQ(store()->mode("c"), "unavailable");
    EXPECT_EQ(errorOf(store()->read("c")), kStoreUnavailable);
    EXPECT_EQ(errorOf(store()->write("c", secretOf(16))), kStoreUnavailable);
    EXPECT_EQ(errorOf(store()->remove("c")), kStoreUnavailable);
}

TEST_F(CredentialStoreTest, EncryptedFilesOpenOnlyWithTheUsersKeyAndUnderTheirOwnName) {
    auto credentials = store();
    ASSERT_TRUE(credentials->write("x", secretOf(32)).ok());
    ASSERT_TRUE(credentials->write("y", secretOf(32, "another")).ok());
    // The intact blob of "x", used below under another name, then damaged, then put back.
    const QByteArray blob = contentOf(blobOf("x"));

    // A copied data directory without the key file.
    useConfig(base_ + "/elsewhere");
    // The marker was copied along and still says "persistent", so the store goes on to the
    // backend, which fails for want of the right key.
    EXPECT_EQ(errorOf(tool({"read", "x"})), kBackendUnavailable);
    useConfig(base_ + "/config");

    // This blob is whole and made with the right key but belongs to "x". That it fails as "y"
    // shows that the name is bound into the encryption.
    replaceContent(blobOf("y"), blob);
    EXPECT_EQ(errorOf(store()->read("y")), kBackendUnavailable);
    QByteArray flipped = blob;
    // One flipped bit in the middle must make the whole read fail instead of giving slightly wrong
    // bytes.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
    replaceContent(blobOf("x"), flipped);
    EXPECT_EQ(errorOf(store()->read("x")), kBackendUnavailable);
    replaceContent(blobOf("x"), blob);
    // With the original bytes back the secret opens again, so the failures above came from the
    // changes and left key and marker untouched.
    EXPECT_EQ(store()->read("x").value(), secretOf(32));
}

// No key exists when the eight writers start, so they compete to create it. If two of them used
// different keys, at least one blob could not be opened afterwards with the key that stayed.
TEST_F(CredentialStoreTest, ProcessesStartingAtOnceShareOneKey) {
    constexpr int kProcesses = 8;
    std::vector<std::unique_ptr<QProcess>> writers;
    for (int i = 0; i < kProcesses; ++i) {
        writers.push_back(std::make_unique<QProcess>());
        // All are started before the first wait, so that they overlap. Each has its own name and
        // seed: writer 3 stores 24 bytes of repeated "v3" as "n3", so a mix-up would show.
        writers.back()->start(ORV_CREDENTIAL_TOOL,
                              {root_, "write", QString("n%1").arg(i), "24", QString("v%1").arg(i)});
    }
    for (auto& writer : writers) {
        ASSERT_TRUE(writer->waitForFinished(30000));
        EXPECT_EQ(QJsonDocument::fromJson(writer->readAllStandardOutput())
                      .object()
                      .value("result")
                      .toString(),
                  "persistent");
    }
    auto credentials = store();
    for (int i = 0; i < kProcesses; ++i) {
        const auto read = credentials->read(QString("n%1").arg(i));
        ASSERT_TRUE(read.ok()) << i;
        EXPECT_EQ(read.value(), secretOf(24, QString("v%1").arg(i).toUtf8()));
    }
    // The writers that lost the race must not leave temporary files beside the key.
    EXPECT_EQ(QDir(QFileInfo(keyPath_).path())
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"credential-key"});
}

}  // namespace
