// Replies of the requests that read the VM library, check whether a VM can
// start, and change one VM's configuration, disks or place in the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "models/config/config_mutation_impact.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "protocol/records/json_value.h"

namespace corvane {

// One VM or template as the library replies show it.
struct VMSummaryPayload {
    std::string id;
    std::string name;
    std::string os;  // "macOS" or "linux"
    // "installing", the live runner's state ("unresponsive" when it does not
    // answer), or without a runner "suspended" or "stopped".
    std::string state;
    std::int64_t cpuCount = 0;
    std::int64_t memoryMB = 0;
    std::int64_t diskSizeGB = 0;
    std::string bundlePath;
    // Each as the JSON object stored in the configuration file.
    std::vector<JSONValue> portForwards;
    std::optional<RunnerRecordPayload> runner;
    std::optional<JSONValue> config;
    // Snapshot summaries as plain JSON, when the request asked for them.
    std::optional<std::vector<JSONValue>> snapshots;
    std::optional<bool> isTemplate;
    std::optional<AgentProvisioningStatus> provisioning;
    std::optional<std::vector<AutoPortForward>> autoForwards;
    std::optional<bool> isCloudImage;
    std::optional<RestoreFailurePayload> restoreFailure;
    // Base layers plus the writable overlay; absent for a single-file disk.
    std::optional<std::int64_t> diskLayers;
    // Absent when the service cannot see every location and VM.
    std::optional<std::uint64_t> reclaimableLayerBytes;

    CORVANE_RECORD(VMSummaryPayload)
};

// Reply of list.
struct VMListPayload {
    std::vector<VMSummaryPayload> vms;

    CORVANE_RECORD(VMListPayload)
};

// Reply of library; every field is always written.
struct LibraryPayload {
    std::vector<VMSummaryPayload> vms;
    std::string vmRoot;
    std::string generatedAt;  // date text, carried as plain text
    std::int64_t durationMS = 0;
    std::vector<LibraryLoadIssuePayload> loadErrors;
    std::int64_t skippedCount = 0;

    CORVANE_RECORD(LibraryPayload)
};

// Reply of the requests that change one VM.
struct VMMutationPayload {
    // One word naming what was done ("updated", "diskAdded", "diskRemoved",
    // "expanded", "converted", ...); readers take it as an opaque confirmation.
    std::string state;
    std::optional<std::string> vmID;
    std::optional<std::string> bundlePath;
    std::optional<std::string> diskID;
    std::optional<std::string> fileName;
    std::optional<std::uint64_t> newSizeGB;
    std::optional<std::vector<JSONValue>> portForwards;
    std::optional<ConfigMutationImpact> configImpact;
    std::optional<JSONValue> config;
    std::optional<std::vector<std::string>> warnings;

    CORVANE_RECORD(VMMutationPayload)
};

// Reply of checkStart.
struct StartPreflightPayload {
    std::string vmID;
    std::vector<std::string> issues;  // empty when the VM can start

    CORVANE_RECORD(StartPreflightPayload)
};

}  // namespace corvane
