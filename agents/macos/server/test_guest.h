// Test fixtures of the macOS agent: a simulated macOS guest in a temporary
// folder with its user's home inside it, and a host that dials the agent's
// simulated vsock ports.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agents/common/system.h"
#include "platform/foundation/system_log.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/agentwire/sentinel.h"

namespace corvane::macagent::testing {

class MacGuest {
public:
    MacGuest()
    {
        agent::setGuestSystem(agent::GuestSystem(root()));
        std::filesystem::create_directories(root() / "dev/vsock");
        std::filesystem::create_directories(home());
        if (const char* old = std::getenv("HOME")) savedHome_ = old;
        ::setenv("HOME", home().c_str(), 1);
    }
    ~MacGuest()
    {
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        agent::setGuestSystem(agent::GuestSystem(std::filesystem::path("/nonexistent-guest")));
    }

    std::filesystem::path root() const { return home_.systemRoot(); }
    std::filesystem::path home() const { return root() / "Users/alice"; }
    std::string host(std::string_view guest) const { return agent::guestSystem().hostPath(guest); }

    void write(std::string_view guestPath, std::string_view content, mode_t mode = 0644) const
    {
        const std::filesystem::path path = host(guestPath);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        ::chmod(path.c_str(), mode);
    }
    std::string read(std::string_view guestPath) const
    {
        std::ifstream in(host(guestPath), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool exists(std::string_view guestPath) const
    {
        struct stat st{};
        return ::lstat(host(guestPath).c_str(), &st) == 0;
    }

private:
    corvane::testing::TempHome home_;
    std::optional<std::string> savedHome_;
};

// The agent's log lines while it lives.
class LogCapture {
public:
    LogCapture()
    {
        platform::setSystemLogHandler([this](const platform::SystemLogEntry& entry) {
            std::lock_guard guard(mutex_);
            lines_.push_back(entry.message);
            changed_.notify_all();
        });
    }
    ~LogCapture() { platform::setSystemLogHandler(nullptr); }
    std::vector<std::string> lines() const
    {
        std::lock_guard guard(mutex_);
        return lines_;
    }
    bool contains(const std::string& line) const
    {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    bool waitFor(const std::string& line)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A connection to the simulated vsock port, as the host (this test's own uid).
inline int dialPort(const std::filesystem::path& root, std::uint32_t port)
{
    const auto path = (root / "dev/vsock" / std::to_string(port)).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void sendText(int fd, std::string_view bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// The next newline-ended line from `fd`, without its newline; `buffer` keeps
// what came after it. Nothing when the peer closed first.
inline std::optional<std::string> readLine(int fd, std::string& buffer)
{
    for (;;) {
        if (const auto end = buffer.find('\n'); end != std::string::npos) {
            auto line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return line;
        }
        char chunk[4096];
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

inline std::string readAll(int fd)
{
    std::string out;
    char buffer[65536];
    for (;;) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Sends the sentinel and `request`, then reads until the agent closes.
inline std::string exchange(const std::filesystem::path& root, std::uint32_t port, std::string_view request,
                            std::uint32_t session = 0x2a)
{
    const int fd = dialPort(root, port);
    if (fd < 0) return {};
    sendText(fd, agent::syncSentinel(session));
    sendText(fd, request);
    auto reply = readAll(fd);
    ::close(fd);
    return reply;
}

struct Reply {
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;
    std::string body;
};

inline Reply parseReply(const std::string& bytes)
{
    Reply reply;
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    std::istringstream head(bytes.substr(0, end));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find(' '), second = line.find(' ', first + 1);
    reply.status = std::atoi(line.substr(first + 1, second - first - 1).c_str());
    reply.reason = second == std::string::npos ? "" : line.substr(second + 1);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(": ");
        if (colon != std::string::npos) reply.headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    reply.body = bytes.substr(end + 4);
    return reply;
}

inline Reply request(const std::filesystem::path& root, std::string_view text, std::uint32_t port = 1100)
{
    return parseReply(exchange(root, port, text));
}

}  // namespace corvane::macagent::testing
