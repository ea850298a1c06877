// The agent's six system routes: version, health, environment, flush of the
// file systems, clock correction from the host's time and the shutdown.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/macos/payloads/agent_log.h"
#include "agents/macos/server/http_server.h"

namespace corvane::macagent {

// Appends the six routes, in their order, to the server's exact routes.
void registerSystemRoutes(AgentHTTPServer& server);

// "<CFBundleShortVersionString>-<CFBundleVersion>" of the running bundle; none
// when either is missing.
std::optional<std::string> agentBuildString();
AgentVersionPayload versionPayload();
AgentEnvironmentPayload collectEnvironment();
// The hardware address from the "ether " line of `/sbin/ifconfig <name>`.
std::optional<std::string> interfaceMACAddress(const std::string& name);
// The "ether" address of ifconfig's output; none without such a line.
std::optional<std::string> etherAddressInOutput(const std::string& output);
// Orders runs of digits by their value: "en2" before "en10".
bool naturalLess(const std::string& a, const std::string& b);
// The failure texts of a flush of every local writable volume.
std::vector<std::string> flushFileSystems();
// "Version <ProductVersion> (Build <ProductBuildVersion>)", else the system's own text.
std::string operatingSystemVersionString();
// The clock and power routes.
AgentHTTPResponse clockRoute(const HTTPRequestHead& head, int fd);
AgentHTTPResponse powerRoute(const HTTPRequestHead& head, int fd);
// The login name of the agent's user.
std::string currentUserName();

}  // namespace corvane::macagent
