// The controller in this process over the simulated hypervisor, reporting to
// a stand-in service: the agentSetup command, the tunnel sockets, the USB
// devices kept for the next start, and the activity and event reports.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <fstream>
#include <thread>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "models/config/port_forward_config.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "protocol/requests/protocol_coder.h"
#include "platform/vmnet/vmnet.h"
#include "models/networks/custom_network_library.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vz/vz_testing.h"
#include "platform/vz/identity.h"
#include "runner/runtime/vm_store.h"
#include "protocol/payloads/runner_payloads.h"
#include "runner/process/fake_service_fixture.h"
#include "runner/process/runner_controller.h"
#include "runner/agentclient/tunnel_agent_fixture.h"
#include "runner/process/runner_reports.h"
#include "runner/agentclient/guest_agent_host.h"
#include "runner/runtime/runtime_log.h"
#include "runner/runtime/vm_runtime.h"

namespace corvane::runner {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture for the in-process tests. A test shapes config_ first, through withCloudInit() or
// asProvisionedMac() where needed, then calls start(), which writes config_ to the bundle and
// makes the controller from it. After that the test drives controller_ directly or through ask()
// and reads what came out from service_ and from the captured log lines. The controller's work
// runs on the main queue, so a test that waits has to run that queue rather than sleep.
class RunnerReportsInProcess : public ::testing::Test {
protected:
    // The base machine has no macOS or cloud-init settings, and its disk is 4096 zero bytes. The
    // log sink keeps a pointer to this fixture and takes lock_ for each line, since lines may come
    // from other threads than the test's.
    RunnerReportsInProcess() {
        config_.id = UUID::random();
        config_.name = "Reports VM";
        config_.cpuCount = 2;
        config_.memoryMB = 512;
        config_.macAddress = "02:00:00:00:00:0B";
        fs::create_directories(bundle_);
        std::ofstream(bundle_ / "disk.img", std::ios::binary) << std::string(4096, '\0');
        runtime::setRuntimeLogSink([this](const runtime::LogLine& line) {
            std::lock_guard guard(lock_);
            log_.push_back(line);
        });
    }
    // The order matters. The controller goes first, while the service, the log sink and the
    // simulated hypervisor it uses are still there. The sink captured this fixture, so it has to
    // be taken out before log_ and lock_ are destroyed. The tool override and the simulated
    // hypervisor are process-wide and would otherwise carry over into the next test.
    ~RunnerReportsInProcess() override {
        controller_.reset();
        platform::setToolOverride("/usr/bin/hdiutil", {});
        runtime::setRuntimeLogSink({});
        vz::testing::reset();
    }
    // A cloud-init VM's start builds its seed disc: an image tool that
    // writes an empty image where it is asked to stands in.
    void withCloudInit(ContainerRuntime runtime) {
        config_.cloudInit.emplace();
        config_.cloudInit->containerRuntime = runtime;
        const fs::path script = home_.home() / "hdiutil.sh";
        std::ofstream(script) << "#!/bin/sh\n: > \"$9\"\n";
        fs::permissions(script, fs::perms::owner_all);
        platform::setToolOverride("/usr/bin/hdiutil", script);
    }
    // A macOS VM made from a restore image with an account and its password.
    void asProvisionedMac(bool remoteLogin) {
        // The auxiliary storage and the hardware model file are both made for the same model, and
        // the store is pinned to bundle_ so that they land in this test's bundle. config_.id and
        // bundle_ must therefore have their final values before the call. Guest tools are switched
        // off here; a test that wants them on sets the flag afterwards.
        config_.os = OSKind::macOS;
        config_.memoryMB = 4096;
        config_.macProvisioning.emplace();
        config_.macProvisioning->username = "dev";
        config_.macProvisioning->password = "secret";
        config_.macProvisioning->enablesRemoteLogin = remoteLogin;
        config_.guestTools.enabled = false;
        const runtime::VMStore store(std::nullopt, runtime::VMStore::Pinned{config_.id, bundle_});
        vz::MacAuxiliaryStorage::create(store.auxiliaryStorageURL(config_), vz::MacHardwareModel::make("Mac14,2"), true);
        platform::writeFileAtomically(store.hardwareModelURL(config_),
                                      vz::MacHardwareModel::make("Mac14,2").dataRepresentation());
    }
    // Changes made to config_ after this point don't reach the controller, because it is given
    // only the id and the bundle path. onExit does nothing here, so a controller that finishes
    // leaves the test process running.
    void start() {
        platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
        RunnerOptions options;
        options.vmID = config_.id;
        options.bundlePath = bundle_.string();
        options.showWindow = false;
        controller_ = std::make_unique<RunnerController>(options);
        controller_->onExit = [](int) {};
        dispatch::runUntilReady(controller_->start(), std::chrono::nanoseconds(20s));
    }
    // Runs `body` while moving a manual clock on in small steps, for work
    // that waits on the clock's timers.
    template <class T>
    T onClock(dispatch::ManualClock& clock, asio::awaitable<T> body) {
        // Each round gives the main queue up to 2 ms of real time and then moves the manual clock
        // 50 ms. The 4000 rounds therefore cover at most 200 s of manual time in about 8 s of real
        // waiting.
        auto task = dispatch::spawn(dispatch::Queue::main(), std::move(body));
        for (int i = 0; i < 4000 && !task.isDone(); ++i) {
            dispatch::runMainLoopUntil([&] { return task.isDone(); }, std::chrono::nanoseconds(2ms));
            // Checked again so that the clock stands still once the work is done; a test that
            // counts minutes afterwards starts from as little extra time as possible.
            if (!task.isDone()) clock.advance(50ms);
        }
        return task.takeValue();
    }
    // Runs the command to its end on the main queue, for at most 20 s, and returns the whole
    // reply, with "ok" and either "result" or "error".
    Json ask(std::string name, std::vector<std::string> arguments = {}) {
        return dispatch::runUntilReady(controller_->handleCommand(std::move(name), std::move(arguments)),
                                       std::chrono::nanoseconds(20s));
    }
    // Waits, running the main queue, until the service got `count` of them.
    std::vector<Json> awaitReceived(const std::string& kind, std::size_t count) {
        // A timeout isn't an error here: the messages received so far are returned, perhaps fewer
        // than `count`. Callers check the size before they index. The list covers the whole test,
        // so waiting for a second message of a kind means asking for 2.
        dispatch::runMainLoopUntil([&] { return service_.received(kind).size() >= count; }, std::chrono::nanoseconds(10s));
        return service_.received(kind);
    }
    // The condition is never true, so the full duration passes. Tests use it after
    // awaitReceived(), which returns as soon as enough messages are in, to give an unwanted extra
    // message time to arrive before they check the exact count.
    void runFor(std::chrono::milliseconds duration) {
        dispatch::runMainLoopUntil([] { return false; }, std::chrono::nanoseconds(duration));
    }
    std::size_t lines(runtime::LogLevel level, const std::string& prefix) {
        std::lock_guard guard(lock_);
        std::size_t count = 0;
        // rfind with position 0 matches only at the start of the text. The conditional applies to
        // the whole && expression, so a line counts 1 when both level and prefix match, else 0.
        for (const auto& line : log_) count += line.level == level && line.text.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }
    // Inside the tests this name hides the system call, which is why they write ::socket for the
    // latter.
    fs::path socket(const std::string& suffix) { return runnerSocketPath(config_.id, suffix); }

    // home_ has to stay ahead of bundle_, whose initializer asks it for the home folder; members
    // are initialized in the order they are declared.
    corvane::testing::TempHome home_;
    testing::FakeService service_;
    fs::path bundle_ = home_.home() / "VMs" / "Reports VM.corvane";
    VMConfig config_;
    std::unique_ptr<RunnerController> controller_;
    std::mutex lock_;
    std::vector<runtime::LogLine> log_;
};

TEST_F(RunnerReportsInProcess, AgentSetupAnswersStatusAndRefusesWhatItCannotDo) {
    start();
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        Json reply;
    };
    // The replies are compared whole, so an extra or missing field fails too. The two refusals
    // differ: an unknown subcommand gets the usage sentence, while "start" is understood but
    // turned down because this VM has no macOS provisioning.
    const Row rows[] = {
        {"status on a fresh runner", {"status"},
         Json{{"ok", true}, {"result", {{"state", "idle"}, {"detail", ""}}}}},
        {"no argument asks for the status", {}, Json{{"ok", true}, {"result", {{"state", "idle"}, {"detail", ""}}}}},
        {"another subcommand", {"restart"}, Json{{"ok", false}, {"error", "agentSetup takes start or status"}}},
        {"a Linux VM", {"start"},
         Json{{"ok", false}, {"error", "This VM wasn't set up automatically with Remote Login; nothing to do."}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ask("agentSetup", row.arguments), row.reply);
    }
    // The refused "start" in the last row must not have moved the state away from idle.
    EXPECT_EQ(ask("agentSetup", {"status"})["result"]["state"], "idle");
}

TEST_F(RunnerReportsInProcess, ADockerVMGetsBothSocketsUntilTheRunnerEnds) {
    withCloudInit(ContainerRuntime::docker);
    start();
    const fs::path folder = platform::runSocketDirectory();
    EXPECT_EQ(socket(".sock").parent_path(), folder);
    // The lower-case name is built here by hand instead of through runnerSocketPath(), so the
    // check doesn't lean on the function that the other tests use to find the sockets.
    std::string lower = config_.id.string();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(fs::is_socket(folder / (lower + ".sock")));
    EXPECT_TRUE(fs::is_socket(folder / (lower + ".docker.sock")));
    // Releasing the resources has to remove the names from the folder as well as close the
    // sockets; a name left behind would still look like a socket to a client.
    controller_->releaseRunnerResources();
    EXPECT_FALSE(fs::exists(socket(".sock")));
    EXPECT_FALSE(fs::exists(socket(".docker.sock")));
}

TEST_F(RunnerReportsInProcess, ARestartInPlaceOpensTheSocketsAgainAtTheSamePaths) {
    withCloudInit(ContainerRuntime::docker);
    start();
    // Without their names the first sockets can't be what answers later.
    fs::remove(socket(".sock"));
    fs::remove(socket(".docker.sock"));
    dispatch::runUntilReady(controller_->restartInPlace(), std::chrono::nanoseconds(20s));
    for (const char* suffix : {".sock", ".docker.sock"}) {
        SCOPED_TRACE(suffix);
        const std::string path = socket(suffix).string();
        EXPECT_TRUE(fs::is_socket(path));
        // A socket file can exist with nobody listening on it, so the test also connects. On a
        // Unix socket the connection completes once the other side listens, without waiting for an
        // accept, so the main queue needn't run here.
        const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(client, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(client);
    }
}

// What a client of the shell socket reads back for `request`, the main
// queue running meanwhile.
std::string throughTunnelSocket(const fs::path& path, const std::string& request) {
    // The client has its own thread because its calls block, while the answer may need the main
    // queue, which this thread runs. `received` is a plain string: only the client writes it, and
    // it is read after the join. "<refused>" stands for a failed connect, so it can't be mistaken
    // for an empty answer.
    std::atomic<bool> done{false};
    std::string received;
    std::thread client([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            char buffer[512];
            // Reads until the other side closes or an error occurs, so the result is everything
            // that was sent and not just the first chunk.
            for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, got);
        } else {
            received = "<refused>";
        }
        ::close(fd);
        done = true;
    });
    // The wait ends after 30 s at the latest, but the join that follows still waits for the client
    // to finish, since the thread uses this function's variables.
    dispatch::runMainLoopUntil([&] { return done.load(); }, std::chrono::nanoseconds(30s));
    client.join();
    return received;
}

TEST_F(RunnerReportsInProcess, ATunnelAskedForBeforeTheAgentIsUpIsRefusedAtOnceNamingItsPort) {
    start();
    // The simulated guest's ports are Unix sockets in this folder, one folder per VM, with the
    // port number as file name.
    const fs::path endpoints = platform::runSocketDirectory() / "vsock" / config_.id.lowercaseString();
    const std::string notUp =
        "ERROR The guest agent isn't up yet, so port 22 in the guest can't be reached. Wait for the VM to finish "
        "starting, then try again.\n";
    // No agent in the guest at all.
    EXPECT_EQ(throughTunnelSocket(socket(".sock"), "CONNECT 22\n"), notUp);
    {
        // The agent's tunnel port is up before its event stream connects:
        // dialled.
        agent::testing::TunnelAgent tunnels(endpoints, "OK\r\n");
        // The line ends differ on the two sides: the client sends "CONNECT 22" with a bare newline
        // and the agent records it with a carriage return, while the agent's "OK\r\n" comes back
        // to the client as "OK\n". The bytes after that line are the tunnel's own data.
        EXPECT_EQ(throughTunnelSocket(socket(".sock"), "CONNECT 22\n"), "OK\npong:");
        EXPECT_EQ(tunnels.lines(), (std::vector<std::string>{"CONNECT 22\r"}));

        // Once the agent's event stream connects, dialled too.
        const int push = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", (endpoints / "1102").c_str());
        ASSERT_EQ(::bind(push, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        // Nothing accepts on this socket. A connect to a listening Unix socket completes from its
        // backlog, and that is enough for isConnected() to turn true.
        ASSERT_EQ(::listen(push, 4), 0);
        const auto handle = controller_->vmRuntime().handle(config_.id);
        ASSERT_TRUE(handle && handle->guestAgent);
        dispatch::runMainLoopUntil([&] { return handle->guestAgent->isConnected(); }, std::chrono::nanoseconds(20s));
        ASSERT_TRUE(handle->guestAgent->isConnected());
        EXPECT_EQ(throughTunnelSocket(socket(".sock"), "CONNECT 22\n"), "OK\npong:");
        // tunnels.lines() adds up over the block, so the second entry is what proves that this
        // request reached the agent as well.
        EXPECT_EQ(tunnels.lines(), (std::vector<std::string>{"CONNECT 22\r", "CONNECT 22\r"}));
        controller_->releaseRunnerResources();
        ::close(push);
    }
}

// Once the service hears "stopped", ssh and `corvane shell` must be told the
// VM isn't running: the shell socket is gone by then, not left answering
// that the agent isn't up yet while the runner winds down.
TEST_F(RunnerReportsInProcess, TheShellSocketIsGoneBeforeTheServiceHearsTheVMStopped) {
    withCloudInit(ContainerRuntime::docker);
    start();
    ASSERT_TRUE(fs::is_socket(socket(".sock")));
    // Shared with the hook: the runner's last word may come after the test's end.
    struct Seen {
        std::mutex lock;
        std::vector<std::string> entries;
    };
    const auto seen = std::make_shared<Seen>();
    // The paths are worked out now and copied into the hook. The hook may run after the fixture is
    // gone, so it mustn't call socket(), which reads config_.
    const fs::path shell = socket(".sock"), docker = socket(".docker.sock");
    // At the moment "stopped" arrives, the hook notes each socket name that still exists and then
    // "stopped" itself. A good run leaves just {"stopped"}; a shell socket closed too late would
    // give its file name first, followed by "stopped". Other events are ignored.
    service_.onEvent([seen, shell, docker](const std::string& state) {
        if (state != "vmStateChanged:stopped") return;
        std::lock_guard guard(seen->lock);
        for (const fs::path& path : {shell, docker})
            if (fs::exists(path)) seen->entries.push_back(path.filename().string());
        seen->entries.push_back("stopped");
    });
    ask("stop");
    dispatch::runMainLoopUntil(
        [&] {
            std::lock_guard guard(seen->lock);
            return !seen->entries.empty();
        },
        std::chrono::nanoseconds(20s));
    // The hook may still be called on another thread, so the entries are read under the same lock
    // that it writes them with.
    std::lock_guard guard(seen->lock);
    ASSERT_FALSE(seen->entries.empty()) << "the service never heard the VM stop";
    for (const std::string& entry : seen->entries) EXPECT_EQ(entry, "stopped") << "a socket still there: " << entry;
}

TEST_F(RunnerReportsInProcess, PodmanWithoutAnAccountGetsOnlyTheShellSocket) {
    withCloudInit(ContainerRuntime::podman);
    start();
    EXPECT_TRUE(fs::is_socket(socket(".sock")));
    EXPECT_FALSE(fs::exists(socket(".docker.sock")));
}

// The only test here whose sockets fail: the notice is sent once per process.
TEST_F(RunnerReportsInProcess, TwoSocketFailuresLogTwiceAndNotifyOnce) {
    withCloudInit(ContainerRuntime::docker);
    // Something that isn't a socket sits where both sockets go.
    fs::create_directories(socket(".sock"));
    fs::create_directories(socket(".docker.sock"));
    start();
    // The two counts stay apart because the prefix is matched from the start of the line: the
    // Docker line goes on with "Docker socket" right after the tag, so it isn't counted here.
    EXPECT_EQ(lines(runtime::LogLevel::error, "[TunnelSocket] couldn't start: "), 1u);
    EXPECT_EQ(lines(runtime::LogLevel::error, "[TunnelSocket] Docker socket couldn't start: "), 1u);
    const auto activities = awaitReceived("recordActivity", 1);
    // The second failure has had its log line by now; this pause gives a second notice the time to
    // show up before the count must be exactly 1.
    runFor(300ms);
    ASSERT_EQ(service_.received("recordActivity").size(), 1u);
    EXPECT_EQ(activities[0]["kind"], "lifecycle");
    EXPECT_EQ(activities[0]["title"], "\"Reports VM\" couldn't open its shell socket");
    EXPECT_EQ(activities[0]["detail"],
              "tarn shell and SSH reach the VM over its network instead, if it has one. Restart the VM to try again.");
    EXPECT_EQ(activities[0]["vmID"], config_.id.string());
    EXPECT_FALSE(activities[0].value("failed", "").empty());
}

TEST_F(RunnerReportsInProcess, AttachedDevicesAreKeptThroughTheServiceAndTheLastDetachSendsAnEmptyList) {
    start();
    USBDeviceConfig device;
    device.id = UUID::random();
    device.vendorID = 0x05ac;
    device.productID = 0x12a8;
    device.name = "Keyboard";
    controller_->persistUSBPassthroughDevices({device});
    // The runner's own configuration is changed by the time the call returns, before the service
    // has been heard from.
    ASSERT_EQ(controller_->config()->usbPassthroughDevices.size(), 1u);
    const auto attached = awaitReceived("setUSBPassthroughDevices", 1);
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached[0]["vmID"], config_.id.string());
    EXPECT_EQ(attached[0]["devicesJSON"], usbPassthroughDevicesJSON({device}));
    // The call takes the complete list and not a change to it, so detaching the last device passes
    // an empty one. The service must then get "[]"; if nothing were sent, the old device would
    // stay stored for the next start.
    controller_->persistUSBPassthroughDevices({});
    const auto detached = awaitReceived("setUSBPassthroughDevices", 2);
    ASSERT_EQ(detached.size(), 2u);
    EXPECT_EQ(detached[1]["devicesJSON"], "[]");
    EXPECT_TRUE(controller_->config()->usbPassthroughDevices.empty());
}

TEST_F(RunnerReportsInProcess, APortForwardThatCannotListenIsANetworkChange) {
    start();
    PortForwardConfig forward;
    forward.hostAddress = "127.0.0.1";
    forward.hostPort = 8080;
    forward.guestPort = 80;
    controller_->reportPortForwardFailure(forward, "Address already in use");
    const auto activities = awaitReceived("recordActivity", 1);
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0]["kind"], "networkChange");
    EXPECT_EQ(activities[0]["title"], "Port forward 127.0.0.1:8080 \u2192 guest:80 isn't listening");
}

TEST_F(RunnerReportsInProcess, ProvisioningAndForwardReportsArriveAsRunnerEventsInOrder) {
    start();
    AgentProvisioningStatus status;
    status.state = "done";
    controller_->reportProvisioning(status);
    controller_->reportAutoForwards({});
    // Waiting for the second report is enough, as reports that keep their order have delivered the
    // first by then. The empty forward list gives an event with nothing after the colon.
    dispatch::runMainLoopUntil(
        [&] {
            const auto states = service_.states();
            return std::find(states.begin(), states.end(), "autoForwardsChanged:") != states.end();
        },
        std::chrono::nanoseconds(10s));
    const auto states = service_.states();
    const auto details = service_.details();
    const auto provisioning = std::find(states.begin(), states.end(), "provisioningChanged:done");
    const auto forwards = std::find(states.begin(), states.end(), "autoForwardsChanged:");
    ASSERT_NE(provisioning, states.end());
    ASSERT_NE(forwards, states.end());
    EXPECT_LT(provisioning, forwards);
    // states() and details() are matched by position, so the index of the event in one list finds
    // its detail in the other. The asserts above make sure that both events were found before the
    // subtraction.
    EXPECT_EQ(parseJSON(details[provisioning - states.begin()])["state"], "done");
    EXPECT_EQ(details[forwards - states.begin()], "[]");
}

TEST_F(RunnerReportsInProcess, TheSetUpPasswordRetiresOnceWithTheVMsID) {
    start();
    VMConfig mac = config_;
    mac.os = OSKind::macOS;
    mac.macProvisioning.emplace();
    mac.macProvisioning->username = "dev";
    mac.macProvisioning->password = "secret";
    // Of the three calls only this one has a password to retire. The second passes a configuration
    // whose password is already empty, and the third one without macOS provisioning, so a single
    // message is expected.
    controller_->retireProvisioningPassword(mac);
    VMConfig retired = mac;
    retired.macProvisioning->password.clear();
    controller_->retireProvisioningPassword(retired);
    controller_->retireProvisioningPassword(config_);  // a Linux VM has nothing to retire
    const auto marked = awaitReceived("markBootedOnce", 1);
    runFor(300ms);
    ASSERT_EQ(service_.received("markBootedOnce").size(), 1u);
    EXPECT_EQ(marked[0]["vmID"], config_.id.string());
}

TEST_F(RunnerReportsInProcess, TheFirstAgentConnectionRetiresTheSetUpPasswordAndLaterOnesSendNothing) {
    asProvisionedMac(/*remoteLogin=*/true);
    start();
    // A report of no connection must not retire the password. The first true does, and the second
    // finds it already empty.
    controller_->agentConnectionChanged(false);
    controller_->agentConnectionChanged(true);
    controller_->agentConnectionChanged(true);
    const auto marked = awaitReceived("markBootedOnce", 1);
    runFor(300ms);
    ASSERT_EQ(service_.received("markBootedOnce").size(), 1u);
    EXPECT_EQ(marked[0]["vmID"], config_.id.string());
    EXPECT_EQ(controller_->config()->macProvisioning->password, "");
}

TEST_F(RunnerReportsInProcess, HalfAnHourAfterTheStartARunningVMRetiresItsPassword) {
    struct Row {
        const char* name;
        bool remoteLoginWithTools;  // the set-up over SSH still needs the password
        bool recovery;
        bool pauseFirst;
        bool retired;
    };
    const Row rows[] = {
        {"running", false, false, false, true},
        {"paused when the time is up", false, false, true, false},
        {"started into Recovery", false, true, false, false},
        {"kept for the agent set-up", true, false, false, false},
    };
    auto clock = std::make_shared<dispatch::ManualClock>();
    // Installed before any controller exists, so that the timers set by start() run on the manual
    // clock.
    const dispatch::ScopedClock scoped(clock);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        config_ = VMConfig{};
        config_.id = UUID::random();
        config_.name = "Mac VM";
        config_.cpuCount = 2;
        config_.macAddress = "02:00:00:00:00:0C";
        bundle_ = home_.home() / "VMs" / (std::string(row.name) + ".corvane");
        fs::create_directories(bundle_);
        std::ofstream(bundle_ / "disk.img", std::ios::binary) << std::string(4096, '\0');
        asProvisionedMac(/*remoteLogin=*/true);
        config_.guestTools.enabled = row.remoteLoginWithTools;
        // service_ lives through all rows and keeps its messages, so each row counts from what was
        // there before it.
        const std::size_t before = service_.received("markBootedOnce").size();
        platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
        RunnerOptions options;
        options.vmID = config_.id;
        options.bundlePath = bundle_.string();
        options.showWindow = false;
        options.recovery = row.recovery;
        controller_ = std::make_unique<RunnerController>(options);
        controller_->onExit = [](int) {};
        // start() has waits on the clock, which stands still unless someone advances it, so it
        // goes through onClock() here and not through the fixture's start().
        onClock(*clock, controller_->start());
        if (row.pauseFirst) {
            EXPECT_EQ(onClock(*clock, controller_->handleCommand("pause", {}))["ok"], true);
        }
        // The time that onClock() spent after the start counts towards the half hour as well. The
        // check at 29 minutes holds only while those steps add up to less than the remaining
        // minute.
        clock->advance(std::chrono::minutes(29));
        runFor(200ms);
        EXPECT_EQ(controller_->config()->macProvisioning->password, "secret");
        clock->advance(std::chrono::minutes(1));
        if (row.retired) awaitReceived("markBootedOnce", before + 1);
        // For the rows that keep the password, this is the time in which a wrong message could
        // still arrive.
        runFor(300ms);
        EXPECT_EQ(service_.received("markBootedOnce").size(), before + (row.retired ? 1 : 0));
        EXPECT_EQ(controller_->config()->macProvisioning->password, row.retired ? "" : "secret");
        // The controller goes while the manual clock is still installed, and before the next row
        // replaces config_ and bundle_.
        controller_.reset();
    }
}

TEST_F(RunnerReportsInProcess, AnAgentSetUpRunsOnceOnItsThreadAndAsksTheMainQueueAboutTheVM) {
    asProvisionedMac(/*remoteLogin=*/true);
    start();
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    // -1 means not asked yet. `running` is stored before `connected`, so waiting for `connected`
    // alone is enough for both.
    std::atomic<int> running{-1}, connected{-1};
    // Replaces the real steps before the first "start". The function refers to this test's
    // variables, so the set-up must have ended before the test returns; `release` holds it open
    // until the test has seen the running state.
    controller_->reports().setupSteps.run = [&](const MacAgentSetupRequest& request, AgentSetupProgress& progress) {
        ++runs;
        EXPECT_EQ(request.username, "dev");
        EXPECT_EQ(request.password, "secret");
        progress.setDetail("Waiting for Mac VM to answer on SSH");
        running = request.isRunning() ? 1 : 0;
        connected = request.isAgentConnected() ? 1 : 0;
        while (!release) std::this_thread::sleep_for(5ms);
        return true;
    };
    const Json first = ask("agentSetup", {"start"});
    EXPECT_EQ(first, (Json{{"ok", true}, {"result", {{"state", "running"}, {"detail", "Starting"}}}}));
    // The thread's questions are answered on the main queue, which runs here.
    dispatch::runMainLoopUntil([&] { return connected >= 0; }, std::chrono::nanoseconds(10s));
    EXPECT_EQ(running, 1);
    EXPECT_EQ(connected, 0);
    // A second "start" during a run answers with the progress of that run, here the detail that
    // the step set, and begins no other; `runs` is checked at the end.
    EXPECT_EQ(ask("agentSetup", {"start"}),
              (Json{{"ok", true}, {"result", {{"state", "running"}, {"detail", "Waiting for Mac VM to answer on SSH"}}}}));
    release = true;
    // The condition itself sends a command and so runs the main queue from within the wait.
    dispatch::runMainLoopUntil([&] { return ask("agentSetup", {"status"})["result"]["state"] == "done"; },
                               std::chrono::nanoseconds(10s));
    EXPECT_EQ(ask("agentSetup", {"status"}),
              (Json{{"ok", true},
                    {"result", {{"state", "done"}, {"detail", "Corvane Agent installed and connected; SSH takes keys only"}}}}));
    EXPECT_EQ(runs, 1);
}

// A custom network deleted while the VM runs: the adapter gives up at once
// and the service gets one activity record naming adapter 1 and the network.
TEST_F(RunnerReportsInProcess, ADeletedCustomNetworkIsRecordedOnceAsANetworkChange) {
    CustomNetworkConfig network;
    network.id = UUID::random();
    network.name = "Lab";
    network.mode = CustomNetworkConfig::NetworkMode::hostOnly;
    CustomNetworkLibrary::writeNetworks({network});
    config_.primaryNetworkMode = NICConfig::Mode::vmnet;
    config_.primaryNetworkID = network.id;
    start();
    ASSERT_EQ(ask("state")["result"]["state"], "running");

    // The definition goes first, so that the library no longer lists the network when the adapter
    // loses it.
    CustomNetworkLibrary::writeNetworks({});
    for (const auto& record : vmnet::registryRecords()) vmnet::removeNetwork(record.id);
    const auto activities = awaitReceived("recordActivity", 1);
    ASSERT_EQ(activities.size(), 1u);
    // The adapter has index 0 and is shown as 1. The title carries the network's id and not "Lab",
    // since the name went with the definition.
    EXPECT_EQ(activities[0], (Json{{"kind", "networkChange"},
                                   {"title", "Network adapter 1 of \"Reports VM\" lost \"" + network.id.string() +
                                                 "\" and couldn't reconnect"},
                                   {"detail", "The VM has no network on this adapter. Stop the VM and start it again; "
                                              "if it keeps happening, restart Corvane's background service."},
                                   {"vmID", config_.id.string()},
                                   {"vmName", "Reports VM"},
                                   {"failed", "The network was deleted."}}));
    // The VM keeps running without the network, and no state is reported.
    EXPECT_EQ(ask("state")["result"]["state"], "running");
}

TEST(NetworkLossActivity, NamesTheAdapterFromOneAndTheNetworkInQuotes) {
    VMConfig config;
    config.id = UUID::random();
    config.name = "Build Box";
    const struct {
        int index;
        const char* network;
        const char* title;
    } cases[] = {
        {0, "Lab", "Network adapter 1 of \"Build Box\" lost \"Lab\" and couldn't reconnect"},
        {2, "6F9619FF-8B86-D011-B42D-00C04FC964FF",
         "Network adapter 3 of \"Build Box\" lost \"6F9619FF-8B86-D011-B42D-00C04FC964FF\" and couldn't reconnect"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.title);
        // The index counts from 0 and the title from 1, so index 2 reads "adapter 3". The network
        // text goes into the quotes as given, be it a name or an id.
        const auto activity = networkLossActivity(config, row.index, row.network, "vmnet is busy");
        EXPECT_EQ(activity.kind, "networkChange");
        EXPECT_EQ(activity.title, row.title);
        EXPECT_EQ(activity.vmID, config.id.string());
        EXPECT_EQ(activity.vmName, "Build Box");
        EXPECT_EQ(activity.failed, "vmnet is busy");
    }
}

// The application was updated while the runner ran: the restart goes to the
// service, which starts the VM with the new runner; this one leaves it be.
TEST_F(RunnerReportsInProcess, ARestartAfterAnUpdateIsHandedToTheService) {
    start();
    // Both build strings are replaced by fixed ones, so the outcome depends only on whether they
    // are equal.
    controller_->launchBuild = [] { return std::string("1.4 (140) 1a2b3c"); };
    controller_->currentBuildString = [] { return std::string("1.5 (152) 4d5e6f"); };
    dispatch::runUntilReady(controller_->restartVM(false), std::chrono::nanoseconds(10s));
    const auto restarts = awaitReceived("restart", 1);
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0], (Json{{"selector", config_.id.string()}}));
    EXPECT_EQ(lines(runtime::LogLevel::info,
                    "[Runner] Restart: Corvane was updated (1.4 (140) 1a2b3c \u2192 1.5 (152) 4d5e6f); handing the "
                    "restart to the service."),
              1u);
    // The runner must not also plan a restart of its own, or the VM would be started twice.
    EXPECT_FALSE(controller_->restartRequested());
    EXPECT_EQ(ask("state")["result"]["state"], "running");

    // The same build restarts in the runner itself.
    controller_->currentBuildString = [] { return std::string("1.4 (140) 1a2b3c"); };
    dispatch::runUntilReady(controller_->restartVM(false), std::chrono::nanoseconds(10s));
    EXPECT_TRUE(controller_->restartRequested());
    runFor(200ms);
    // Still the one message from the first half: a restart within the runner sends the service no
    // request.
    EXPECT_EQ(service_.received("restart").size(), 1u);
}

// With an unreadable Info.plist the build now is the launch build, so the
// restart stays in the runner.
TEST(CurrentBuildString, FallsBackToTheLaunchBuildOutsideTheBundle) {
    EXPECT_EQ(currentBuildString(), CorvaneProtocolCoder::currentBuild());
}

}  // namespace
}  // namespace corvane::runner
