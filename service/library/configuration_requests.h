// The requests that change an existing VM's config.json without touching
// its disks: the whole replace and the field merge of the settings editor,
// the first-boot mark, and the settings activity, the one-line task-history
// entry of a small change. The two updates answer with the change's impact
// and the document as stored, and hand a running VM's runner its new port
// forwards and trust policy at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "models/config/vm_config.h"
#include "protocol/payloads/vm_payloads.h"

namespace corvane::service {

struct LibraryContext;

// updateConfig: state "updated", the impact and the stored document.
// Refuses a configuration whose id isn't the VM's ("updateConfig cannot
// change VM id.") and one whose data disks name files outside the bundle.
VMMutationPayload handleUpdateConfig(const LibraryContext& context, const std::string& vmID, const Bytes& configData);

// updateConfigMerge: the same answer; `baseConfigData` and `newConfigData`
// are JSON objects of a configuration (the editor's start and its result).
VMMutationPayload handleUpdateConfigMerge(const LibraryContext& context, const std::string& vmID,
                                          const Bytes& baseConfigData, const Bytes& newConfigData);

// markBootedOnce: "hasBootedOnce" true and an automatic-setup password
// emptied; state "markedBooted".
VMMutationPayload handleMarkBootedOnce(const LibraryContext& context, const std::string& vmID);

// The after-write step of both updates: the port forwards when they differ
// from `previousForwards`, the trust policy when any of its fields differs.
void pushLiveConfigToRunner(const LibraryContext& context, const VMConfig& written,
                            const std::vector<PortForwardConfig>& previousForwards,
                            const VMTrustPolicy& previousPolicy, const std::string& vmID);

// A finished configChange record "Updated "<name>"" with the detail, for
// the VM the id names; nothing when it can't be found. Never fails.
void recordSettingsActivity(const LibraryContext& context, const std::string& vmID, const std::string& detail);
// "Added a <n> GB ASIF disk".
void recordDiskAdded(const LibraryContext& context, const std::string& vmID, std::uint64_t sizeGB);
// "Attached <last path component>".
void recordISOAttached(const LibraryContext& context, const std::string& vmID, const std::string& path);

// The VM's config.json document from a fresh scan, as replies carry it (a
// stored set-up password as its stand-in); none when that fails.
std::optional<JSONValue> configDocumentValue(const LibraryContext& context, const std::string& vmID);

// Refuses (ServiceError usage) a data disk whose file name is not one plain
// file name of the bundle.
void requirePlainDiskFileNames(const VMConfig& config);

}  // namespace corvane::service
