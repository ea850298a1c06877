// guest-agent-harness: drives the runner's side of the guest agent without a
// runner, against a guest agent whose vsock ports are Unix sockets named
// after the port in an endpoints folder.
//
//   host --vm <bundle> --endpoints <dir> [--token T]
//       Attaches a guest agent host made from the bundle's "config.json",
//       starts the VM's tunnel sockets as the runner does, writes runtime log
//       lines to standard error and every hook call as "hook <name> <JSON>"
//       to standard output, and runs until SIGTERM. Offered guest files are
//       declined.
//   call --endpoints <dir> [--token T] <call> [args]
//       Prints one call's result, or the error's description with exit 1.
//       Calls: version, environment, clock, flush, trim, files,
//       upload <file> <name>, download <path> <size> <name> <dir>,
//       raw <method> <path> (prints "<status> <reason>", then the body).
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/run_socket_directory.h"
#include "runner/agentclient/agent_client.h"
#include "runner/agentclient/guest_agent_host.h"
#include "runner/agentclient/runtime_log.h"
#include "runner/agentclient/tunnel_socket.h"

namespace agent = corvane::agent;
namespace runtime = corvane::runtime;
namespace dispatch = corvane::dispatch;
using corvane::Json;

namespace {

constexpr int kUsage = 64;

int usage()
{
    std::fprintf(stderr,
                 "usage: guest-agent-harness host --vm <bundle> --endpoints <dir> [--token T]\n"
                 "       guest-agent-harness call --endpoints <dir> [--token T] <call> [args]\n"
                 "calls: version, environment, clock, flush, trim, files, upload <file> <name>,\n"
                 "       download <path> <size> <name> <dir>, raw <method> <path>\n");
    return kUsage;
}

struct Options {
    std::map<std::string, std::string> named;
    std::vector<std::string> positional;
};

// "--name value" pairs and the rest in order; none when a name lacks its value.
std::optional<Options> parseOptions(int argc, char** argv, int first)
{
    Options options;
    for (int i = first; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument.rfind("--", 0) == 0 && options.positional.empty()) {
            if (i + 1 >= argc) return std::nullopt;
            options.named[argument.substr(2)] = argv[++i];
        } else {
            options.positional.push_back(std::move(argument));
        }
    }
    return options;
}

std::optional<std::string> option(const Options& options, const std::string& name)
{
    auto found = options.named.find(name);
    if (found == options.named.end()) return std::nullopt;
    return found->second;
}

std::uint32_t randomSessionID()
{
    std::random_device source;
    return std::uniform_int_distribution<std::uint32_t>(0, 4294967294u)(source);
}

void installStderrLog()
{
    runtime::setRuntimeLogSink([](const runtime::LogLine& logged) {
        std::string line = "[" + std::string(runtime::logLevelName(logged.level)) + "] [" + logged.category + "] " +
                           logged.text + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    });
}

void hook(const std::string& name, const Json& arguments)
{
    std::string line = "hook " + name + " " + corvane::writeJSON(arguments) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// ----- call ------------------------------------------------------------------

std::optional<corvane::agent::HTTPMethod> methodNamed(const std::string& name)
{
    using corvane::agent::HTTPMethod;
    if (name == "GET") return HTTPMethod::get;
    if (name == "POST") return HTTPMethod::post;
    if (name == "PUT") return HTTPMethod::put;
    if (name == "DELETE") return HTTPMethod::del;
    return std::nullopt;
}

asio::awaitable<std::string> perform(const agent::CorvaneAgentClient& client, const std::vector<std::string>& args)
{
    const std::string& name = args[0];
    auto arity = [&](std::size_t count) {
        if (args.size() != count + 1) throw std::invalid_argument("The call " + name + " takes " +
                                                                  std::to_string(count) + " argument(s).");
    };
    if (name == "version") {
        arity(0);
        co_return corvane::encodeJSON(co_await client.version());
    }
    if (name == "environment") {
        arity(0);
        co_return corvane::encodeJSON(co_await client.environment());
    }
    if (name == "clock") {
        arity(0);
        co_return corvane::encodeJSON(co_await client.syncClock());
    }
    if (name == "flush") {
        arity(0);
        co_return (co_await client.flushFilesystems()) ? "true" : "false";
    }
    if (name == "trim") {
        arity(0);
        co_return corvane::encodeJSON(co_await client.trim());
    }
    if (name == "files") {
        arity(0);
        co_return corvane::encodeJSON(co_await client.fileQueue());
    }
    if (name == "upload") {
        arity(2);
        co_await client.upload(args[1], args[2], nullptr);
        co_return "uploaded";
    }
    if (name == "download") {
        arity(4);
        std::int64_t size = -1;
        const auto& text = args[2];
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
        if (error != std::errc() || end != text.data() + text.size() || size < 0)
            throw std::invalid_argument("The size must be a whole number of bytes.");
        auto stored = co_await client.download(args[1], size, args[4], args[3], "Corvane \u2014 guest-agent-harness",
                                               nullptr);
        co_return stored.string();
    }
    if (name == "raw") {
        arity(2);
        auto method = methodNamed(args[1]);
        if (!method) throw std::invalid_argument("The method must be GET, POST, PUT or DELETE.");
        auto reply = co_await client.requestRaw(*method, args[2], {}, std::nullopt, 30, agent::kMaxJSONReplyBytes);
        co_return std::to_string(reply.status) + " " + reply.reason + "\n" + reply.body;
    }
    throw std::invalid_argument("There is no call named " + name + "; see the usage.");
}

int runCall(const Options& options)
{
    auto endpoints = option(options, "endpoints");
    if (!endpoints || options.positional.empty()) return usage();
    agent::CorvaneAgentClient client(std::make_shared<corvane::vz::VirtioSocketDevice>(*endpoints),
                                     randomSessionID(), option(options, "token"));
    try {
        std::string result = dispatch::runUntilReady(perform(client, options.positional));
        std::cout << result << "\n";
        return 0;
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return kUsage;
    } catch (const corvane::platform::Error& error) {
        std::cout << error.localizedDescription() << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cout << error.what() << "\n";
        return 1;
    }
}

// ----- host ------------------------------------------------------------------

Json transferFile(const std::optional<std::filesystem::path>& file)
{
    return file ? Json(file->string()) : Json(nullptr);
}

void registerHooks(agent::GuestAgentHost& host)
{
    host.onConnectionChanged = [](bool connected) { hook("onConnectionChanged", Json{{"connected", connected}}); };
    std::weak_ptr<agent::GuestAgentHost> weak = host.weak_from_this();
    host.onVersionChanged = [weak] {
        auto self = weak.lock();
        Json arguments = Json::object();
        if (self && self->version()) {
            arguments["version"] = corvane::toJSON(*self->version());
            arguments["isOutdated"] = self->isOutdated();
        }
        hook("onVersionChanged", arguments);
    };
    host.onProvisioningChanged = [](const corvane::AgentProvisioningStatus& status) {
        hook("onProvisioningChanged", corvane::toJSON(status));
    };
    host.onAutoForwardsChanged = [](const std::vector<corvane::AutoPortForward>& list) {
        Json forwards = Json::array();
        for (const auto& forward : list) forwards.push_back(corvane::toJSON(forward));
        hook("onAutoForwardsChanged", forwards);
    };
    host.onPortForwardStateChanged = [] { hook("onPortForwardStateChanged", Json::object()); };
    host.onPortForwardFailed = [](const corvane::PortForwardConfig& forward, const std::string& reason) {
        hook("onPortForwardFailed", Json{{"forward", corvane::toJSON(forward)}, {"reason", reason}});
    };
    host.onClockSyncFailed = [] { hook("onClockSyncFailed", Json::object()); };
    host.onTransferStarted = [](const corvane::UUID& id, const std::string& name, std::string_view direction) {
        hook("onTransferStarted", Json{{"id", id.string()}, {"name", name}, {"direction", std::string(direction)}});
    };
    host.onTransferProgress = [](const corvane::UUID& id, std::int64_t completed, std::int64_t total,
                                 double fraction) {
        hook("onTransferProgress",
             Json{{"id", id.string()}, {"completed", completed}, {"total", total}, {"fraction", fraction}});
    };
    host.onTransferFinished = [](const corvane::UUID& id, bool success,
                                 const std::optional<std::filesystem::path>& file) {
        hook("onTransferFinished", Json{{"id", id.string()}, {"success", success}, {"file", transferFile(file)}});
    };
    host.onIncomingFileRequest = [](const corvane::UUID& id, const std::string& name, std::int64_t size,
                                    bool isFolder, agent::GuestAgentHost::IncomingFileReply reply) {
        hook("onIncomingFileRequest",
             Json{{"id", id.string()}, {"name", name}, {"size", size}, {"isFolder", isFolder}});
        reply(std::nullopt);
    };
}

std::shared_ptr<agent::RunnerTunnelSocket> startTunnelSocket(const std::filesystem::path& path,
                                                             std::optional<agent::CorvaneTunnelTarget> target,
                                                             agent::CorvaneTunnelDialerPtr dialer,
                                                             const std::string& failureLine)
{
    auto socket = agent::RunnerTunnelSocket::make(path, std::move(target), [dialer] { return dialer; });
    try {
        socket->start();
    } catch (const corvane::platform::Error& error) {
        agent::logRuntime(agent::LogLevel::error, failureLine + error.localizedDescription());
        return nullptr;
    }
    return socket;
}

int runHost(const Options& options)
{
    auto bundle = option(options, "vm");
    auto endpoints = option(options, "endpoints");
    if (!bundle || !endpoints || !options.positional.empty()) return usage();
    corvane::VMConfig config;
    try {
        config = corvane::readVMConfigJSON(corvane::platform::readFile(std::filesystem::path(*bundle) / "config.json"));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Couldn't read the VM's configuration: %s\n", error.what());
        return 1;
    }
    dispatch::blockSignals({SIGTERM, SIGINT});
    dispatch::SignalSource termination({SIGTERM, SIGINT}, [](int) { dispatch::stopMainLoop(0); });
    installStderrLog();

    agent::GuestAgentHostSettings settings;
    settings.vmID = config.id;
    settings.vmName = config.name;
    settings.trustPolicy = config.trustPolicy;
    settings.portForwards = config.portForwards;
    settings.guestToolsConfig = config.guestTools;
    settings.autoForwardPorts = config.autoForwardPorts;
    settings.token = option(options, "token");
    auto host = agent::GuestAgentHost::make(std::move(settings));
    registerHooks(*host);

    std::shared_ptr<agent::RunnerTunnelSocket> shell, docker;
    dispatch::Queue::main().post([&] {
        host->attachGuestAgent(std::make_shared<corvane::vz::VirtioSocketDevice>(*endpoints));
        auto dialer = host->tunnelDialer();
        const std::string id = config.id.lowercaseString();
        shell = startTunnelSocket(corvane::platform::runSocketDirectory() / (id + ".sock"), std::nullopt, dialer,
                                  "[TunnelSocket] couldn't start: ");
        std::optional<agent::CorvaneTunnelTarget> container;
        if (config.cloudInit && config.cloudInit->containerRuntime == corvane::ContainerRuntime::docker)
            container = agent::dockerSocketTarget();
        else if (config.cloudInit && config.cloudInit->containerRuntime == corvane::ContainerRuntime::podman)
            container = agent::podmanSocketTarget(static_cast<unsigned>(config.cloudInit->uid.value_or(1000)));
        if (container)
            docker = startTunnelSocket(corvane::platform::runSocketDirectory() / (id + ".docker.sock"), container, dialer,
                                       "[TunnelSocket] Docker socket couldn't start: ");
    });
    const int status = dispatch::runMainLoop();
    if (shell) shell->stop();
    if (docker) docker->stop();
    host.reset();
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return usage();
    const std::string command = argv[1];
    auto options = parseOptions(argc, argv, 2);
    if (!options) return usage();
    if (command == "call") return runCall(*options);
    if (command == "host") return runHost(*options);
    return usage();
}
