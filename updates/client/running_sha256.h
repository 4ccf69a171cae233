#pragma once

#include <memory>

#include <QByteArray>
#include <QByteArrayView>

namespace orv::updates {

// A SHA-256 fed piece by piece through libcrypto (several times faster than Qt's own on large
// artifacts).
class RunningSha256 {
public:
    RunningSha256();
    ~RunningSha256();
    RunningSha256(const RunningSha256&) = delete;
    RunningSha256& operator=(const RunningSha256&) = delete;

    void reset();
    void addData(QByteArrayView bytes);
    // 64 lower-case hexadecimal digits of what was added since the last reset; empty when the
    // library failed.
    QByteArray hex() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::updates
