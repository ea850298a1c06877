/*
 * Carries a request from its kind to its reply: a row for the kind says how the handler runs and
 * which steps follow, and the table holds the handlers themselves. dispatch finds the row, copies
 * the handler out, runs it awaited, through offPool or inline, and turns a std::exception into a
 * failed response. It then walks the row's steps, which write activity records, publish events and
 * schedule refreshes, before it returns the response. Handlers, seams and control states share one
 * lock, held for a lookup or a swap but not while a handler runs. The recovery follow-ups reach
 * the same control states through the table.
 */
#include "service/dispatch/dispatch_table.h"

#include <stdexcept>
#include <type_traits>

#include "base/json_coding.h"
#include "protocol/records/durable_operation.h"
#include "protocol/records/service_event.h"
#include "service/core/control_server.h"
#include "service/core/request_origin.h"
#include "service/core/runner_registry.h"
#include "service/core/start_tasks.h"
#include "service/core/vm_resolution.h"
#include "service/dispatch/control_handlers.h"
#include "service/dispatch/macos_install.h"
#include "service/dispatch/snapshot_calls.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

using K = RequestKind;
using R = HandlerRun;
using A = AfterStep;

// Steps run from left to right. A::reply does nothing in runStep: dispatch returns the response
// after the last step, so a step listed behind it still runs before the response is handed back.
const std::vector<AfterStep> kReplyOnly{A::reply};
// Both steps need a successful response. After a failure dispatch lets through only the steps
// whose names end in Both, so a refused stop leaves no lifecycle record and publishes no event.
const std::vector<AfterStep> kLifecycle{A::lifecycleRecord, A::stateEvent, A::reply};
// The Both step runs on success and on refusal alike, so a refused USB attach still enters the
// history, as a failed change.
const std::vector<AfterStep> kForwardedSetting{A::reply, A::settingsRecordBoth};
const std::vector<AfterStep> kEventThenReply{A::requestEvent, A::reply};
const std::vector<AfterStep> kRefreshEventReply{A::sshRefresh, A::requestEvent, A::reply};
const std::vector<AfterStep> kEventReplySetting{A::requestEvent, A::reply, A::settingsRecordBoth};
const std::vector<AfterStep> kEventReplyNetwork{A::requestEvent, A::reply, A::networkRecordBoth};

// A row gives the kind, the way its handler runs, the name of the reply's payload, a text, whether
// the server's core can answer without a handler (`servedByCore`), and the steps afterwards. A new
// request kind needs a row here, because dispatchRow throws for a kind it can't find.
std::vector<DispatchRow> makeRows() {
    return {
        {K::ping, R::inlined, "ServiceInfoPayload", "", true, kReplyOnly},
        {K::status, R::inlined, "ServiceInfoPayload", "", true, kReplyOnly},
        {K::shutdown, R::inlined, "ServiceInfoPayload", "", true, kReplyOnly},
        {K::installAgent, R::inlined, "AgentManagementPayload", "", true, kReplyOnly},
        {K::uninstallAgent, R::inlined, "AgentManagementPayload", "", true, kReplyOnly},
        {K::agentStatus, R::inlined, "AgentManagementPayload", "", true, kReplyOnly},
        {K::xpcServiceName, R::inlined, "XPCServiceNamePayload", "", true, kReplyOnly},
        {K::library, R::blocking, "LibraryPayload", "", false, kReplyOnly},
        {K::list, R::blocking, "VMListPayload", "", false, kReplyOnly},
        {K::show, R::inlined, "VMSummaryPayload", "", false, kReplyOnly},
        {K::checkStart, R::blocking, "StartPreflightPayload", "", false, kReplyOnly},
        {K::start, R::blocking, "LifecyclePayload", "selector", false, kLifecycle},
        {K::stop, R::awaited, "LifecyclePayload", "selector", false, kLifecycle},
        {K::powerOff, R::awaited, "LifecyclePayload", "selector", false, kLifecycle},
        {K::suspend, R::awaited, "LifecyclePayload", "selector", false, kLifecycle},
        {K::pause, R::awaited, "LifecyclePayload", "selector", false, {A::lifecycleRecord, A::requestEvent, A::reply}},
        // Awaited when a live runner is told to resume, blocking when the VM
        // starts from its saved session: the handler chooses.
        {K::resume, R::awaited, "LifecyclePayload", "selector", false, kLifecycle},
        {K::restart, R::awaited, "LifecyclePayload", "selector", false, kLifecycle},
        {K::showWindow, R::awaited, "LifecyclePayload", "", false, kReplyOnly},
        {K::hideWindow, R::awaited, "LifecyclePayload", "", false, kReplyOnly},
        {K::captureFrame, R::awaited, "CaptureFramePayload", "", false, kReplyOnly},
        {K::guestInfo, R::awaited, "VMGuestNetworkPayload", "", false, kReplyOnly},
        {K::transferFiles, R::awaited, "LifecyclePayload", "", false, kReplyOnly},
        {K::cancelTransfer, R::awaited, "LifecyclePayload", "", false, kReplyOnly},
        {K::attachAgentImage, R::awaited, "LifecyclePayload", "", false, kForwardedSetting},
        {K::attachUSBMassStorage, R::awaited, "LifecyclePayload", "", false, kForwardedSetting},
        {K::listUSB, R::awaited, "LifecyclePayload", "", false, kReplyOnly},
        {K::detachUSB, R::awaited, "LifecyclePayload", "", false, kForwardedSetting},
        {K::setNetworkAttachment, R::awaited, "LifecyclePayload", "", false,
         {A::firewallRefresh, A::reply, A::settingsRecordBoth}},
        {K::networkAttachmentStates, R::awaited, "LifecyclePayload", "", false, kReplyOnly},
        {K::memoryBalloonStatus, R::awaited, "LifecyclePayload", "", false, kReplyOnly},
        {K::setMemoryBalloonTarget, R::awaited, "LifecyclePayload", "", false, kForwardedSetting},
        {K::trimDisk, R::awaited, "LifecyclePayload", "", false, kReplyOnly},
        {K::recordActivity, R::inlined, "AckPayload", "", false, kReplyOnly},
        {K::purgeTaskHistory, R::inlined, "AckPayload", "", false, kReplyOnly},
        {K::listOperations, R::inlined, "OperationListPayload", "", false, kReplyOnly},
        {K::activityHistory, R::inlined, "TaskHistoryPayload", "", false, kReplyOnly},
        {K::operationStatus, R::inlined, "OperationStatusPayload", "", false, kReplyOnly},
        {K::cancelOperation, R::inlined, "LifecyclePayload", "", false, kReplyOnly},
        {K::addPortForward, R::inlined, "VMMutationPayload", "", false, kEventReplyNetwork},
        {K::removePortForward, R::inlined, "VMMutationPayload", "", false, kEventReplyNetwork},
        {K::listSnapshots, R::inlined, "SnapshotsListPayload", "", false, kReplyOnly},
        {K::takeSnapshot, R::awaited, "SnapshotMutationPayload", "selector", false, kEventThenReply},
        {K::cancelSnapshot, R::awaited, "LifecyclePayload", "", false, kReplyOnly},
        {K::deleteSnapshot, R::inlined, "VMMutationPayload", "selector", false, kEventThenReply},
        {K::revertSnapshot, R::awaited, "SnapshotMutationPayload", "selector", false, kEventThenReply},
        // An export changes no snapshot, but the list announces it so that
        // whoever shows the VM's snapshots learns of the package.
        {K::exportSnapshot, R::blocking, "SnapshotMutationPayload", "selector", false, kEventThenReply},
        {K::createVM, R::blocking, "VMMutationPayload", "", false, kRefreshEventReply},
        {K::createVMFromCloudImage, R::blocking, "VMMutationPayload", "", false, kRefreshEventReply},
        {K::cloudImages, R::blocking, "CloudImagesPayload", "", false, kReplyOnly},
        {K::pullCloudImage, R::blocking, "CloudImageTemplatePayload", "", false, kReplyOnly},
        {K::fetchMacOSInstaller, R::blocking, "MacOSInstallerPayload", "", false, kReplyOnly},
        {K::importMacOSInstaller, R::blocking, "MacOSInstallerPayload", "", false, kReplyOnly},
        {K::deleteMacOSInstaller, R::blocking, "AckPayload", "", false, kReplyOnly},
        {K::updateNetwork, R::blocking, "NetworkMutationPayload", "", false, {A::networksEvent, A::reply}},
        {K::deleteNetwork, R::blocking, "NetworkMutationPayload", "", false, {A::networksEvent, A::reply}},
        {K::firewallStatus, R::blocking, "FirewallStatusPayload", "", false, kReplyOnly},
        {K::nvramVariables, R::blocking, "NVRAMVariablesPayload", "vmID", false, kReplyOnly},
        {K::setNVRAMVariable, R::blocking, "NVRAMVariablesPayload", "vmID", false, {A::configurationEvent, A::reply}},
        {K::createMacOSVM, R::blocking, "InstallStartedPayload", "", false, kEventThenReply},
        {K::flattenDisk, R::blocking, "VMMutationPayload", "vmID", false, kEventThenReply},
        {K::updateConfig, R::inlined, "VMMutationPayload", "vmID", false,
         {A::sshRefresh, A::requestEvent, A::reply, A::settingsRecordBoth}},
        {K::updateConfigMerge, R::inlined, "VMMutationPayload", "vmID", false,
         {A::sshRefresh, A::requestEvent, A::reply, A::settingsRecordBoth}},
        {K::setUSBPassthroughDevices, R::inlined, "VMMutationPayload", "", false, kEventThenReply},
        {K::cloneVM, R::blocking, "VMMutationPayload", "sourceID", false, kRefreshEventReply},
        {K::linkedCloneVM, R::blocking, "VMMutationPayload", "sourceID", false, kRefreshEventReply},
        {K::cloneFromSnapshot, R::blocking, "VMMutationPayload", "vmID", false,
         {A::settingsRecord, A::sshRefresh, A::requestEvent, A::reply}},
        {K::discardSavedState, R::inlined, "VMMutationPayload", "vmID", false, kEventReplySetting},
        {K::addDisk, R::blocking, "VMMutationPayload", "vmID", false, kEventReplySetting},
        {K::removeDisk, R::inlined, "VMMutationPayload", "vmID", false, kEventReplySetting},
        {K::expandDisk, R::blocking, "VMMutationPayload", "vmID", false, kEventThenReply},
        {K::convertDiskToASIF, R::blocking, "VMMutationPayload", "vmID", false, kEventThenReply},
        {K::attachISO, R::inlined, "VMMutationPayload", "vmID", false, kEventReplySetting},
        {K::detachISO, R::inlined, "VMMutationPayload", "vmID", false, kEventReplySetting},
        {K::markBootedOnce, R::inlined, "VMMutationPayload", "", false, kEventThenReply},
        {K::setIsTemplate, R::inlined, "VMMutationPayload", "vmID", false, kRefreshEventReply},
        {K::setAutoStart, R::inlined, "VMMutationPayload", "", false, kEventReplySetting},
        {K::addNIC, R::inlined, "VMMutationPayload", "vmID", false, kEventReplySetting},
        {K::removeNIC, R::inlined, "VMMutationPayload", "vmID", false, kEventReplySetting},
        {K::moveToTrash, R::awaited, "VMMutationPayload", "vmID", false, kRefreshEventReply},
        {K::exportVM, R::blocking, "VMMutationPayload", "vmID", false, kReplyOnly},
        {K::importVM, R::blocking, "VMMutationPayload", "", false, kRefreshEventReply},
        {K::migrateVM, R::awaited, "VMMutationPayload", "vmID", false, kRefreshEventReply},
        {K::installMacOS, R::inlined, "InstallStartedPayload", "vmID", false, kEventThenReply},
        {K::installStatus, R::inlined, "InstallStatusPayload", "", false, kReplyOnly},
        {K::runnerEvent, R::inlined, "AckPayload", "", true, kReplyOnly},
    };
}

// The text by which a request names its VM: the copies of a VM by
// `sourceID`, the others by `selector` or `vmID`.
template <class Arguments>
std::optional<std::string> namingText(const Arguments& arguments) {
    // The first match wins, so arguments that had both `sourceID` and `vmID` would be named by
    // `sourceID`. The type must be exactly std::string: an optional member of the same name is
    // passed over, and the choice is made at compile time for each argument type.
    if constexpr (requires { requires std::is_same_v<decltype(Arguments::sourceID), std::string>; })
        return arguments.sourceID;
    else if constexpr (requires { requires std::is_same_v<decltype(Arguments::selector), std::string>; })
        return arguments.selector;
    else if constexpr (requires { requires std::is_same_v<decltype(Arguments::vmID), std::string>; })
        return arguments.vmID;
    else
        return std::nullopt;
}

// The macro writes one case per request kind, each reading the arguments as that kind's own type.
// The text comes back just as the request gave it; turning it into a VM is left to resolvedVM.
std::optional<std::string> vmTextOf(const CorvaneRequest& request) {
    switch (request.kind()) {
#define CORVANE_NAMING_CASE(name, Arguments) \
    case K::name:                            \
        return namingText(request.as<K::name>());
        CORVANE_REQUEST_CASES(CORVANE_NAMING_CASE)
#undef CORVANE_NAMING_CASE
    }
    return std::nullopt;
}

// The last component of a path as the user named it ("a/b/" gives "b").
std::string lastPathComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A lone "/" is kept whole by the size check, since cutting behind its slash would leave
    // nothing. A name without a slash also comes back unchanged, and "/isos/disk.iso" gives
    // "disk.iso".
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// Scans the library anew on each call, after the handler has run, so the name and ID found are
// those that hold once the request is done. A scan function that isn't set, a scan without a
// result and a thrown std::exception all give nothing, which callers treat as a VM that can't be
// found.
std::optional<LibraryItem> resolvedVM(ControlServer& server, const std::string& text) {
    const LibraryScan& scan = server.seams().scanLibrary;
    if (!scan) return std::nullopt;
    try {
        const auto items = scan();
        if (!items) return std::nullopt;
        return resolveVM(text, *items);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A finished, instantaneous record of what a request did to a VM; nothing
// when the VM can't be found, and a store that fails loses only the record.
// A start's record waits for the firmware where it has yet to decide
// whether the guest boots (`awaitsBoot`), and says why it didn't boot.
void recordActivityOf(ControlServer& server, const std::string& vmText, DurableOperationKind kind,
                      const std::string& titlePrefix, const std::string& detail,
                      const std::optional<std::string>& failure = std::nullopt, bool awaitsBoot = false) {
    const std::optional<LibraryItem> vm = resolvedVM(server, vmText);
    if (!vm) return;
    DurableOperationRecord record;
    record.id = UUID::random();
    // The record keeps the resolved VM's ID and not the request's text, so entries for one VM
    // share an ID however each request named it.
    record.vmID = vm->config.id.string();
    record.kind = kind;
    // A change that was refused is noted as tried and failed, with the
    // reply's sentence: the history must never say it was made.
    record.state = failure ? DurableOperationState::failed : DurableOperationState::completed;
    record.title = titlePrefix + "\"" + vm->config.name + "\"";
    record.detail = detail;
    record.errorMessage = failure;
    // The clock is read once, so the created, updated and completed times are equal, as fits a
    // record that is finished when it is made.
    record.createdAt = record.updatedAt = Date::now();
    record.completedAt = record.createdAt;
    // A request handled with no origin set is counted as coming from the GUI.
    record.origin = currentTaskOrigin.get().value_or(TaskOrigin::gui);
    record.vmName = vm->config.name;
    record.isInstantaneous = true;
    if (awaitsBoot && !failure) {
        // The ID is copied before the record is moved away, and the lambda owns its copy because
        // it may be called after this function has returned. Each call looks up the runner's
        // record afresh. A refused start doesn't take this path and is stored at once.
        const std::string vmID = vm->config.id.string();
        recordStartTask(server.operationStore(), std::move(record), [vmID] { return RunnerRegistry().record(vmID); });
        return;
    }
    try {
        server.operationStore().update(std::move(record));
    } catch (const std::exception&) {
    }
}

// An event without a `vmID` concerns no single VM, as when the list of VMs changes; without a
// `state` it says only that something changed.
ServiceEvent eventOf(std::string kind, std::optional<std::string> vmID, std::optional<std::string> state = {}) {
    ServiceEvent event;
    event.kind = std::move(kind);
    event.vmID = std::move(vmID);
    event.state = std::move(state);
    return event;
}

// The event broadcastAfterRequest sends for a case, if any.
std::optional<ServiceEvent> requestEventOf(const CorvaneRequest& request) {
    const std::optional<std::string> vm = vmTextOf(request);
    switch (request.kind()) {
    // The state is the fixed word "changed", not one read from the reply as the stateEvent step
    // does. That is why the row for pause lists requestEvent where the other lifecycle rows list
    // stateEvent.
    case K::pause:
        return eventOf("vmStateChanged", vm, "changed");
    case K::addPortForward:
    case K::removePortForward:
        return eventOf("vmConfigChanged", vm);
    case K::takeSnapshot:
    case K::deleteSnapshot:
    case K::revertSnapshot:
    case K::exportSnapshot:
        return eventOf("snapshotListChanged", vm);
    case K::createVM:
    case K::createVMFromCloudImage:
    case K::createMacOSVM:
    case K::cloneVM:
    case K::linkedCloneVM:
    case K::cloneFromSnapshot:
    case K::moveToTrash:
    case K::importVM:
    case K::migrateVM:
        // These requests add, remove or move whole VMs, so the event names none of them and a
        // listener has to read the list again.
        return eventOf("vmListChanged", std::nullopt);
    case K::updateConfig:
    case K::updateConfigMerge:
    case K::setUSBPassthroughDevices:
    case K::discardSavedState:
    case K::addDisk:
    case K::removeDisk:
    case K::expandDisk:
    case K::convertDiskToASIF:
    case K::flattenDisk:
    case K::attachISO:
    case K::detachISO:
    case K::markBootedOnce:
    case K::setIsTemplate:
    case K::setAutoStart:
    case K::addNIC:
    case K::removeNIC:
        return eventOf("vmConfigChanged", vm);
    case K::installMacOS:
        return eventOf("vmStateChanged", vm, "installing");
    // A row that lists requestEvent publishes nothing if its kind ends up here, without any error.
    // Adding the step to a row therefore also means adding a case above.
    default:
        return std::nullopt;
    }
}

// The sentence of a refused request; nothing for one that succeeded.
std::optional<std::string> failureOf(const CorvaneResponse& response) {
    // Whether there is a value decides between a completed and a failed record, so a refusal
    // without a sentence of its own must still give some text.
    if (response.ok) return std::nullopt;
    return response.error.value_or("The request failed.");
}

// A text field of the reply's payload.
std::optional<std::string> replyText(const CorvaneResponse& response, const char* key) {
    // A reply without data, data that doesn't parse, a payload that isn't an object, and a key
    // that is absent or not a string all give nothing. With the key "state", {"state":"running"}
    // gives "running" and {"state":3} gives nothing.
    if (!response.resultData) return std::nullopt;
    try {
        const Json payload = parseJSON(response.resultData->data);
        if (payload.is_object())
            if (auto found = payload.find(key); found != payload.end() && found->is_string())
                return found->get<std::string>();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Carries out one step, using the request for what was asked and the response for what came of it.
// It doesn't check for success itself, apart from the start's wait for its boot: dispatch has
// already left out the steps that a failed response must not trigger. Exceptions may leave here,
// as dispatch catches them step by step.
void runStep(AfterStep step, ControlServer& server, const CorvaneRequest& request, const CorvaneResponse& response,
             const DispatchSeams& seams) {
    const std::string vm = vmTextOf(request).value_or("");
    switch (step) {
    // For a start of a VM named Dev the title becomes `Started "Dev"`, with the reply's state as
    // the detail. No failure is passed, because this step runs only after success.
    case A::lifecycleRecord:
        if (auto verb = lifecycleVerb(request))
            recordActivityOf(server, vm, DurableOperationKind::lifecycle, *verb + " ",
                             replyText(response, "state").value_or(""), std::nullopt,
                             request.kind() == K::start && response.ok);
        return;
    case A::stateEvent: {
        // The request may have named the VM by something other than its ID, so the event carries
        // the ID found by a scan. If the VM can't be resolved, the request's own text goes out, so
        // that listeners still hear of the change.
        const std::optional<LibraryItem> found = resolvedVM(server, vm);
        server.publish(eventOf("vmStateChanged", found ? found->config.id.string() : vm, replyText(response, "state")));
        return;
    }
    case A::sshRefresh:
        if (server.seams().scheduleSSHConfigRefresh)
            server.seams().scheduleSSHConfigRefresh(server.seams().scanLibrary, ControlServer::helpersFolder());
        return;
    case A::requestEvent:
        if (auto event = requestEventOf(request)) server.publish(std::move(*event));
        return;
    case A::firewallRefresh: {
        // The seam is optional, and without it the step does nothing. The check of the kind must
        // come before the arguments are read as those of setNetworkAttachment.
        if (request.kind() != K::setNetworkAttachment || !seams.scheduleFirewallRefresh) return;
        const auto& arguments = request.as<K::setNetworkAttachment>();
        // Only an adapter put on a vmnet network with a given ID leads to a refresh; a disconnect
        // or another mode ends here. Text that is no UUID is ignored, and a valid one is passed on
        // in the form UUID itself writes.
        if (arguments.mode != "vmnet" || !arguments.networkID) return;
        if (const auto id = UUID::parse(*arguments.networkID)) seams.scheduleFirewallRefresh({id->string()});
        return;
    }
    case A::networksEvent:
        // The network's ID is taken from the reply and not from the request; if the reply has
        // none, the event goes out without an ID.
        server.publish(eventOf("networksChanged", replyText(response, "networkID")));
        return;
    case A::configurationEvent:
        server.publish(eventOf("vmConfigChanged", vm));
        return;
    case A::reply:
        return;
    // Both steps do the same work. They differ in dispatch, which skips settingsRecord after a
    // failure but runs settingsRecordBoth, so failureOf yields a sentence only for the latter.
    case A::settingsRecord:
    case A::settingsRecordBoth:
        if (auto detail = activityDetail(request))
            recordActivityOf(server, vm, DurableOperationKind::configChange, "Updated ", *detail, failureOf(response));
        return;
    case A::networkRecordBoth:
        if (auto detail = activityDetail(request))
            recordActivityOf(server, vm, DurableOperationKind::networkChange, "Network \u2014 ", *detail,
                             failureOf(response));
        return;
    }
}

}  // namespace

// The list is built on the first call, once even with several threads, and then stays unchanged,
// so references to its rows remain valid for as long as the program runs. It copies the step lists
// defined above, so the first call must come after those have been initialised.
const std::vector<DispatchRow>& dispatchRows() {
    static const std::vector<DispatchRow> rows = makeRows();
    return rows;
}

const DispatchRow& dispatchRow(RequestKind kind) {
    for (const DispatchRow& row : dispatchRows())
        if (row.kind == kind) return row;
    // dispatch calls this outside its try blocks, so the exception reaches whoever awaits dispatch
    // instead of becoming a failed response.
    throw std::logic_error("A request kind has no dispatch row.");
}

// The verb stands directly before the quoted VM name in a record's title, so each must read well
// there, as in `Restart requested for "Dev"`. The kinds here are those whose rows list
// lifecycleRecord; for the rest there is no value and no record.
std::optional<std::string> lifecycleVerb(const CorvaneRequest& request) {
    switch (request.kind()) {
    case K::start:
        return request.as<K::start>().headless ? "Started (headless)" : "Started";
    case K::stop:
        return "Shut down";
    case K::powerOff:
        return "Powered off";
    case K::suspend:
        return "Suspended";
    case K::pause:
        return "Paused";
    case K::resume:
        return "Resumed";
    case K::restart:
        return "Restart requested for";
    default:
        return std::nullopt;
    }
}

// The sentence becomes the detail of a settings or network record. It is built from the request
// alone and worded as done even when the request was refused; the record's state and error message
// tell the two apart. A kind without a case gets no record, whatever its row lists.
std::optional<std::string> activityDetail(const CorvaneRequest& request) {
    switch (request.kind()) {
    case K::attachAgentImage:
        return "Attached the guest tools image";
    case K::attachUSBMassStorage:
        return "Attached USB storage " + lastPathComponent(request.as<K::attachUSBMassStorage>().path);
    case K::detachUSB:
        return "Detached a USB device";
    case K::setNetworkAttachment: {
        const auto& arguments = request.as<K::setNetworkAttachment>();
        // Adapters are indexed from 0 but counted from 1 for the reader: index 0 with mode "vmnet"
        // gives "Connected network adapter 1 to vmnet", and without a mode "Disconnected network
        // adapter 1".
        const std::string adapter = std::to_string(arguments.nicIndex + 1);
        if (!arguments.mode) return "Disconnected network adapter " + adapter;
        return "Connected network adapter " + adapter + " to " + *arguments.mode;
    }
    case K::setMemoryBalloonTarget:
        return "Memory balloon target set to " + std::to_string(request.as<K::setMemoryBalloonTarget>().targetMemoryMB) +
               " MB";
    case K::addPortForward:
        return "Added a port-forwarding rule";
    case K::removePortForward:
        return "Removed a port-forwarding rule";
    case K::updateConfig:
        return "Configuration replaced";
    case K::updateConfigMerge:
        return "Settings updated";
    case K::cloneFromSnapshot:
        return "Created \"" + request.as<K::cloneFromSnapshot>().newName + "\" from a snapshot";
    case K::discardSavedState:
        return "Discarded saved state";
    case K::addDisk:
        // Every disk addDisk makes is ASIF, whatever format the request named.
        return "Added a " + std::to_string(request.as<K::addDisk>().sizeGB) + " GB ASIF disk";
    case K::removeDisk:
        return "Removed a disk";
    case K::attachISO:
        return "Attached " + lastPathComponent(request.as<K::attachISO>().path);
    case K::detachISO:
        return "Detached installer image";
    case K::setAutoStart:
        return request.as<K::setAutoStart>().value ? "Auto-start enabled" : "Auto-start disabled";
    case K::addNIC:
        return "Added a network adapter";
    case K::removeNIC:
        return "Removed a network adapter";
    default:
        return std::nullopt;
    }
}

// Replaces whatever the kind had before, of either sort. An entry holds a synchronous or an
// awaited handler, with the other left empty, and dispatch tells them apart by that.
void DispatchTable::install(RequestKind kind, SyncRequestHandler handler) {
    std::lock_guard guard(lock_);
    handlers_[kind] = Entry{std::move(handler), {}};
}

// An awaited handler is awaited whatever the row's run mode says. The library request relies on
// this: its row says blocking, yet its handler is installed here.
void DispatchTable::installAwaited(RequestKind kind, AsyncRequestHandler handler) {
    std::lock_guard guard(lock_);
    handlers_[kind] = Entry{{}, std::move(handler)};
}

// Tells only of installed handlers. A kind that the server's core answers by itself gives false,
// although dispatch serves it.
bool DispatchTable::hasHandler(RequestKind kind) const {
    std::lock_guard guard(lock_);
    return handlers_.count(kind) > 0;
}

void DispatchTable::setSeams(DispatchSeams seams) {
    std::lock_guard guard(lock_);
    seams_ = std::move(seams);
}

// Returns a copy, so the lock is released before the handler runs and a later install can't change
// a call already under way.
std::optional<DispatchTable::Entry> DispatchTable::entry(RequestKind kind) const {
    std::lock_guard guard(lock_);
    if (auto found = handlers_.find(kind); found != handlers_.end()) return found->second;
    return std::nullopt;
}

// Belongs before installDispatchHandlers, which hands the control handlers the pointer held at
// that time. The recovery follow-ups ask the table at each call, so a later swap would leave the
// two with different states.
void DispatchTable::setControlStates(std::shared_ptr<ControlStates> states) {
    std::lock_guard guard(lock_);
    controlStates_ = std::move(states);
}

// Makes the states on first use if none were set. The check and the creation happen under one
// lock, so callers arriving together get the same object.
std::shared_ptr<ControlStates> DispatchTable::controlStates() {
    std::lock_guard guard(lock_);
    if (!controlStates_) controlStates_ = std::make_shared<ControlStates>();
    return controlStates_;
}

DispatchSeams DispatchTable::seamsCopy() const {
    std::lock_guard guard(lock_);
    return seams_;
}

asio::awaitable<CorvaneResponse> DispatchTable::dispatch(ControlServer& server, CorvaneRequest request) {
    const DispatchRow& row = dispatchRow(request.kind());
    // The copy lives in this coroutine until it ends. An awaited handler may be a lambda whose
    // captures are still read after it suspends, so its function object must outlast the wait even
    // if the table's entry is replaced meanwhile.
    const std::optional<Entry> handler = entry(request.kind());
    if (!handler) {
        // Nothing ran, so nothing is recorded.
        if (!row.servedByCore) co_return CorvaneResponse::failure(notAvailableYetMessage(request.caseName()));
        // Cases answered by the core return from here, so the row's steps aren't run for them.
        try {
            co_return server.coreCaseResponse(request);
        } catch (const std::exception& error) {
            co_return failureResponse(error);
        }
    }

    std::optional<CorvaneResponse> response;
    try {
        if (handler->async) {
            // The handler gets its own copy of the request, because the steps further down still
            // read this one.
            auto running = handler->async(server, request);
            response = co_await std::move(running);
        } else if (row.runs == HandlerRun::blocking) {
            // The work holds copies of the handler and the request, but only a pointer to the
            // server, which must outlive it.
            SyncRequestHandler call = handler->sync;
            ControlServer* target = &server;
            auto work = [call, target, request] { return call(*target, request); };
            response = co_await offPool(std::move(work));
        } else {
            // Runs on the thread that is resuming this coroutine and holds it until the handler
            // returns, so slow work belongs in a blocking or awaited row. A row marked awaited
            // whose handler was installed as synchronous also ends up here.
            response = handler->sync(server, request);
        }
    } catch (const std::exception& error) {
        // A handler that throws is treated from here on like one that returned a failure, so the
        // Both steps still record the refused change.
        response = failureResponse(error);
    }

    // Read after the handler has finished, so the steps use the seams set by then, and all steps
    // of one request use the same ones.
    const DispatchSeams seams = seamsCopy();
    const bool succeeded = response->ok;
    for (AfterStep step : row.after) {
        // For a refused updateConfig the ssh refresh and the event are skipped and only
        // settingsRecordBoth does anything, writing a failed record. When it succeeds, the
        // refresh, the event and the record follow in the row's order.
        const bool bothOutcomes = step == A::settingsRecordBoth || step == A::networkRecordBoth;
        if (!succeeded && !bothOutcomes) continue;
        try {
            runStep(step, server, request, *response, seams);
        } catch (const std::exception&) {
            // An after-step never turns the request's outcome around.
        }
    }
    co_return std::move(*response);
}

// The two follow-ups that need the table hold a shared pointer to it, so it stays alive as long as
// they do. They look up the server's state when called, not when they are made here.
RecoveryFollowUps recoveryFollowUpsOf(std::shared_ptr<DispatchTable> table) {
    RecoveryFollowUps followUps;
    // The server's own installer and snapshot calls, so the install's
    // records and events go where its later requests look for them.
    followUps.resumeInstallFollowing = [table](ControlServer& server, const DurableOperationRecord& record,
                                               const std::string& vmID) {
        // A server state without an installer makes this a no-op, and the install isn't followed.
        if (const auto installer = table->controlStates()->stateOf(server).installer)
            installer->resumeInstallFollowing(vmID, record);
    };
    followUps.followSnapshotSave = [table](ControlServer& server, const UUID& operationID,
                                           const std::filesystem::path& bundle, const RunnerRecord& runner) {
        const auto snapshots = table->controlStates()->stateOf(server).snapshots;
        const auto& scan = server.seams().scanLibrary;
        // The watch needs the whole library item, while the caller has only the bundle's path, so
        // the library is scanned to find it. Without a scan result, a snapshots object or an item
        // with an equal path, no watch is started.
        const auto items = scan ? scan() : std::nullopt;
        if (!snapshots || !items) return;
        for (const LibraryItem& item : *items)
            if (item.bundle == bundle) return snapshots->startSnapshotSaveWatch(server, operationID, item, runner);
    };
    // Needs neither the table nor the server: it asks a newly made snapshot store about the bundle
    // on each call.
    followUps.hasSnapshot = [](const std::string& snapshotID, const std::filesystem::path& bundle) {
        return ServiceSnapshotStore().hasSnapshot(snapshotID, bundle);
    };
    return followUps;
}

}  // namespace corvane::service
