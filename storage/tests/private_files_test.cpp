#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>

#include "core/platform/ownership.h"
#include "storage/repository.h"
#include "storage/tests/repository_fixture.h"

namespace orv::test {
namespace {

// The collector refuses database files that others can open, so the files must start out private.
TEST_F(RepositoryTest, DatabaseFilesPassTheOwnerOnlyCheck) {
    Repository repository(dbPath());
    ASSERT_TRUE(repository.saveSettings({{"intervalSeconds", 60}, {"lowTonerPercent", 5}}).ok());
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const QString path = dbPath() + suffix;
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << suffix;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << suffix;
        EXPECT_EQ(info.st_uid, ::geteuid()) << suffix;
        EXPECT_TRUE(verifyPrivateFile(path).ok()) << suffix;
    }
}

}  // namespace
}  // namespace orv::test
