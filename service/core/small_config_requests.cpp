/*
 * Carries out small changes to one VM's configuration and saved files, and reads two of its JSON
 * files back. A mutation first resolves the caller's string to a library item, then checks its
 * input where it has any to check, and only then edits the document or removes files, so a refused
 * request changes nothing. Config edits go through the injected editor as a step that alters the
 * document in place. What resolving or editing throws reaches the caller of a mutation, while the
 * provisioning and document reads turn it into an empty result.
 */
#include "service/core/small_config_requests.h"

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "service/core/clone_identity.h"
#include "service/core/config_store.h"
#include "service/core/service_error.h"
#include "service/core/start_preflight.h"

namespace corvane::service {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMaxConfigBytes = 16 * 1024 * 1024;

// The ID comes from the resolved item, not from the string the caller sent. `state` names the
// action done, and no edited value is returned.
VMMutationPayload reply(const LibraryItem& vm, std::string state) {
    VMMutationPayload payload;
    payload.state = std::move(state);
    payload.vmID = vm.config.id.string();
    return payload;
}

// `additionalNICs` as a list of objects; anything else counts as empty.
Json nicList(const Json& document) {
    const auto found = document.find("additionalNICs");
    if (found == document.end() || !found->is_array()) return Json::array();
    // One stray entry discards the whole list: `[{"id":"a"}, 5]` comes back as `[]`, and an
    // adapter added to it is then the only one written.
    for (const auto& entry : *found)
        if (!entry.is_object()) return Json::array();
    return *found;
}

}  // namespace

void editConfigFile(const LibraryItem& vm, const std::function<void(Json&)>& step) {
    // Through the one writer of config.json: no other change is lost between
    // this read and write, and the file keeps the store's format.
    ConfigStore::shared().editDocument(vm.bundle / "config.json", step);
}

SmallConfigRequests::SmallConfigRequests(std::function<LibraryItem(const std::string&)> resolve, ConfigEditor edit)
    : resolve_(std::move(resolve)), edit_(std::move(edit)) {}

VMMutationPayload SmallConfigRequests::setUSBPassthroughDevices(const std::string& vm,
                                                                const std::string& devicesJSON) const {
    const auto item = resolve_(vm);
    // With exceptions off, malformed text parses to a discarded value, which is no array and so
    // meets the same refusal as a wrong shape.
    const auto devices = Json::parse(devicesJSON, nullptr, false);
    bool listOfObjects = devices.is_array();
    // An empty array passes and clears the devices; `[{}, 2]` is refused. The accepted list
    // replaces the stored one whole, without merging.
    if (listOfObjects)
        for (const auto& entry : devices) listOfObjects = listOfObjects && entry.is_object();
    if (!listOfObjects) throw ServiceError::invalidRequest();
    edit_(item, [&](Json& document) { document["usbPassthroughDevices"] = devices; });
    return reply(item, "updated");
}

VMMutationPayload SmallConfigRequests::attachISO(const std::string& vm, const std::string& path) const {
    const auto item = resolve_(vm);
    // The disc a start would refuse is refused now, with the start's own
    // sentence, rather than found missing at the next start.
    const auto issues = StartPreflight(PreflightSeams{}).pathAccessIssue(
        path, "Installer image " + path, false, "Choose a disc image that exists, or restore the file.", false);
    if (!issues.empty()) throw ServiceError::usage(issues.front());
    edit_(item, [&](Json& document) { document["installerPath"] = path; });
    return reply(item, "attached");
}

VMMutationPayload SmallConfigRequests::detachISO(const std::string& vm) const {
    const auto item = resolve_(vm);
    // Erasing an absent key does nothing, so detaching twice gives the same reply.
    edit_(item, [](Json& document) { document.erase("installerPath"); });
    return reply(item, "detached");
}

VMMutationPayload SmallConfigRequests::setAutoStart(const std::string& vm, bool value) const {
    const auto item = resolve_(vm);
    // Only turning it on is refused; a template can still have it turned off.
    if (item.config.isTemplate && value)
        throw ServiceError::usage("Templates cannot auto-start. Clone the template first.");
    edit_(item, [&](Json& document) { document["autoStart"] = value; });
    return reply(item, value ? "autoStartEnabled" : "autoStartDisabled");
}

VMMutationPayload SmallConfigRequests::addNIC(const std::string& vm) const {
    const auto item = resolve_(vm);
    edit_(item, [](Json& document) {
        auto list = nicList(document);
        list.push_back(Json{{"id", UUID::random().string()}, {"macAddress", randomMACAddress()}, {"mode", "nat"}});
        document["additionalNICs"] = std::move(list);
    });
    return reply(item, "nicAdded");
}

VMMutationPayload SmallConfigRequests::removeNIC(const std::string& vm, const std::string& nicID) const {
    const auto item = resolve_(vm);
    // Every entry with this ID goes. An ID that matches none still writes the list back and gives
    // the same reply.
    edit_(item, [&](Json& document) {
        Json kept = Json::array();
        for (const auto& entry : nicList(document)) {
            const auto id = entry.find("id");
            // The type is tested before `get`, which throws on a value that isn't a string;
            // entries without a string ID are kept.
            if (id != entry.end() && id->is_string() && id->get<std::string>() == nicID) continue;
            kept.push_back(entry);
        }
        document["additionalNICs"] = std::move(kept);
    });
    return reply(item, "nicRemoved");
}

VMMutationPayload SmallConfigRequests::discardSavedState(const std::string& vm) const {
    const auto item = resolve_(vm);
    removeSavedSession(item.bundle);
    return reply(item, "discarded");
}

void removeSavedSession(const fs::path& bundle) {
    for (const char* name : {"state.vzsave", "state.screenshot.png", "state.config.json", "state.manifest.json",
                             "state.restore-failed.json"}) {
        // With an error code, a file that can't be removed doesn't throw, so the remaining names
        // are still tried.
        std::error_code ignored;
        fs::remove(bundle / name, ignored);
    }
}

void SmallConfigRequests::storeProvisioningStatus(const std::string& vmID,
                                                  const std::optional<std::string>& detail) const {
    if (!detail) return;
    try {
        // Decoded only as a check: a throw here skips the write, and the file gets the text as it
        // came, not encoded again. The caller isn't told of a failure.
        fromJSON<AgentProvisioningStatus>(Json::parse(*detail));
        const auto item = resolve_(vmID);
        platform::writeFileAtomically(item.bundle / "provisioning.json", *detail);
    } catch (const std::exception&) {
    }
}

std::optional<AgentProvisioningStatus> readProvisioningStatus(const LibraryItem& vm) {
    // Without cloud-init the file isn't read, even if one lies in the bundle.
    if (!vm.config.cloudInit) return std::nullopt;
    try {
        return fromJSON<AgentProvisioningStatus>(
            Json::parse(platform::readFile(vm.bundle / "provisioning.json", kMaxConfigBytes)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Json> SmallConfigRequests::configDocumentForReply(const std::string& vmID) const {
    try {
        const auto item = resolve_(vmID);
        auto document = Json::parse(platform::readFile(item.bundle / "config.json", kMaxConfigBytes));
        // Valid JSON that is no object, such as `[]`, counts as no document.
        if (!document.is_object()) return std::nullopt;
        return document;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace corvane::service
