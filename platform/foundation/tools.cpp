#include "platform/foundation/tools.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

std::mutex gMutex;
std::map<std::string, fs::path, std::less<>> gOverrides;

// Tools that Linux lacks and that we build ourselves into the installed tree.
constexpr std::string_view kOwnTools[] = {"/usr/sbin/diskutil", "/bin/launchctl", "/sbin/launchd",
                                          "/usr/bin/hdiutil", "/usr/bin/open", "/usr/bin/pgrep",
                                          "/usr/bin/curl", "/sbin/pfctl", "/usr/bin/xattr", "/usr/bin/osascript", "/usr/bin/ditto",
                                          "/sbin/ifconfig", "/usr/libexec/vmnetd"};

}  // namespace

fs::path toolPath(std::string_view absoluteToolPath) {
    {
        std::lock_guard lock(gMutex);
        if (auto it = gOverrides.find(absoluteToolPath); it != gOverrides.end()) return it->second;
    }
    for (std::string_view own : kOwnTools) {
        if (own != absoluteToolPath) continue;
        const std::string name = fs::path(std::string(own)).filename().string();
        if (auto bundle = locateAppBundle())
            return *bundle / "Contents" / "Resources" / "platform-tools" / name;
        return fs::path(std::string(absoluteToolPath));
    }
    return fs::path(std::string(absoluteToolPath));
}

void setToolOverride(std::string_view absoluteToolPath, const fs::path& program) {
    std::lock_guard lock(gMutex);
    if (program.empty()) gOverrides.erase(std::string(absoluteToolPath));
    else gOverrides[std::string(absoluteToolPath)] = program;
}

namespace {

std::atomic<unsigned> gFailingPolls{0};
std::atomic<int> gPollFailure{0};

int pollPipes(pollfd* fds, nfds_t count) {
    for (unsigned left = gFailingPolls.load(); left > 0;) {
        if (gFailingPolls.compare_exchange_weak(left, left - 1)) {
            errno = gPollFailure.load();
            return -1;
        }
    }
    return ::poll(fds, count, -1);
}

// Reads both pipes until the child closes them. A child writes one pipe
// until it is full and then waits for us, so neither pipe may be left unread
// while we wait on the other. Should poll itself fail, both pipes are read
// without blocking, in turns; should even that be impossible the child is
// ended, so that waiting for it can't hang.
void drain(UniqueFd (&pipes)[2], std::string* (&sinks)[2], pid_t child) {
    pollfd fds[2] = {{pipes[0].get(), POLLIN, 0}, {pipes[1].get(), POLLIN, 0}};
    int open = 2;
    bool polling = true;
    char buffer[16384];
    while (open > 0) {
        if (polling && pollPipes(fds, 2) < 0) {
            if (errno == EINTR) continue;
            polling = false;
            for (const auto& fd : fds) {
                if (fd.fd < 0) continue;
                const int flags = ::fcntl(fd.fd, F_GETFL);
                if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags | O_NONBLOCK) != 0)
                    ::kill(child, SIGKILL);  // blocking reads end once the child is gone
            }
        }
        bool progressed = false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0) continue;
            if (polling && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                progressed = true;
            } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;
            } else {
                pipes[i].reset();
                fds[i].fd = -1;
                --open;
                progressed = true;
            }
        }
        if (!polling && !progressed) {
            const timespec pause{0, 2'000'000};  // 2 ms
            ::nanosleep(&pause, nullptr);
        }
    }
}

}  // namespace

void initChildSpawnAttributes(posix_spawnattr_t* attributes, short extraFlags) {
    posix_spawnattr_init(attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attributes, &none);
    // Every signal the parent may have ignored or caught goes back to its
    // default action (caught ones are reset by exec anyway).
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(attributes, &all);
    posix_spawnattr_setflags(attributes,
                             static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

ProcessResult runProcess(const fs::path& program, const std::vector<std::string>& arguments) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw FileError::fromErrno(errno, program, "start");
    UniqueFd outRead(out[0]), outWrite(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) throw FileError::fromErrno(errno, program, "start");
    UniqueFd errRead(err[0]), errWrite(err[1]);

    SpawnOptions options;
    options.descriptors = {ChildDescriptor::nullDevice(STDIN_FILENO), ChildDescriptor::handed(STDOUT_FILENO, outWrite.get()),
                           ChildDescriptor::handed(STDERR_FILENO, errWrite.get())};
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const SpawnResult started = spawnChild(program, argv, options);
    // Only the child writes; our ends must go for the pipes to reach their end.
    outWrite.reset();
    errWrite.reset();
    if (!started) throw FileError::fromErrno(started.error, program, "start");

    ProcessResult result;
    UniqueFd pipes[2] = {std::move(outRead), std::move(errRead)};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    drain(pipes, sinks, started.pid);

    result.exitStatus = waitForExitStatus(started.pid);
    return result;
}

namespace tools_testing {

void failNextProcessPolls(unsigned count, int errnoValue) {
    gPollFailure.store(errnoValue);
    gFailingPolls.store(count);
}

}  // namespace tools_testing

}  // namespace corvane::platform
