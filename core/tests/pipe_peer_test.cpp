/*
 * Checks on real sockets that verifyPipePeer accepts a peer of the same user and session and
 * refuses unusable descriptors and a peer of another user. Two tests stay inside this process; the
 * third needs root, because it forks a child that changes user and connects back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <QFile>
#include <QTemporaryDir>

#include "core/platform/ownership.h"

namespace {

// Empty when the file cannot be opened; a printed number never equals that, so the comparison then
// fails.
QByteArray ownSession() {
    QFile file("/proc/self/sessionid");
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

TEST(PipePeerTest, AcceptsAPeerOfTheSameUserAndSession) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    for (const bool serverSide : {true, false}) {
        // Both ends belong to this process, so the peer of either one has our own process ID.
        const auto result = orv::verifyPipePeer(pair[serverSide ? 0 : 1], serverSide);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.value().value("pid").toInteger(), ::getpid());
        EXPECT_EQ(QByteArray::number(result.value().value("session").toInteger()), ownSession());
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(PipePeerTest, RefusesWhatIsNoConnectedLocalSocket) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // In turn no descriptor, a descriptor that is no socket, and a local socket with no peer.
    for (const int fd : {-1, pipeEnds[0], unconnected}) {
        const auto result = orv::verifyPipePeer(fd, true);
        EXPECT_TRUE(!result.ok() && result.error() == orv::localOwnershipError()) << fd;
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    ::close(unconnected);
}

TEST(PipePeerTest, RefusesAPeerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    const passwd* other = ::getpwnam("orvtest");
    if (other == nullptr) GTEST_SKIP() << "the unprivileged test user orvtest is missing";
    const uid_t otherUid = other->pw_uid;
    const gid_t otherGid = other->pw_gid;

    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // The directory starts as owner-only; search permission lets the other user reach the socket
    // inside.
    QFile::setPermissions(temp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ExeGroup | QFile::ExeOther);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = QFile::encodeName(temp.path() + "/peer");
    ASSERT_LT(socketPath.size(), static_cast<qsizetype>(sizeof address.sun_path));
    // The zeroed address supplies the terminator, for which the length check leaves room.
    std::memcpy(address.sun_path, socketPath.constData(), socketPath.size());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod(socketPath.constData(), 0777);
    ASSERT_EQ(::listen(listener, 1), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Group first, because the process may no longer change it once it has given up root.
        if (::setgid(otherGid) != 0 || ::setuid(otherUid) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        // The read keeps the child alive during the check and returns when the parent closes its
        // end.
        char byte;
        (void)::read(fd, &byte, 1);
        ::_exit(0);
    }
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    const auto result = orv::verifyPipePeer(accepted, true);
    EXPECT_TRUE(!result.ok() && result.error() == orv::localOwnershipError());
    ::close(accepted);
    ::close(listener);
    int status = 0;
    // Only after the close above, or both processes would wait for each other.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
