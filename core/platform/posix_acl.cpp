/*
 * Reads a POSIX access list in its raw extended-attribute form, a 4-byte header followed by 8-byte
 * entries, and answers who besides the owner it names. The public functions fetch the attribute
 * into a fixed buffer, by descriptor or by path, and walk it only after wellFormed has accepted
 * its length and version. The two grant checks lean towards true when in doubt, while the
 * owning-group query falls back to -1.
 */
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
constexpr std::uint16_t kAclOwningGroup = 0x04;
constexpr std::uint16_t kAclNamedGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;
constexpr std::uint32_t kRoot = 0;

struct AclEntry {
    std::uint16_t tag = 0;
    std::uint16_t permissions = 0;
    std::uint32_t id = 0;
};

using AclBuffer = std::array<char, 4096>;

// False when the list is damaged or of another version.
bool wellFormed(const char* buffer, std::size_t length) {
    // Five entries take 4 + 5 * 8 = 44 bytes; 45 would leave a remainder of 1 and is refused. This
    // is what lets the loops read a whole entry at each offset below length.
    if (length < kHeaderSize || (length - kHeaderSize) % kEntrySize != 0) return false;
    std::uint32_t version = 0;
    std::memcpy(&version, buffer, sizeof version);
    return version == kAclVersion;
}

AclEntry entryAt(const char* buffer, std::size_t offset) {
    AclEntry entry;
    std::memcpy(&entry.tag, buffer + offset, sizeof entry.tag);
    std::memcpy(&entry.permissions, buffer + offset + 2, sizeof entry.permissions);
    std::memcpy(&entry.id, buffer + offset + 4, sizeof entry.id);
    return entry;
}

bool grantsOthers(const char* buffer, ssize_t size, std::uint16_t wanted, AclAdmitted admitted) {
    // errno still belongs to the attribute call just made, so nothing may run in between. No
    // attribute, or a file system without them, means no list; any other failure, such as a list
    // longer than the 4096-byte buffer, counts as a grant.
    if (size < 0) return !(errno == ENODATA || errno == ENOTSUP);
    const auto length = static_cast<std::size_t>(size);
    if (!wellFormed(buffer, length)) return true;
    const uid_t self = ::geteuid();
    const bool rootAdmitted = admitted == AclAdmitted::SelfAndRoot;
    for (std::size_t offset = kHeaderSize; offset < length; offset += kEntrySize) {
        const AclEntry entry = entryAt(buffer, offset);
        if ((entry.permissions & wanted) == 0) continue;
        if (entry.tag == kAclNamedUser && entry.id != self &&
            !(rootAdmitted && entry.id == kRoot)) {
            return true;
        }
        // The process's own group gets no exemption, since a group can have other members.
        if (entry.tag == kAclNamedGroup && !(rootAdmitted && entry.id == kRoot)) return true;
    }
    return false;
}

}  // namespace

bool aclGrantsOthers(int fd, const char* attribute, std::uint16_t permissions) {
    AclBuffer buffer{};
    const ssize_t size = ::fgetxattr(fd, attribute, buffer.data(), buffer.size());
    return grantsOthers(buffer.data(), size, permissions, AclAdmitted::Self);
}

bool aclGrantsOthersAt(const char* path, const char* attribute, std::uint16_t permissions,
                       AclAdmitted admitted) {
    AclBuffer buffer{};
    const ssize_t size = ::lgetxattr(path, attribute, buffer.data(), buffer.size());
    return grantsOthers(buffer.data(), size, permissions, admitted);
}

int aclOwningGroupPermissionsAt(const char* path) {
    AclBuffer buffer{};
    const ssize_t size = ::lgetxattr(path, "system.posix_acl_access", buffer.data(), buffer.size());
    if (size < 0) return -1;
    const auto length = static_cast<std::size_t>(size);
    if (!wellFormed(buffer.data(), length)) return -1;
    int owningGroup = -1;
    bool masked = false;
    for (std::size_t offset = kHeaderSize; offset < length; offset += kEntrySize) {
        const AclEntry entry = entryAt(buffer.data(), offset);
        if (entry.tag == kAclOwningGroup) owningGroup = entry.permissions;
        if (entry.tag == kAclMask) masked = true;
    }
    // Without a mask entry the mode's group bits already are the owning group's, so the entry
    // found above is not needed.
    return masked ? owningGroup : -1;
}

}  // namespace orv
