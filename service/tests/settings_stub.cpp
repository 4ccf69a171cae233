// Stands in for the settings window's process: appends one JSON line about itself to the file
// named by ORV_SETTINGS_STUB_RECORD, ignores SIGTERM when ORV_SETTINGS_STUB_IGNORE_TERM is set,
// and waits to be ended (at most a minute, so that it never outlives a failed test for long).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

bool isNullDevice(int descriptor) {
    struct stat null {};
    struct stat actual {};
    return ::stat("/dev/null", &null) == 0 && ::fstat(descriptor, &actual) == 0 &&
           S_ISCHR(actual.st_mode) && actual.st_rdev == null.st_rdev;
}

std::string quoted(const char* text) {
    std::string out = "\"";
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') out += '\\';
        out += *c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    ::umask(077);
    if (std::getenv("ORV_SETTINGS_STUB_IGNORE_TERM") != nullptr) std::signal(SIGTERM, SIG_IGN);
    if (const char* record = std::getenv("ORV_SETTINGS_STUB_RECORD")) {
        std::string line = "{\"pid\":" + std::to_string(::getpid()) + ",\"quietOutput\":" +
                           (isNullDevice(1) && isNullDevice(2) ? "true" : "false") +
                           ",\"arguments\":[";
        for (int i = 1; i < argc; ++i) line += (i > 1 ? "," : "") + quoted(argv[i]);
        line += "]}\n";
        const int file = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (file < 0 || ::write(file, line.data(), line.size()) < 0) return 1;
        ::close(file);
    }
    for (int i = 0; i < 600; ++i) ::usleep(100'000);
    return 0;
}
