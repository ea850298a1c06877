// The first half of the payload coding tests' cases (see payload_coding_cases.h).
#include "protocol/payloads/payload_coding_cases.h"

namespace corvane::payload_coding {

// Builds a table of cases, each pairing a filled sample record with the two sets of keys it is
// expected to have. makeCase encodes the sample at once and stores functions that decode and
// encode the same type again, so the parameterized tests can treat unrelated records alike.
// allCases puts these entries ahead of those from the other source. The two key sets together must
// equal the keys of the encoded sample, so a field added to a record needs its key listed here and
// a value in its sample.
std::vector<PayloadCase> imageServiceAndRunnerCases() {
    using namespace samples;
    // The names do more than label failures: they become test names, let the cross-reading test
    // skip a payload's own case, and are what a KindClash entry refers to, so each must be unique
    // and an identifier. An empty required set, as for AgentManagementPayload, means that any
    // other sample must read as that record. From LifecyclePayload it keeps just "state", and from
    // RunnerEnvelope nothing at all.
    return {
        makeCase("CloudImageCatalogEntry", catalogEntry(),
                 {"id", "name", "family", "version", "arch", "url"},
                 {"digest", "aliases", "os", "checksumURL", "note"}),
        makeCase("CloudImageCatalog", catalog(), {"version", "generatedAt", "images"}, {}),
        makeCase("CloudImageTemplatePayload", cloudTemplate(),
                 {"id", "name", "source", "bytesOnDisk", "location", "usedBy"}, {}),
        makeCase("CloudImagesPayload", cloudImages(),
                 {"catalog", "catalogSource", "catalogDate", "templates"},
                 {"downloadedInstallers", "installers"}),
        makeCase("CloudImageVMRequest", cloudVMRequest(),
                 {"image", "name", "cpuCount", "memoryMB", "diskSizeGB", "username",
                  "sshAuthorizedKeys", "installGuestAgent", "mountHome", "autoForwardPorts"},
                 {"locationID", "uid", "fullName", "userData", "containerRuntime",
                  "projectDirectory", "rosetta", "network", "iconName", "nestedVirtualization",
                  "memoryBallooning"}),
        makeCase("MacOSVMRequest", macOSVMRequest(),
                 {"installer", "name", "cpuCount", "memoryMB", "diskSizeGB"},
                 {"locationID", "provisioning"}),
        makeCase("MacOSInstallerPayload", MacOSInstallerPayload{"macos-15.2", "/x/a.ipsw"},
                 {"catalogID", "path"}, {}),
        makeCase("MacOSInstallerFilePayload", installerFile(), {"fileName", "path", "bytes", "name"},
                 {"catalogID", "downloadedAt"}),
        makeCase("RunnerRecordPayload", runnerRecord(), {"vmID", "pid", "socketPath"},
                 {"startedAt", "version"}),
        makeCase("RunnerEnvelope", runnerEnvelope(), {"ok"}, {"result", "error"}),
        makeCase("LifecyclePayload", lifecycle(), {"state"}, {"runner", "runnerResponse"}),
        makeCase("AgentProvisioningStatus", provisioning(), {"state"},
                 {"detail", "errors", "logTail"}),
        makeCase("AutoPortForward", autoForward(), {"guestPort", "hostPort", "active"},
                 {"process", "error", "transport"}),
        makeCase("ServiceInfoPayload", serviceInfo(), {"service", "pid"},
                 {"executablePath", "logPath", "startedAt", "vmRoot", "vmCount", "invalidVMCount",
                  "runnerCount", "launchAgentInstalled", "launchAgentStatus", "xpcServiceName",
                  "state", "pendingStorageRoots", "protocolVersion", "buildVersion",
                  "activeRequests"}),
        makeCase("AgentManagementPayload", agentManagement(), {},
                 {"state", "plistPath", "installed", "status"}),
        makeCase("XPCServiceNamePayload", XPCServiceNamePayload{"com.halvorn.corvane.service"},
                 {"serviceName"}, {}),
        makeCase("LibraryLoadIssuePayload", loadIssue(), {"bundlePath", "reason"}, {"configPath"}),
    };
}

}  // namespace corvane::payload_coding
