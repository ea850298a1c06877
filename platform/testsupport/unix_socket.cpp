/*
 * Talks to Unix stream sockets in two ways: straight from this process, or through a child that
 * runs as another user. That child is this same executable, started by setpriv, and its client
 * mode connects with connectUnixSocket too. Two pipes carry the exchange, and the whole request is
 * written and its pipe closed before any of the reply is read. The child's exit status then
 * decides whether the bytes received count as an answer.
 */
#include "platform/testsupport/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/testsupport/child_process.h"

namespace corvane::testing {

int connectUnixSocket(const std::string& path)
{
    sockaddr_un address{};
    // The size must stay below the array's, so that the zero left by the initialiser ends the
    // path: with Linux's 108 bytes, a path of 107 fits and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {
constexpr const char* kSetpriv = "/usr/bin/setpriv";
}  // namespace

std::optional<std::string> whyNoOtherUserPeer()
{
    if (::geteuid() != 0) return std::string("connecting as another user needs root");
    if (::access(kSetpriv, X_OK) != 0) return std::string("setpriv (util-linux) is missing");
    return std::nullopt;
}

std::optional<std::string> converseAsOtherUser(const std::string& path, const std::string& request)
{
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) return std::nullopt;
    std::vector<std::string> arguments = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                                          "--inh-caps=+dac_override", "--ambient-caps=+dac_override",
                                          self, "--unix-client", path};
    std::vector<char*> argv;
    // These pointers borrow the strings' storage, so `arguments` must not change before the exec.
    // The array is built before the fork because allocating in the child could wait on a lock
    // forever.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    // Close-on-exec drops the child's spare pipe ends, while the copies dup2 makes stay open. If
    // the child kept in[1], its client would never see its input end.
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here: another thread may hold a lock.
        resetSignalsForExec();
        if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (child < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return std::nullopt;
    }
    // A request fits the pipe: the client reads it only after it connected.
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::write(in[1], request.data() + sent, request.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    std::string received;
    bool finished = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A timeout or an interrupted poll goes back to the deadline test. The lower bound of 0
        // matters because a negative timeout would make poll wait without limit.
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            finished = true;
            break;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    // Killed before the wait, which would otherwise last as long as the child does.
    if (!finished) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A nonzero status covers the client's 3 for no connection as well as 126 and 127 from a
    // failed start. A partial reply cut off by the deadline is dropped.
    if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return received;
}

}  // namespace corvane::testing
