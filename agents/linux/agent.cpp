#include "agents/linux/agent.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <variant>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/common/conn.h"
#include "agents/common/system.h"
#include "agents/common/text_util.h"
#include "agents/linux/agent_routes.h"
#include "agents/linux/clipboard.h"
#include "agents/linux/control.h"
#include "agents/linux/files_service.h"
#include "agents/linux/guest_ops.h"
#include "agents/linux/http_server.h"
#include "agents/linux/install.h"
#include "agents/linux/push_server.h"
#include "agents/linux/session.h"
#include "agents/linux/tunnel_server.h"
#include "agents/linux/watchers.h"
#include "base/json_coding.h"

namespace corvane::agent {

namespace {

// The agent's own wording of a failed listen: the simulated port names its
// bind whatever step failed, a real one hints at the transport module.
std::string listenFailureText(const VsockListenError& e) {
    if (guestSystem().simulated()) return fmt::format("vsock bind port {}: {}", e.port(), errnoText(e.code()));
    switch (e.step()) {
    case VsockListenError::Step::socket:
        return fmt::format("vsock socket: {} (is vmw_vsock_virtio_transport loaded?)", errnoText(e.code()));
    case VsockListenError::Step::bind: return fmt::format("vsock bind port {}: {}", e.port(), errnoText(e.code()));
    case VsockListenError::Step::listen:
        return fmt::format("vsock listen port {}: {}", e.port(), errnoText(e.code()));
    }
    return e.what();
}

constexpr std::uint32_t kHTTPPort = 1100, kTunnelPort = 1101, kPushPort = 1102;

const char* const kRunOptions =
    "Usage of run:\n"
    "  -verbose\n"
    "    \tdebug logging\n";

// Whether the virtio socket transport may still have to be loaded: a
// virtio socket device (virtio device 19) is on the bus and the module isn't
// there yet. A guest without one (the QEMU engine's, which reaches the host
// through its agent channel), or where the service's own start or the
// device's probe loaded it, spends no program's start on it.
bool vsockTransportMayNeedLoading() {
    if (guestPathExists("/sys/module/vmw_vsock_virtio_transport")) return false;
    std::error_code ec;
    for (const auto& device : std::filesystem::directory_iterator(guestSystem().hostPath("/sys/bus/virtio/devices"), ec)) {
        const auto id = readGuestFile("/sys/bus/virtio/devices/" + device.path().filename().string() + "/device");
        if (id && trimSpace(*id) == "0x0013") return true;
    }
    return false;
}

template <class Server>
std::shared_ptr<Server> startTask(std::shared_ptr<Server> server) {
    std::thread([server] { server->serve(); }).detach();
    return server;
}

}  // namespace

std::string usageText() {
    return "corvane-agent — the Corvane guest agent\n"
           "\n"
           "Usage: corvane-agent <command>\n"
           "\n"
           "Commands:\n"
           "  run                  Run the agent (the system service does this)\n"
           "  install [--user U]   Install or upgrade it as a system service (root)\n"
           "  uninstall            Stop it and remove everything it installed (root)\n"
           "  send <file>...       Queue guest files for the Mac to download (also: corvane-send)\n"
           "  version              Print the version\n"
           "\n"
           "Status: systemctl status corvane-agent (OpenRC: rc-service corvane-agent status)\n";
}

AgentCommand readAgentCommand(const std::vector<std::string>& arguments) {
    using Kind = AgentCommand::Kind;
    AgentCommand command;
    if (!arguments.empty() && baseName(arguments[0]) == "corvane-send") {
        command.kind = Kind::send;
        command.rest.assign(arguments.begin() + 1, arguments.end());
        return command;
    }
    if (arguments.size() < 2) return command;
    command.word = arguments[1];
    command.rest.assign(arguments.begin() + 2, arguments.end());
    const std::string& word = command.word;
    if (word == "-h" || word == "help" || word == "--help") command.kind = Kind::usage;
    else if (word == "-V" || word == "version" || word == "--version") command.kind = Kind::version;
    else if (word == "run") command.kind = Kind::run;
    else if (word == "install") command.kind = Kind::install;
    else if (word == "uninstall") command.kind = Kind::uninstall;
    else if (word == "send") command.kind = Kind::send;
    else command.kind = Kind::unknown;
    return command;
}

std::variant<bool, std::string> readRunOptions(const std::vector<std::string>& arguments) {
    bool verbose = false;
    for (const auto& argument : arguments) {
        std::string_view a = argument;
        if (a == "--") break;
        if (!startsWith(a, "-") || a == "-") break;
        a.remove_prefix(startsWith(a, "--") ? 2 : 1);
        if (a == "h" || a == "help") return std::string(kRunOptions);
        const std::size_t eq = a.find('=');
        const std::string_view name = a.substr(0, eq);
        if (name != "verbose") return "flag provided but not defined: -" + std::string(name) + "\n" + kRunOptions;
        if (eq == std::string_view::npos) {
            verbose = true;
            continue;
        }
        const std::string_view value = a.substr(eq + 1);
        if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
            verbose = true;
        } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "False") {
            verbose = false;
        } else {
            return "invalid boolean value " + quoteText(value) + " for -verbose: parse error\n" + kRunOptions;
        }
    }
    return verbose;
}

int agentMain(const std::vector<std::string>& arguments) {
    markAgentStart();
    const AgentCommand command = readAgentCommand(arguments);
    switch (command.kind) {
    case AgentCommand::Kind::usage: std::fputs(usageText().c_str(), stdout); return 0;
    case AgentCommand::Kind::version:
        std::fputs(fmt::format("{} {} (protocol {})\n", kAgentName, kAgentVersion, kProtocolVersion).c_str(), stdout);
        return 0;
    case AgentCommand::Kind::run: return runAgent(command.rest);
    case AgentCommand::Kind::install: return install(command.rest);
    case AgentCommand::Kind::uninstall: return uninstall();
    case AgentCommand::Kind::send: return sendFiles(command.rest);
    case AgentCommand::Kind::unknown: break;
    }
    std::fprintf(stderr, "corvane-agent: unknown command %s\n\n%s", quoteText(command.word).c_str(), usageText().c_str());
    return 2;
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

int runAgent(const std::vector<std::string>& arguments) {
    const auto options = readRunOptions(arguments);
    if (const auto* refusal = std::get_if<std::string>(&options)) {
        std::fputs(refusal->c_str(), stderr);
        return 2;
    }
    const auto verbose = std::get<bool>(options);
    if (guestSystem().effectiveUID() != 0) {
        std::fputs("corvane-agent run needs root; it normally runs as a system service (systemctl status corvane-agent).\n", stderr);
        return 1;
    }
    // SIGTERM and SIGINT are taken by sigwait below; every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ignoreBrokenPipes();

    // Objects the tasks share live as long as the process.
    auto& log = *new Logger(verbose);
    log.info("[Agent] {} {} starting", kAgentName, kAgentVersion);
    if (vsockTransportMayNeedLoading()) runCommand("modprobe", {"vmw_vsock_virtio_transport"});

    std::unique_ptr<Listener> listeners[3];
    const std::uint32_t ports[3] = {kHTTPPort, kTunnelPort, kPushPort};
    for (int i = 0; i < 3; ++i) {
        for (int attempt = 1;; ++attempt) {
            try {
                listeners[i] = listenVsock(ports[i]);
                break;
            } catch (const VsockListenError& e) {
                if (attempt == 10) {
                    log.error("[Agent] {}", listenFailureText(e));
                    return 1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            } catch (const std::exception& e) {
                if (attempt == 10) {
                    log.error("[Agent] {}", e.what());
                    return 1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        }
    }
    auto push = std::make_shared<PushServer>(std::move(listeners[2]), log, 256);
    auto http = std::make_shared<HTTPServer>(std::move(listeners[0]), log);
    auto tunnels = std::make_shared<TunnelServer>(std::move(listeners[1]), log);
    log.setHook([push](const std::string& level, const std::string& message) {
        push->push({{"type", "log"}, {"level", level}, {"message", message}});
    });

    if (const auto token = loadToken(log)) {
        http->setAuthToken(*token);
        log.info("[Agent] loaded the session token");
    } else {
        log.warn("[Agent] no session token found; accepting any connection from the host");
    }
    applySessionConfig(log);

    auto& files = *new FilesService([] {
        if (auto user = activeGraphicalUser()) return user;
        return configuredUser();
    });
    auto& clipboard = *new ClipboardService(*push, log);
    auto& ports_ = *new PortWatcher(*push, log);
    auto& provisioning = *new ProvisioningWatcher(*push);

    registerAgentRoutes(*http, log);
    files.registerRoutes(*http);
    clipboard.registerRoutes(*http);
    http->handle("GET", "/api/v1/provisioning", [&provisioning](const Request& request, HTTPConn& conn) -> std::optional<Response> {
        conn.drain(request.contentLength());
        return jsonResponse(200, toJSON(provisioning.current()));
    });

    push->onConnected = [&log, &files, &ports_, &provisioning, push] {
        log.info("[Agent] host connected");
        if (const auto paths = files.queuedPaths(); !paths.empty()) push->push({{"type", "filesQueued"}, {"paths", paths}});
        push->push({{"type", "sessionStatus"}, {"state", "active"}});
        ports_.announce();
        provisioning.announce();
    };
    push->onDisconnected = [&log] { log.info("[Agent] host disconnected"); };

    auto& stop = *new StopSignal;
    auto task = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    startTask(http);
    startTask(tunnels);
    startTask(push);
    task([&] { serveControl(std::string(kControlSocket), files, *push, log, stop); });
    task([&] { ports_.run(std::chrono::seconds(2), stop); });
    task([&] { provisioning.run(stop); });
    task([&, push] {
        every(std::chrono::seconds(5), stop, [push] {
            push->push({{"type", "heartbeat"}, {"timestamp", static_cast<long long>(guestSystem().now())}});
        });
    });
    task([&] { every(std::chrono::seconds(1), stop, [&] { clipboard.poll(); }); });
    task([&] { every(std::chrono::seconds(30), stop, [&] { updateHostAlias(log); }); });
    task([&] {
        if (stop.waitFor(std::chrono::minutes(10))) return;
        every(std::chrono::hours(24), stop, [&] { trimAll(log); });
    });
    task([&] {
        if (stop.waitFor(std::chrono::seconds(20))) return;
        updateFromToolsDisc(log, kAgentVersion);
    });
    log.info("[Agent] listening on vsock {} (http), {} (tunnel), {} (push)", kHTTPPort, kTunnelPort, kPushPort);

    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    log.info("[Agent] stopping");
    stop.fire();
    files.stop();
    http->shutdown();
    tunnels->shutdown();
    push->close();
    return 0;
}

}  // namespace corvane::agent
