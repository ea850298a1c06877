// The agent's one state object, on the main queue: the status line, the
// host's push connection, the servers and services, the timers, the files
// the user offers and what became of the login item.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/macos/app/login_item.h"
#include "agents/macos/routes/clipboard_service.h"
#include "agents/macos/routes/files_service.h"
#include "agents/macos/server/http_server.h"
#include "agents/macos/server/push_server.h"
#include "agents/macos/server/tunnel_server.h"
#include "platform/dispatch/clock.h"

namespace corvane::macagent {

inline constexpr const char* kAgentBundleIdentifier = "com.halvorn.corvane.agent";

class AgentViewModel : public std::enable_shared_from_this<AgentViewModel> {
public:
    // The servers exist but don't listen; the status reads "Waiting for Corvane".
    AgentViewModel();

    // The start-up order; once, on the main queue.
    void start();

    bool isConnected() const { return isConnected_; }
    const std::string& statusMessage() const { return statusMessage_; }
    // Runs after either observed field changed to another value.
    std::function<void()> onChange;

    void startServers();
    void handleHostConnected();
    void handleHostDisconnected();
    void startHeartbeat();
    void startClipboardPolling();
    void observeScreenLock();
    std::string currentSessionState() const;
    void chooseFilesToSend();
    void sendFilesToHost(const std::vector<std::string>& guestPaths);
    void reportLoginItemOutcome(const LoginItemOutcome& outcome);
    void postUserNotification(const std::string& title, const std::string& body);

    // Asks the other running copies to quit.
    static void quitOtherCopies();
    // The disc-image alert; the process ends once it is answered.
    void showCopyToApplicationsAlert();

    AgentHTTPServer& httpServer() { return *httpServer_; }
    AgentPushServer& pushServer() { return *pushServer_; }
    AgentFilesService& filesService() { return *filesService_; }
    AgentClipboardService& clipboardService();

    // Ends the process's main loop (Quit, the disc alert).
    std::function<void()> terminate;

private:
    void setConnected(bool connected);
    void setStatus(std::string status);
    void push(AgentPushEnvelope envelope);
    void pushHeartbeat();
    void checkClipboard();
    // Runs `tick` on the main queue every `interval` until the model goes,
    // replacing what `timer` held.
    void repeatEvery(std::optional<dispatch::ScheduledWork>& timer, std::chrono::milliseconds interval,
                     void (AgentViewModel::*tick)());

    bool isConnected_ = false;
    std::string statusMessage_ = "Waiting for Corvane";
    std::unique_ptr<AgentHTTPServer> httpServer_;
    std::unique_ptr<AgentTunnelServer> tunnelServer_;
    std::shared_ptr<AgentPushServer> pushServer_;
    std::unique_ptr<AgentFilesService> filesService_;
    std::shared_ptr<AgentClipboardService> clipboardService_;
    std::optional<dispatch::ScheduledWork> heartbeatTimer_, clipboardTimer_;
};

}  // namespace corvane::macagent
