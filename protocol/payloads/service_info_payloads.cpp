#include "protocol/payloads/service_info_payloads.h"

namespace corvane {

ServiceInfoPayload ServiceInfoPayload::shutdownReply(std::int64_t pid, std::int64_t activeRequests) {
    ServiceInfoPayload p;
    p.service = std::string(kServiceProgramName);
    p.pid = pid;
    p.state = activeRequests > 0 ? "draining" : "stopping";
    p.activeRequests = activeRequests > 0 ? activeRequests : 0;
    return p;
}

Json ServiceInfoPayload::toJSON() const {
    ObjectWriter w;
    w.set("service", service)
        .set("pid", pid)
        .set("executablePath", executablePath)
        .set("logPath", logPath)
        .set("startedAt", startedAt)
        .set("vmRoot", vmRoot)
        .set("vmCount", vmCount)
        .set("invalidVMCount", invalidVMCount)
        .set("runnerCount", runnerCount)
        .set("launchAgentInstalled", launchAgentInstalled)
        .set("launchAgentStatus", launchAgentStatus)
        .set("xpcServiceName", xpcServiceName)
        .set("state", state)
        // An empty list of pending roots is never sent; the key is left out.
        .set("pendingStorageRoots",
             pendingStorageRoots && !pendingStorageRoots->empty() ? pendingStorageRoots
                                                                  : std::nullopt)
        .set("protocolVersion", protocolVersion)
        .set("buildVersion", buildVersion)
        .set("activeRequests", activeRequests);
    return w.take();
}

ServiceInfoPayload ServiceInfoPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    ServiceInfoPayload p;
    p.service = r.required<std::string>("service");
    p.pid = r.required<std::int64_t>("pid");
    p.executablePath = r.optional<std::string>("executablePath");
    p.logPath = r.optional<std::string>("logPath");
    p.startedAt = r.optional<std::string>("startedAt");
    p.vmRoot = r.optional<std::string>("vmRoot");
    p.vmCount = r.optional<std::int64_t>("vmCount");
    p.invalidVMCount = r.optional<std::int64_t>("invalidVMCount");
    p.runnerCount = r.optional<std::int64_t>("runnerCount");
    p.launchAgentInstalled = r.optional<bool>("launchAgentInstalled");
    p.launchAgentStatus = r.optional<std::string>("launchAgentStatus");
    p.xpcServiceName = r.optional<std::string>("xpcServiceName");
    p.state = r.optional<std::string>("state");
    p.pendingStorageRoots = r.optional<std::vector<std::string>>("pendingStorageRoots");
    p.protocolVersion = r.optional<std::int64_t>("protocolVersion");
    p.buildVersion = r.optional<std::string>("buildVersion");
    p.activeRequests = r.optional<std::int64_t>("activeRequests");
    return p;
}

Json AgentManagementPayload::toJSON() const {
    ObjectWriter w;
    w.set("state", state).set("plistPath", plistPath).set("installed", installed).set("status", status);
    return w.take();
}

AgentManagementPayload AgentManagementPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    AgentManagementPayload p;
    p.state = r.optional<std::string>("state");
    p.plistPath = r.optional<std::string>("plistPath");
    p.installed = r.optional<bool>("installed");
    p.status = r.optional<std::string>("status");
    return p;
}

Json XPCServiceNamePayload::toJSON() const {
    ObjectWriter w;
    w.set("serviceName", serviceName);
    return w.take();
}

XPCServiceNamePayload XPCServiceNamePayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.required<std::string>("serviceName")};
}

Json LibraryLoadIssuePayload::toJSON() const {
    ObjectWriter w;
    w.set("bundlePath", bundlePath).set("configPath", configPath).set("reason", reason);
    return w.take();
}

LibraryLoadIssuePayload LibraryLoadIssuePayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    LibraryLoadIssuePayload p;
    p.bundlePath = r.required<std::string>("bundlePath");
    p.configPath = r.optional<std::string>("configPath");
    p.reason = r.required<std::string>("reason");
    return p;
}

}  // namespace corvane
