// Replies of the service's self-description and housekeeping requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"

namespace corvane {

inline constexpr std::string_view kServiceProgramName = "CorvaneService";
inline constexpr std::string_view kServiceXPCName = "com.halvorn.corvane.service";

// Reply of ping and status (the full picture) and of shutdown (a short form).
struct ServiceInfoPayload {
    std::string service;
    std::int64_t pid = 0;
    std::optional<std::string> executablePath;
    std::optional<std::string> logPath;
    std::optional<std::string> startedAt;  // text from the shared formatter
    std::optional<std::string> vmRoot;
    std::optional<std::int64_t> vmCount;
    std::optional<std::int64_t> invalidVMCount;
    std::optional<std::int64_t> runnerCount;
    std::optional<bool> launchAgentInstalled;
    std::optional<std::string> launchAgentStatus;
    std::optional<std::string> xpcServiceName;
    std::optional<std::string> state;  // "draining" or "stopping", shutdown only
    // Left absent rather than empty when no root is pending.
    std::optional<std::vector<std::string>> pendingStorageRoots;
    std::optional<std::int64_t> protocolVersion;
    std::optional<std::string> buildVersion;
    std::optional<std::int64_t> activeRequests;  // shutdown only

    // The shutdown reply: "stopping" with 0 when nothing else is in flight,
    // otherwise "draining" with the number still running.
    static ServiceInfoPayload shutdownReply(std::int64_t pid, std::int64_t activeRequests);

    CORVANE_RECORD(ServiceInfoPayload)
};

// Reply of installAgent ("state", "plistPath") and agentStatus ("plistPath",
// "installed", "status"). Every key is optional.
struct AgentManagementPayload {
    std::optional<std::string> state;
    std::optional<std::string> plistPath;
    std::optional<bool> installed;
    std::optional<std::string> status;

    CORVANE_RECORD(AgentManagementPayload)
};

// Reply of xpcServiceName.
struct XPCServiceNamePayload {
    std::string serviceName;

    CORVANE_RECORD(XPCServiceNamePayload)
};

// One bundle that the library scan could not load.
struct LibraryLoadIssuePayload {
    std::string bundlePath;
    std::optional<std::string> configPath;
    std::string reason;

    CORVANE_RECORD(LibraryLoadIssuePayload)
};

}  // namespace corvane
