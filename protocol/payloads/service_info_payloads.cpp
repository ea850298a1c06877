/*
 * Builds the short shutdown reply and binds the service's self-description records to their JSON
 * keys. The shutdown and status replies share one record: whatever a reply does not fill stays an
 * absent optional and is left out of the JSON. The list of pending storage roots goes through its
 * own writer, which treats an empty list like an absent one.
 */
#include "protocol/payloads/service_info_payloads.h"

#include "base/field_table.h"

namespace corvane {

// Fills just four fields, so the paths, counts and versions of a status reply do not appear.
ServiceInfoPayload ServiceInfoPayload::shutdownReply(std::int64_t pid, std::int64_t activeRequests) {
    ServiceInfoPayload p;
    p.service = std::string(kServiceProgramName);
    p.pid = pid;
    p.state = activeRequests > 0 ? "draining" : "stopping";
    // Clamps in step with the state above: 2 gives "draining" with 2, while 0 or -1 gives
    // "stopping" with 0, so a negative count never reaches the reply.
    p.activeRequests = activeRequests > 0 ? activeRequests : 0;
    return p;
}

namespace {

// An empty list of pending roots is never sent; the key is left out.
void writePendingRoots(ObjectWriter& object, std::string_view key,
                       const std::optional<std::vector<std::string>>& roots) {
    // As a result, a present but empty list does not survive a round trip: it reads back as
    // absent, and the two values compare unequal.
    if (roots && !roots->empty()) object.set(key, *roots);
}

}  // namespace

CORVANE_DEFINE_RECORD(ServiceInfoPayload,
    field("service", &ServiceInfoPayload::service),
    field("pid", &ServiceInfoPayload::pid),
    field("executablePath", &ServiceInfoPayload::executablePath),
    field("logPath", &ServiceInfoPayload::logPath),
    field("startedAt", &ServiceInfoPayload::startedAt),
    field("vmRoot", &ServiceInfoPayload::vmRoot),
    field("vmCount", &ServiceInfoPayload::vmCount),
    field("invalidVMCount", &ServiceInfoPayload::invalidVMCount),
    field("runnerCount", &ServiceInfoPayload::runnerCount),
    field("launchAgentInstalled", &ServiceInfoPayload::launchAgentInstalled),
    field("launchAgentStatus", &ServiceInfoPayload::launchAgentStatus),
    field("xpcServiceName", &ServiceInfoPayload::xpcServiceName),
    field("state", &ServiceInfoPayload::state),
    field("pendingStorageRoots", &ServiceInfoPayload::pendingStorageRoots).writeWith(writePendingRoots),
    field("protocolVersion", &ServiceInfoPayload::protocolVersion),
    field("buildVersion", &ServiceInfoPayload::buildVersion),
    field("activeRequests", &ServiceInfoPayload::activeRequests))

CORVANE_DEFINE_RECORD(AgentManagementPayload,
    field("state", &AgentManagementPayload::state),
    field("plistPath", &AgentManagementPayload::plistPath),
    field("installed", &AgentManagementPayload::installed),
    field("status", &AgentManagementPayload::status))

CORVANE_DEFINE_RECORD(XPCServiceNamePayload,
    field("serviceName", &XPCServiceNamePayload::serviceName))

CORVANE_DEFINE_RECORD(LibraryLoadIssuePayload,
    field("bundlePath", &LibraryLoadIssuePayload::bundlePath),
    field("configPath", &LibraryLoadIssuePayload::configPath),
    field("reason", &LibraryLoadIssuePayload::reason))

}  // namespace corvane
