// The control commands that act on a running VM's devices and push changed
// settings into it: USB mass storage, the memory balloon, network
// attachments, port forwards, the trust policy, guest information and a
// captured frame of the display.
#include <charconv>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/json_coding.h"
#include "models/config/guest_tools_config.h"
#include "models/config/nic_config.h"
#include "models/config/port_forward_config.h"
#include "models/config/vm_config.h"
#include "runner/agentclient/agent_client.h"
#include "protocol/agentwire/agent_payloads.h"
#include "runner/agentclient/guest_agent_host.h"
#include "runner/process/runner_controller.h"
#include "runner/runtime/vm_runtime.h"

namespace corvane::runner {
namespace fs = std::filesystem;

namespace {

// The envelope of a successful reply. Failures leave through runnerErrorReply() instead.
Json ok(Json result) {
    Json reply = Json::object();
    reply["ok"] = true;
    reply["result"] = std::move(result);
    return reply;
}

Json usbDevicesJSON(const std::vector<runtime::VMRuntime::USBDeviceRecord>& devices) {
    Json list = Json::array();
    for (const auto& device : devices) {
        Json entry = Json::object();
        entry["uuid"] = device.uuid;
        entry["kind"] = device.kind;
        entry["attached"] = device.attached;
        list.push_back(std::move(entry));
    }
    return list;
}

Json balloonJSON(const runtime::VMRuntime::MemoryBalloonStatus& status) {
    Json balloon = Json::object();
    balloon["enabled"] = status.enabled;
    balloon["configuredMemoryMB"] = status.configuredMemoryMB;
    // Left out, rather than sent as null, when the status has no minimum.
    if (status.minimumTargetMB) balloon["minimumTargetMB"] = *status.minimumTargetMB;
    balloon["targetMemoryMB"] = status.targetMemoryMB;
    return balloon;
}

Json connectedJSON(const std::vector<bool>& states) {
    Json list = Json::array();
    // Naming the type bool turns the proxy that vector<bool> yields into a real bool before it
    // reaches Json. The order of the states is kept.
    for (bool connected : states) list.push_back(connected);
    return list;
}

Json stateOnly(const char* state) {
    Json result = Json::object();
    result["state"] = state;
    return result;
}

// An unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    // from_chars takes no leading plus, so one is removed here; "++5" still fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number that fits: "12MB" stops at the M, "-5" has no unsigned
    // reading and 18446744073709551616 overflows, so all three give nullopt.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Like parseUnsigned(), but a minus is allowed: "-1" gives -1, so a caller that wants an index has
// to refuse negatives itself.
std::optional<long> parseSigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Null when the VM has no runtime handle as well as when its handle has no guest agent, so callers
// check the result. It is looked up anew on each call instead of being kept.
std::shared_ptr<agent::GuestAgentHost> RunnerController::agentHost() const {
    const auto handle = runtime_->handle(options_.vmID);
    return handle ? handle->guestAgent : nullptr;
}

// Compares the name with one command after another; each branch ends in its own reply. An unknown
// name gives nullopt, which the caller can tell from a reply that carries an error. Only trim,
// guestInfo's environment query and nothing else catch exceptions, so others reach the awaiting
// caller. The coroutine holds both parameters by reference: they must stay alive until it
// finishes.
asio::awaitable<std::optional<Json>> RunnerController::handleDeviceCommand(const std::string& name,
                                                                            const std::vector<std::string>& arguments) {
    const UUID& id = options_.vmID;
    if (name == "attachUSBMassStorage") {
        if (arguments.empty() || arguments[0].empty())
            co_return runnerErrorReply("attachUSBMassStorage requires a disk image path.");
        const fs::path image(arguments[0]);
        // With an error code, a path that can't be examined counts as not found instead of
        // throwing.
        std::error_code error;
        if (!fs::exists(image, error)) co_return runnerErrorReply("Disk image not found: " + arguments[0]);
        co_await runtime_->attachUSBMassStorage(id, image);
        Json result = stateOnly("attached");
        result["path"] = image.string();
        // Read after the attach has finished, so the list shows its outcome.
        result["usbDevices"] = usbDevicesJSON(runtime_->listUSBDevices(id));
        co_return ok(std::move(result));
    }
    if (name == "attachAgentImage") {
        // Both checks come before guestToolsImage() is awaited, so a refused request does none of
        // that work.
        if (!config_) co_return runnerErrorReply("VM config is not loaded.");
        if (!config_->guestTools.allowRuntimeUSBAttach)
            co_return runnerErrorReply("Runtime guest tools attach is disabled for this VM.");
        const fs::path image = co_await guestToolsImage();
        co_await runtime_->attachUSBMassStorage(id, image);
        Json result = stateOnly("attached");
        result["path"] = image.string();
        co_return ok(std::move(result));
    }
    if (name == "trim") {
        const auto host = agentHost();
        // Null without a host, with a host that isn't connected and with one that has no client;
        // all three give the same error.
        const auto client = host && host->isConnected() ? host->agentClient() : nullptr;
        if (!client) co_return runnerErrorReply("The guest agent isn't connected.");
        // Stays empty when trim() throws, so the one check after the try block decides between
        // error and result.
        std::optional<agent::AgentTrimResponsePayload> reply;
        try {
            reply = co_await client->trim();
        } catch (const std::exception&) {
            // A refusal, a failed exchange and an agent too old to know the
            // request all mean the same to the user.
        }
        if (!reply)
            co_return runnerErrorReply(
                "The guest agent couldn't trim (it may be too old \u2014 reinstall guest tools).");
        Json result = stateOnly("trimmed");
        result["trimmedBytes"] = reply->totalTrimmedBytes();
        co_return ok(std::move(result));
    }
    if (name == "listUSB") {
        Json result = stateOnly("listed");
        result["usbDevices"] = usbDevicesJSON(runtime_->listUSBDevices(id));
        co_return ok(std::move(result));
    }
    if (name == "guestInfo") {
        const auto host = agentHost();
        const bool connected = host && host->isConnected();
        Json result = stateOnly("live");
        result["toolsConnected"] = connected;
        // The version can be missing even while connected. Then agentBuild and agentOutdated are
        // both absent, while toolsConnected is still reported. A version without a build gives an
        // empty agentBuild.
        if (connected && host->version()) {
            result["agentBuild"] = host->version()->build.value_or("");
            result["agentOutdated"] = host->isOutdated();
        }
        std::optional<Json> environment;
        try {
            const GuestEnvironmentPayload payload = co_await runtime_->guestInfo(id);
            // Encoding the payload and parsing it back gives the reply the same field names as its
            // coded form. A failure on the way only leaves out "environment"; the reply is still
            // ok.
            Json decoded = parseJSON(encodeJSON(payload));
            if (decoded.is_object()) environment = std::move(decoded);
        } catch (const std::exception&) {
            // Left out: the command reports what it knows.
        }
        if (environment) result["environment"] = std::move(*environment);
        co_return ok(std::move(result));
    }
    if (name == "detachUSB") {
        // A missing argument and text that is no UUID both end up as nullopt and share one error.
        const auto device = arguments.empty() ? std::nullopt : UUID::parse(arguments[0]);
        if (!device) co_return runnerErrorReply("detachUSB requires an attached USB device UUID.");
        co_await runtime_->detachUSBDevice(id, *device);
        Json result = stateOnly("detached");
        result["uuid"] = device->string();
        result["usbDevices"] = usbDevicesJSON(runtime_->listUSBDevices(id));
        co_return ok(std::move(result));
    }
    if (name == "memoryBalloonStatus") {
        Json result = stateOnly("listed");
        result["balloon"] = balloonJSON(runtime_->memoryBalloonStatus(id));
        co_return ok(std::move(result));
    }
    if (name == "setMemoryBalloonTarget") {
        const auto target = arguments.empty() ? std::nullopt : parseUnsigned(arguments[0]);
        // Zero is refused together with missing and malformed text.
        if (!target || *target == 0)
            co_return runnerErrorReply("setMemoryBalloonTarget requires a target memory size in MB.");
        Json result = stateOnly("updated");
        // The reply shows the status that the runtime returns, not the number that was asked for.
        result["balloon"] = balloonJSON(runtime_->setMemoryBalloonTarget(id, *target));
        co_return ok(std::move(result));
    }
    if (name == "setNetworkAttachment") {
        // The arguments go by position: NIC index, mode, bridged interface, network UUID. An empty
        // string skips a place, so ["1","","br0"] sets index 1 and the interface and leaves mode
        // and network unset.
        const auto index = arguments.empty() ? std::nullopt : parseSigned(arguments[0]);
        if (!index || *index < 0) co_return runnerErrorReply("setNetworkAttachment requires a NIC index.");
        // An absent or empty mode is passed on as nullopt, but an unknown word is an error, raised
        // before the runtime is touched.
        std::optional<NICConfig::Mode> mode;
        if (arguments.size() > 1 && !arguments[1].empty()) {
            const std::string& text = arguments[1];
            if (text == "nat") mode = NICConfig::Mode::nat;
            else if (text == "bridged") mode = NICConfig::Mode::bridged;
            else if (text == "vmnet") mode = NICConfig::Mode::vmnet;
            else co_return runnerErrorReply("Unknown network mode \u201C" + text + "\u201D.");
        }
        std::optional<std::string> bridged;
        if (arguments.size() > 2 && !arguments[2].empty()) bridged = arguments[2];
        std::optional<UUID> network;
        if (arguments.size() > 3 && !arguments[3].empty()) network = UUID::parse(arguments[3]);
        runtime_->setNetworkAttachment(id, *index, mode, bridged, network);
        Json result = stateOnly("updated");
        result["connected"] = connectedJSON(runtime_->networkAttachmentStates(id));
        co_return ok(std::move(result));
    }
    if (name == "networkAttachmentStates") {
        Json result = stateOnly("listed");
        result["connected"] = connectedJSON(runtime_->networkAttachmentStates(id));
        co_return ok(std::move(result));
    }
    if (name == "captureFrame") {
        // Needs the loaded config as well as a running handle. Having no VM or no frame is not an
        // error here: the reply is ok, with the state "unavailable" or "noView".
        const auto handle = config_ ? runtime_->handle(config_->id) : nullptr;
        if (!handle) co_return ok(stateOnly("unavailable"));
        const auto frame = handle->captureFrame(640, true);
        if (!frame) co_return ok(stateOnly("noView"));
        Json result = stateOnly("captured");
        // JSON strings hold text, so the frame's bytes travel as base64.
        result["frameData"] = base64Encode(*frame);
        co_return ok(std::move(result));
    }
    if (name == "updatePortForwards") {
        if (arguments.empty()) co_return runnerErrorReply("updatePortForwards requires a JSON payload.");
        auto forwards = decodeJSON<std::vector<PortForwardConfig>>(arguments[0]);
        // A copy for the config, made before the list is moved to the host below. Without a host
        // the config is still updated and the reply is still ok.
        if (config_) config_->portForwards = forwards;
        long enabled = 0;
        // Counts the enabled forwards only: three forwards with one disabled report 2. This too
        // has to come before the move.
        for (const auto& forward : forwards) enabled += forward.enabled ? 1 : 0;
        if (const auto host = agentHost()) host->updatePortForwards(std::move(forwards));
        Json result = stateOnly("portForwardsUpdated");
        result["count"] = enabled;
        co_return ok(std::move(result));
    }
    if (name == "updateTrustPolicy") {
        if (arguments.empty()) co_return runnerErrorReply("updateTrustPolicy requires a JSON payload.");
        const auto policy = decodeJSON<VMTrustPolicy>(arguments[0]);
        if (config_) config_->trustPolicy = policy;
        if (const auto host = agentHost()) {
            host->setTrustPolicy(policy);
            // Restarted after the new policy is set, so the timer starts under it, and only while
            // an agent is connected.
            if (host->isConnected()) host->restartClipboardTimer();
        }
        Json result = stateOnly("trustPolicyUpdated");
        // Reports the effective setting that the policy works out to, which the caller can't read
        // off its own payload.
        result["clipboard"] = std::string(enumName(policy.effectiveClipboardSharing()));
        co_return ok(std::move(result));
    }
    if (name == "transferFiles") {
        const auto given = argumentValue("--operation-id", arguments);
        const std::optional<UUID> parsed = given ? UUID::parse(*given) : std::nullopt;
        // Without a usable id a random one is made. The reply returns it, so the caller can name
        // this transfer in a later cancelTransfer.
        const UUID operation = parsed ? *parsed : UUID::random();
        const std::vector<std::string> paths = transferPathArguments(arguments);
        if (paths.empty()) co_return runnerErrorReply("transferFiles requires at least one path.");
        std::vector<fs::path> urls;
        // Every path is checked before anything starts, so one missing path refuses the whole
        // request and no partial upload begins.
        for (const auto& path : paths) {
            std::error_code error;
            if (!fs::exists(path, error)) co_return runnerErrorReply("One or more transfer paths do not exist.");
            urls.emplace_back(path);
        }
        const auto host = agentHost();
        if (!host) co_return runnerErrorReply("Guest agent is not available. Enable the virtio socket device for this VM.");
        // cancelTransfer compares its id with this one, so it is recorded before the upload
        // starts.
        activeTransferOperationID_ = operation;
        host->startUpload(std::move(urls));
        Json result = stateOnly("transferring");
        result["operationID"] = operation.string();
        // Taken from paths because urls has been moved from. A directory counts as one.
        result["fileCount"] = static_cast<long>(paths.size());
        co_return ok(std::move(result));
    }
    if (name == "agentSetup") co_return runAgentSetup(arguments.empty() ? std::string("status") : arguments[0]);
    if (name == "cancelTransfer") {
        const auto given = argumentValue("--operation-id", arguments);
        const std::optional<UUID> requested = given ? UUID::parse(*given) : std::nullopt;
        // With an id, the known transfers are searched first. An inbound match is cancelled by
        // itself and the active upload goes on; otherwise control falls through to the active
        // transfer.
        if (requested) {
            // A guest-to-host transfer is cancelled alone.
            for (const auto& [transferID, transfer] : transfers_) {
                if (transfer.operationID != *requested) continue;
                // An upload is cancelled through the host's active transfer below, so the search
                // ends here.
                if (transfer.outbound) break;
                // Inbound cancellations are noted under the transfer's own id, the active upload's
                // under its operation id; both kinds share this set.
                cancelledTransferOperations_.insert(transferID);
                if (const auto host = agentHost()) host->cancelInboundDownload(transferID);
                co_return ok(stateOnly("cancelled"));
            }
        }
        // Keeps a late cancel from hitting the wrong upload: asking for A while B is active is an
        // error. Without an id, whatever is active is cancelled.
        if (requested && activeTransferOperationID_ && *activeTransferOperationID_ != *requested)
            co_return runnerErrorReply("No active transfer operation with id " + requested->string() + ".");
        if (activeTransferOperationID_) cancelledTransferOperations_.insert(*activeTransferOperationID_);
        if (const auto host = agentHost()) host->cancelActiveTransfer();
        co_return ok(stateOnly("cancelled"));
    }
    co_return std::nullopt;
}

// Gives the word after the first occurrence of the flag, whatever that word looks like:
// ["--operation-id","A","/tmp/x"] gives "A". A flag in last place has no value and gives nullopt.
std::optional<std::string> argumentValue(const std::string& flag, const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == flag) {
            if (i + 1 < arguments.size()) return arguments[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The counterpart of argumentValue(): it drops the flag and its value and keeps the rest in order,
// so ["--operation-id","A","/tmp/x"] gives ["/tmp/x"]. Any other word counts as a path, even one
// that starts with dashes.
std::vector<std::string> transferPathArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--operation-id") {
            ++i;  // its value, when there is one
            continue;
        }
        paths.push_back(arguments[i]);
    }
    return paths;
}

}  // namespace corvane::runner
