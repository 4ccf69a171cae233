#include "card-render/card_file.h"
#include "core/headers/platform/unique_fd.h"
#include "core/platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cerrno>

namespace orv {

namespace {

// Reads at most limit + 1 bytes, so a file that grows after the size check is still refused.
bool readBounded(int fd, qint64 limit, QByteArray& out) {
    out.resize(limit + 1);
    qint64 total = 0;
    while (total < out.size()) {
        const ssize_t got = ::read(fd, out.data() + total, out.size() - total);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        total += got;
    }
    out.truncate(total);
    return true;
}

}  // namespace

RenderExit readCardFile(const QString& path, QJsonObject& card) {
    // O_NOFOLLOW refuses a link at the path in the same step that opens it; O_NONBLOCK keeps a
    // FIFO planted there from stalling the open.
    const QByteArray native = QFile::encodeName(path);
    UniqueFd file(::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) return kRenderInputUnusable;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return kRenderInputUnusable;
    if (info.st_size > kMaxCardFileBytes) return kRenderInputUnusable;

    QByteArray bytes;
    if (!readBounded(file.get(), kMaxCardFileBytes, bytes)) return kRenderInputUnusable;
    if (bytes.size() > kMaxCardFileBytes) return kRenderInputUnusable;

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return kRenderInputNotObject;
    }
    card = document.object();
    return kRenderOk;
}

RenderExit writePngFile(const QString& path, const QByteArray& png) {
    // The save file would write through a link at the path and replace a FIFO or device there
    // with a file: only a missing path or a regular file is written.
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISREG(info.st_mode)) {
        return kRenderOutputFailed;
    }
    if (!writeFileAtomically(path, png, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        return kRenderOutputFailed;
    }
    return kRenderOk;
}

}  // namespace orv
