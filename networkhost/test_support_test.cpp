/*
 * Gives the tests direct access to what the host leaves behind (stored records, log messages,
 * registry files) and runs the built host as a real child process. Between starting a HostProcess
 * and talking to it through a RawClient, waitForSocket bridges the time until the socket accepts.
 * Waiting is done by polling every 10 ms against the steady clock. Whichever of waitForExit and
 * running first collects the ended child notes that in a shared flag, and the destructor then
 * leaves the pid alone.
 */
#include "networkhost/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "models/networks/custom_network_library.h"
#include "networkhost/network_host_log.h"
#include "platform/foundation/files.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/tools.h"
#include "platform/vmnet/vmnet.h"


namespace corvane::networkhost::testing {

namespace fs = std::filesystem;

CustomNetworkConfig labNetwork() {
    CustomNetworkConfig network;
    // The id is the same on every call, so a test that stores two of these has to change one:
    // storedNetwork returns the first match.
    network.id = *UUID::parse("4C1A2B3D-5E6F-4A7B-8C9D-0E1F2A3B4C5D");
    network.name = "Lab";
    network.mode = CustomNetworkConfig::NetworkMode::hostOnly;
    return network;
}

void writeNetworks(const std::vector<CustomNetworkConfig>& records) {
    // Replaces the whole stored list instead of merging into it, so an empty vector clears it.
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& stored) { stored = records; });
}

std::optional<CustomNetworkConfig> storedNetwork(const UUID& id) {
    for (auto& record : CustomNetworkLibrary::loadNetworks())
        if (record.id == id) return record;
    return std::nullopt;
}

// Reads the file anew on each call, so lines appended since the last one show up. A log that can't
// be opened gives an empty list. "2025-03-04T05:06:07Z ok" has 23 bytes and yields "ok"; a line of
// 21 bytes or fewer is kept whole.
std::vector<std::string> logMessages() {
    std::vector<std::string> messages;
    std::ifstream file(networkHostLogURL());
    std::string line;
    // "2025-03-04T05:06:07Z " is 21 bytes.
    while (std::getline(file, line)) messages.push_back(line.size() > 21 ? line.substr(21) : line);
    return messages;
}

bool logContains(const std::string& message) {
    for (const auto& line : logMessages())
        if (line == message) return true;
    return false;
}

fs::path builtHost() { return CORVANE_NETWORK_HOST; }

HostProcess::HostProcess(fs::path executable, fs::path stderrFile) {
    platform::SpawnOptions options;
    options.descriptors = {platform::ChildDescriptor::nullDevice(0), platform::ChildDescriptor::nullDevice(1),
                           stderrFile.empty() ? platform::ChildDescriptor::nullDevice(2)
                                              : platform::ChildDescriptor::opened(2, stderrFile.string(), O_WRONLY | O_CREAT | O_TRUNC)};
    const platform::SpawnResult started = platform::spawnChild(executable, {executable.string()}, options);
    pid_ = started.pid;
}

HostProcess::~HostProcess() {
    // Waiting after the kill keeps the child from staying a zombie. Once it was collected, the
    // system may give its pid to another process, so it must not be killed here.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void HostProcess::signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
}

std::optional<int> HostProcess::waitForExit(std::chrono::milliseconds limit) {
    // The status isn't stored: a second call after a successful one returns none, just like a
    // timeout.
    if (reaped_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            // An exit with code 3 gives 3; a child ended by a signal gives -1.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool HostProcess::running() {
    if (reaped_) return false;
    int status = 0;
    // This is more than a query: it collects an ended child and drops its status, so a later
    // waitForExit returns none.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once even with a limit of
    // zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool waitForSocket(const fs::path& path, std::chrono::milliseconds limit) {
    // Each probe opens and closes a connection of its own, which the host sees as a short-lived
    // client.
    return waitUntil([&] { return RawClient(path).connected(); }, limit);
}

RawClient::RawClient(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // After 20 s without data recv fails, which readLine reports as none instead of hanging the
    // test.
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RawClient::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; a SIGPIPE would end the test
        // process. The loop covers partial writes.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> RawClient::readLine() {
    for (;;) {
        // The buffer is searched before the socket is read, since one recv may bring several
        // lines: "a\nb\nc" yields "a", then "b" without another recv, while "c" waits for its line
        // feed.
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        char chunk[8192];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

Json RawClient::request(const std::string& line) {
    send(line + "\n");
    const auto reply = readLine();
    if (!reply) return Json();
    return parseJSON(*reply);
}

// Closes only the sending half: the host sees the end of the stream, and its replies can still be
// read.
void RawClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::optional<Json> registryRecord(const std::string& networkID) {
    const auto text = platform::tryReadFile(vmnet::registryFolder() / (networkID + ".json"), 1 << 20);
    if (!text) return std::nullopt;
    return parseJSON(*text);
}

}  // namespace corvane::networkhost::testing
