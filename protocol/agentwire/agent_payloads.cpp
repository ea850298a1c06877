#include "runner/agentclient/agent_payloads.h"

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

CORVANE_DEFINE_RECORD(AgentFileEntryPayload,
    field("path", &AgentFileEntryPayload::path),
    field("name", &AgentFileEntryPayload::name),
    field("size", &AgentFileEntryPayload::size))

CORVANE_DEFINE_RECORD(AgentFileQueuePayload, field("queued", &AgentFileQueuePayload::queued))

CORVANE_DEFINE_RECORD(AgentListeningPort,
    field("port", &AgentListeningPort::port),
    field("address", &AgentListeningPort::address),
    field("process", &AgentListeningPort::process),
    field("protocol", &AgentListeningPort::transport))

CORVANE_DEFINE_RECORD(AgentPushEnvelope,
    field("type", &AgentPushEnvelope::type),
    field("sequence", &AgentPushEnvelope::sequence),
    field("timestamp", &AgentPushEnvelope::timestamp),
    field("state", &AgentPushEnvelope::state),
    field("paths", &AgentPushEnvelope::paths),
    field("level", &AgentPushEnvelope::level),
    field("message", &AgentPushEnvelope::message),
    field("ports", &AgentPushEnvelope::ports),
    field("provisioning", &AgentPushEnvelope::provisioning))

std::uint64_t AgentTrimResponsePayload::totalTrimmedBytes() const
{
    std::uint64_t total = 0;
    if (filesystems)
        for (const auto& entry : *filesystems) total += entry.trimmedBytes;
    return total;
}

std::optional<AgentPushEnvelope> decodePushLine(std::string_view line)
{
    try {
        return decodeJSON<AgentPushEnvelope>(line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace corvane::agent
