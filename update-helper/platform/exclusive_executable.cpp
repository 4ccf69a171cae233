#include "update-helper/platform/exclusive_executable.h"

#include <fcntl.h>

#include <QFile>

#include "core/headers/platform/unique_fd.h"
#include "updates/installation/local_ownership.h"

namespace orv::updates {

struct ExclusiveExecutable::Impl {
    explicit Impl(int fd) : descriptor(fd) {}
    UniqueFd descriptor;
};

ExclusiveExecutable::ExclusiveExecutable(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ExclusiveExecutable::ExclusiveExecutable(ExclusiveExecutable&&) noexcept = default;
ExclusiveExecutable& ExclusiveExecutable::operator=(ExclusiveExecutable&&) noexcept = default;
ExclusiveExecutable::~ExclusiveExecutable() = default;

Result<ExclusiveExecutable> ExclusiveExecutable::open(const QString& path) {
    auto owned = verifyLocalOwnership(path, false, false);
    if (!owned.ok()) return owned.error();
    // A write open fails with ETXTBSY while the file runs, and makes every execve of it fail
    // with ETXTBSY for as long as it stays open.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return Error{"recovery-required",
                     "Close Collector before retrying data recovery; the current profile is "
                     "preserved."};
    }
    return ExclusiveExecutable(std::make_unique<Impl>(fd));
}

}  // namespace orv::updates
