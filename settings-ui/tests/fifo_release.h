#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include <QByteArray>
#include <QString>

namespace orv::test {

// Writes into the FIFO once a generous deadline passes unless released first, so that a reader
// blocked on it comes free and the test can tell.
class FifoRelease {
public:
    explicit FifoRelease(const QString& path);
    ~FifoRelease();
    FifoRelease(const FifoRelease&) = delete;
    FifoRelease& operator=(const FifoRelease&) = delete;

    // Ends the wait; answers whether a reader had to be freed.
    bool release();

private:
    QByteArray path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace orv::test
