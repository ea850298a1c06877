// Clipboard sharing between the host's general pasteboard and the guest,
// in the directions the VM's trust policy allows. Host to guest, a 1.5 s
// poll sends changed content while the agent is connected and the runner is
// the active application; guest to host, "clipboardChanged" fetches the
// guest's content onto the pasteboard. One hash of the last exchanged bytes
// keeps content from bouncing back.
//
// Every method runs on the main queue.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "models/config/guest_tools_config.h"
#include "platform/dispatch/task.h"
#include "runner/agentclient/agent_client.h"

namespace corvane::agent {

inline constexpr std::chrono::milliseconds kClipboardPollInterval{1500};

// The host's order of preference when sending.
inline constexpr std::string_view kClipboardPNG = "public.png";
inline constexpr std::string_view kClipboardTIFF = "public.tiff";
inline constexpr std::string_view kClipboardRTF = "public.rtf";
inline constexpr std::string_view kClipboardText = "public.utf8-plain-text";

class ClipboardSync : public std::enable_shared_from_this<ClipboardSync> {
public:
    explicit ClipboardSync(VMTrustPolicy trustPolicy) : trustPolicy_(std::move(trustPolicy)) {}
    ~ClipboardSync();

    // The runner changed the policy: the poll follows at once while connected.
    void setTrustPolicy(VMTrustPolicy policy);

    // The agent connected (with its client) or went away; the poll runs only
    // in between. The last hash survives a disconnect.
    void handleConnected(std::shared_ptr<const CorvaneAgentClient> client);
    void handleDisconnected();

    // Stops the poll and starts a new one when host-to-guest sharing is allowed.
    void restartClipboardTimer();
    // One tick: sends the host's content when it changed.
    void pollHostClipboard();
    // The guest's "clipboardChanged".
    void handleClipboardChanged();

    bool isPolling() const { return static_cast<bool>(timer_) && !timer_.isDone(); }
    bool isSendInFlight() const { return inFlight_; }
    std::size_t lastSyncedHash() const { return lastSyncedHash_; }

private:
    bool sendsToGuest() const;
    bool takesFromGuest() const;
    static asio::awaitable<void> pollLoop(std::weak_ptr<ClipboardSync> weak);
    static asio::awaitable<void> send(std::weak_ptr<ClipboardSync> weak,
                                      std::shared_ptr<const CorvaneAgentClient> client, std::string type,
                                      std::string bytes);
    static asio::awaitable<void> pull(std::weak_ptr<ClipboardSync> weak,
                                      std::shared_ptr<const CorvaneAgentClient> client);
    void apply(const ClipboardContent& content);

    VMTrustPolicy trustPolicy_;
    bool connected_ = false;
    std::shared_ptr<const CorvaneAgentClient> client_;
    dispatch::TaskHandle timer_;
    std::size_t lastSyncedHash_ = 0;
    bool inFlight_ = false;
};

}  // namespace corvane::agent
