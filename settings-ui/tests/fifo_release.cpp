/*
 * Keeps a reader blocked on a FIFO from hanging a test: a thread waits 20 seconds for release()
 * and, failing that, writes two bytes into the FIFO.
 */
#include "settings-ui/tests/fifo_release.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <QFile>

namespace orv::test {
namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

}  // namespace

FifoRelease::FifoRelease(const QString& path) : path_(QFile::encodeName(path)) {
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, kDeadline, [this] { return released_; })) return;
        fired_ = true;
        // Succeeds only while a reader has the FIFO open, which is what it frees.
        const int fd = ::open(path_.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, "{}", 2);
            ::close(fd);
        }
    });
}

FifoRelease::~FifoRelease() { release(); }

bool FifoRelease::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    wake_.notify_all();
    // Once joined, the thread no longer touches fired_, so it is read without the lock; a repeated
    // call, such as the destructor's, finds nothing left to join.
    if (thread_.joinable()) thread_.join();
    return fired_;
}

}  // namespace orv::test
