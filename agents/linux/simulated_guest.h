// Test fixtures of the guest agent: a simulated guest in a temporary folder
// (CORVANE_SYSTEM_ROOT), stub programs in its bin folder, and a host side
// that dials the agent's simulated vsock ports.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <csignal>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include "agents/common/conn.h"
#include "agents/linux/logger.h"
#include "agents/common/system.h"
#include "agents/common/text_util.h"
#include "platform/testsupport/temp_home.h"
#include "platform/testsupport/child_process.h"

namespace corvane::agent::testing {

// Building one points the process-wide guestSystem() at the temporary folder, so keep one alive at
// a time: a second would take over the paths that the first one's methods resolve.
class SimulatedGuest {
public:
    SimulatedGuest() {
        setGuestSystem(GuestSystem(home_.systemRoot()));
        std::filesystem::create_directories(root() / "dev/vsock");
        std::filesystem::create_directories(root() / "usr/bin");
    }
    // The body runs before home_ is destroyed, so the guest system already points elsewhere when
    // the folder's owner goes away.
    ~SimulatedGuest() { setGuestSystem(GuestSystem(std::filesystem::path("/nonexistent-guest"))); }

    std::filesystem::path root() const { return home_.systemRoot(); }
    std::string host(std::string_view guest) const { return guestSystem().hostPath(guest); }

    void write(std::string_view guestPath, std::string_view content, mode_t mode = 0644) const {
        const std::filesystem::path path = host(guestPath);
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the content is on
        // file before chmod sets the exact mode, whatever the umask or an older file's mode was.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        ::chmod(path.c_str(), mode);
    }
    // A missing file reads as an empty string, so use exists() to tell the two apart.
    std::string read(std::string_view guestPath) const {
        std::ifstream in(host(guestPath), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool exists(std::string_view guestPath) const {
        struct stat st{};
        // lstat looks at the link itself: a symbolic link counts as existing even when its target
        // doesn't.
        return ::lstat(host(guestPath).c_str(), &st) == 0;
    }
    // A shell script standing in for a guest program.
    void stub(std::string_view name, std::string_view body) const {
        write("/usr/bin/" + std::string(name), "#!/bin/sh\n" + std::string(body) + "\n", 0755);
    }
    // A stub that appends its arguments, one call per line, to calls/<name>.
    void recordingStub(std::string_view name, std::string_view after = "") const {
        // "$*" joins the arguments with spaces, so a call with `-t ext4` adds the line "-t ext4".
        // `after` runs once the call is recorded and can print output or set the exit status. The
        // stub needs CORVANE_SYSTEM_ROOT in its environment.
        stub(name, "echo \"$*\" >> \"$CORVANE_SYSTEM_ROOT/calls/" + std::string(name) + "\"\n" + std::string(after));
        // The shell's >> creates the file but not its folder.
        std::filesystem::create_directories(root() / "calls");
    }
    std::vector<std::string> calls(std::string_view name) const {
        auto text = read("/calls/" + std::string(name));
        // Without its last newline, "a\nb\n" splits into two calls, with no empty third one.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text.empty() ? std::vector<std::string>{} : split(text, '\n');
    }

private:
    corvane::testing::TempHome home_;
};

// Waits up to 20 s for work still running on a server's connection tasks,
// which log into the fixture's logger.
template <class Count>
void waitUntilZero(Count count) {
    // 2,000 rounds of 10 ms. A count that never reaches zero is reported as a test failure, and
    // the caller still goes on with its cleanup.
    for (int i = 0; i < 2000 && count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count(), 0);
}

// Collects the lines a Logger writes.
class LogLines {
public:
    explicit LogLines(Logger& log) {
        // The sink keeps `this`, so this object must stay alive for as long as anything may write
        // to the logger.
        log.setSink([this](const std::string& line) {
            std::lock_guard lock(mu_);
            // Drops the bracketed prefix, the space behind it and the final newline. For "[T] WARN
            // x\n" the bracket is at 2 and the size is 11, so 6 characters from index 4 remain:
            // "WARN x".
            lines_.push_back(line.substr(line.find(']') + 2, line.size() - line.find(']') - 3));
        });
    }
    // Returns a copy made under the lock, so callers can walk it while other threads go on
    // logging.
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    bool has(const std::string& line) {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    // Waits up to 5 s for a line.
    bool waitFor(const std::string& line) {
        for (int i = 0; i < 500; ++i) {
            if (has(line)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// A plain blocking client socket of the host side.
class HostSocket {
public:
    // Connects on construction. If that never succeeds the test is marked as failed but the object
    // still exists; its sends then do nothing and its reads come back empty.
    explicit HostSocket(const std::string& hostPath) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", hostPath.c_str());
        // The server may not be listening yet, so the dial is tried 200 times, 10 ms apart, for
        // about 2 s.
        for (int i = 0; i < 200; ++i) {
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "could not connect to " << hostPath;
    }
    ~HostSocket() { ::close(fd_); }
    // One recv, retried when a signal (a child's exit, in a test that runs
    // guest programs) interrupts it; the receive timeout still ends it.
    ssize_t receive(char* buffer, std::size_t size) const {
        for (;;) {
            // 0 means the peer ended its side and -1 an error or a passed timeout; the read
            // methods below treat both as the end.
            const ssize_t n = ::recv(fd_, buffer, size, 0);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    void send(std::string_view bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error, which ends the sending quietly; the test then judges by what it
            // reads.
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void sendSentinel(std::uint32_t session = 0x0a0b0c0d) const {
        // The marker byte, then the session number with its high byte first: the default gives FF
        // 0A 0B 0C 0D, which the server logs as "0a0b0c0d".
        const unsigned char bytes[5] = {0xFF, static_cast<unsigned char>(session >> 24), static_cast<unsigned char>(session >> 16),
                                        static_cast<unsigned char>(session >> 8), static_cast<unsigned char>(session)};
        send(std::string_view(reinterpret_cast<const char*>(bytes), 5));
    }
    void shutdownWrite() const { ::shutdown(fd_, SHUT_WR); }
    // Everything until the peer closes (or `timeout` passes).
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        // Splits milliseconds into seconds and microseconds: 1,500 becomes 1 s and 500,000 µs. The
        // limit holds for each recv, not for the whole read, and zero would mean no limit.
        timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string out;
        char buffer[65536];
        for (ssize_t n; (n = receive(buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    // Exactly n bytes, or fewer when the stream ends first.
    std::string readExactly(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string out;
        char buffer[65536];
        while (out.size() < n) {
            // Asks for no more than is still wanted, so later bytes stay in the socket for the
            // next read.
            const ssize_t got = receive(buffer, std::min(sizeof buffer, n - out.size()));
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::string line;
        while (true) {
            // Reading single bytes leaves whatever follows the line unread. The newline is kept; a
            // line without one was cut off by the end of the stream or the timeout.
            const std::string c = readExactly(1, timeout);
            if (c.empty()) return line;
            line += c;
            if (c == "\n") return line;
        }
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A status of 0 means no complete header arrived; closedWithoutReply then tells an empty stream
// from a header that was cut short.
struct HTTPReply {
    int status = 0;
    std::string statusLine;
    std::map<std::string, std::string> headers;
    std::vector<std::string> headerOrder;
    std::string body;
    bool closedWithoutReply = false;
};

inline HTTPReply parseReply(const std::string& raw) {
    HTTPReply reply;
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        reply.closedWithoutReply = raw.empty();
        return reply;
    }
    // Splitting at the line feed leaves a carriage return on the lines, which trimSpace takes off.
    const auto lines = split(raw.substr(0, end), '\n');
    reply.statusLine = std::string(trimSpace(lines[0]));
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
    reply.status = std::stoi(reply.statusLine.substr(9, 3));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        const std::string name = lines[i].substr(0, colon);
        // A repeated header keeps its last value here, while headerOrder lists each occurrence.
        // Names stay as they were sent, so lookups depend on their case.
        reply.headers[name] = std::string(trimSpace(lines[i].substr(colon + 1)));
        reply.headerOrder.push_back(name);
    }
    reply.body = raw.substr(end + 4);
    return reply;
}

// One request on vsock port 1100 of the simulated guest.
inline HTTPReply request(const SimulatedGuest& guest, const std::string& method, const std::string& target,
                         const std::string& body = "", std::map<std::string, std::string> headers = {}) {
    HostSocket socket(guest.host("/dev/vsock/1100"));
    socket.sendSentinel();
    // With "connection: close" the server is asked to end the stream after its reply, which is
    // what lets readAll return before its timeout.
    std::string head = method + " " + target + " HTTP/1.1\r\nhost: agent\r\nconnection: close\r\n";
    // A caller that passes its own content-length keeps it, so a test can send one that doesn't
    // match the body.
    if (!body.empty() && !headers.count("content-length")) headers["content-length"] = std::to_string(body.size());
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    socket.send(head + "\r\n" + body);
    return parseReply(socket.readAll());
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Takes over the descriptor: reads to the end, then closes it.
inline std::string slurp(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Runs the agent program as a child (optionally as another user, or under
// another name through a link), stopping it with SIGTERM after `runFor`, or
// once its error output holds `said` (a minute at most).
inline Outcome runProgram(const std::vector<std::string>& arguments, std::optional<uid_t> user = std::nullopt,
                   std::optional<std::chrono::milliseconds> runFor = std::nullopt, std::string program = CORVANE_AGENT_BINARY,
                   std::optional<std::string> said = std::nullopt) {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        // The group goes first, because a process that has given up root can no longer change its
        // group. Status 99 marks a failure here and 98 a failed exec.
        if (user && (::setresgid(*user, *user, *user) != 0 || ::setresuid(*user, *user, *user) != 0)) ::_exit(99);
        std::vector<char*> argv;
        argv.push_back(program.data());
        // execv takes pointers to writable characters, so they point into this copy, which lives
        // until the exec.
        std::vector<std::string> copy = arguments;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::corvane::testing::resetSignalsForExec();
        ::execv(program.c_str(), argv.data());
        ::_exit(98);
    }
    ::close(out[1]);
    ::close(err[1]);
    // With neither `runFor` nor `said`, no signal is sent and the child has to end by itself.
    if (runFor) {
        std::this_thread::sleep_for(*runFor);
        ::kill(child, SIGTERM);
    }
    Outcome outcome;
    if (said) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        // Searches all the text collected so far, since the phrase may be split over two reads.
        while (outcome.err.find(*said) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{err[0], POLLIN, 0};
            // Waits a second at most, so that the deadline is checked again even while the child
            // is silent.
            if (::poll(&ready, 1, 1000) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(err[0], buffer, sizeof buffer);
            if (n <= 0) break;
            outcome.err.append(buffer, static_cast<std::size_t>(n));
        }
        ::kill(child, SIGTERM);
    }
    // The pipes are emptied before waitpid: a child blocked on a full pipe would never exit. They
    // reach their end because the parent closed its own write ends after the fork.
    outcome.out = slurp(out[0]);
    outcome.err += slurp(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A normal exit gives its code; a child ended by a signal gives -1.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}  // namespace corvane::agent::testing
