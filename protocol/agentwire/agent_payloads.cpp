#include "protocol/agentwire/agent_payloads.h"

#include "base/field_table.h"

namespace corvane::agent {

using fields::field;

CORVANE_DEFINE_RECORD(AgentVersionPayload,
    field("agent", &AgentVersionPayload::agent),
    field("protocolVersion", &AgentVersionPayload::protocolVersion),
    field("build", &AgentVersionPayload::build),
    field("capabilities", &AgentVersionPayload::capabilities))

CORVANE_DEFINE_RECORD(AgentHealthPayload, field("ok", &AgentHealthPayload::ok))

CORVANE_DEFINE_RECORD(AgentClockRequestPayload, field("unixTime", &AgentClockRequestPayload::unixTime))

CORVANE_DEFINE_RECORD(AgentClockResponsePayload,
    field("skewSeconds", &AgentClockResponsePayload::skewSeconds),
    field("adjusted", &AgentClockResponsePayload::adjusted),
    field("reason", &AgentClockResponsePayload::reason))

CORVANE_DEFINE_RECORD(AgentPowerRequestPayload, field("action", &AgentPowerRequestPayload::action))

CORVANE_DEFINE_RECORD(AgentTrimFilesystem,
    field("mount", &AgentTrimFilesystem::mount),
    field("trimmedBytes", &AgentTrimFilesystem::trimmedBytes),
    field("error", &AgentTrimFilesystem::error))

CORVANE_DEFINE_RECORD(AgentTrimResponsePayload,
    field("ok", &AgentTrimResponsePayload::ok),
    field("filesystems", &AgentTrimResponsePayload::filesystems))

std::uint64_t AgentTrimResponsePayload::totalTrimmedBytes() const
{
    std::uint64_t total = 0;
    if (filesystems)
        for (const auto& entry : *filesystems) total += entry.trimmedBytes;
    return total;
}

}  // namespace corvane::agent
