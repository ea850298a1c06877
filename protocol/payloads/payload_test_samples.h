// Sample values of every payload type, with every optional field filled, and
// the helpers the payload tests share.
#pragma once

#include <set>
#include <string>

#include "base/json_coding.h"
#include "protocol/payloads/cloud_image_payloads.h"
#include "protocol/payloads/guest_payloads.h"
#include "protocol/payloads/install_payloads.h"
#include "protocol/payloads/macos_payloads.h"
#include "protocol/payloads/nvram_firewall_payloads.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "protocol/payloads/vm_payloads.h"

namespace corvane::samples {

// Shared by the runner record, the VM, snapshot, guest network, install and template samples, so
// that nested records name the same VM. It is a C string, which fills a std::string field and can
// also be joined into a raw JSON text.
inline constexpr const char* kVMID = "7C1F0F9E-3B2A-4D5C-9E8F-0123456789AB";

// The keys of a JSON object.
inline std::set<std::string> keysOf(const Json& object) {
    // Lists the top level only: {"b":1,"a":{"c":2}} gives {"a","b"}. A set makes the comparison
    // with an expected key list independent of the order in which the object yields its members.
    std::set<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.insert(k);
    return keys;
}

// A DecodingError passes straight through, so a call can stand inside EXPECT_THROW. Tests that
// build their text at run time as a std::string call decodeJSON directly.
template <class T>
T decode(const char* text) {
    return decodeJSON<T>(text);
}

// Covers the scalar kinds, null, a list and, by itself, an object. The "state" member is text, so
// an envelope with this result has a reported state. 0.25 is exact in binary, so comparing it
// after a round trip needs no tolerance.
inline JSONValue nestedValue() {
    return JSONValue::makeObject({
        {"state", JSONValue::makeString("running")},
        {"count", JSONValue::makeInt(-3)},
        {"ratio", JSONValue::makeDouble(0.25)},
        {"flag", JSONValue::makeBool(true)},
        {"nothing", JSONValue::makeNull()},
        {"list", JSONValue::makeArray({JSONValue::makeInt(1), JSONValue::makeString("a"),
                                       JSONValue::makeNull()})},
    });
}

// The brace list fills the fields in declaration order: vmID, pid, socketPath, startedAt, version.
// A field inserted among them in the struct would shift the values after it, so this list must
// change with it.
inline RunnerRecordPayload runnerRecord() {
    return {kVMID, 4242, "/tmp/runners/vm.sock", "2025-01-31T09:41:07.123Z", "1.4.2 (812)"};
}

// Success and an error text stand side by side here because the record ties neither to the other;
// the sample is meant to fill fields, not to show a likely reply.
inline RunnerEnvelope runnerEnvelope() { return {true, nestedValue(), "no error, really"}; }

// "running" is also what reportedState() finds in nestedValue(), so the sample agrees with what
// LifecyclePayload::make would produce from the same envelope.
inline LifecyclePayload lifecycle() { return {"running", runnerRecord(), runnerEnvelope()}; }

// The last text holds line breaks, which JSON can carry only in escaped form, so writing and
// reading it exercises the escaping.
inline AgentProvisioningStatus provisioning() {
    return {"error", "cloud-init finished with errors", std::vector<std::string>{"one", "two"},
            "line 1\nline 2\n"};
}

inline AutoPortForward autoForward() { return {8080, 8080, "nginx", true, "in use", "tcp"}; }

// Mixes the fields of the status reply with state and activeRequests, which belong to the shutdown
// reply, so one value covers the whole record.
inline ServiceInfoPayload serviceInfo() {
    ServiceInfoPayload p;
    p.service = "CorvaneService";
    p.pid = 123;
    p.executablePath = "/Applications/Corvane.app/Contents/Helpers/CorvaneService";
    p.logPath = "/Users/me/Library/Logs/CorvaneService.log";
    p.startedAt = "2025-01-31T09:41:07.123Z";
    p.vmRoot = "/Users/me/VMs";
    p.vmCount = 3;
    p.invalidVMCount = 1;
    p.runnerCount = 2;
    p.launchAgentInstalled = true;
    p.launchAgentStatus = "enabled";
    p.xpcServiceName = "com.halvorn.corvane.service";
    p.state = "draining";
    // Must not be empty: the writer leaves an empty list out, and the value read back would then
    // hold no list and differ from this one.
    p.pendingStorageRoots = std::vector<std::string>{"/Volumes/A", "/Volumes/B"};
    p.protocolVersion = 3;
    p.buildVersion = "1.4.2 (812)";
    p.activeRequests = 2;
    return p;
}

// Joins the keys of both replies that use this record: "state" from installAgent, "installed" and
// "status" from agentStatus.
inline AgentManagementPayload agentManagement() {
    return {"installed", "/Users/me/Library/LaunchAgents/com.halvorn.corvane.service.plist", true,
            "enabled"};
}

inline LibraryLoadIssuePayload loadIssue() {
    return {"/Users/me/VMs/Broken.corvane", "/Users/me/VMs/Broken.corvane/config.json",
            "The configuration file is damaged."};
}

inline SnapshotSummaryPayload snapshotSummary() {
    SnapshotSummaryPayload s;
    s.id = "5A5A5A5A-1111-2222-3333-444455556666";
    s.vmID = kVMID;
    s.name = "Before upgrade";
    s.notes = "clean state";
    s.createdAt = "2025-01-31T09:41:07.123Z";
    s.includesMemoryState = true;
    // 2^64 - 1, the largest std::uint64_t. A detour through a signed integer or a double would
    // change it, since a double holds whole numbers exactly only up to 2^53.
    s.sizeBytes = 18446744073709551615ull;
    s.privateSizeBytes = 4096;
    s.capturedConfig = std::map<std::string, JSONValue>{
        {"name", JSONValue::makeString("Dev")}, {"cpuCount", JSONValue::makeInt(4)},
        {"nested", nestedValue()}};
    return s;
}

inline RestoreFailurePayload restoreFailure() {
    // The instant is 2025-01-31T09:41:07.123Z, with milliseconds that a coding in whole seconds
    // would lose. The closing false is a present value, which is not the same as an absent
    // incompatible.
    return {Date::fromMillisecondsSince1970(1738316467123), "The saved state could not be restored.",
            "VZErrorDomain 12", 2, true, false};
}

// Uses restartRequired because a default-made impact has the mode live; a mode lost on the way
// would otherwise go unnoticed.
inline ConfigMutationImpact impact() {
    ConfigMutationImpact i;
    i.applyMode = ConfigMutationApplyMode::restartRequired;
    i.invalidatesSavedState = true;
    i.liveAppliedFields = {"Notes"};
    i.restartRequiredFields = {"Memory"};
    i.savedStateFields = {"Memory"};
    return i;
}

inline VMSummaryPayload vmSummary() {
    VMSummaryPayload s;
    s.id = kVMID;
    s.name = "Dev";
    s.os = "linux";
    s.state = "running";
    s.cpuCount = 4;
    s.memoryMB = 8192;
    s.diskSizeGB = 64;
    s.bundlePath = "/Users/me/VMs/Dev.corvane";
    // Two different entries are needed: the test of the list order swaps them and expects an
    // unequal value.
    s.portForwards = {JSONValue::makeObject({{"hostPort", JSONValue::makeInt(2222)}}),
                      JSONValue::makeObject({{"hostPort", JSONValue::makeInt(8080)}})};
    s.runner = runnerRecord();
    s.config = nestedValue();
    s.snapshots = std::vector<JSONValue>{JSONValue::makeObject({{"id", JSONValue::makeString("x")}})};
    // Set to false on purpose: a present false is written as a key, while an absent optional is
    // not.
    s.isTemplate = false;
    s.provisioning = provisioning();
    s.autoForwards = std::vector<AutoPortForward>{autoForward()};
    s.isCloudImage = true;
    s.restoreFailure = restoreFailure();
    s.diskLayers = 3;
    s.reclaimableLayerBytes = 18446744073709551615ull;
    return s;
}

// Holds one VM, and the library test relies on that when it reaches into vms[0] to damage it.
inline LibraryPayload library() {
    return {{vmSummary()}, "/Users/me/VMs", "2025-01-31T09:41:07.123Z", 17, {loadIssue()}, 1};
}

inline VMMutationPayload vmMutation() {
    VMMutationPayload p;
    p.state = "expanded";
    p.vmID = kVMID;
    p.bundlePath = "/Users/me/VMs/Dev.corvane";
    p.diskID = "D15C0000-0000-0000-0000-000000000001";
    p.fileName = "disk-1.img";
    p.newSizeGB = 18446744073709551615ull;
    // A list with one empty object, which must stay distinct from an empty list and from no list.
    p.portForwards = std::vector<JSONValue>{JSONValue::makeObject({})};
    p.configImpact = impact();
    p.config = nestedValue();
    p.warnings = std::vector<std::string>{"The guest must grow its file system itself."};
    return p;
}

// Carries a hardware address and a name, so a test can drop the address and watch the identity
// fall back to "en0".
inline GuestNICPayload guestNIC() {
    return {"en0", "52:54:00:12:34:56", {{"192.168.64.5", 24}}, {{"fe80::1", 64}}, true};
}

inline GuestEnvironmentPayload guestEnvironment() {
    return {"Ubuntu", "24.04", "6.8.0", "dev", {guestNIC()}, "me"};
}

inline VMGuestNetworkPayload guestNetwork() {
    return {kVMID, "Dev", "running", true, true, guestEnvironment(), {guestNIC()}, "812", false};
}

// The skipped rule's text contains double quotes, which have to be escaped in JSON and restored on
// reading.
inline FirewallNetworkStatus firewallNetwork() {
    return {"0E7A0000-0000-0000-0000-0000000000AA", "Lab", FirewallNetworkStatus::State::waiting,
            "192.168.70.0/24", "The rules load when a VM starts on this network.",
            {"Rule 3 names the unusable port \"99999\"."}};
}

inline InstallStatusPayload installStatus() {
    return {kVMID, "Sonoma", "Installing macOS", 0.5, false, "running",
            "The installer stopped.", "2025-01-31T09:41:07.123Z", "/tmp/x-install.log"};
}

// The bytes are the PNG signature. 0x89 cannot start a UTF-8 sequence, so they could not go into a
// JSON string as they are; base64 turns them into plain ASCII.
inline CaptureFramePayload captureFrame() {
    return {"captured", base64Encode("\x89PNG\r\n\x1a\n"), runnerRecord(), runnerEnvelope()};
}

inline CloudImageSource cloudImageSource() {
    // Each digest repeats a different letter, so two swapped fields would show. The lengths are
    // those of hex text: 64 digits for SHA-256, 128 for SHA-512.
    CloudImageSource s;
    s.digest = std::string(64, 'a');
    s.catalogID = "ubuntu-24.04";
    s.sourceURL = "https://example.invalid/ubuntu.img";
    s.sourceFileName = "ubuntu.img";
    s.contentDigest = "sha256:" + std::string(64, 'b');
    // 10 GiB, which is more than 32 bits can hold.
    s.virtualSize = 10737418240ull;
    s.vendorDigest = "sha256:" + std::string(64, 'c');
    s.guestOS = "freebsd";
    s.sha512 = std::string(128, 'd');
    return s;
}

inline CloudImageCatalogEntry catalogEntry() {
    return {"ubuntu-24.04",
            "Ubuntu 24.04 LTS",
            "ubuntu",
            "24.04",
            "arm64",
            "https://example.invalid/ubuntu.img",
            "sha256:" + std::string(64, 'A'),
            std::vector<std::string>{"noble", "ubuntu"},
            "linux",
            "https://example.invalid/SHA256SUMS",
            "LTS"};
}

inline CloudImageCatalog catalog() {
    return {7, Date::fromMillisecondsSince1970(1738316467000), {catalogEntry()}};
}

inline CloudImageTemplatePayload cloudTemplate() {
    return {kVMID, "Ubuntu template", cloudImageSource(), 18446744073709551615ull,
            "/Users/me/VMs", {"A", "B"}};
}

inline MacOSInstallerFilePayload installerFile() {
    return {"UniversalMac_15.2.ipsw", "/Users/me/VMs/Templates/Installers/UniversalMac_15.2.ipsw",
            18446744073709551615ull, "macos-15.2", "macOS Sequoia 15.2",
            Date::fromMillisecondsSince1970(1738316467123)};
}

inline CloudImagesPayload cloudImages() {
    return {{catalogEntry()},
            "bundled",
            Date::fromMillisecondsSince1970(1738316467000),
            {cloudTemplate()},
            std::vector<std::string>{"macos-15.2"},
            std::vector<MacOSInstallerFilePayload>{installerFile()}};
}

inline CloudImageVMRequest cloudVMRequest() {
    CloudImageVMRequest q;
    q.image = "Ubuntu template";
    q.name = "Dev";
    q.cpuCount = 4;
    q.memoryMB = 18446744073709551615ull;
    q.diskSizeGB = 64;
    q.locationID = "L0C0-1";
    q.username = "me";
    q.uid = 501;
    q.fullName = "Me Myself";
    q.sshAuthorizedKeys = {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE me@host"};
    q.userData = "#cloud-config\n";
    q.installGuestAgent = true;
    q.containerRuntime = ContainerRuntime::podman;
    q.mountHome = true;
    q.projectDirectory = "/Users/me/src";
    // Like memoryBallooning below, an explicit false, set so that the written request names the
    // choice.
    q.rosetta = false;
    q.autoForwardPorts = true;
    q.network = "NAT";
    q.iconName = "terminal";
    q.nestedVirtualization = true;
    q.memoryBallooning = false;
    return q;
}

inline MacProvisioningConfig macProvisioning() { return {"Me Myself", "me", "s3cret", true, false}; }

inline MacOSVMRequest macOSVMRequest() {
    return {"macos-latest", "Sonoma", 4, 8192, 18446744073709551615ull, "L0C0-1", macProvisioning()};
}

}  // namespace corvane::samples
