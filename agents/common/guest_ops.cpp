#include "agents/common/guest_ops.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "agents/common/system.h"
#include "base/pipe_write.h"
#include "agents/common/text_util.h"

extern char** environ;

namespace corvane::agent {

namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

CommandResult runCommand(const std::string& program, const std::vector<std::string>& arguments,
                         const CommandOptions& options) {
    CommandResult result;
    const auto path = guestSystem().findProgram(program);
    if (!path) {
        result.error = "exec: " + quoteText(program) + ": executable file not found in $PATH";
        return result;
    }
    int out[2], in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        result.error = "pipe: " + errnoText(errno);
        return result;
    }
    if (options.input && ::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        result.error = "pipe: " + errnoText(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input) {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (options.combinedOutput) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The command gets its three streams and nothing else of the agent's:
    // no listener, tunnel or file, whether opened close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.environment) {
        for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path->c_str(), &actions, &attributes, argv.data(),
                                      options.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    if (in[0] >= 0) ::close(in[0]);
    if (spawned != 0) {
        ::close(out[0]);
        if (in[1] >= 0) ::close(in[1]);
        result.error = "fork/exec " + program + ": " + errnoText(spawned);
        return result;
    }
    setNonBlocking(out[0]);
    std::size_t written = 0;
    if (in[1] >= 0) setNonBlocking(in[1]);
    if (in[1] >= 0 && options.input->empty()) {
        ::close(in[1]);
        in[1] = -1;
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (options.timeout) deadline = std::chrono::steady_clock::now() + *options.timeout;
    bool killed = false;
    bool outputOpen = true;
    while (outputOpen) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        int wait = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<long long>(0, left.count()));
        }
        const int ready = ::poll(fds, in[1] >= 0 ? 2 : 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (fds[0].revents != 0) {
            char buffer[65536];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n > 0) {
                result.output.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                outputOpen = false;
            }
        }
        if (in[1] >= 0 && fds[1].revents != 0) {
            const ssize_t n =
                writeWithoutSIGPIPE(in[1], options.input->data() + written, options.input->size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == options.input->size()) {
                ::close(in[1]);
                in[1] = -1;
            }
        }
    }
    ::close(out[0]);
    if (in[1] >= 0) ::close(in[1]);
    int status = 0;
    for (;;) {
        if (deadline && !killed) {
            // The output ended; the program still gets the rest of its time.
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (done < 0 && errno != EINTR) break;
            if (std::chrono::steady_clock::now() >= *deadline) {
                ::kill(pid, SIGKILL);
                killed = true;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (::waitpid(pid, &status, 0) == pid || errno != EINTR) break;
    }
    if (killed) {
        result.error = "signal: killed";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        result.error = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        result.error = std::string("signal: ") + strsignal(WTERMSIG(status));
    }
    return result;
}

namespace {

std::vector<GuestUser> readPasswd() {
    std::vector<GuestUser> users;
    const auto text = readGuestFile("/etc/passwd");
    if (!text) return users;
    for (const auto& line : split(*text, '\n')) {
        const auto parts = split(line, ':');
        if (parts.size() < 7 || parts[0].empty() || startsWith(parts[0], "#")) continue;
        const auto uid = parseInteger(parts[2]);
        const auto gid = parseInteger(parts[3]);
        if (!uid || !gid) continue;
        users.push_back({parts[0], static_cast<int>(*uid), static_cast<int>(*gid), parts[5]});
    }
    return users;
}

}  // namespace

std::optional<GuestUser> lookupGuestUser(std::string_view name) {
    for (auto& user : readPasswd())
        if (user.name == name) return user;
    return std::nullopt;
}

std::optional<GuestUser> lookupGuestUserByUID(int uid) {
    for (auto& user : readPasswd())
        if (user.uid == uid) return user;
    return std::nullopt;
}

}  // namespace corvane::agent
