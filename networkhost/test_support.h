// What this folder's tests share: records in networks.json, the host log's
// messages, a manual clock that a task is driven through, and the built host
// started as its own process with a raw client on its socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "models/networks/custom_network_config.h"
#include "platform/dispatch/task.h"

namespace corvane::networkhost::testing {

// A host-only network "Lab" with every switch on and no subnet.
CustomNetworkConfig labNetwork();
void writeNetworks(const std::vector<CustomNetworkConfig>& records);
std::optional<CustomNetworkConfig> storedNetwork(const UUID& id);

// The messages of the host log (the file under the current HOME), in order,
// without their time stamps.
std::vector<std::string> logMessages();
bool logContains(const std::string& message);

// The waits a driven task made on the manual clock, in seconds.
using Waits = std::vector<double>;

// Runs the main loop until `task` ends, advancing `clock` to each timer the
// task arms (the earliest one, once the set of timers changed), and takes its
// result.
template <class T>
T drive(dispatch::ManualClock& clock, const dispatch::Task<T>& task, Waits* waits = nullptr) {
    for (;;) {
        const std::size_t count = clock.pendingTimers();
        const auto next = clock.nextDeadline();
        const bool moved = dispatch::runMainLoopUntil(
            [&] { return task.isDone() || clock.pendingTimers() != count || clock.nextDeadline() != next; },
            std::chrono::seconds(20));
        if (!moved) throw std::runtime_error("The driven task neither ended nor waited within 20 s.");
        if (task.isDone()) return task.takeValue();
        const auto deadline = clock.nextDeadline();
        // A timer went away (a reaper cancelled): look again.
        if (!deadline || clock.pendingTimers() < count || deadline == next) continue;
        const auto delta = *deadline - clock.now();
        if (waits) waits->push_back(std::chrono::duration<double>(delta).count());
        clock.advance(delta);
    }
}

// The built host, started as a child with the test's HOME and system root;
// its standard error goes to `stderrFile`. Ended by its pid.
class HostProcess {
public:
    explicit HostProcess(std::filesystem::path executable, std::filesystem::path stderrFile = {});
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    // The exit status once it ended within `limit`, else none.
    std::optional<int> waitForExit(std::chrono::milliseconds limit);
    bool running();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The built host's executable.
std::filesystem::path builtHost();

// Waits until something accepts connections at `path`.
bool waitForSocket(const std::filesystem::path& path, std::chrono::milliseconds limit = std::chrono::seconds(30));
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A plain stream connection to a socket, without the client's checks.
class RawClient {
public:
    explicit RawClient(const std::filesystem::path& path);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(const std::string& bytes);
    // One line as sent, without its line feed; none at the end of the stream
    // or after 20 s without one.
    std::optional<std::string> readLine();
    Json request(const std::string& line);
    void shutdownWrite();
    void close();

private:
    int fd_ = -1;
    std::string buffer_;
};

// Every record of the vmnet registry, by network id: the file's JSON.
std::optional<Json> registryRecord(const std::string& networkID);

}  // namespace corvane::networkhost::testing
