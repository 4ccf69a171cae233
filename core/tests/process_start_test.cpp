/*
 * Checks that orv::prepareProcess leaves a umask of 077 and marks an inherited descriptor
 * close-on-exec, while standard input stays inheritable.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/process_start.h"

namespace {

TEST(ProcessStartTest, MakesFilesPrivateAndDescriptorsCloseOnExec) {
    const mode_t saved = ::umask(022);
    const int inherited = ::fcntl(STDIN_FILENO, F_DUPFD, 10);
    ASSERT_GE(inherited, 0);
    ASSERT_EQ(::fcntl(inherited, F_GETFD) & FD_CLOEXEC, 0);

    orv::prepareProcess();

    // umask can only be read by setting it, so this one call both checks the mask and restores the
    // saved one.
    EXPECT_EQ(::umask(saved), 077u);
    EXPECT_NE(::fcntl(inherited, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(STDIN_FILENO, F_GETFD) & FD_CLOEXEC, 0) << "standard streams stay inherited";
    ::close(inherited);
}

}  // namespace
