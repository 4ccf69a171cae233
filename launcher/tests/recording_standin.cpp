// Stands in for the update helper and the collector in the launcher's and the update helper's
// tests: appends to the file $ORV_STANDIN_RECORD what it was started with (its name, each
// argument, where descriptors 0-2 lead, and any other descriptor it holds), then exits with the
// code in "<own path>.exit" ("signal" ends it by SIGKILL; "never" keeps it running, deaf to
// SIGTERM), 0 without one.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string linkTarget(const std::string& path) {
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlink(path.c_str(), buffer, PATH_MAX);
    return length < 0 ? std::string("closed") : std::string(buffer, length);
}

std::string otherDescriptors(int listing) {
    std::string others;
    DIR* directory = ::fdopendir(listing);
    if (directory == nullptr) return "unreadable";
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "0" || name == "1" || name == "2" ||
            std::atoi(name.c_str()) == ::dirfd(directory)) {
            continue;
        }
        others += (others.empty() ? "" : ",") + name;
    }
    ::closedir(directory);
    return others;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = linkTarget("/proc/self/exe");
    const std::string name = self.substr(self.rfind('/') + 1);
    std::string lines = "start " + name + "\n";
    for (int i = 1; i < argc; ++i) lines += std::string("arg ") + argv[i] + "\n";
    for (int fd = 0; fd < 3; ++fd) {
        lines += "stream" + std::to_string(fd) + " " +
                 linkTarget("/proc/self/fd/" + std::to_string(fd)) + "\n";
    }
    const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    lines += "others " + otherDescriptors(listing) + "\n";
    const char* record = std::getenv("ORV_STANDIN_RECORD");
    if (record == nullptr) return 101;
    std::ofstream(record, std::ios::app) << lines;

    std::string code;
    std::ifstream(self + ".exit") >> code;
    if (code == "signal") ::kill(::getpid(), SIGKILL);
    if (code == "never") {
        ::signal(SIGTERM, SIG_IGN);
        for (;;) ::pause();
    }
    return code.empty() ? 0 : std::atoi(code.c_str());
}
