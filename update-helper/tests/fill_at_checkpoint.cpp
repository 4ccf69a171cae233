// Preloaded into the real update helper (LD_PRELOAD) by the tests whose update-state volume fills
// up at a checkpoint. Once the rename that puts $ORV_FILL_AFTER in place has happened (a
// helperPhase of operation.json, or "state.json" for the installed record), it copies what
// operation.json holds then to $ORV_FILL_RECORD and fills the volume to the last block by
// appending to $ORV_FILL_FILE; the helper goes on as it would on a volume that has just filled up.
// The programs the helper starts run without it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Plain pointers, set by the constructor below: no dynamic initialisation may run after it.
const char* fillAfter = nullptr;
const char* fillFile = nullptr;
const char* fillRecord = nullptr;
bool filled = false;

std::string readWhole(const std::string& path) {
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return content;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        content.append(buffer, size_t(count));
    }
    ::close(fd);
    return content;
}

void writeWhole(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    for (size_t done = 0; done < content.size();) {
        const ssize_t count = ::write(fd, content.data() + done, content.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        done += size_t(count);
    }
    ::close(fd);
}

// Pages first, then single bytes into the last page, until the volume refuses.
void fillVolume() {
    const int fd = ::open(fillFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    static char page[4096];
    for (size_t piece : {sizeof page, size_t(1)}) {
        for (;;) {
            const ssize_t count = ::write(fd, page, piece);
            if (count < 0 && errno == EINTR) continue;
            if (count != ssize_t(piece)) break;
        }
    }
    ::close(fd);
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// After a rename (or link) put `to` in place.
void arrived(const char* to) {
    if (filled || fillAfter == nullptr) return;
    const std::string target(to);
    std::string operation;
    if (std::strcmp(fillAfter, "state.json") == 0) {
        if (!endsWith(target, "/state.json")) return;
        operation = target.substr(0, target.size() - 10) + "operation.json";
    } else {
        if (!endsWith(target, "/operation.json")) return;
        operation = target;
        if (readWhole(operation).find("\"helperPhase\":\"" + std::string(fillAfter) + "\"") ==
            std::string::npos) {
            return;
        }
    }
    filled = true;
    writeWhole(fillRecord, readWhole(operation));
    fillVolume();
}

[[gnu::constructor]] void start() {
    const char* after = std::getenv("ORV_FILL_AFTER");
    const char* file = std::getenv("ORV_FILL_FILE");
    const char* record = std::getenv("ORV_FILL_RECORD");
    if (after != nullptr && file != nullptr && record != nullptr) {
        fillAfter = ::strdup(after);
        fillFile = ::strdup(file);
        fillRecord = ::strdup(record);
    }
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("ORV_FILL_AFTER");
}

}  // namespace

// Exported, so that they stand in for the C library's own.
extern "C" [[gnu::visibility("default")]] int rename(const char* from, const char* to) {
    using Rename = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    const int result = real(from, to);
    if (result == 0) {
        const int saved = errno;
        arrived(to);
        errno = saved;
    }
    return result;
}

extern "C" [[gnu::visibility("default")]] int linkat(int fromDirectory, const char* from,
                                                     int toDirectory, const char* to, int flags) {
    using Link = int (*)(int, const char*, int, const char*, int);
    static const auto real = reinterpret_cast<Link>(::dlsym(RTLD_NEXT, "linkat"));
    const int result = real(fromDirectory, from, toDirectory, to, flags);
    if (result == 0) {
        const int saved = errno;
        arrived(to);
        errno = saved;
    }
    return result;
}
