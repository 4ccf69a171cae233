// Core's atomic writers on a really full volume (a small tmpfs of the test's own): on a volume full
// to the last block, and on one with room for only part of the new file, each fails with its own
// answer, the file it would have replaced stays byte for byte, and no temporary file is left;
// given room for the new file, each still saves it.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include "core/credential_store.h"
#include "core/platform/atomic_file.h"
#include "core/platform/private_file_io.h"
#include "core/platform/protected_file_backend.h"
#include "tests/support/small_volume.h"

namespace {

using orv::test::SmallVolume;

constexpr qint64 kPage = 4096;

// Every file below the directory, hidden ones too, with its size and digest.
std::map<std::string, std::string> filesBelow(const QString& directory) {
    std::map<std::string, std::string> files;
    QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        const QByteArray content = file.open(QIODevice::ReadOnly) ? file.readAll() : "<unreadable>";
        files[QDir(directory).relativeFilePath(file.fileName()).toStdString()] =
            std::to_string(content.size()) + " bytes, sha256 " +
            QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex().toStdString();
    }
    return files;
}

// Long enough that finding it in a file cannot be chance; short enough to stay in the write
// buffer of a buffered save file.
QByteArray contentOf(qsizetype size, char seed) {
    QByteArray content;
    for (qsizetype i = 0; i < size; ++i) content.append(char('a' + (seed + i * 7) % 26));
    return content;
}

// One writer replacing the file of a directory; what it answers ("" once it saved).
struct Writer {
    const char* name;
    std::function<QString(const QString& directory, const QByteArray& content)> write;
    // The failure it answers on a full disk.
    QString refusal;
    // What a later reader gets from the saved file.
    std::function<QByteArray(const QString& directory)> read;
};

QString keyPathIn(const QString& directory) {
    return directory + "/config/orv-harborlamp/credential-key";
}

QString errorCode(const orv::Result<bool>& result) {
    return result.ok() ? (result.value() ? "" : "false") : result.error().code;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

std::shared_ptr<orv::SecretBackend> backendIn(const QString& directory) {
    return orv::makeProtectedFileBackend(directory + "/blobs", keyPathIn(directory));
}

const QList<Writer>& writers() {
    static const QList<Writer> all{
        {"savePrivateFile",
         [](const QString& directory, const QByteArray& content) {
             return orv::savePrivateFile(directory + "/access.json", content) ? "" : "false";
         },
         "false", [](const QString& directory) { return readFile(directory + "/access.json"); }},
        {"protected blob",
         [](const QString& directory, const QByteArray& content) {
             return errorCode(backendIn(directory)->write("smtp", orv::SecureBytes(content)));
         },
         "secure-store-unavailable",
         [](const QString& directory) {
             const auto read = backendIn(directory)->read("smtp");
             return read.ok() ? read.value().toByteArray() : QByteArray("<unreadable>");
         }},
        {"streamed",
         [](const QString& directory, const QByteArray& content) {
             orv::AtomicFile file(directory + "/export.csv");
             if (!file.open()) return "open";
             for (qsizetype at = 0; at < content.size(); at += 1000) {
                 const QByteArray piece = content.mid(at, 1000);
                 if (file.device().write(piece) != piece.size()) break;
             }
             return file.commit() ? "" : "commit";
         },
         "commit", [](const QString& directory) { return readFile(directory + "/export.csv"); }},
    };
    return all;
}

class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const QString why = SmallVolume::unavailable(); !why.isEmpty()) {
            GTEST_SKIP() << why.toStdString();
        }
        ASSERT_TRUE(volume_.error().isEmpty()) << volume_.error().toStdString();
    }

    // A directory of the volume's own for the writer, with its earlier file saved there.
    QString prepare(const Writer& writer) {
        const QString directory = volume_.path() + "/" + QString(writer.name).replace(' ', '-');
        EXPECT_TRUE(QDir().mkpath(directory));
        EXPECT_EQ(writer.write(directory, contentOf(500, 1)), "");
        return directory;
    }

    SmallVolume volume_{256 * 1024};
};

TEST_F(FullDiskTest, EveryWriterFailsAndKeepsTheOldFile) {
    struct Fill {
        const char* name;
        qint64 room;
        qsizetype size;
    };
    // Below Qt's write buffer of 16 KiB, where a buffered save file reports every write done.
    const Fill fills[] = {{"full to the last block", 0, 3000}, {"room for a page", kPage, 12000}};
    for (const Fill& fill : fills) {
        for (const Writer& writer : writers()) {
            SCOPED_TRACE(std::string(fill.name) + ", " + writer.name);
            ASSERT_TRUE(volume_.release());
            const QString directory = prepare(writer);
            const auto before = filesBelow(directory);
            ASSERT_TRUE(volume_.fill(fill.room));
            EXPECT_EQ(writer.write(directory, contentOf(fill.size, 2)), writer.refusal);
            EXPECT_EQ(filesBelow(directory), before);
            ASSERT_TRUE(QDir(directory).removeRecursively());
        }
    }
}

// The store writes its marker first: on a full disk that fails, and nothing changes.
TEST_F(FullDiskTest, CredentialStoreRefusesAndKeepsTheSecret) {
    const QString directory = volume_.path() + "/store";
    orv::CredentialStore store(
        directory + "/credentials",
        orv::makeProtectedFileBackend(directory + "/credentials", keyPathIn(directory)));
    ASSERT_EQ(store.write("smtp", orv::SecureBytes(contentOf(500, 1))).value(), "persistent");
    const auto before = filesBelow(directory);
    ASSERT_TRUE(volume_.fill());
    const auto written = store.write("smtp", orv::SecureBytes(contentOf(3000, 2)));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, "credentials-unavailable");
    EXPECT_EQ(filesBelow(directory), before);

    // Read again as after a restart.
    orv::CredentialStore again(
        directory + "/credentials",
        orv::makeProtectedFileBackend(directory + "/credentials", keyPathIn(directory)));
    EXPECT_EQ(again.mode("smtp"), "persistent");
    EXPECT_EQ(again.read("smtp").value().toByteArray(), contentOf(500, 1));
}

// The guard refuses nothing that fits: room for the new file beside the old one is enough.
TEST_F(FullDiskTest, EveryWriterSavesWhatFits) {
    for (const Writer& writer : writers()) {
        SCOPED_TRACE(writer.name);
        ASSERT_TRUE(volume_.release());
        const QString directory = prepare(writer);
        const auto before = filesBelow(directory);
        const QByteArray content = contentOf(12000, 3);
        // Just the new file's pages (a blob's header fits in its last one).
        ASSERT_TRUE(volume_.fill(3 * kPage));
        EXPECT_EQ(writer.write(directory, content), "");
        EXPECT_EQ(writer.read(directory), content);
        std::map<std::string, std::string> after = filesBelow(directory);
        for (auto& [name, bytes] : after) ASSERT_TRUE(before.contains(name)) << name;
        EXPECT_EQ(after.size(), before.size());
        ASSERT_TRUE(QDir(directory).removeRecursively());
    }
}

}  // namespace
