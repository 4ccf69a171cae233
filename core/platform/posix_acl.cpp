#include "core/platform/posix_acl.h"

#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace orv {
namespace {

constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclNamedUser = 0x02;
constexpr std::uint16_t kAclNamedGroup = 0x08;

bool grantsOthers(const char* buffer, ssize_t size, std::uint16_t wanted) {
    if (size < 0) return !(errno == ENODATA || errno == ENOTSUP);
    constexpr std::size_t header = 4;
    constexpr std::size_t entry = 8;
    const auto length = static_cast<std::size_t>(size);
    if (length < header || (length - header) % entry != 0) return true;
    std::uint32_t version = 0;
    std::memcpy(&version, buffer, sizeof version);
    if (version != kAclVersion) return true;
    const uid_t self = ::geteuid();
    for (std::size_t offset = header; offset < length; offset += entry) {
        std::uint16_t tag = 0;
        std::uint16_t permissions = 0;
        std::uint32_t id = 0;
        std::memcpy(&tag, buffer + offset, sizeof tag);
        std::memcpy(&permissions, buffer + offset + 2, sizeof permissions);
        std::memcpy(&id, buffer + offset + 4, sizeof id);
        if ((permissions & wanted) == 0) continue;
        if (tag == kAclNamedUser && id != self) return true;
        if (tag == kAclNamedGroup) return true;
    }
    return false;
}

}  // namespace

bool aclGrantsOthers(int fd, const char* attribute, std::uint16_t permissions) {
    std::array<char, 4096> buffer{};
    const ssize_t size = ::fgetxattr(fd, attribute, buffer.data(), buffer.size());
    return grantsOthers(buffer.data(), size, permissions);
}

bool aclGrantsOthersAt(const char* path, const char* attribute, std::uint16_t permissions) {
    std::array<char, 4096> buffer{};
    const ssize_t size = ::lgetxattr(path, attribute, buffer.data(), buffer.size());
    return grantsOthers(buffer.data(), size, permissions);
}

}  // namespace orv
