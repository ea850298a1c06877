// The agent's own API routes (version, health, environment, flush, trim,
// clock) and the facts behind them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/linux/http_server.h"
#include "agents/linux/logger.h"
#include "agents/linux/records.h"

#ifndef CORVANE_AGENT_VERSION
#define CORVANE_AGENT_VERSION "27.0.0-beta2-43"
#endif

namespace corvane::agent {

inline constexpr std::string_view kAgentName = "CorvaneAgentLinux";
inline constexpr std::string_view kAgentVersion = CORVANE_AGENT_VERSION;
inline constexpr std::string_view kProtocolVersion = "1.0";

// Marks the start of the process, for the health route's uptime.
void markAgentStart();

AgentVersionPayload versionPayload();
AgentEnvironmentPayload environmentPayload();
// FITRIM over every trimmable, writable /dev/ file system once per device, in
// mount-table order; none when the mount table cannot be read.
std::optional<std::vector<AgentTrimFilesystem>> trimAll(Logger& log);
// The clock route's work on a body already read.
Response clockResponse(std::string_view body);

// GET version, health, environment; POST fs/flush, fs/trim, clock.
void registerAgentRoutes(HTTPServer& server, Logger& log);

}  // namespace corvane::agent
