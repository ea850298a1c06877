/*
 * Checks the build parsers, the outdated rule with its log line, and the clock reply outcomes.
 * Each test walks a table of inputs and expected results, and a scoped trace names the failing
 * row. The functions are called directly on values built here, so no guest or connection is
 * needed.
 */
#include "runner/agentclient/agent_version.h"

#include <gtest/gtest.h>

namespace corvane::agent {
namespace {

TEST(AgentVersion, BuildNumbers)
{
    struct Case {
        std::optional<std::string> build;
        std::optional<std::int64_t> expected;
    };
    // The refused texts fail at different steps: "318" has no dash, "-318" has nothing before it,
    // "27.0.0-beta2-43" has a second dash in its prefix, and "2.4.1-31x" has a good prefix but a
    // letter in its number.
    const Case cases[] = {
        {"2.4.1-318", 318}, {"318", std::nullopt},        {"-318", std::nullopt},
        {"2.4.1b-318", std::nullopt}, {"2.4.1-", std::nullopt}, {"2.4.1-31x", std::nullopt},
        {"27.0.0-beta2-43", std::nullopt}, {std::nullopt, std::nullopt}, {"1.0-2-3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build.value_or("<none>"));
        EXPECT_EQ(parseAgentBuildNumber(c.build), c.expected);
    }
    EXPECT_EQ(parseHostBuildNumber("320"), 320);
    EXPECT_EQ(parseHostBuildNumber(""), std::nullopt);
    // Dots are accepted only before an agent build's dash, never in the host's number.
    EXPECT_EQ(parseHostBuildNumber("3.2"), std::nullopt);
    EXPECT_EQ(parseHostBuildNumber(std::nullopt), std::nullopt);
}

TEST(AgentVersion, OutdatedRuleAndItsLine)
{
    struct Case {
        std::string agent;
        std::optional<std::string> build;
        std::optional<std::int64_t> host;
        bool outdated;
        std::string line;
    };
    // The unreadable build "318" appears under both agent names because the name alone decides
    // that case. In the last row build 1 is still not outdated, as there is no host build to
    // compare with.
    const Case cases[] = {
        {"CorvaneAgentLinux", "2.4.1-318", 320, true,
         "[GuestAgent] CorvaneAgentLinux 2.4.1-318, older than this Corvane (build 320)"},
        {"CorvaneAgentLinux", "2.4.1-320", 320, false, "[GuestAgent] CorvaneAgentLinux 2.4.1-320"},
        {"CorvaneAgent", "318", 320, true, "[GuestAgent] CorvaneAgent 318, older than this Corvane (build 320)"},
        {"CorvaneAgentLinux", "318", 320, false, "[GuestAgent] CorvaneAgentLinux 318"},
        {"CorvaneAgent", std::nullopt, 320, true,
         "[GuestAgent] CorvaneAgent (no build), older than this Corvane (build 320)"},
        {"CorvaneAgent", "2.4.1-1", std::nullopt, false, "[GuestAgent] CorvaneAgent 2.4.1-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        AgentVersionPayload version{c.agent, "1.0", c.build, {}};
        const bool outdated = isAgentOutdated(version, c.host);
        EXPECT_EQ(outdated, c.outdated);
        // Takes the computed verdict, not the expected one, so the two functions are checked as
        // they work together.
        EXPECT_EQ(versionLogLine(version, outdated, c.host), c.line);
    }
}

TEST(AgentVersion, ClockReplies)
{
    struct Case {
        AgentClockResponsePayload reply;
        bool stillOff;
        std::optional<std::string> line;
    };
    // The rows sit around the one second threshold: 0.6 s gives no line even though a reason came
    // with it, while exactly -1.0 s counts as off, since the sign is ignored for the test but kept
    // in the text.
    const Case cases[] = {
        {{12.34, true, std::nullopt}, false, "[GuestAgent] Guest clock corrected (was 12.3 s off)."},
        {{-3.5, false, std::nullopt}, true, "[GuestAgent] Guest clock is -3.5 s off and the agent can't set it (unknown)."},
        {{2.0, false, "Operation not permitted"}, true,
         "[GuestAgent] Guest clock is 2.0 s off and the agent can't set it (Operation not permitted)."},
        {{0.6, false, "in sync"}, false, std::nullopt},
        {{-1.0, false, std::nullopt}, true, "[GuestAgent] Guest clock is -1.0 s off and the agent can't set it (unknown)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.skewSeconds);
        auto outcome = clockSyncOutcome(c.reply);
        EXPECT_EQ(outcome.stillOff, c.stillOff);
        EXPECT_EQ(outcome.logLine, c.line);
    }
}

}  // namespace
}  // namespace corvane::agent
