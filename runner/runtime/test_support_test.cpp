// Definitions of test_support.h (compiled into the test program only).
#include "runner/runtime/test_support.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace corvane::runtime::testing {

// The sink takes a lock because log lines may come from other threads while the test reads them.
CapturedLog::CapturedLog() {
    setRuntimeLogSink([this](const LogLine& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    });
}
// The sink holds `this`, so it is replaced with an empty one before the members go; a later log
// line would otherwise reach a dead object.
CapturedLog::~CapturedLog() { setRuntimeLogSink({}); }

std::vector<LogLine> CapturedLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}
std::vector<std::string> CapturedLog::texts() const {
    std::vector<std::string> result;
    for (const LogLine& line : lines()) result.push_back(std::string(logLevelName(line.level)) + " " + line.text);
    return result;
}

// Id and creation time are fixed, so repeated calls give the same values. A test that needs its
// own VM identity overwrites `id` afterwards.
VMConfig sampleConfig(std::string name) {
    VMConfig config;
    config.id = *UUID::parse("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
    config.name = std::move(name);
    config.cpuCount = 2;
    config.memoryMB = 4096;
    config.macAddress = "02:00:00:00:00:01";
    config.createdAt = Date::fromSecondsSince1970(1700000000);
    return config;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    // Creates missing parent folders first, because opening a file for writing does not. The
    // temporary stream closes at the end of its statement, so the bytes are written out before
    // this returns.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

FakeNetworkHost::FakeNetworkHost(std::filesystem::path path, std::vector<std::string> replies)
    : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_, 4);
    // The socket already listens when the thread starts, so a client can connect as soon as the
    // constructor returns. `next` counts across connections: with two replies, a client that sends
    // one line, closes and reconnects gets the second reply, and `connections` is 2.
    thread_ = std::thread([this, replies = std::move(replies)] {
        std::size_t next = 0;
        while (next < replies.size()) {
            const int client = ::accept(listen_, nullptr, nullptr);
            if (client < 0) return;
            ++connections;
            std::string pending;
            char c;
            while (next < replies.size() && ::read(client, &c, 1) == 1) {
                if (c != '\n') {
                    pending += c;
                    continue;
                }
                requests.push_back(pending);
                pending.clear();
                const std::string line = replies[next++] + "\n";
                ::send(client, line.data(), line.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        }
    });
}

// Shutting the socket down wakes a blocked accept, which lets the thread end and the join return.
// A test closes its client or uses up the replies first, as the thread may otherwise still be
// reading.
FakeNetworkHost::~FakeNetworkHost() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

}  // namespace corvane::runtime::testing
