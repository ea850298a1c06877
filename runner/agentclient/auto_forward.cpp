#include "runner/agentclient/auto_forward.h"

#include <algorithm>

namespace corvane::agent {

const std::vector<std::string_view> kIgnoredAutoForwardProcesses = {
    "containerd",      "systemd-resolve", "systemd-resolved", "rpcbind",      "dhclient",       "dhcpcd",
    "chronyd",         "systemd-timesyn", "systemd-network",  "avahi-daemon", "NetworkManager",
};

bool isUDPTransport(const std::optional<std::string>& transport) { return transport && *transport == "udp"; }

std::string forwardKey(bool udp, std::int64_t port) { return (udp ? "udp/" : "tcp/") + std::to_string(port); }

std::string forwardKey(const AgentListeningPort& port) { return forwardKey(isUDPTransport(port.transport), port.port); }

std::string forwardKey(const PortForwardConfig& forward)
{
    return forwardKey(forward.proto == PortForwardConfig::PortProtocol::udp, forward.guestPort);
}

bool isAutoForwardCandidate(const AgentListeningPort& port, const std::set<std::string>& configuredKeys)
{
    if (port.port < 0 || port.port > 65535) return false;
    if (port.port == 22 && !isUDPTransport(port.transport)) return false;
    const std::string process = port.process.value_or("");
    if (process.rfind("k3s", 0) == 0 && port.port != 6443) return false;
    if (configuredKeys.count(forwardKey(port))) return false;
    return std::find(kIgnoredAutoForwardProcesses.begin(), kIgnoredAutoForwardProcesses.end(), process) ==
           kIgnoredAutoForwardProcesses.end();
}

std::vector<AgentListeningPort> autoForwardCandidates(const std::vector<AgentListeningPort>& ports,
                                                      const std::vector<PortForwardConfig>& configured)
{
    std::set<std::string> keys;
    for (const auto& forward : configured)
        if (forward.enabled) keys.insert(forwardKey(forward));
    std::vector<AgentListeningPort> candidates;
    for (const auto& port : ports)
        if (isAutoForwardCandidate(port, keys)) candidates.push_back(port);
    return candidates;
}

void sortAutoForwards(std::vector<AutoPortForward>& forwards)
{
    std::stable_sort(forwards.begin(), forwards.end(), [](const AutoPortForward& a, const AutoPortForward& b) {
        if (a.guestPort != b.guestPort) return a.guestPort < b.guestPort;
        return a.transport.value_or("") < b.transport.value_or("");
    });
}

PortForwardConfig automaticForwardConfig(const AgentListeningPort& port)
{
    PortForwardConfig forward;
    forward.id = UUID::random();
    forward.name = port.process ? *port.process + " (automatic)" : std::string("Automatic");
    forward.hostAddress = "127.0.0.1";
    forward.hostPort = static_cast<std::uint16_t>(port.port);
    forward.guestPort = static_cast<std::uint16_t>(port.port);
    forward.enabled = true;
    forward.source = PortForwardConfig::Source::automatic;
    if (isUDPTransport(port.transport)) forward.proto = PortForwardConfig::PortProtocol::udp;
    return forward;
}

}  // namespace corvane::agent
