// The port watcher (listening sockets from the kernel's tables) and the
// provisioning watcher (cloud-init), both announcing changes on the push
// channel.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/linux/logger.h"
#include "agents/linux/push_server.h"
#include "agents/linux/records.h"

namespace corvane::agent {

// A listening socket as the wire reports it, with the socket's inode beside
// it to find the process; the inode is never encoded, and so not part of
// equality either.
struct ListeningPort : AgentListeningPort {
    std::string inode;
    static ListeningPort fromJSON(const Json& json, const CodingPath& path) {
        return {AgentListeningPort::fromJSON(json, path), {}};
    }
};

// "0.0.0.0", "127.0.0.1", "::", "::1" for wildcard and loopback addresses of
// a /proc/net table; none for every other address.
std::optional<std::string> classifyAddress(std::string_view hex, bool ipv6);
std::vector<ListeningPort> parseProcNetTCP(std::string_view table, bool ipv6);
std::vector<ListeningPort> parseProcNetUDP(std::string_view table, bool ipv6);
// One entry per (port, protocol), a wildcard address winning; sorted by port
// then protocol.
std::vector<ListeningPort> mergePorts(const std::vector<std::vector<ListeningPort>>& lists);
std::string portKey(const std::vector<ListeningPort>& ports);
// The process name ("comm") of the first /proc/<pid> holding each inode.
std::map<std::string, std::string> processNames(const std::set<std::string>& inodes);

class PortWatcher {
public:
    PortWatcher(PushServer& push, Logger& log) : push_(push), log_(log) {}
    std::vector<ListeningPort> scan() const;
    // One scan; announces when the set of ports changed. True when it did.
    bool check();
    void run(std::chrono::steady_clock::duration interval, const StopSignal& stop);
    void announce();
    std::vector<ListeningPort> current();

private:
    PushServer& push_;
    Logger& log_;
    std::mutex mu_;
    std::vector<ListeningPort> current_;
};

std::optional<AgentProvisioningStatus> parseCloudInitJSON(std::string_view output);
AgentProvisioningStatus parseCloudInitText(std::string_view output);
// cloud-init's result (`/run/cloud-init/result.json`, written once its last
// stage ended: {"v1": {"datasource": ..., "errors": [...]}}): "done", or
// "error" with its errors; none when it isn't such a document.
std::optional<AgentProvisioningStatus> parseCloudInitResult(std::string_view document);
// The last `lines` lines of a guest file, trailing newlines removed first.
std::string tailFile(std::string_view guestPath, std::size_t lines);
// The lines of this boot's cloud-init log (what follows the last
// "running 'init-local'") that say a part of the user data was dropped
// because it couldn't be read: cloud-init before 23.4 logs that as a
// warning and still reports "done". At most 5 lines of at most 300 bytes.
std::vector<std::string> droppedUserDataLines(std::string_view log);
// The provisioning from cloud-init's result once it is written, else from
// `cloud-init status`.
AgentProvisioningStatus readProvisioning();

class ProvisioningWatcher {
public:
    explicit ProvisioningWatcher(PushServer& push) : push_(push) { current_.state = "running"; }
    AgentProvisioningStatus current();
    void announce();
    // Reads cloud-init's status, again once its result is written (watched
    // in /run/cloud-init, read at least every ten `interval`s while it runs,
    // a stop seen within one); ends at a state other than "running".
    void run(const StopSignal& stop, std::chrono::steady_clock::duration interval = std::chrono::seconds(3));

private:
    PushServer& push_;
    std::mutex mu_;
    AgentProvisioningStatus current_;
};

}  // namespace corvane::agent
