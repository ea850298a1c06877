#include "agents/macos/payloads/agent_log.h"

#include "platform/foundation/system_log.h"

namespace corvane::macagent {

void agentLog(std::string_view message)
{
    platform::systemLog(kAgentLogSubsystem, kAgentLogCategory, platform::LogLevel::info, message);
}

}  // namespace corvane::macagent
