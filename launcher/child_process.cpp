/*
 * Starts a program with posix_spawn and waits for its end. A list of file actions first sets
 * descriptors 0 to 2, each to the caller's own or to /dev/null, and then closes the rest; small
 * owner types release that list and the null device on each return path. Failures here, and a
 * child that does not exit by itself, come out as kLauncherFailure.
 */
#include "launcher/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace orv {
namespace {

class FileActions {
public:
    FileActions() : ready_(::posix_spawn_file_actions_init(&actions_) == 0) {}
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    // Destroying a list whose initialisation failed would be undefined.
    ~FileActions() {
        if (ready_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    bool ready() const { return ready_; }
    bool place(int from, int to) {
        // With from == to the descriptor loses close-on-exec instead.
        return ::posix_spawn_file_actions_adddup2(&actions_, from, to) == 0;
    }
    bool closeFrom(int first) {
        return ::posix_spawn_file_actions_addclosefrom_np(&actions_, first) == 0;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ready_;
};

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Above the standard descriptors, so that placing one never overwrites it.
int openNullDevice() {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    // If the caller was started with descriptor 0 closed, open() returned 0. The copy gets the
    // lowest free number from 3 up, out of the way of the placements.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

int waitForExit(pid_t child) {
    int status = 0;
    pid_t ended = -1;
    // A signal handled by the launcher can interrupt the wait while the child still runs.
    do {
        ended = ::waitpid(child, &status, 0);
    } while (ended == -1 && errno == EINTR);
    // A child ended by a signal has no exit code to pass on.
    if (ended != child || !WIFEXITED(status)) return kLauncherFailure;
    return WEXITSTATUS(status);
}

}  // namespace

int runToCompletion(const std::vector<std::string>& arguments, const InheritedStreams& inherited) {
    if (arguments.empty()) return kLauncherFailure;
    const Descriptor null(openNullDevice());
    if (null.get() < 0) return kLauncherFailure;
    FileActions actions;
    if (!actions.ready()) return kLauncherFailure;
    for (int fd = 0; fd < 3; ++fd) {
        if (!actions.place(inherited[fd] ? fd : null.get(), fd)) return kLauncherFailure;
    }
    // The actions run in the order they were added, so this has to follow the placements: the null
    // device itself is above 2 and is closed here.
    if (!actions.closeFrom(3)) return kLauncherFailure;

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        // The pointers refer to the strings in `arguments`, which outlive the call; the cast is
        // there because the interface takes char*.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    if (::posix_spawn(&child, argv.front(), actions.get(), nullptr, argv.data(), environ) != 0) {
        return kLauncherFailure;
    }
    return waitForExit(child);
}

}  // namespace orv
