/*
 * Turns build texts and clock replies into decisions and log lines, keeping no state between
 * calls. Both build parsers end in one strict decimal reader, so isAgentOutdated compares plain
 * numbers. The caller hands that verdict to versionLogLine, which doesn't work it out again.
 */
#include "runner/agentclient/agent_version.h"

#include <charconv>
#include <cmath>

#include "runner/agentclient/text_util.h"

namespace corvane::agent {

namespace {
// Digits only, no sign, fitting 64 bits.
std::optional<std::int64_t> decimal(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow: 9223372036854775808 is out of range and gives no number.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}
}  // namespace

std::optional<std::int64_t> parseAgentBuildNumber(const std::optional<std::string>& build)
{
    if (!build) return std::nullopt;
    // Splits at the last dash; the loop then refuses any earlier dash, so "1.0-2-3" fails on its
    // prefix "1.0-2" instead of giving 3.
    const std::size_t dash = build->rfind('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    for (std::size_t i = 0; i < dash; ++i) {
        char c = (*build)[i];
        if ((c < '0' || c > '9') && c != '.') return std::nullopt;
    }
    return decimal(std::string_view(*build).substr(dash + 1));
}

std::optional<std::int64_t> parseHostBuildNumber(const std::optional<std::string>& bundleVersion)
{
    if (!bundleVersion) return std::nullopt;
    return decimal(*bundleVersion);
}

bool isAgentOutdated(const AgentVersionPayload& version, std::optional<std::int64_t> hostBuild)
{
    if (!hostBuild) return false;
    auto agentBuild = parseAgentBuildNumber(version.build);
    if (!agentBuild) return version.agent == "CorvaneAgent";
    // Strictly less: agent build 320 on host build 320 is current.
    return *agentBuild < *hostBuild;
}

std::string versionLogLine(const AgentVersionPayload& version, bool outdated, std::optional<std::int64_t> hostBuild)
{
    std::string line = "[GuestAgent] " + version.agent + " " + version.build.value_or("(no build)");
    if (outdated && hostBuild) line += ", older than this Corvane (build " + std::to_string(*hostBuild) + ")";
    return line;
}

ClockSyncOutcome clockSyncOutcome(const AgentClockResponsePayload& reply)
{
    // Tested before the size of the skew, so a clock that was 12.34 s off but got corrected isn't
    // reported as still off.
    if (reply.adjusted)
        return {false, "[GuestAgent] Guest clock corrected (was " + formatOneDecimal(reply.skewSeconds) + " s off)."};
    if (std::fabs(reply.skewSeconds) >= 1.0)
        return {true, "[GuestAgent] Guest clock is " + formatOneDecimal(reply.skewSeconds) +
                          " s off and the agent can't set it (" + reply.reason.value_or("unknown") + ")."};
    return {false, std::nullopt};
}

}  // namespace corvane::agent
