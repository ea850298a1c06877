#include "agents/macos/app/view_model.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/common/system.h"
#include "agents/common/text_util.h"
#include "agents/macos/payloads/agent_log.h"
#include "agents/macos/routes/system_routes.h"
#include "base/uuid.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/console_session.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/login_items.h"
#include "platform/notifications/notifications.h"
#include "platform/ui/models/workspace.h"
#include "platform/uisession/ui_session.h"

namespace corvane::macagent {

namespace {

constexpr const char* kPortInUse = "Port in use \u2014 quit other copies of Corvane Agent";
constexpr std::string_view kTokenFile = "/Volumes/com.halvorn.corvane.secrets/token.txt";
constexpr auto kHeartbeatInterval = std::chrono::seconds(5);
constexpr auto kClipboardInterval = std::chrono::seconds(1);

struct ServerStart {
    std::string name;
    std::uint32_t port;
    std::function<void()> start;
};

std::string trimmed(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto start = text.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return {};
    return std::string(text.substr(start, text.find_last_not_of(kSpace) - start + 1));
}

std::string describe(const std::exception& error)
{
    if (const auto* platformError = dynamic_cast<const platform::Error*>(&error))
        return platformError->localizedDescription();
    return error.what();
}

}  // namespace

AgentViewModel::AgentViewModel()
    : httpServer_(std::make_unique<AgentHTTPServer>(1100, 8)),
      tunnelServer_(std::make_unique<AgentTunnelServer>(1101)),
      pushServer_(std::make_shared<AgentPushServer>(1102)),
      filesService_(std::make_unique<AgentFilesService>())
{
}

AgentClipboardService& AgentViewModel::clipboardService()
{
    if (!clipboardService_)
        clipboardService_ = std::make_shared<AgentClipboardService>(pushServer_, pasteboard::SessionPasteboard::general());
    return *clipboardService_;
}

void AgentViewModel::setConnected(bool connected)
{
    if (isConnected_ == connected) return;
    isConnected_ = connected;
    if (onChange) onChange();
}

void AgentViewModel::setStatus(std::string status)
{
    if (statusMessage_ == status) return;
    statusMessage_ = std::move(status);
    if (onChange) onChange();
}

void AgentViewModel::push(AgentPushEnvelope envelope) { pushServer_->push(std::move(envelope)); }

void AgentViewModel::start()
{
    if (AgentLoginItem::isRunningFromInstallerVolume()) {
        showCopyToApplicationsAlert();
        return;
    }
    quitOtherCopies();
    const auto outcome = AgentLoginItem::registerLoginItem();

    if (const auto token = agent::readGuestFile(kTokenFile)) {
        httpServer_->setAuthToken(trimmed(*token));
        agentLog("[CorvaneAgent] Loaded session token from secrets volume.");
    } else {
        agentLog("[CorvaneAgent] WARNING: No session token found. Server will accept all CID 2 connections.");
    }

    registerSystemRoutes(*httpServer_);
    filesService_->registerRoutes(*httpServer_);
    clipboardService().registerRoutes(*httpServer_);

    std::weak_ptr<AgentViewModel> weak = weak_from_this();
    pushServer_->setOnClientConnected([weak] {
        dispatch::Queue::main().post([weak] {
            if (const auto self = weak.lock()) self->handleHostConnected();
        });
    });
    pushServer_->setOnClientDisconnected([weak] {
        dispatch::Queue::main().post([weak] {
            if (const auto self = weak.lock()) self->handleHostDisconnected();
        });
    });

    startServers();
    startHeartbeat();
    startClipboardPolling();
    observeScreenLock();
    reportLoginItemOutcome(outcome);
}

void AgentViewModel::startServers()
{
    const std::vector<ServerStart> table = {
        {"HTTP", 1100, [this] { httpServer_->start(); }},
        {"tunnel", 1101, [this] { tunnelServer_->start(); }},
        {"push", 1102, [this] { pushServer_->start(); }},
    };
    std::vector<ServerStart> failed;
    for (const auto& row : table) {
        try {
            row.start();
        } catch (const std::exception& error) {
            agentLog(fmt::format("[CorvaneAgent] Could not start the {} server on vsock {}: {}", row.name, row.port,
                                 describe(error)));
            failed.push_back(row);
        }
    }
    if (failed.empty()) return;
    setStatus(kPortInUse);
    agentLog(fmt::format("[CorvaneAgent] {} server(s) did not start. Retrying in 5s.", failed.size()));
    auto self = shared_from_this();
    dispatch::asyncAfter(dispatch::Queue::main(), std::chrono::seconds(5), [self, failed] {
        quitOtherCopies();
        dispatch::asyncAfter(dispatch::Queue::main(), std::chrono::seconds(1), [self, failed] {
            std::vector<std::string> stillDown;
            for (const auto& row : failed) {
                try {
                    row.start();
                } catch (const std::exception&) {
                    stillDown.push_back(row.name);
                }
            }
            if (!stillDown.empty()) {
                self->setStatus(kPortInUse);
                agentLog(fmt::format("[CorvaneAgent] Servers still not listening: {}.", agent::join(stillDown, ", ")));
            } else {
                self->setStatus("Waiting for Corvane");
                agentLog("[CorvaneAgent] Servers started on the retry.");
            }
        });
    });
}

void AgentViewModel::handleHostConnected()
{
    setConnected(true);
    setStatus("Connected to Corvane");
    if (const auto paths = filesService_->queuedPaths(); !paths.empty()) {
        AgentPushEnvelope queued;
        queued.type = "filesQueued";
        queued.paths = paths;
        push(std::move(queued));
    }
    AgentPushEnvelope session;
    session.type = "sessionStatus";
    session.state = currentSessionState();
    push(std::move(session));
    AgentPushEnvelope line;
    line.type = "log";
    line.level = "info";
    line.message = "CorvaneAgent connected (protocol 1.0)";
    push(std::move(line));
}

void AgentViewModel::handleHostDisconnected()
{
    setConnected(false);
    setStatus("Searching for Corvane");
}

std::string AgentViewModel::currentSessionState() const
{
    const auto dictionary = platform::currentSessionDictionary();
    if (!dictionary || !dictionary->is_object()) return "active";
    const auto it = dictionary->find(std::string(platform::kSessionOnConsoleKey));
    if (it == dictionary->end() || !it->is_boolean()) return "active";
    return it->get<bool>() ? "active" : "login";
}

void AgentViewModel::observeScreenLock()
{
    std::weak_ptr<AgentViewModel> weak = weak_from_this();
    auto& session = uisession::Session::shared();
    auto observer = [weak](std::string state) {
        return [weak, state] {
            dispatch::Queue::main().post([weak, state] {
                if (const auto self = weak.lock()) {
                    AgentPushEnvelope envelope;
                    envelope.type = "sessionStatus";
                    envelope.state = state;
                    self->push(std::move(envelope));
                }
            });
        };
    };
    session.observeDistributedNotification("com.apple.screenIsLocked", observer("locked"));
    session.observeDistributedNotification("com.apple.screenIsUnlocked", observer("active"));
}

void AgentViewModel::startHeartbeat() { repeatEvery(heartbeatTimer_, kHeartbeatInterval, &AgentViewModel::pushHeartbeat); }

void AgentViewModel::pushHeartbeat()
{
    AgentPushEnvelope heartbeat;
    heartbeat.type = "heartbeat";
    // The guest's clock, truncated toward zero.
    heartbeat.timestamp = static_cast<std::int64_t>(std::trunc(agent::guestSystem().now()));
    push(std::move(heartbeat));
}

void AgentViewModel::startClipboardPolling()
{
    repeatEvery(clipboardTimer_, kClipboardInterval, &AgentViewModel::checkClipboard);
}

void AgentViewModel::checkClipboard() { clipboardService().checkForChange(); }

void AgentViewModel::repeatEvery(std::optional<dispatch::ScheduledWork>& timer, std::chrono::milliseconds interval,
                                 void (AgentViewModel::*tick)())
{
    if (timer) timer->cancel();
    std::weak_ptr<AgentViewModel> weak = weak_from_this();
    // `timer` is a member: it lives as long as the model the tick locked.
    timer = dispatch::asyncAfter(dispatch::Queue::main(), interval, [weak, &timer, interval, tick] {
        const auto self = weak.lock();
        if (!self) return;
        (self.get()->*tick)();
        self->repeatEvery(timer, interval, tick);
    });
}

void AgentViewModel::chooseFilesToSend()
{
    std::weak_ptr<AgentViewModel> weak = weak_from_this();
    uisession::OpenPanel panel{"Send Files to Host", "Send", true, true, true};
    uisession::Session::shared().runOpenPanel(panel, [weak](std::optional<std::vector<std::string>> chosen) {
        const auto self = weak.lock();
        if (self && chosen) self->sendFilesToHost(*chosen);
    });
}

void AgentViewModel::sendFilesToHost(const std::vector<std::string>& guestPaths)
{
    agentLog(fmt::format("[Agent] sendFilesToHost: queueing {} item(s)", guestPaths.size()));
    for (const auto& path : guestPaths) filesService_->enqueue(path);
    AgentPushEnvelope queued;
    queued.type = "filesQueued";
    queued.paths = guestPaths;
    push(std::move(queued));
    agentLog("[Agent] sendFilesToHost: pushed filesQueued; done");
    setStatus("Files available for host");
    postUserNotification("Files queued", fmt::format("{} item(s) available for the host to download.", guestPaths.size()));
}

void AgentViewModel::postUserNotification(const std::string& title, const std::string& body)
{
    notifications::addNotificationRequest({UUID::random().string(), title, body, "default"});
}

void AgentViewModel::reportLoginItemOutcome(const LoginItemOutcome& outcome)
{
    using Kind = LoginItemOutcome::Kind;
    if (outcome.kind == Kind::registered || outcome.kind == Kind::fallbackLaunchAgent) return;
    if (outcome.kind == Kind::switchedOff) {
        setStatus("Won't open at login (turned off in Settings)");
        return;
    }
    const bool failed = outcome.kind == Kind::failed;
    setStatus(failed ? "Won't open at login" : "Approve Corvane Agent in Login Items");
    platform::UserDefaults defaults(kAgentDefaultsSuite);
    const char* key = failed ? "didPromptForLoginItemFailure" : "didPromptForLoginItemApproval";
    if (defaults.boolForKey(key).value_or(false)) return;
    try {
        defaults.setBool(key, true);
    } catch (const std::exception&) {
        // The prompt still shows; it may show again at the next start.
    }
    ui::Alert alert;
    alert.style = ui::AlertStyle::informational;
    if (failed) {
        alert.messageText = "Corvane Agent won't open at login";
        alert.informativeText = "The login item couldn't be registered (" + outcome.reason +
                                "). Guest tools work until this VM restarts; open Corvane Agent again afterwards, "
                                "or add it under Login Items & Extensions.";
    } else {
        alert.messageText = "Allow Corvane Agent to open at login";
        alert.informativeText = "macOS is holding Corvane Agent for approval. Turn it on under Login Items & "
                                "Extensions so guest tools are ready every time this VM starts.";
    }
    alert.buttonTitles = {"Open Settings", "Later"};
    auto& session = uisession::Session::shared();
    session.activateIgnoringOtherApps();
    session.runModalAlert(alert, [](ui::ModalResponse response) {
        if (response == ui::kAlertFirstButtonReturn) launchd::openSystemSettingsLoginItems();
    });
}

void AgentViewModel::quitOtherCopies()
{
    const auto identifier = platform::Bundle::main().identifier();
    if (!identifier) return;
    for (const pid_t pid : platform::runningApplications(*identifier)) {
        if (pid == ::getpid()) continue;
        agentLog(fmt::format("[CorvaneAgent] Quitting another copy of the agent (pid {}).", pid));
        ::kill(pid, SIGTERM);
    }
}

void AgentViewModel::showCopyToApplicationsAlert()
{
    const auto target = AgentLoginItem::installFolder();
    ui::Alert alert;
    alert.style = ui::AlertStyle::informational;
    alert.messageText = "Copy Corvane Agent to Applications";
    alert.informativeText =
        "Drag Corvane Agent from this volume onto the Applications folder, then open it from there.\n\n"
        "It runs in the menu bar, starts again at every login, and enables clipboard sharing, file transfer, "
        "and port forwarding.";
    alert.buttonTitles = {"Show Me", "Quit"};
    auto& session = uisession::Session::shared();
    session.activateIgnoringOtherApps();
    std::weak_ptr<AgentViewModel> weak = weak_from_this();
    session.runModalAlert(alert, [weak, target](ui::ModalResponse response) {
        if (response == ui::kAlertFirstButtonReturn) {
            ui::revealInFileViewer(AgentLoginItem::bundleGuestPath());
            ui::openInWorkspace(target);
        }
        if (const auto self = weak.lock(); self && self->terminate) self->terminate();
    });
}

}  // namespace corvane::macagent
