/*
 * Answers the requests that change a VM's configuration and records such changes as activity. An
 * update resolves the VM, checks the editor's configuration against it, and hands the write to the
 * config store updates together with two callbacks: the disk name check before the write and the
 * push to the runner after it. The reply is then read back by resolving the VM again, not taken
 * from the submitted data.
 */
#include "service/library/configuration_requests.h"

#include <filesystem>
#include <optional>

#include "base/json_coding.h"
#include "models/disks/disk_attachment.h"
#include "protocol/records/json_value.h"
#include "service/core/clone_identity.h"
#include "service/core/config_store.h"
#include "service/core/service_error.h"
#include "service/core/shared_handler_routines.h"
#include "service/core/vm_resolution.h"
#include "service/dispatch/vm_summary.h"
#include "service/library/config_store_updates.h"
#include "service/library/library_context.h"
#include "service/library/network_choice.h"

namespace corvane::service {
namespace {

VMConfig decodeConfig(const Bytes& data) { return readVMConfigJSON(data.data); }

// Called before the write, so a configuration meant for another VM is refused with the file
// untouched.
void requireSameID(const VMConfig& updated, const VMItem& vm) {
    if (updated.id != vm.config.id) throw ServiceError::usage("updateConfig cannot change VM id.");
}

VMMutationPayload updatedPayload(const LibraryContext& context, const VMItem& vm, const ConfigUpdateResult& result) {
    VMMutationPayload payload;
    payload.state = "updated";
    payload.vmID = vmIDOf(vm.config);
    payload.configImpact = result.impact;
    payload.config = configDocumentValue(context, vmIDOf(vm.config));
    return payload;
}

AfterConfigWrite liveConfigPush(const LibraryContext& context, const VMItem& vm) {
    // The values the scan read before the write: what the runner has now.
    return [&context, forwards = vm.config.portForwards, policy = vm.config.trustPolicy,
            id = vmIDOf(vm.config)](const VMConfig& written) {
        pushLiveConfigToRunner(context, written, forwards, policy, id);
    };
}

}  // namespace

// Runs as the ConfigCheck on the finished result. In a merge that includes disks the editor didn't
// touch, so a bad name already in the file refuses the save as well.
void requirePlainDiskFileNames(const VMConfig& config) {
    for (const auto& disk : config.additionalDisks) {
        if (isPlainFileName(disk.fileName)) continue;
        throw ServiceError::usage("The data disk file name " + inQuotes(disk.fileName) +
                                  " isn't a plain file name in the VM's folder, so Corvane didn't save the "
                                  "settings. Use a name without \"/\" and try again.");
    }
}

VMMutationPayload handleUpdateConfig(const LibraryContext& context, const std::string& vmID, const Bytes& configData) {
    const VMItem vm = context.resolve(vmID);
    const VMConfig updated = decodeConfig(configData);
    requireSameID(updated, vm);
    requireChosenNetworks(updated, &vm.config);
    const auto result = updateConfigFile(ConfigStore::shared(), vm.configURL, updated, liveConfigPush(context, vm),
                                         requirePlainDiskFileNames);
    return updatedPayload(context, vm, result);
}

VMMutationPayload handleUpdateConfigMerge(const LibraryContext& context, const std::string& vmID,
                                          const Bytes& baseConfigData, const Bytes& newConfigData) {
    const VMItem vm = context.resolve(vmID);
    // Decoded only for the checks on id and networks. The merge below gets the raw bytes, since a
    // round trip through VMConfig would lose keys it doesn't know.
    const VMConfig edited = decodeConfig(newConfigData);
    requireSameID(edited, vm);
    // What the edit itself leaves without an attachment: the editor's own
    // starting point may hold an adapter that was left so before.
    std::optional<VMConfig> base;
    try {
        base = decodeConfig(baseConfigData);
    } catch (const std::exception&) {
        base = vm.config;  // the merge tells what is wrong with the base
    }
    // base holds a value on both paths above, so the dereference needs no test.
    requireChosenNetworks(edited, &*base);
    const auto result = mergeConfigFile(ConfigStore::shared(), vm.configURL, baseConfigData.data, newConfigData.data,
                                        liveConfigPush(context, vm), requirePlainDiskFileNames);
    return updatedPayload(context, vm, result);
}

VMMutationPayload handleMarkBootedOnce(const LibraryContext& context, const std::string& vmID) {
    const VMItem vm = context.resolve(vmID);
    // Flag and password change share one edit and so reach the file in the same write. No id check
    // or runner push is involved, and the reply carries neither impact nor config.
    ConfigStore::shared().editDocument(vm.configURL, [](Json& document) {
        document["hasBootedOnce"] = true;
        blankProvisioningPasswordAfterFirstBoot(document);
    });
    VMMutationPayload payload;
    payload.state = "markedBooted";
    payload.vmID = vmIDOf(vm.config);
    return payload;
}

void pushLiveConfigToRunner(const LibraryContext& context, const VMConfig& written,
                            const std::vector<PortForwardConfig>& previousForwards,
                            const VMTrustPolicy& previousPolicy, const std::string& vmID) {
    // Without a runner push the change simply stays in the file.
    if (!context.runnerPush) return;
    // Each part is sent only if it differs from what the scan had read: a save that changes just
    // cpuCount sends nothing.
    if (written.portForwards != previousForwards)
        context.runnerPush->pushPortForwards(vmID, portForwardsJSON(written.portForwards));
    if (!(written.trustPolicy == previousPolicy)) context.runnerPush->pushTrustPolicy(vmID, written.trustPolicy);
}

// Runs after a change that already stands, so a failure in here, filing included, is swallowed and
// not passed to the caller.
void recordSettingsActivity(const LibraryContext& context, const std::string& vmID, const std::string& detail) {
    try {
        const VMItem vm = context.resolve(vmID);
        auto record = instantaneousRecord(context, DurableOperationKind::configChange,
                                          "Updated " + inQuotes(vm.config.name));
        // Takes the id of the resolved VM, not the argument as it was passed.
        record.vmID = vmIDOf(vm.config);
        record.vmName = vm.config.name;
        record.detail = detail;
        context.file(std::move(record));
    } catch (const std::exception&) {
        // A VM that can't be found gets no record; the change itself is made.
    }
}

void recordDiskAdded(const LibraryContext& context, const std::string& vmID, std::uint64_t sizeGB) {
    recordSettingsActivity(context, vmID, "Added a " + std::to_string(sizeGB) + " GB ASIF disk");
}

// Only the file name is recorded: "/isos/debian.iso" gives "Attached debian.iso".
void recordISOAttached(const LibraryContext& context, const std::string& vmID, const std::string& path) {
    recordSettingsActivity(context, vmID, "Attached " + std::filesystem::path(path).filename().string());
}

// Answers nullopt both for a VM without a document and for one that fails to resolve, so a reply
// after a finished write can't fail here.
std::optional<JSONValue> configDocumentValue(const LibraryContext& context, const std::string& vmID) {
    try {
        const VMItem vm = context.resolve(vmID);
        if (!vm.document) return std::nullopt;
        // As every reply carries it: a stored set-up password goes as its
        // stand-in, never in clear.
        return summaryConfigValue(*vm.document);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace corvane::service
