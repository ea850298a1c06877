#include "platform/foundation/tools.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"

extern char** environ;

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

std::mutex gMutex;
std::map<std::string, fs::path, std::less<>> gOverrides;

// Tools that Linux lacks and that we build ourselves into the installed tree.
constexpr std::string_view kOwnTools[] = {"/usr/sbin/diskutil"};

}  // namespace

std::optional<fs::path> installedAppBundle() {
    const auto executable = currentExecutablePath();
    if (!executable) return std::nullopt;
    std::optional<fs::path> found;
    // The outermost Corvane.app wins: helpers are bundles nested inside it.
    for (fs::path p = executable->parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        if (p.filename() == "Corvane.app") found = p;
    }
    return found;
}

fs::path toolPath(std::string_view absoluteToolPath) {
    {
        std::lock_guard lock(gMutex);
        if (auto it = gOverrides.find(absoluteToolPath); it != gOverrides.end()) return it->second;
    }
    for (std::string_view own : kOwnTools) {
        if (own != absoluteToolPath) continue;
        const std::string name = fs::path(std::string(own)).filename().string();
        if (auto bundle = installedAppBundle())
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

ProcessResult runProcess(const fs::path& program, const std::vector<std::string>& arguments) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw FileError::fromErrno(errno, program, "start");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int code = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw FileError::fromErrno(code, program, "start");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> argvStorage;
    argvStorage.push_back(program.string());
    argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStorage) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawnError != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw FileError::fromErrno(spawnError, program, "start");
    }

    ProcessResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    char buffer[16384];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);

    // When the status can't be had (the child was reaped elsewhere, e.g. with
    // SIGCHLD ignored), exitStatus stays -1: an unknown outcome is never
    // taken for success.
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) return result;
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exitStatus = 128 + WTERMSIG(status);
    return result;
}

}  // namespace corvane::platform
