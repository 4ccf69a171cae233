// Reading a small private file whole: its size limit, and files whose size fstat does not tell;
// and opening a file to read only when it is a regular one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/platform/private_file_io.h"

namespace {

constexpr qint64 kLimit = 4096;

TEST(ReadRegularFile, ReadsUpToItsLimitAndNothingOfALargerFile) {
    QTemporaryDir dir;
    const struct {
        qint64 size;
        bool read;
    } cases[] = {{0, true}, {1, true}, {kLimit - 1, true}, {kLimit, true}, {kLimit + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        QByteArray bytes(c.size, '\0');
        for (qint64 i = 0; i < c.size; ++i) bytes[i] = char('a' + i % 26);
        const QString path = dir.filePath(QString("f%1").arg(c.size));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), c.size);
        file.close();
        const std::optional<QByteArray> content = orv::readRegularFile(path, kLimit);
        EXPECT_EQ(content, c.read ? std::optional<QByteArray>(bytes) : std::nullopt);
    }
}

// A file that holds more than fstat said when it was opened (one that grew, or a kernel file
// whose size reads 0) is read to its end, and still refused past the limit.
TEST(ReadRegularFile, AFileLongerThanItsStatedSizeIsReadWhole) {
    QFile file("/proc/self/cmdline");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray expected = file.readAll();
    ASSERT_GT(expected.size(), 1);
    EXPECT_EQ(orv::readRegularFile("/proc/self/cmdline", kLimit), expected);
    EXPECT_EQ(orv::readRegularFile("/proc/self/cmdline", expected.size()), expected);
    EXPECT_FALSE(orv::readRegularFile("/proc/self/cmdline", expected.size() - 1).has_value());
}

// What a user may choose to read: a FIFO without a writer, a device or a directory is refused at
// once (a blocking open of the FIFO would never return); a regular file opens, also behind a link,
// for reads that wait as usual.
TEST(OpenRegularFile, OnlyARegularFileOpensAndNothingWaits) {
    QTemporaryDir dir;
    const QString regular = dir.filePath("regular");
    {
        QFile file(regular);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("content");
    }
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(regular, dir.filePath("to-regular")));
    ASSERT_TRUE(QFile::link(fifo, dir.filePath("to-fifo")));
    const struct {
        QString path;
        bool opens;
    } cases[] = {{regular, true},
                 {dir.filePath("to-regular"), true},
                 {fifo, false},
                 {dir.filePath("to-fifo"), false},
                 {"/dev/null", false},
                 {dir.path(), false},
                 {dir.filePath("missing"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        QFile file;
        EXPECT_EQ(orv::openRegularFile(file, c.path), c.opens);
        EXPECT_EQ(file.isOpen(), c.opens);
        if (!c.opens) continue;
        EXPECT_EQ(::fcntl(file.handle(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(file.size(), 7);
        EXPECT_EQ(file.readAll(), "content");
    }
}

}  // namespace
