// The macOS guest agent's one log operation and its records. The wire
// records are the shared ones of protocol/agentwire; the environment,
// interface and address records there are exactly this agent's.
#pragma once

#include <functional>
#include <string_view>

#include "protocol/agentwire/agent_payloads.h"

namespace corvane::macagent {

using agent::AgentClockRequestPayload;
using agent::AgentClockResponsePayload;
using agent::AgentEnvironmentPayload;
using agent::AgentFileEntryPayload;
using agent::AgentFileQueuePayload;
using agent::AgentFileUploadAckPayload;
using agent::AgentHealthPayload;
using agent::AgentIPAddressPayload;
using agent::AgentNICPayload;
using agent::AgentPowerRequestPayload;
using agent::AgentPushEnvelope;
using agent::AgentVersionPayload;

inline constexpr std::string_view kAgentLogSubsystem = "com.halvorn.corvane.agent";
inline constexpr std::string_view kAgentLogCategory = "agent";

// One entry of the system log under the agent's subsystem and category, at
// info level. With a system root set (every check), that is one line on
// standard error: "[com.halvorn.corvane.agent:agent] <message>".
void agentLog(std::string_view message);

}  // namespace corvane::macagent
