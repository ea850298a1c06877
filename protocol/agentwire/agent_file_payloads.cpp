// The file, port and push records (the status records are in
// agent_payloads.cpp, so that neither source takes long to build).
#include "protocol/agentwire/agent_payloads.h"

#include "base/field_table.h"

namespace corvane::agent {

using fields::field;

CORVANE_DEFINE_RECORD(AgentFileEntryPayload,
    field("path", &AgentFileEntryPayload::path),
    field("name", &AgentFileEntryPayload::name),
    field("size", &AgentFileEntryPayload::size))

CORVANE_DEFINE_RECORD(AgentFileUploadAckPayload,
    field("path", &AgentFileUploadAckPayload::path),
    field("size", &AgentFileUploadAckPayload::size))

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

std::optional<AgentPushEnvelope> decodePushLine(std::string_view line)
{
    try {
        return decodeJSON<AgentPushEnvelope>(line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace corvane::agent
