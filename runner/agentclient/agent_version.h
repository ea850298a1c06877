// The decisions behind the guest clock and agent version follow-up: the
// build numbers, whether the guest's agent is older than this Corvane, and
// what a clock reply means. Pure; the guest agent host logs the lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/agentwire/agent_payloads.h"

namespace corvane::agent {

// The build number in an agent's build text "<version>-<build>": 318 from
// "2.4.1-318"; none for "318", "-318", "2.4.1b-318" or "2.4.1-".
std::optional<std::int64_t> parseAgentBuildNumber(const std::optional<std::string>& build);

// The host's bundle version as a build number; none when missing, empty or
// not a decimal integer.
std::optional<std::int64_t> parseHostBuildNumber(const std::optional<std::string>& bundleVersion);

// Without a host build nothing is outdated; an agent build the host can't
// read counts as outdated only for the macOS agent.
bool isAgentOutdated(const AgentVersionPayload& version, std::optional<std::int64_t> hostBuild);

// "[GuestAgent] <agent> <build or (no build)>", continued with ", older than
// this Corvane (build N)" when outdated.
std::string versionLogLine(const AgentVersionPayload& version, bool outdated, std::optional<std::int64_t> hostBuild);

// What a clock reply answers: true when the guest is a second or more off and
// the agent couldn't set it, false when the clock is right now; with the
// line to log, if any.
struct ClockSyncOutcome {
    bool stillOff = false;
    std::optional<std::string> logLine;
};
ClockSyncOutcome clockSyncOutcome(const AgentClockResponsePayload& reply);

}  // namespace corvane::agent
