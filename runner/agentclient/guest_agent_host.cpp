#include "runner/agentclient/guest_agent_host.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "platform/foundation/bundle_info.h"
#include "runner/agentclient/agent_version.h"
#include "runner/agentclient/auto_forward.h"
#include "runner/agentclient/clipboard_sync.h"
#include "runner/agentclient/port_forward.h"
#include "runner/agentclient/push_reader.h"
#include "runner/agentclient/runtime_log.h"
#include "runner/agentclient/text_util.h"
#include "runner/agentclient/transfer_manifest.h"

namespace corvane::agent {

namespace {

// The VM runtime's error domain and its "not running" code.
constexpr std::string_view kVMErrorDomain = "com.halvorn.corvane.VMError";
constexpr long kVMErrorNotRunning = 3;

std::string describe(const std::exception& error)
{
    if (auto platformError = dynamic_cast<const platform::Error*>(&error))
        return platformError->localizedDescription();
    return error.what();
}

std::uint32_t randomSessionID()
{
    std::random_device source;
    std::uniform_int_distribution<std::uint32_t> pick(0, 4294967294u);
    return pick(source);
}

std::optional<std::string> runnerBundleVersion()
{
    const auto& info = platform::Bundle::main().infoDictionary();
    if (!info) return std::nullopt;
    return platform::infoText(*info, "CFBundleVersion");
}

void info(const std::string& line) { logRuntime(LogLevel::info, line); }
void error(const std::string& line) { logRuntime(LogLevel::error, line); }

}  // namespace

GuestAgentNotRunningError::GuestAgentNotRunningError()
    : platform::Error(std::string(kVMErrorDomain), kVMErrorNotRunning, "Guest agent is not running.")
{
}

std::shared_ptr<GuestAgentHost> GuestAgentHost::make(GuestAgentHostSettings settings)
{
    auto host = std::shared_ptr<GuestAgentHost>(new GuestAgentHost(std::move(settings)));
    return host;
}

GuestAgentHost::GuestAgentHost(GuestAgentHostSettings settings)
    : settings_(std::move(settings)),
      sessionID_(settings_.sessionID.value_or(randomSessionID())),
      hostBuild_(parseHostBuildNumber(runnerBundleVersion())),
      clipboard_(std::make_shared<ClipboardSync>(settings_.trustPolicy))
{
}

GuestAgentHost::~GuestAgentHost()
{
    // The reader's hooks hold the host weakly: whatever they still post finds
    // it gone. Its thread is gone when this returns: one left running while
    // the process exits races the exit's own work.
    if (pushReader_) {
        pushReader_->stop();
        pushReader_->join();
    }
    if (portForwardController_) portForwardController_->stop();
    for (auto& [key, controller] : autoForwardControllers_) controller->stop();
    if (activeTransferTask_) activeTransferTask_.cancel();
    for (auto& [id, task] : inboundDownloadTasks_) task.cancel();
}

void GuestAgentHost::setHostBundleVersion(std::optional<std::string> bundleVersion)
{
    hostBuild_ = parseHostBuildNumber(bundleVersion);
}

void GuestAgentHost::attachGuestAgent(vz::VirtioSocketDevicePtr device)
{
    dispatch::assertMainQueue();
    if (!device) {
        error("[GuestAgent] ERROR: No vsock device found on VM! Check Settings -> Hardware.");
        return;
    }
    if (pushReader_) {
        // Its thread needs nothing of the main queue to end.
        pushReader_->stop();
        pushReader_->join();
    }
    agentClient_ = std::make_shared<CorvaneAgentClient>(device, sessionID_, settings_.token);
    tunnelDialer_ = std::make_shared<CorvaneTunnelDialer>(device, sessionID_);
    pushReader_ = std::make_shared<CorvanePushReader>(device, sessionID_);
    // The reader calls these on its own thread, in event order; each hops to
    // the main queue, which keeps that order.
    std::weak_ptr<GuestAgentHost> weak = weak_from_this();
    pushReader_->onEvent = [weak](AgentPushEnvelope envelope) {
        dispatch::Queue::main().post([weak, envelope = std::move(envelope)] {
            if (auto host = weak.lock()) host->handlePushEvent(envelope);
        });
    };
    pushReader_->onConnected = [weak] {
        dispatch::Queue::main().post([weak] {
            if (auto host = weak.lock()) host->handleConnected();
        });
    };
    pushReader_->onDisconnected = [weak] {
        dispatch::Queue::main().post([weak] {
            if (auto host = weak.lock()) host->handleDisconnected();
        });
    };
    pushReader_->start();
    info("[GuestAgent] Multi-transport client attached for vmID: " + settings_.vmID.string());
}

std::function<CorvaneTunnelDialerPtr()> GuestAgentHost::connectedTunnelDialer() const
{
    return [flag = connectedFlag_, dialer = tunnelDialer_]() -> CorvaneTunnelDialerPtr {
        if (!dialer) return nullptr;
        if (*flag) return dialer;
        // The agent's event stream may reconnect a few seconds after its
        // ports came up: a tunnel port the guest announced is dialled all
        // the same.
        std::error_code ignored;
        const auto endpoint = dialer->device()->endpointsFolder() / std::to_string(kAgentTunnelPort);
        return std::filesystem::is_socket(endpoint, ignored) ? dialer : nullptr;
    };
}

// ----- Connection and push events -------------------------------------------

void GuestAgentHost::handleConnected()
{
    dispatch::assertMainQueue();
    if (isConnected_) return;
    isConnected_ = true;
    *connectedFlag_ = true;
    if (onConnectionChanged) onConnectionChanged(true);
    info("[GuestAgent] Guest agent connected (vmID: " + settings_.vmID.string() + ")");
    startPortForwards();
    if (agentClient_) clipboard_->handleConnected(agentClient_);
    if (clockSyncPending_) {
        clockSyncPending_ = false;
        dispatch::spawn(dispatch::Queue::main(), syncClockAfterConnect(weak_from_this()));
    }
    dispatch::spawn(dispatch::Queue::main(), versionExchange(weak_from_this()));
}

void GuestAgentHost::handleDisconnected()
{
    dispatch::assertMainQueue();
    if (!isConnected_) return;
    isConnected_ = false;
    *connectedFlag_ = false;
    version_.reset();
    isOutdated_ = false;
    if (onConnectionChanged) onConnectionChanged(false);
    if (portForwardController_) portForwardController_->stop();
    portForwardController_.reset();
    activePortForwardIDs_.clear();
    portForwardFailures_.clear();
    if (onPortForwardStateChanged) onPortForwardStateChanged();
    updateAutoForwards({});
    clipboard_->handleDisconnected();
    info("[GuestAgent] Guest agent disconnected (vmID: " + settings_.vmID.string() + ")");
}

bool GuestAgentHost::admitGuestLogLine()
{
    const auto now = dispatch::now();
    if (!guestLogWindowStart_ || now - *guestLogWindowStart_ >= kGuestLogWindow) {
        if (guestLogLinesDropped_ >= 1)
            logRuntime(LogLevel::warn, "[GuestAgent] Left out " + std::to_string(guestLogLinesDropped_) +
                                           " guest log line(s) in the last minute.");
        guestLogWindowStart_ = now;
        guestLogLines_ = 0;
        guestLogLinesDropped_ = 0;
    }
    if (guestLogLines_ < kGuestLogLinesPerWindow) {
        ++guestLogLines_;
        return true;
    }
    ++guestLogLinesDropped_;
    return false;
}

void GuestAgentHost::handlePushEvent(const AgentPushEnvelope& envelope)
{
    dispatch::assertMainQueue();
    const std::string& type = envelope.type;
    if (type == "heartbeat") return;
    if (admitGuestLogLine()) info("[GuestAgent] push event: " + prefixCharacters(type, 64));
    if (type == "filesQueued") {
        if (envelope.paths && agentClient_) handleFilesQueued(*envelope.paths);
    } else if (type == "clipboardChanged") {
        clipboard_->handleClipboardChanged();
    } else if (type == "sessionStatus") {
        if (envelope.state) info("[GuestAgent] Guest session: " + *envelope.state);
    } else if (type == "log") {
        if (envelope.message && admitGuestLogLine())
            info("[GuestAgent] GUEST LOG: " + prefixCharacters(*envelope.message, 1024));
    } else if (type == "portsListening") {
        updateAutoForwards(envelope.ports.value_or(std::vector<AgentListeningPort>{}));
    } else if (type == "provisioningStatus") {
        if (!envelope.provisioning) return;
        if (provisioning_ && *provisioning_ == *envelope.provisioning) return;
        provisioning_ = envelope.provisioning;
        info("[GuestAgent] Provisioning: " + provisioning_->state);
        if (onProvisioningChanged) onProvisioningChanged(*provisioning_);
    }
}

// ----- Port forwards ---------------------------------------------------------

void GuestAgentHost::updatePortForwards(std::vector<PortForwardConfig> forwards)
{
    dispatch::assertMainQueue();
    settings_.portForwards = std::move(forwards);
    if (isConnected_) startPortForwards();
}

void GuestAgentHost::startPortForwards()
{
    dispatch::assertMainQueue();
    if (portForwardController_) portForwardController_->stop();
    portForwardController_.reset();
    activePortForwardIDs_.clear();
    portForwardFailures_.clear();
    if (onPortForwardStateChanged) onPortForwardStateChanged();
    std::vector<PortForwardConfig> enabled;
    for (const auto& forward : settings_.portForwards)
        if (forward.enabled) enabled.push_back(forward);
    if (enabled.empty() || !tunnelDialer_) return;
    auto controller = HostPortForwardController::make(std::move(enabled), tunnelDialer_);
    std::weak_ptr<GuestAgentHost> weakHost = weak_from_this();
    std::weak_ptr<HostPortForwardController> weakController = controller;
    controller->onListenerState = [weakHost, weakController](const PortForwardConfig& forward,
                                                             std::optional<std::string> reason) {
        dispatch::Queue::main().post([weakHost, weakController, forward, reason = std::move(reason)] {
            if (auto host = weakHost.lock()) host->onPortForwardListenerState(weakController, forward, reason);
        });
    };
    portForwardController_ = controller;
    controller->start();
}

void GuestAgentHost::onPortForwardListenerState(std::weak_ptr<HostPortForwardController> weakController,
                                                const PortForwardConfig& forward, std::optional<std::string> reason)
{
    auto controller = weakController.lock();
    if (!controller || controller != portForwardController_) return;
    std::erase_if(portForwardFailures_, [&](const auto& failure) { return failure.first.id == forward.id; });
    if (reason) {
        activePortForwardIDs_.erase(forward.id);
        portForwardFailures_.emplace_back(forward, *reason);
        if (onPortForwardFailed) onPortForwardFailed(forward, *reason);
    } else {
        activePortForwardIDs_.insert(forward.id);
    }
    if (onPortForwardStateChanged) onPortForwardStateChanged();
}

void GuestAgentHost::updateAutoForwards(const std::vector<AgentListeningPort>& ports)
{
    dispatch::assertMainQueue();
    std::vector<AgentListeningPort> wanted;
    if (settings_.autoForwardPorts && isConnected_) wanted = autoForwardCandidates(ports, settings_.portForwards);
    std::set<std::string> wantedKeys;
    for (const auto& port : wanted)
        if (port.port >= 0 && port.port <= 65535) wantedKeys.insert(forwardKey(port));

    for (auto it = autoForwardControllers_.begin(); it != autoForwardControllers_.end();) {
        if (wantedKeys.count(it->first)) {
            ++it;
            continue;
        }
        it->second->stop();
        it = autoForwardControllers_.erase(it);
    }
    std::erase_if(autoForwards_, [&](const AutoPortForward& forward) {
        return !wantedKeys.count(forwardKey(isUDPTransport(forward.transport), forward.guestPort));
    });
    if (!tunnelDialer_) return;

    for (const auto& port : wanted) {
        if (port.port > 65535) continue;
        const std::string key = forwardKey(port);
        const bool udp = isUDPTransport(port.transport);
        const auto guestPort = static_cast<std::uint16_t>(port.port);
        if (autoForwardControllers_.count(key)) {
            for (auto& forward : autoForwards_) {
                if (forward.guestPort == guestPort && isUDPTransport(forward.transport) == udp &&
                    forward.transport.has_value() == udp) {
                    forward.process = port.process;
                    break;
                }
            }
            continue;
        }
        auto controller = HostPortForwardController::make({automaticForwardConfig(port)}, tunnelDialer_);
        std::weak_ptr<GuestAgentHost> weakHost = weak_from_this();
        std::weak_ptr<HostPortForwardController> weakController = controller;
        std::optional<std::string> transport = udp ? std::optional<std::string>("udp") : std::nullopt;
        controller->onListenerState = [weakHost, weakController, key, guestPort, transport](
                                          const PortForwardConfig&, std::optional<std::string> reason) {
            dispatch::Queue::main().post([weakHost, weakController, key, guestPort, transport,
                                          reason = std::move(reason)] {
                if (auto host = weakHost.lock())
                    host->reportAutoForwardFailure(weakController, key, guestPort, transport, reason);
            });
        };
        autoForwardControllers_[key] = controller;
        AutoPortForward entry;
        entry.guestPort = guestPort;
        entry.hostPort = guestPort;
        entry.process = port.process;
        entry.transport = transport;
        autoForwards_.push_back(entry);
        controller->start();
    }
    sortAutoForwards(autoForwards_);
    reportAutoForwardsIfChanged();
}

void GuestAgentHost::reportAutoForwardsIfChanged()
{
    if (autoForwards_ == lastReportedAutoForwards_) return;
    lastReportedAutoForwards_ = autoForwards_;
    if (onAutoForwardsChanged) onAutoForwardsChanged(autoForwards_);
}

void GuestAgentHost::reportAutoForwardFailure(std::weak_ptr<HostPortForwardController> weakController,
                                              const std::string& key, std::uint16_t port,
                                              std::optional<std::string> transport, std::optional<std::string> reason)
{
    auto controller = weakController.lock();
    auto held = autoForwardControllers_.find(key);
    if (!controller || held == autoForwardControllers_.end() || held->second != controller) return;
    auto entry = std::find_if(autoForwards_.begin(), autoForwards_.end(), [&](const AutoPortForward& forward) {
        return forward.guestPort == port && forward.transport == transport;
    });
    if (entry == autoForwards_.end()) return;
    entry->active = !reason.has_value();
    entry->error = reason;
    if (reason) info("[GuestAgent] Can't forward port " + key + " automatically: " + *reason);
    lastReportedAutoForwards_ = autoForwards_;
    if (onAutoForwardsChanged) onAutoForwardsChanged(autoForwards_);
}

// ----- Clock, version, environment --------------------------------------------

asio::awaitable<std::optional<bool>> GuestAgentHost::syncClock()
{
    dispatch::assertMainQueue();
    co_return co_await clockExchange(weak_from_this());
}

asio::awaitable<std::optional<bool>> GuestAgentHost::clockExchange(std::weak_ptr<GuestAgentHost> weak)
{
    std::shared_ptr<const CorvaneAgentClient> client;
    if (auto host = weak.lock()) {
        if (!host->isConnected_ || !host->agentClient_) {
            host->clockSyncPending_ = true;
            co_return std::nullopt;
        }
        client = host->agentClient_;
    } else {
        co_return std::nullopt;
    }
    AgentClockResponsePayload reply;
    try {
        reply = co_await client->syncClock();
    } catch (const std::system_error& failure) {
        if (dispatch::isCancellation(failure)) throw;
        info("[GuestAgent] Clock sync request failed: " + describe(failure));
        co_return std::nullopt;
    } catch (const std::exception& failure) {
        info("[GuestAgent] Clock sync request failed: " + describe(failure));
        co_return std::nullopt;
    }
    auto outcome = clockSyncOutcome(reply);
    if (outcome.logLine) info(*outcome.logLine);
    co_return outcome.stillOff;
}

asio::awaitable<void> GuestAgentHost::syncClockAfterConnect(std::weak_ptr<GuestAgentHost> weak)
{
    auto answer = co_await clockExchange(weak);
    auto host = weak.lock();
    if (host && answer && *answer && host->onClockSyncFailed) host->onClockSyncFailed();
}

asio::awaitable<void> GuestAgentHost::refreshVersion()
{
    dispatch::assertMainQueue();
    co_await versionExchange(weak_from_this());
}

asio::awaitable<void> GuestAgentHost::versionExchange(std::weak_ptr<GuestAgentHost> weak)
{
    std::shared_ptr<const CorvaneAgentClient> client;
    if (auto host = weak.lock()) client = host->agentClient_;
    if (!client) co_return;
    AgentVersionPayload reply;
    try {
        reply = co_await client->version();
    } catch (const std::system_error& failure) {
        if (dispatch::isCancellation(failure)) throw;
        info("[GuestAgent] Version request failed: " + describe(failure));
        co_return;
    } catch (const std::exception& failure) {
        info("[GuestAgent] Version request failed: " + describe(failure));
        co_return;
    }
    // A reply that arrives after the agent went away is dropped.
    auto self = weak.lock();
    if (!self || !self->isConnected_) co_return;
    self->version_ = reply;
    self->isOutdated_ = isAgentOutdated(reply, self->hostBuild_);
    info(versionLogLine(reply, self->isOutdated_, self->hostBuild_));
    if (self->onVersionChanged) self->onVersionChanged();
}

asio::awaitable<GuestEnvironmentPayload> GuestAgentHost::fetchEnvironment()
{
    dispatch::assertMainQueue();
    if (!isConnected_ || !agentClient_) throw GuestAgentNotRunningError();
    auto client = agentClient_;
    co_return co_await client->environment();
}

// ----- Clipboard ---------------------------------------------------------------

void GuestAgentHost::setTrustPolicy(VMTrustPolicy policy)
{
    dispatch::assertMainQueue();
    settings_.trustPolicy = policy;
    clipboard_->setTrustPolicy(std::move(policy));
}

void GuestAgentHost::restartClipboardTimer()
{
    dispatch::assertMainQueue();
    clipboard_->restartClipboardTimer();
}

// ----- Transfers -----------------------------------------------------------------

std::optional<UUID> GuestAgentHost::startUpload(std::vector<std::filesystem::path> urls)
{
    dispatch::assertMainQueue();
    if (!agentClient_) return std::nullopt;
    if (activeTransferTask_) activeTransferTask_.cancel();
    const UUID id = UUID::random();
    std::string title = transferTitle(urls);
    activeTransferID_ = id;
    activeTransferTask_ =
        dispatch::spawn(dispatch::Queue::main(), uploadFiles(weak_from_this(), agentClient_, std::move(urls), id,
                                                             std::move(title)));
    return id;
}

asio::awaitable<void> GuestAgentHost::uploadFiles(std::weak_ptr<GuestAgentHost> weak,
                                                  std::shared_ptr<const CorvaneAgentClient> client,
                                                  std::vector<std::filesystem::path> urls, UUID id, std::string title)
{
    if (weak.expired()) co_return;
    auto finished = [&](bool success) {
        if (auto host = weak.lock(); host && host->onTransferFinished) host->onTransferFinished(id, success, {});
    };
    std::optional<std::string> failure;
    bool cancelled = false;
    try {
        auto entries = TransferManifestEntry::collect(urls);
        if (!entries.empty()) {
            std::int64_t total = 0;
            for (const auto& entry : entries) total += entry.size;
            if (auto host = weak.lock(); host && host->onTransferStarted)
                host->onTransferStarted(id, title, kDirectionHostToGuest);
            std::int64_t done = 0;
            for (const auto& entry : entries) {
                if (entry.isDirectory) continue;
                dispatch::checkCancellation();
                CorvaneAgentClient::Progress progress = [weak, id, done, total](std::int64_t sent) {
                    const std::int64_t completed = done + sent;
                    dispatch::Queue::main().post([weak, id, completed, total] {
                        auto host = weak.lock();
                        if (!host || !host->onTransferProgress) return;
                        const double fraction = total < 1 ? 0.0 : static_cast<double>(completed) / total;
                        host->onTransferProgress(id, completed, total, fraction);
                    });
                };
                co_await client->upload(entry.url, entry.relativeName, std::move(progress));
                done += entry.size;
            }
            finished(true);
        }
    } catch (const std::system_error& error) {
        if (dispatch::isCancellation(error))
            cancelled = true;
        else
            failure = describe(error);
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (cancelled) {
        finished(false);
    } else if (failure) {
        logRuntime(LogLevel::error, "[GuestAgent] Upload failed: " + *failure);
        finished(false);
    }
    // A newer upload keeps its own task in the field.
    dispatch::Queue::main().post([weak, id] {
        auto host = weak.lock();
        if (!host || host->activeTransferID_ != id) return;
        host->activeTransferTask_ = {};
        host->activeTransferID_.reset();
    });
}

void GuestAgentHost::cancelActiveTransfer()
{
    dispatch::assertMainQueue();
    if (activeTransferTask_) activeTransferTask_.cancel();
    activeTransferTask_ = {};
    activeTransferID_.reset();
    transferDrainUntil_ = dispatch::now() + kTransferDrainWindow;
}

void GuestAgentHost::cancelInboundDownload(const UUID& id)
{
    dispatch::assertMainQueue();
    auto found = inboundDownloadTasks_.find(id);
    if (found == inboundDownloadTasks_.end()) return;
    found->second.cancel();
    inboundDownloadTasks_.erase(found);
}

bool GuestAgentHost::hasActiveTransfer() const
{
    dispatch::assertMainQueue();
    if (activeTransferTask_ || activeInboundCount_ >= 1) return true;
    return transferDrainUntil_ && *transferDrainUntil_ > dispatch::now();
}

void GuestAgentHost::handleFilesQueued(const std::vector<std::string>& paths)
{
    dispatch::assertMainQueue();
    if (!agentClient_) return;
    info("[GuestAgent] filesQueued: " + std::to_string(paths.size()) + " path(s); fetching queue\u2026");
    dispatch::spawn(dispatch::Queue::main(), fetchFileQueue(weak_from_this(), agentClient_));
}

asio::awaitable<void> GuestAgentHost::fetchFileQueue(std::weak_ptr<GuestAgentHost> weak,
                                                     std::shared_ptr<const CorvaneAgentClient> client)
{
    AgentFileQueuePayload queue;
    try {
        queue = co_await client->fileQueue();
    } catch (const std::exception& failure) {
        logRuntime(LogLevel::error, "[GuestAgent] Failed to fetch guest file queue: " + describe(failure));
        co_return;
    }
    info("[GuestAgent] queue fetched: " + std::to_string(queue.queued.size()) +
         " entrie(s); clearing queue on guest");
    // The entries are offered whatever the clearing answers.
    try {
        co_await client->clearFileQueue();
    } catch (const std::exception&) {
    }
    info("[GuestAgent] queue cleared; prompting user");
    auto host = weak.lock();
    for (const auto& entry : queue.queued) {
        const UUID id = UUID::random();
        if (!host || !host->onIncomingFileRequest) continue;
        // The controller answers once; a second answer is ignored.
        auto answered = std::make_shared<bool>(false);
        IncomingFileReply reply = [weak, id, entry, client, answered](std::optional<std::filesystem::path> folder) {
            dispatch::assertMainQueue();
            if (std::exchange(*answered, true) || !folder) return;
            if (auto self = weak.lock()) self->acceptOfferedFile(id, entry, client, std::move(*folder));
        };
        host->onIncomingFileRequest(id, entry.name, entry.size, false, std::move(reply));
    }
    info("[GuestAgent] filesQueued handling complete");
}

void GuestAgentHost::acceptOfferedFile(const UUID& id, const AgentFileEntryPayload& entry,
                                       std::shared_ptr<const CorvaneAgentClient> client,
                                       std::filesystem::path folder)
{
    ++activeInboundCount_;
    if (onTransferStarted) onTransferStarted(id, entry.name, kDirectionGuestToHost);
    std::string quarantineAgent = "Corvane \u2014 " + settings_.vmName;
    inboundDownloadTasks_[id] =
        dispatch::spawn(dispatch::Queue::main(), downloadGuestFile(weak_from_this(), std::move(client), id, entry,
                                                                   std::move(folder), std::move(quarantineAgent)));
}

asio::awaitable<void> GuestAgentHost::downloadGuestFile(std::weak_ptr<GuestAgentHost> weak,
                                                        std::shared_ptr<const CorvaneAgentClient> client, UUID id,
                                                        AgentFileEntryPayload entry, std::filesystem::path folder,
                                                        std::string quarantineAgent)
{
    const std::int64_t size = entry.size;
    CorvaneAgentClient::Progress progress = [weak, id, size](std::int64_t received) {
        dispatch::Queue::main().post([weak, id, size, received] {
            auto host = weak.lock();
            if (!host || !host->onTransferProgress) return;
            host->onTransferProgress(id, received, size,
                                     static_cast<double>(received) / static_cast<double>(std::max<std::int64_t>(size, 1)));
        });
    };
    std::optional<std::filesystem::path> stored;
    std::optional<std::string> failure;
    bool cancelled = false;
    try {
        stored = co_await client->download(entry.path, entry.size, folder, entry.name, quarantineAgent,
                                           std::move(progress));
    } catch (const std::system_error& error) {
        if (dispatch::isCancellation(error))
            cancelled = true;
        else
            failure = describe(error);
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (cancelled)
        info("[GuestAgent] Inbound transfer cancelled: " + entry.name);
    else if (failure)
        logRuntime(LogLevel::error, "[GuestAgent] Failed to download guest file " + entry.path + ": " + *failure);
    auto host = weak.lock();
    if (!host) co_return;
    if (host->onTransferFinished) host->onTransferFinished(id, stored.has_value(), stored);
    host->endInboundTransfer(id);
}

void GuestAgentHost::endInboundTransfer(const UUID& id)
{
    --activeInboundCount_;
    inboundDownloadTasks_.erase(id);
    transferDrainUntil_ = dispatch::now() + kTransferDrainWindow;
}

// ----- File-system flush ---------------------------------------------------------

namespace {

struct FlushRace {
    std::optional<bool> first;
    dispatch::TaskHandle timer;
};

asio::awaitable<void> flushRequest(std::shared_ptr<const CorvaneAgentClient> client, std::shared_ptr<FlushRace> race)
{
    const bool confirmed = co_await client->flushFilesystems();
    if (!race->first) race->first = confirmed;
    race->timer.cancel();
}

asio::awaitable<void> flushTimer(dispatch::Duration limit, std::shared_ptr<FlushRace> race)
{
    co_await dispatch::sleepFor(limit);
    if (!race->first) race->first = false;
}

}  // namespace

asio::awaitable<bool> GuestAgentHost::flushGuestFilesystems(double timeoutSeconds)
{
    dispatch::assertMainQueue();
    if (!agentClient_ || !isConnected_) co_return false;
    auto race = std::make_shared<FlushRace>();
    const double seconds = std::isfinite(timeoutSeconds) && timeoutSeconds > 0 ? std::min(timeoutSeconds, 86400.0) : 0.0;
    const auto limit = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
    auto request = dispatch::spawn(dispatch::Queue::main(), flushRequest(agentClient_, race));
    race->timer = dispatch::spawn(dispatch::Queue::main(), flushTimer(limit, race));
    co_await race->timer.finished();
    const bool answer = race->first.value_or(false);
    // The exchange ends on its own; its receive time-out and watchdog bound it.
    co_await request.finished();
    co_return answer;
}

asio::awaitable<void> GuestAgentHost::requestGuestShutdown()
{
    dispatch::assertMainQueue();
    if (!agentClient_ || !isConnected_) throw GuestAgentNotRunningError();
    const std::shared_ptr<const CorvaneAgentClient> client = agentClient_;
    co_await client->requestShutdown();
}

}  // namespace corvane::agent
