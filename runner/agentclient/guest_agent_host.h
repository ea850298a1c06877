// The runner's side of one VM's guest agent: owns the agent client, the push
// reader and the tunnel dialer on the VM's socket device, follows whether the
// agent is connected, reacts to its push messages, keeps the configured and
// automatic port forwards, the clock and version follow-up, clipboard sharing
// and file transfers, and reports through hooks to the runner controller.
//
// Every member runs on the main queue. Whatever calls back into the host
// (push reader, listener hooks, timers, transfer progress) holds it weakly
// and does nothing once it is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "models/config/guest_tools_config.h"
#include "models/config/port_forward_config.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/error.h"
#include "platform/vz/socket_device.h"
#include "protocol/payloads/guest_payloads.h"
#include "protocol/payloads/runner_payloads.h"
#include "runner/agentclient/agent_client.h"
#include "protocol/agentwire/agent_payloads.h"
#include "runner/agentclient/tunnel.h"

namespace corvane::agent {

class ClipboardSync;
class CorvanePushReader;
class HostPortForwardController;

// Guest-log budget: lines per window.
inline constexpr int kGuestLogLinesPerWindow = 120;
inline constexpr std::chrono::seconds kGuestLogWindow{60};
// Transfers still count as under way this long after one ended or was cancelled.
inline constexpr std::chrono::milliseconds kTransferDrainWindow{2000};
inline constexpr std::string_view kDirectionHostToGuest = "hostToGuest";
inline constexpr std::string_view kDirectionGuestToHost = "guestToHost";

// The error of an operation that needs the guest agent while none is
// connected; the VM runtime's domain and code, so callers tell it apart the
// same way: "Guest agent is not running."
class GuestAgentNotRunningError : public platform::Error {
public:
    GuestAgentNotRunningError();
};

// What the VM handle takes from the VM's configuration and its caller.
struct GuestAgentHostSettings {
    UUID vmID;
    std::string vmName;
    VMTrustPolicy trustPolicy;
    std::vector<PortForwardConfig> portForwards;
    GuestToolsConfig guestToolsConfig;
    bool autoForwardPorts = false;
    std::optional<std::string> token;
    // Random (0 ... 4,294,967,294) when none.
    std::optional<std::uint32_t> sessionID;
};

class GuestAgentHost : public std::enable_shared_from_this<GuestAgentHost> {
public:
    static std::shared_ptr<GuestAgentHost> make(GuestAgentHostSettings settings);
    ~GuestAgentHost();
    GuestAgentHost(const GuestAgentHost&) = delete;
    GuestAgentHost& operator=(const GuestAgentHost&) = delete;

    // Creates the three transports on `device` and starts the push reader;
    // without a device logs the ERROR line and stays unattached.
    void attachGuestAgent(vz::VirtioSocketDevicePtr device);

    // ----- Hooks (main queue) -----
    std::function<void(bool)> onConnectionChanged;
    std::function<void()> onVersionChanged;
    std::function<void(const AgentProvisioningStatus&)> onProvisioningChanged;
    std::function<void(const std::vector<AutoPortForward>&)> onAutoForwardsChanged;
    std::function<void()> onPortForwardStateChanged;
    std::function<void(const PortForwardConfig&, const std::string&)> onPortForwardFailed;
    std::function<void()> onClockSyncFailed;
    std::function<void(const UUID&, const std::string& name, std::string_view direction)> onTransferStarted;
    std::function<void(const UUID&, std::int64_t completed, std::int64_t total, double fraction)> onTransferProgress;
    std::function<void(const UUID&, bool success, const std::optional<std::filesystem::path>& file)>
        onTransferFinished;
    using IncomingFileReply = std::function<void(std::optional<std::filesystem::path>)>;
    std::function<void(const UUID&, const std::string& name, std::int64_t size, bool isFolder, IncomingFileReply)>
        onIncomingFileRequest;

    // ----- Connection and push events -----
    void handleConnected();
    void handleDisconnected();
    void handlePushEvent(const AgentPushEnvelope& envelope);

    // ----- Port forwards -----
    void updatePortForwards(std::vector<PortForwardConfig> forwards);
    void startPortForwards();
    void updateAutoForwards(const std::vector<AgentListeningPort>& ports);

    // ----- Clock, version, environment -----
    // True: a second or more off and not settable; false: right now; none: no
    // answer (no agent, or the request failed).
    asio::awaitable<std::optional<bool>> syncClock();
    asio::awaitable<void> refreshVersion();
    asio::awaitable<GuestEnvironmentPayload> fetchEnvironment();
    // The host's build number, read from the runner's bundle version; tests
    // and the harness may set it.
    void setHostBundleVersion(std::optional<std::string> bundleVersion);

    // ----- Clipboard -----
    void setTrustPolicy(VMTrustPolicy policy);
    void restartClipboardTimer();

    // ----- Transfers -----
    // Starts a host-to-guest transfer of `urls` (replacing one in progress);
    // none without an agent client.
    std::optional<UUID> startUpload(std::vector<std::filesystem::path> urls);
    void handleFilesQueued(const std::vector<std::string>& paths);
    void cancelActiveTransfer();
    void cancelInboundDownload(const UUID& id);
    bool hasActiveTransfer() const;

    // ----- File-system flush -----
    // True when the agent confirmed the flush within `timeoutSeconds`.
    asio::awaitable<bool> flushGuestFilesystems(double timeoutSeconds);

    // ----- Power -----
    // Asks the agent to shut the guest down; throws GuestAgentNotRunningError
    // without a connected agent, or the exchange's error.
    asio::awaitable<void> requestGuestShutdown();

    // ----- State the runner controller and the VM handle read -----
    const UUID& vmID() const { return settings_.vmID; }
    std::uint32_t sessionID() const { return sessionID_; }
    bool isConnected() const { return isConnected_; }
    const std::optional<AgentVersionPayload>& version() const { return version_; }
    bool isOutdated() const { return isOutdated_; }
    bool clockSyncPending() const { return clockSyncPending_; }
    // The VM runtime drops a pending sync when it makes the guest resync its
    // clock another way (bouncing the network adapters).
    void clearClockSyncPending() { clockSyncPending_ = false; }
    const std::optional<AgentProvisioningStatus>& provisioning() const { return provisioning_; }
    const std::set<UUID>& activePortForwardIDs() const { return activePortForwardIDs_; }
    const std::vector<std::pair<PortForwardConfig, std::string>>& portForwardFailures() const
    {
        return portForwardFailures_;
    }
    const std::vector<AutoPortForward>& autoForwards() const { return autoForwards_; }
    const std::vector<PortForwardConfig>& portForwards() const { return settings_.portForwards; }
    const VMTrustPolicy& trustPolicy() const { return settings_.trustPolicy; }
    std::shared_ptr<const CorvaneAgentClient> agentClient() const { return agentClient_; }
    CorvaneTunnelDialerPtr tunnelDialer() const { return tunnelDialer_; }
    // The tunnel dialer while the agent is connected or its tunnel port is
    // up, null otherwise, for callers on other threads (the tunnel sockets'
    // clients): a tunnel asked for before the agent is up is refused at once
    // rather than dialled.
    std::function<CorvaneTunnelDialerPtr()> connectedTunnelDialer() const;
    int activeInboundCount() const { return activeInboundCount_; }
    bool hasUploadTask() const { return static_cast<bool>(activeTransferTask_); }
    const ClipboardSync& clipboard() const { return *clipboard_; }

private:
    explicit GuestAgentHost(GuestAgentHostSettings settings);

    bool admitGuestLogLine();
    void onPortForwardListenerState(std::weak_ptr<HostPortForwardController> controller,
                                    const PortForwardConfig& forward, std::optional<std::string> reason);
    void reportAutoForwardFailure(std::weak_ptr<HostPortForwardController> controller, const std::string& key,
                                  std::uint16_t port, std::optional<std::string> transport,
                                  std::optional<std::string> reason);
    void reportAutoForwardsIfChanged();
    void acceptOfferedFile(const UUID& id, const AgentFileEntryPayload& entry,
                           std::shared_ptr<const CorvaneAgentClient> client, std::filesystem::path folder);
    void endInboundTransfer(const UUID& id);

    static asio::awaitable<void> uploadFiles(std::weak_ptr<GuestAgentHost> weak,
                                             std::shared_ptr<const CorvaneAgentClient> client,
                                             std::vector<std::filesystem::path> urls, UUID id, std::string title);
    static asio::awaitable<void> fetchFileQueue(std::weak_ptr<GuestAgentHost> weak,
                                                std::shared_ptr<const CorvaneAgentClient> client);
    static asio::awaitable<void> downloadGuestFile(std::weak_ptr<GuestAgentHost> weak,
                                                   std::shared_ptr<const CorvaneAgentClient> client, UUID id,
                                                   AgentFileEntryPayload entry, std::filesystem::path folder,
                                                   std::string quarantineAgent);
    static asio::awaitable<std::optional<bool>> clockExchange(std::weak_ptr<GuestAgentHost> weak);
    static asio::awaitable<void> syncClockAfterConnect(std::weak_ptr<GuestAgentHost> weak);
    static asio::awaitable<void> versionExchange(std::weak_ptr<GuestAgentHost> weak);

    GuestAgentHostSettings settings_;
    std::uint32_t sessionID_ = 0;
    std::optional<std::int64_t> hostBuild_;

    std::shared_ptr<const CorvaneAgentClient> agentClient_;
    std::shared_ptr<CorvanePushReader> pushReader_;
    CorvaneTunnelDialerPtr tunnelDialer_;

    std::shared_ptr<HostPortForwardController> portForwardController_;
    std::set<UUID> activePortForwardIDs_;
    std::vector<std::pair<PortForwardConfig, std::string>> portForwardFailures_;
    std::map<std::string, std::shared_ptr<HostPortForwardController>> autoForwardControllers_;
    std::vector<AutoPortForward> autoForwards_;
    std::vector<AutoPortForward> lastReportedAutoForwards_;

    bool isConnected_ = false;
    // `isConnected_` for other threads.
    std::shared_ptr<std::atomic<bool>> connectedFlag_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<AgentProvisioningStatus> provisioning_;
    std::optional<AgentVersionPayload> version_;
    bool isOutdated_ = false;
    bool clockSyncPending_ = false;

    dispatch::TaskHandle activeTransferTask_;
    std::optional<UUID> activeTransferID_;
    int activeInboundCount_ = 0;
    std::map<UUID, dispatch::TaskHandle> inboundDownloadTasks_;
    std::optional<dispatch::TimePoint> transferDrainUntil_;

    std::shared_ptr<ClipboardSync> clipboard_;

    std::optional<dispatch::TimePoint> guestLogWindowStart_;
    int guestLogLines_ = 0;
    int guestLogLinesDropped_ = 0;
};

}  // namespace corvane::agent
