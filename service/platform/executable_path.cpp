#include "service/platform/executable_path.h"

#include <unistd.h>

#include <array>

#include <QFile>

namespace orv {

QString executablePath() {
    std::array<char, 32768> buffer{};
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // A full buffer may be a truncated path.
    if (length <= 0 || std::size_t(length) >= buffer.size()) return {};
    return QFile::decodeName(QByteArray(buffer.data(), qsizetype(length)));
}

}  // namespace orv
