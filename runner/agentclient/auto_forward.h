// The decisions behind automatic port forwards: which listening guest ports
// qualify, the key that names a forward, and the order of the reported list.
// Pure; the guest agent host owns the controllers.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/config/port_forward_config.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/agentwire/agent_payloads.h"

namespace corvane::agent {

// Guest processes whose ports are never forwarded automatically, as the guest
// reports their names (Linux cuts them to 15 characters).
extern const std::vector<std::string_view> kIgnoredAutoForwardProcesses;

// Only the transport text "udp" means UDP.
bool isUDPTransport(const std::optional<std::string>& transport);

// "tcp/<port>" or "udp/<port>".
std::string forwardKey(bool udp, std::int64_t port);
std::string forwardKey(const AgentListeningPort& port);
std::string forwardKey(const PortForwardConfig& forward);

bool isAutoForwardCandidate(const AgentListeningPort& port, const std::set<std::string>& configuredKeys);
// The qualifying ports in reported order (duplicates kept); a forward key of
// an enabled configured forward blocks its port.
std::vector<AgentListeningPort> autoForwardCandidates(const std::vector<AgentListeningPort>& ports,
                                                      const std::vector<PortForwardConfig>& configured);

// By guest port, then transport text (absent as empty): TCP before UDP.
void sortAutoForwards(std::vector<AutoPortForward>& forwards);

// The forward made for a qualifying port: loopback, host port = guest port.
PortForwardConfig automaticForwardConfig(const AgentListeningPort& port);

}  // namespace corvane::agent
