// The runner controller's reports and the per-VM resources of a started
// machine: tunnel sockets, USB passthrough, provisioning and automatic-forward
// events, activity notices, the agent set-up and update, and the guest's
// file offers.
#include "runner/process/runner_reports.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "models/config/port_forward_config.h"
#include "models/config/vm_config.h"
#include "platform/dispatch/queue.h"
#include "platform/vz/machine.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "runner/agentclient/guest_agent_host.h"
#include "runner/agentclient/tunnel_socket.h"
#include "runner/process/runner_controller.h"
#include "runner/process/service_events.h"
#include "runner/runtime/runtime_log.h"
#include "runner/runtime/socket_directory.h"
#include "runner/runtime/usb_passthrough.h"
#include "runner/runtime/vm_runtime.h"
#include "runner/runtime/vm_store.h"

namespace corvane::runner {
namespace fs = std::filesystem;

// ----- Texts and payloads -----------------------------------------------------

std::optional<std::string> containerSocketGuestPath(const VMConfig& config) {
    // Both optionals are checked before they are read. The empty result makes startTunnelSockets
    // leave out the Docker socket.
    if (!config.cloudInit || !config.cloudInit->containerRuntime) return std::nullopt;
    return guestDockerSocketPath(*config.cloudInit->containerRuntime, config.cloudInit->uid);
}

// Builds the path of a per-VM socket from the lower-case id and a suffix: an id beginning "6F96"
// with ".docker.sock" gives a file name beginning "6f96" and ending ".docker.sock". Whoever looks
// for the socket has to use the same lower-case form.
std::string runnerSocketPath(const UUID& vmID, const std::string& suffix) {
    std::string id = vmID.string();
    // The cast matters because tolower is undefined for a negative char.
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return (platform::runSocketDirectory() / (id + suffix)).string();
}

namespace {

// Fills the fields the notices share. detail and failed are left to the callers.
requests::RecordActivity activityFor(const VMConfig& config, std::string kind, std::string title) {
    requests::RecordActivity activity;
    activity.kind = std::move(kind);
    activity.title = std::move(title);
    activity.vmID = config.id.string();
    activity.vmName = config.name;
    return activity;
}

}  // namespace

requests::RecordActivity portForwardFailureActivity(const VMConfig& config, const PortForwardConfig& forward,
                                                    const std::string& message) {
    const std::string endpoint = forward.hostAddress + ":" + std::to_string(forward.hostPort);
    auto activity = activityFor(config, "networkChange",
                                "Port forward " + endpoint + " \u2192 guest:" + std::to_string(forward.guestPort) +
                                    " isn't listening");
    // detail has the message as it came; failed sets it into a longer sentence and adds the period
    // after it.
    activity.detail = message;
    activity.failed = "Couldn't listen on " + endpoint + ": " + message +
                      ". Change the host port or address in VM Settings \u2192 Network.";
    return activity;
}

// what is a noun that completes the title, such as "shell socket". hint has to be a whole
// sentence, because another one is added after it.
requests::RecordActivity tunnelSocketFailureActivity(const VMConfig& config, const std::string& error,
                                                     const std::string& what, const std::string& hint) {
    auto activity = activityFor(config, "lifecycle", "\"" + config.name + "\" couldn't open its " + what);
    activity.detail = hint + " Restart the VM to try again.";
    activity.failed = error;
    return activity;
}

requests::RecordActivity waitingGuestFilesActivity(const VMConfig& config, std::size_t waiting) {
    // One waiting file reads "a file"; three read "3 files".
    const std::string what = waiting == 1 ? std::string("a file") : std::to_string(waiting) + " files";
    auto activity =
        activityFor(config, "fileTransfer", "\u201C" + config.name + "\u201D wants to send " + what + " to this Mac");
    // The 2 minutes are only text here. The time itself is kept elsewhere, so a change there needs
    // a change in this sentence.
    activity.detail =
        "Open the VM's window and click Files in its toolbar to save or decline. Requests nobody answers are "
        "declined after 2 minutes.";
    return activity;
}

requests::RecordActivity stillShuttingDownActivity(const VMConfig& config) {
    auto activity = activityFor(config, "lifecycle", "Shut down \"" + config.name + "\"");
    activity.detail =
        "The guest hasn't finished shutting down yet. Waiting is safe; forcing it off discards anything it hasn't "
        "saved.";
    // failed is filled although the shutdown is still going on, so the notice tells the user what
    // to do if it doesn't finish.
    activity.failed = "\u201C" + config.name +
                      "\u201D is still shutting down. Wait for the guest to finish, or force it off with Power Off.";
    return activity;
}

// adapterIndex counts from 0 and the title from 1, so index 0 is shown as "Network adapter 1".
requests::RecordActivity networkLossActivity(const VMConfig& config, int adapterIndex, const std::string& network,
                                             const std::string& failure) {
    auto activity = activityFor(config, "networkChange",
                                "Network adapter " + std::to_string(adapterIndex + 1) + " of \"" + config.name +
                                    "\" lost \"" + network + "\" and couldn't reconnect");
    activity.detail =
        "The VM has no network on this adapter. Stop the VM and start it again; if it keeps happening, restart "
        "Corvane's background service.";
    activity.failed = failure;
    return activity;
}

// One function for both outcomes: a failure changes the title and fills failed, and without one
// failed stays as it was made. The failure text has to be a full sentence, as advice follows it.
requests::RecordActivity agentUpdateActivity(const VMConfig& config, const std::string& oldBuild,
                                             const std::optional<std::string>& failure) {
    const std::string quoted = "\"" + config.name + "\"";
    auto activity = activityFor(config, "guestToolsBuild",
                                failure ? "Couldn't update Corvane Agent in " + quoted
                                        : "Updated Corvane Agent in " + quoted);
    activity.detail = "From " + oldBuild + ", over SSH with Corvane's key";
    if (failure) activity.failed = *failure + " Install it again from the Corvane Agent volume in the guest.";
    return activity;
}

namespace {

// Compares with ASCII digits directly, so the locale has no say and a negative char is no problem,
// unlike with std::isdigit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "<digits and dots>-<digits>", the version starting and ending with a digit.
bool isVersionAndBuild(const std::string& text) {
    // Splits at the first hyphen: "1.4.2-310" gives "1.4.2" and "310". A second hyphen lands in
    // the number and fails the digit check there.
    const auto hyphen = text.find('-');
    // Refuses an empty part on either side, which front() and back() below depend on.
    if (hyphen == std::string::npos || hyphen == 0 || hyphen + 1 == text.size()) return false;
    const std::string version = text.substr(0, hyphen), number = text.substr(hyphen + 1);
    // Refuses ".4-7", "1.-7" and "1..4-7", which consist of allowed characters but aren't
    // versions.
    if (!isDigit(version.front()) || !isDigit(version.back()) || version.find("..") != std::string::npos) return false;
    for (char c : version)
        if (!isDigit(c) && c != '.') return false;
    for (char c : number)
        if (!isDigit(c)) return false;
    return true;
}

}  // namespace

// Text of any other form than a version and build doesn't reach the notice: "1.4.2-310" is
// returned as it is, while a missing build or "dev" becomes "an earlier build".
std::string previousAgentBuildText(const std::optional<std::string>& build) {
    if (build && isVersionAndBuild(*build)) return *build;
    return "an earlier build";
}

// Encoding can throw; persistUSBPassthroughDevices catches that and then sends nothing.
std::string usbPassthroughDevicesJSON(const std::vector<USBDeviceConfig>& devices) { return encodeJSON(devices); }

ServiceEvent provisioningChangedEvent(const UUID& vmID, const AgentProvisioningStatus& status) {
    ServiceEvent event;
    event.kind = "provisioningChanged";
    event.vmID = vmID.string();
    // The state stands outside the encoded detail too, so it gets through even if the encoding
    // below fails.
    event.state = status.state;
    try {
        event.detail = encodeJSON(status);
    } catch (const std::exception&) {
        // A status that can't be encoded still gives an event, with an empty detail, instead of an
        // exception in the guest agent's callback.
        event.detail = std::string();
    }
    return event;
}

// Works like provisioningChangedEvent, but has no separate state: if the encoding fails, the event
// says only that this VM's forwards changed.
ServiceEvent autoForwardsChangedEvent(const UUID& vmID, const std::vector<AutoPortForward>& forwards) {
    ServiceEvent event;
    event.kind = "autoForwardsChanged";
    event.vmID = vmID.string();
    try {
        event.detail = encodeJSON(forwards);
    } catch (const std::exception&) {
        event.detail = std::string();
    }
    return event;
}

RunnerReports::RunnerReports() = default;

RunnerReports::~RunnerReports() {
    // Has to come before the joins. The worker threads sleep and put questions to the main queue
    // through this object; ending it lets them return, where a join alone could wait for a thread
    // that is itself waiting.
    threadState->end();
    // Destroying a std::thread that is still joinable ends the process, so each one is joined
    // here.
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
    if (usbPassthrough) usbPassthrough->stop();
    // Either socket may be null, when it failed to start or the VM has no container runtime.
    for (const auto& socket : {tunnelSocket, dockerSocket})
        if (socket) socket->stop();
}

namespace {

// The thread's name as the system shows it (15 bytes on Linux).
void nameThisThread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

fs::path downloadsFolder() {
    const char* home = std::getenv("HOME");
    // HOME may be unset, and a path can't be made from a null pointer, hence the check.
    return fs::path(home ? home : "") / "Downloads";
}

}  // namespace

// ----- The controller's side --------------------------------------------------

RunnerReports& RunnerController::reports() {
    // Made at the first use and kept from then on. Functions that only stop or count things test
    // reports_ themselves, so that they don't create it.
    if (reports_) return *reports_;
    reports_ = std::make_shared<RunnerReports>();
    // The hooks share this pointer to the controller's pointer, not the controller. Each reads it
    // when called and finds null once the controller has gone, so a late call does nothing
    // harmful.
    auto self = self_;
    GuestFileRequests::Hooks hooks;
    hooks.windowVisible = [self] {
        RunnerController* controller = *self;
        return controller && controller->window_->isWindowVisible();
    };
    hooks.refreshIndicators = [self] {
        if (RunnerController* controller = *self) controller->window_->refreshTransferIndicators();
    };
    // The window's queued-files popover and the application's attention.
    hooks.popoverShown = [self] {
        RunnerController* controller = *self;
        return controller && controller->window_->queuedFilesPopoverShown();
    };
    hooks.queuedFilesItemOnScreen = [self] {
        RunnerController* controller = *self;
        return controller && controller->window_->queuedFilesItemOnScreen();
    };
    hooks.showPopover = [self] {
        if (RunnerController* controller = *self) controller->window_->showQueuedFilesPopover();
    };
    hooks.closePopover = [self] {
        if (RunnerController* controller = *self) controller->window_->closeQueuedFilesPopover();
    };
    // Without a controller this one answers true, while the other yes-or-no hooks answer false.
    hooks.applicationActive = [self] {
        RunnerController* controller = *self;
        return !controller || controller->window_->isApplicationActive();
    };
    hooks.requestAttention = [self] {
        if (RunnerController* controller = *self) controller->window_->requestUserAttention();
    };
    hooks.reportWaiting = [self](std::size_t waiting) {
        RunnerController* controller = *self;
        // The notice needs the VM's name and id, so nothing is reported until a configuration is
        // there.
        if (!controller || !controller->config_) return;
        sendServiceRequest(CorvaneRequest(waitingGuestFilesActivity(*controller->config_, waiting)),
                           "report waiting guest files");
    };
    hooks.downloadsFolder = downloadsFolder;
    // The ids gathered here are what downloadsInFlight looks at below; it answers yes as long as
    // the set isn't empty.
    hooks.inboundStarted = [self](const UUID& id, const std::string&) {
        if (RunnerController* controller = *self) controller->activeInboundTransferIDs_.insert(id);
    };
    hooks.downloadsInFlight = [self] {
        RunnerController* controller = *self;
        return controller && !controller->activeInboundTransferIDs_.empty();
    };
    // Set before the object is handed out, because the file-offer methods at the end use
    // guestFiles without a check.
    reports_->guestFiles = GuestFileRequests::make(std::move(hooks));
    return *reports_;
}

// Connects a machine's handle to this controller, then opens what belongs to that machine: the
// tunnel sockets and USB passthrough. It can be called again for a restarted machine, since both
// of those replace what the earlier one left.
void RunnerController::attachReportCallbacks(runtime::VMHandle& handle) {
    const auto host = handle.guestAgent;
    auto self = self_;
    // A machine without a guest agent gets no agent callbacks, but the steps after this block
    // still run.
    if (host) {
        host->onProvisioningChanged = [self](const AgentProvisioningStatus& status) {
            if (RunnerController* controller = *self) controller->reportProvisioning(status);
        };
        host->onAutoForwardsChanged = [self](const std::vector<AutoPortForward>& forwards) {
            if (RunnerController* controller = *self) controller->reportAutoForwards(forwards);
        };
        // This callback and onConnectionChanged lead to methods that move to the main queue
        // themselves, because they touch the window. The provisioning, forward and port-failure
        // callbacks do their work where they are called.
        host->onVersionChanged = [self] {
            if (RunnerController* controller = *self) controller->agentVersionChanged();
        };
        host->onPortForwardFailed = [self](const PortForwardConfig& forward, const std::string& message) {
            if (RunnerController* controller = *self) controller->reportPortForwardFailure(forward, message);
        };
        host->onConnectionChanged = [self](bool connected) {
            if (RunnerController* controller = *self) controller->agentConnectionChanged(connected);
        };
        host->onIncomingFileRequest = [self](const UUID& id, const std::string& name, std::int64_t size,
                                             bool isFolder, agent::GuestAgentHost::IncomingFileReply reply) {
            // With the controller gone the offer is dropped.
            if (RunnerController* controller = *self)
                controller->acceptGuestFileRequest(id, name, size, isFolder, std::move(reply));
        };
    }
    // The handle gives up on a custom network after its retries, or at once
    // when the network was deleted.
    handle.onNetworkRejoinFailed = [self](int index, const std::string& network, const std::string& failure) {
        if (RunnerController* controller = *self) controller->handleNetworkLoss(index, network, failure);
    };
    // Called without a host too: the null dialer then opens nothing, but sockets of an earlier
    // machine are still closed.
    startTunnelSockets(host ? host->tunnelDialer() : nullptr, host ? host->connectedTunnelDialer() : nullptr);
    setupUSBPassthrough(handle);
}

// Only tells the user. The handle has finished its own attempts by now, and nothing is retried
// here.
void RunnerController::handleNetworkLoss(int adapterIndex, const std::string& network, const std::string& failure) {
    if (!config_) return;
    sendServiceRequest(CorvaneRequest(networkLossActivity(*config_, adapterIndex, network, failure)),
                       "record network failure");
}

void RunnerController::stopTunnelSockets() {
    if (!reports_) return;
    // Goes through pointers to the two members, so that reset() empties the members and not
    // copies. A second call finds them empty and does nothing.
    for (auto* socket : {&reports_->tunnelSocket, &reports_->dockerSocket}) {
        if (*socket) (*socket)->stop();
        socket->reset();
    }
}

void RunnerController::startTunnelSockets(std::shared_ptr<const agent::CorvaneTunnelDialer> dialer,
                                          agent::RunnerTunnelSocket::DialerProvider whileConnected) {
    // The new sockets use the same paths as the old ones, so those are stopped first.
    stopTunnelSockets();
    // No dialer means no guest agent to carry the connections.
    if (!dialer) return;
    auto& state = reports();
    // The dialer is the guest agent host's for the machine's whole life; the
    // sockets' client threads call it, never the controller. While the agent
    // isn't connected they refuse at once, naming what was asked for.
    const agent::RunnerTunnelSocket::DialerProvider provider =
        whileConnected ? std::move(whileConnected) : agent::RunnerTunnelSocket::DialerProvider([dialer] { return dialer; });
    {
        // No fixed target here, whereas the Docker socket below is tied to one path in the guest.
        auto socket = agent::RunnerTunnelSocket::make(runnerSocketPath(options_.vmID, ".sock"), std::nullopt, provider);
        try {
            socket->start();
            // Stored only after start() succeeded. If it throws, the socket is dropped at the end
            // of this block and the member stays empty.
            state.tunnelSocket = std::move(socket);
        } catch (const std::exception& error) {
            runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                                std::string("[TunnelSocket] couldn't start: ") + error.what());
            // A failure is reported and the VM goes on; the Docker socket is still tried after it.
            reportTunnelSocketFailure(error.what(), "shell socket",
                                      "tarn shell and SSH reach the VM over its network instead, if it has one.");
        }
    }
    // Empty without a configuration or a container runtime, and then the shell socket is the only
    // one.
    const std::optional<std::string> target = config_ ? containerSocketGuestPath(*config_) : std::nullopt;
    if (!target) return;
    // Its suffix differs from the shell socket's, so both can stand in the same folder for the
    // same VM.
    auto socket = agent::RunnerTunnelSocket::make(runnerSocketPath(options_.vmID, ".docker.sock"),
                                                  agent::CorvaneTunnelTarget::unixSocket(*target), provider);
    try {
        socket->start();
        state.dockerSocket = std::move(socket);
    } catch (const std::exception& error) {
        runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                            std::string("[TunnelSocket] Docker socket couldn't start: ") + error.what());
        reportTunnelSocketFailure(error.what(), "Docker socket", "Docker commands on this Mac can't reach the VM.");
    }
}

void RunnerController::reportTunnelSocketFailure(const std::string& error, const std::string& what,
                                                 const std::string& hint) {
    // One notice per process: a second socket failing tells the user nothing new.
    static std::atomic<bool> reported{false};
    // The configuration is tested before the flag is set. A failure that comes too early to be
    // reported therefore doesn't use up the one notice.
    if (reported || !config_) return;
    // exchange() sets the flag and returns its old value in one step, so of two callers at once
    // just one sends.
    if (reported.exchange(true)) return;
    sendServiceRequest(CorvaneRequest(tunnelSocketFailureActivity(*config_, error, what, hint)),
                       "record tunnel socket failure");
}

void RunnerController::reportPortForwardFailure(const PortForwardConfig& forward, const std::string& message) {
    if (!config_) return;
    sendServiceRequest(CorvaneRequest(portForwardFailureActivity(*config_, forward, message)),
                       "report port forward failure");
}

void RunnerController::setupUSBPassthrough(runtime::VMHandle& handle) {
    // Nothing to do for a handle without a machine, or for a machine made without a USB
    // controller.
    if (!handle.machine || handle.machine->usbControllers().empty()) return;
    auto& state = reports();
    // Devices go to the first controller; further ones aren't used.
    const auto usbController = handle.machine->usbControllers().front();
    // A restart's new machine gets a passthrough of its own.
    if (state.usbPassthrough && state.usbPassthroughTarget.lock() != usbController) {
        state.usbPassthrough->stop();
        state.usbPassthrough.reset();
    }
    // If the machine still has the same USB controller, the passthrough made earlier is kept and
    // just the toolbar is refreshed.
    if (!state.usbPassthrough) {
        auto passthrough = runtime::USBPassthroughController::make(
            usbController, config_ ? config_->usbPassthroughDevices : std::vector<USBDeviceConfig>{});
        auto self = self_;
        // Both callbacks are set before start(), so a change during the start isn't missed. They
        // may come after the controller has gone and check for that.
        passthrough->onChange = [self] {
            if (RunnerController* controller = *self) controller->refreshUSBPassthrough();
        };
        passthrough->onAttachedDevicesChanged = [self](const std::vector<USBDeviceConfig>& devices) {
            if (RunnerController* controller = *self) controller->persistUSBPassthroughDevices(devices);
        };
        passthrough->start();
        state.usbPassthrough = std::move(passthrough);
        // Held weakly, so it doesn't keep an old machine's controller alive. Once that one is
        // gone, lock() gives null, which differs from any new controller and leads to a
        // replacement.
        state.usbPassthroughTarget = usbController;
    }
    window_->refreshToolbar();
}

// Counts the devices that are attached now, not those known: three listed devices with one
// attached give 1. Without a passthrough the answer is 0.
std::size_t RunnerController::usbAttachedCount() const {
    if (!reports_ || !reports_->usbPassthrough) return 0;
    std::size_t attached = 0;
    for (const auto& device : reports_->usbPassthrough->devices()) attached += device.isAttached ? 1 : 0;
    return attached;
}

void RunnerController::refreshUSBPassthrough() {
    // A change can be reported after the passthrough was removed; then there is nothing to show.
    if (!reports_ || !reports_->usbPassthrough) return;
    window_->refreshToolbar();
}

void RunnerController::persistUSBPassthroughDevices(const std::vector<USBDeviceConfig>& devices) {
    if (!config_) return;
    // The copy in memory changes first, even if the encoding below fails. A restart in this
    // process reads it in setupUSBPassthrough and gets the latest list.
    config_->usbPassthroughDevices = devices;
    std::string text;
    try {
        text = usbPassthroughDevicesJSON(devices);
    } catch (const std::exception& error) {
        runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                            std::string("[USB] failed to encode passthrough devices: ") + error.what());
        // Nothing is sent, because an empty text in place of the list could be taken for a real
        // value.
        return;
    }
    sendServiceRequest(CorvaneRequest(requests::SetUSBPassthroughDevices{config_->id.string(), std::move(text)}),
                       "persist USB passthrough devices");
}

// Takes the id from the options, not from config_, so it doesn't depend on a loaded configuration.
void RunnerController::reportProvisioning(const AgentProvisioningStatus& status) {
    queueServiceEvent(options_.vmID.string(), provisioningChangedEvent(options_.vmID, status));
}

void RunnerController::reportAutoForwards(const std::vector<AutoPortForward>& forwards) {
    queueServiceEvent(options_.vmID.string(), autoForwardsChangedEvent(options_.vmID, forwards));
}

void RunnerController::agentVersionChanged() {
    auto self = self_;
    // The window and the update check belong to the main queue. By the time the task runs the
    // controller may have gone, so it is looked up inside the task.
    dispatch::Queue::main().post([self] {
        RunnerController* controller = *self;
        if (!controller) return;
        controller->window_->refreshAgentIndicators();
        // A version just became known or changed, which is the moment to see whether the agent is
        // out of date.
        controller->updateMacAgent();
    });
}

// ----- Agent set-up and the set-up password -----------------------------------

Json RunnerController::runAgentSetup(const std::string& subcommand) {
    auto& state = reports();
    // Without a configuration the path is empty, and agentSetupReply gets the missing
    // configuration as well and has to deal with it.
    const fs::path bundle = config_ ? store_->bundleDirectory(*config_) : fs::path();
    // Handed to agentSetupReply, which decides whether to call it. It reads config_ and its
    // macProvisioning without a check, so both must be set by then. It captures by reference and
    // must not outlive this call; what the thread needs is copied into the request.
    auto start = [&] {
        MacAgentSetupRequest request;
        request.vmName = config_->name;
        request.bundle = bundle;
        request.username = config_->macProvisioning->username;
        request.password = config_->macProvisioning->password;
        const auto thread = state.threadState;
        const MacAgentSetupSteps steps = state.setupSteps;
        // Leases from an earlier life of the VM don't count.
        const Date since = Date::now().addingSeconds(-120);
        const std::string mac = config_->macAddress;
        // A function, not an address: the guest may get its lease long after the set-up began, so
        // each call looks again.
        request.guestAddress = [steps, mac, since] { return findGuestAddress(steps, mac, since); };
        auto self = self_;
        const UUID id = options_.vmID;
        // The thread doesn't touch the controller itself. It asks on the main queue, where the
        // controller and its runtime are used, and waits for the answer. No controller or no
        // handle counts as not running.
        request.isRunning = [thread, self, id] {
            return thread->askMain([self, id] {
                RunnerController* controller = *self;
                const auto handle = controller ? controller->runtime_->handle(id) : nullptr;
                return handle && handle->state() == runtime::VMRuntimeState::running;
            });
        };
        request.isAgentConnected = [thread, self, id] {
            return thread->askMain([self, id] {
                RunnerController* controller = *self;
                const auto handle = controller ? controller->runtime_->handle(id) : nullptr;
                return handle && handle->guestAgent && handle->guestAgent->isConnected();
            });
        };
        // Once the controller goes, a pause ends at once and the next question
        // finds the VM stopped.
        request.sleep = [thread](std::chrono::milliseconds duration) { thread->sleep(duration); };
        // Shared with the thread, which writes its progress there. Later calls of this method read
        // it for their reply, and updateMacAgent reads it to stay out of a running set-up.
        auto progress = state.agentSetupProgress;
        // Kept in the list so that the destructor of the reports can join it. The lambda is
        // mutable because the request, with its password, is moved on and not copied.
        state.threads.emplace_back([steps, request = std::move(request), progress]() mutable {
            nameThisThread("corvane.agent-setup");
            performAgentSetup(steps, std::move(request), progress);
        });
    };
    return agentSetupReply(config_, bundle, *state.agentSetupProgress, subcommand, start);
}

void RunnerController::retireProvisioningPassword(const VMConfig& config) {
    // Makes repeated calls harmless: the agent may connect many times, but there is a password to
    // retire just once.
    if (!holdsProvisioningPassword(config)) return;
    sendServiceRequest(CorvaneRequest::make<RequestKind::markBootedOnce>({config.id.string()}),
                       "retire consumed provisioning password");
    // The request concerns the saved copy; this clears the one in memory, so that later checks in
    // this process find none.
    if (config_ && config_->macProvisioning) config_->macProvisioning->password.clear();
}

void RunnerController::scheduleProvisioningPasswordRetirement(const VMConfig& config) {
    // A recovery start doesn't count as the boot that uses up the password.
    if (options_.recovery || !holdsProvisioningPassword(config)) return;
    // Here the agent set-up may still need the password to sign in. It is retired when the agent
    // connects, in agentConnectionChanged, and not by the clock.
    if (config.guestTools.enabled && config.macProvisioning->enablesRemoteLogin) return;
    auto& state = reports();
    if (state.passwordRetirementScheduled) return;
    // One timer for this runner, even if the machine is started again.
    state.passwordRetirementScheduled = true;
    auto self = self_;
    dispatch::asyncAfter(dispatch::Queue::main(), std::chrono::minutes(30), [self] {
        RunnerController* controller = *self;
        // Half an hour has passed, so controller, configuration and handle are all looked up
        // afresh.
        if (!controller || !controller->config_) return;
        const auto handle = controller->runtime_->handle(controller->config_->id);
        // A VM that isn't running now keeps its password.
        if (!handle || handle->state() != runtime::VMRuntimeState::running) return;
        // A copy, because retireProvisioningPassword clears the password in config_ while it still
        // holds this reference.
        const VMConfig config = *controller->config_;
        controller->retireProvisioningPassword(config);
    });
}

void RunnerController::agentConnectionChanged(bool connected) {
    auto self = self_;
    dispatch::Queue::main().post([self, connected] {
        RunnerController* controller = *self;
        if (!controller) return;
        controller->window_->refreshAgentIndicators();
        // A lost connection changes the indicators and nothing more.
        if (!connected || !controller->config_) return;
        // An agent that answers runs in a guest that booted.
        if (const auto handle = controller->runtime_->handle(controller->config_->id)) handle->setBootNote(std::nullopt);
        // Copied for the same reason as in the timed retirement: config_ changes during the call.
        const VMConfig config = *controller->config_;
        controller->retireProvisioningPassword(config);
    });
}

// Gathers the facts, leaves the decision to macAgentUpdateDue and then runs the update on its own
// thread. It is called after each version change, so most of its work is finding out that nothing
// is due.
void RunnerController::updateMacAgent() {
    if (!config_) return;
    auto& state = reports();
    const auto handle = runtime_->handle(config_->id);
    const auto host = handle ? handle->guestAgent : nullptr;
    const fs::path bundle = store_->bundleDirectory(*config_);
    // With an error code, exists() answers false for a folder it can't read instead of throwing on
    // the main queue.
    std::error_code error;
    MacAgentUpdateFacts facts;
    facts.updateTried = state.macAgentUpdateTried;
    facts.restoredSavedSession = restoredSavedSession_;
    // Without a guest agent this fact and the next are false.
    facts.agentConnected = host && host->isConnected();
    facts.agentOutdated = host && host->isOutdated();
    facts.setupDone = fs::exists(bundle / ".secrets" / kAgentSetupDoneMarker, error);
    // The path function may be unset, and calling an empty std::function throws, so it is tested
    // first.
    facts.runnerKeyExists = state.setupSteps.runnerKeyPath && fs::exists(state.setupSteps.runnerKeyPath(), error);
    facts.setupRunning = state.agentSetupProgress->read().state == "running";
    if (!macAgentUpdateDue(*config_, facts)) return;
    // Set before the thread starts. Installing the new agent can make it reconnect and lead back
    // here, and the flag then stops a second update. It stays set after a failure too, so there is
    // one attempt.
    state.macAgentUpdateTried = true;
    // host is used without a check, which relies on macAgentUpdateDue refusing when no agent is
    // connected. The old build is read now, since the update replaces it.
    const std::string oldBuild = previousAgentBuildText(host->version() ? host->version()->build : std::nullopt);
    const auto thread = state.threadState;
    const MacAgentSetupSteps steps = state.setupSteps;
    const VMConfig config = *config_;
    auto self = self_;
    const UUID id = options_.vmID;
    // Everything is captured by value, because the thread runs on after this call and config_ may
    // change meanwhile.
    state.threads.emplace_back([steps, config, bundle, oldBuild, thread, self, id] {
        nameThisThread("corvane.agent-update");
        auto isRunning = [thread, self, id] {
            return thread->askMain([self, id] {
                RunnerController* controller = *self;
                const auto handle = controller ? controller->runtime_->handle(id) : nullptr;
                return handle && handle->state() == runtime::VMRuntimeState::running;
            });
        };
        // Gives a failure text, or nothing on success. The thread state goes along so that the
        // update's pauses end when the reports are destroyed.
        const auto failure = runMacAgentUpdate(steps, config.name, bundle, config.macProvisioning->username,
                                               config.macAddress, oldBuild, isRunning, *thread);
        // Sent for success and failure alike, and made from the thread's own copies, so it doesn't
        // need the controller.
        sendServiceRequest(CorvaneRequest(agentUpdateActivity(config, oldBuild, failure)), "record agent update");
    });
}

// ----- The guest's file offers -------------------------------------------------

void RunnerController::acceptGuestFileRequest(const UUID& id, const std::string& name, std::int64_t totalSize,
                                              bool isDirectory,
                                              std::function<void(std::optional<std::filesystem::path>)> reply) {
    // The reply moves on with the offer and is answered there, once the user decides or the offer
    // lapses.
    reports().guestFiles->accept(id, name, totalSize, isDirectory, std::move(reply));
}

// Works through reports(), so it may be called before any offer came; the list is then made on the
// spot, empty.
void RunnerController::acceptAllGuestFiles() { reports().guestFiles->acceptAll(); }

void RunnerController::declineAllGuestFiles() { reports().guestFiles->declineAll(); }

}  // namespace corvane::runner
