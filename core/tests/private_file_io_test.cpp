// Reading a small private file whole: its size limit, and files whose size fstat does not tell.
#include <gtest/gtest.h>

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

}  // namespace
