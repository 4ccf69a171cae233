// Reading the channel key from a pipe without ever blocking on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <QTemporaryFile>

#include "core/headers/error.h"
#include "storage/migration_mode.h"

namespace {

using namespace std::chrono_literals;
using orv::Error;

// The error for a line that is incomplete when the limit ends, whether it is short or late.
const Error kInvalid{"migration-bootstrap", "Invalid migration bootstrap"};

// Owns both ends of a pipe and closes them at the end of the test.
class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0); }
    ~Pipe() {
        closeWriter();
        ::close(ends_[0]);
    }
    int reader() const { return ends_[0]; }
    void write(const QByteArray& bytes) {
        ASSERT_EQ(::write(ends_[1], bytes.constData(), std::size_t(bytes.size())), bytes.size());
    }
    void closeWriter() {
        if (ends_[1] >= 0) ::close(ends_[1]);
        // The mark keeps the destructor from closing the same descriptor again.
        ends_[1] = -1;
    }
    // One read of at most 64 bytes. It would block on an empty pipe whose writer is still open, so
    // call it when data is known to be there.
    QByteArray rest() {
        char buffer[64];
        const ssize_t got = ::read(ends_[0], buffer, sizeof buffer);
        return got > 0 ? QByteArray(buffer, got) : QByteArray();
    }

private:
    int ends_[2] = {-1, -1};
};

// Turns the thrown Error into a value to compare; an empty result means that a key was read.
std::optional<Error> errorOf(int descriptor, std::chrono::milliseconds limit) {
    try {
        orv::readMigrationBootstrapKey(descriptor, limit);
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

// These 32 bytes give 44 base64 characters, so the line is 45 bytes long with its newline.
const QByteArray kKey =
    QByteArray::fromHex("00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210");

TEST(BootstrapKey, ReadsExactlyTheKeyLine) {
    Pipe pipe;
    pipe.write(kKey.toBase64() + "\nnext");
    EXPECT_EQ(orv::readMigrationBootstrapKey(pipe.reader(), 5000ms).toByteArray(), kKey);
    // Nothing after the 45th byte is consumed.
    EXPECT_EQ(pipe.rest(), "next");
}

TEST(BootstrapKey, AssemblesALineWrittenInChunks) {
    Pipe pipe;
    std::thread writer([&] {
        const QByteArray line = kKey.toBase64() + "\n";
        // The 45 bytes go out as four chunks of 10 and one of 5, with pauses of 15 ms, well within
        // the 5-second limit.
        for (qsizetype at = 0; at < line.size(); at += 10) {
            pipe.write(line.mid(at, 10));
            std::this_thread::sleep_for(15ms);
        }
    });
    EXPECT_EQ(orv::readMigrationBootstrapKey(pipe.reader(), 5000ms).toByteArray(), kKey);
    writer.join();
}

TEST(BootstrapKey, WaitsForTheWholeLineOnlyUntilTheLimit) {
    {
        // Short by one byte, the writer still there: the read waits out the limit.
        Pipe pipe;
        // 43 characters and the newline make 44 bytes.
        pipe.write(kKey.toBase64().left(43) + "\n");
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(errorOf(pipe.reader(), 300ms), kInvalid);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    }
    {
        Pipe pipe;
        std::thread late([&] {
            std::this_thread::sleep_for(500ms);
            pipe.write(kKey.toBase64() + "\n");
        });
        EXPECT_EQ(errorOf(pipe.reader(), 300ms), kInvalid);
        // The thread writes after the read has given up, so the pipe must stay open until it is
        // done.
        late.join();
    }
}

TEST(BootstrapKey, OnlyAPipeCarriesTheKey) {
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(kKey.toBase64() + "\n");
    file.flush();
    // Back at the start, the file offers a complete, valid line, so the refusal can't come from
    // missing data.
    file.seek(0);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The socket too holds the full 45 bytes before it is tried.
    ASSERT_EQ(::write(pair[1], (kKey.toBase64() + "\n").constData(), 45), 45);
    const Error notPipe{"migration-bootstrap", "Use the legacy migration helper"};
    // The kind of descriptor decides here, and the error differs from the one for a bad line.
    EXPECT_EQ(errorOf(file.handle(), 5000ms), notPipe);
    EXPECT_EQ(errorOf(pair[0], 5000ms), notPipe);
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
