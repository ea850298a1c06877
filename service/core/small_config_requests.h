// The requests that change one or two keys of a VM's `config.json` without
// the full configuration update: the USB passthrough list, the installer
// image, auto-start, extra network adapters; and beside them discarding a
// suspended session, keeping the provisioning status a runner reports, and
// the document for an update's reply. The edits work on the raw JSON
// object, so keys this build doesn't know survive them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/coding_fwd.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "service/core/library_item.h"

namespace corvane::service {

// One edit of the document through the configuration store: reads
// `config.json`, applies the step, writes the whole object back in the
// store's format by atomic replacement. A file that can't be read or isn't
// an object is an error and stays unchanged.
using ConfigEditor = std::function<void(const LibraryItem& vm, const std::function<void(Json&)>& step)>;
void editConfigFile(const LibraryItem& vm, const std::function<void(Json&)>& step);

class SmallConfigRequests {
public:
    // `resolve` scans the library and finds the VM a request names; it
    // throws the request's error when it can't.
    SmallConfigRequests(std::function<LibraryItem(const std::string& vm)> resolve, ConfigEditor edit = editConfigFile);

    VMMutationPayload setUSBPassthroughDevices(const std::string& vm, const std::string& devicesJSON) const;
    // Refuses (usage) a disc that a start would refuse: missing, a folder or
    // unreadable, with the start's sentence about it.
    VMMutationPayload attachISO(const std::string& vm, const std::string& path) const;
    VMMutationPayload detachISO(const std::string& vm) const;
    VMMutationPayload setAutoStart(const std::string& vm, bool value) const;
    VMMutationPayload addNIC(const std::string& vm) const;
    VMMutationPayload removeNIC(const std::string& vm, const std::string& nicID) const;
    VMMutationPayload discardSavedState(const std::string& vm) const;

    // Keeps a runner's provisioning report in "provisioning.json", as sent,
    // when it decodes and its VM is found; skips silently otherwise.
    void storeProvisioningStatus(const std::string& vmID, const std::optional<std::string>& detail) const;

    // The VM's document as this scan read it; none when it can't be found.
    std::optional<Json> configDocumentForReply(const std::string& vmID) const;

private:
    std::function<LibraryItem(const std::string&)> resolve_;
    ConfigEditor edit_;
};

// Deletes the saved-session files of a bundle; skips what it can't delete.
void removeSavedSession(const std::filesystem::path& bundle);

// The kept status, for a VM with a cloud-init configuration.
std::optional<AgentProvisioningStatus> readProvisioningStatus(const LibraryItem& vm);

}  // namespace corvane::service
