// The runner as `CorvaneVMRunner` builds it: the program's own assembly,
// run in this process and driven from outside, over its control socket
// `<vm-id>.ctl`, with a stand-in of the control service on its XPC name and
// the stand-ins' switches for the machine and its networks. Two things
// differ from the executable, each as the runner itself would have them: no
// display (so no window; one test gives it one, where this program's folder
// holds no window module), and the exit watchdog, which would end this test
// program, only noted. Standard error goes to a file, as the service's
// launch points it at the VM's runner log.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/date.h"
#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/disks/disk_image_service.h"
#include "models/networks/guest_address_lookup.h"
#include "models/networks/custom_network_library.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "platform/launchd/session_environment.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/application.h"
#include "platform/vmnet/vmnet.h"
#include "platform/vz/identity.h"
#include "platform/vz/installer.h"
#include "platform/vz/restore_image.h"
#include "platform/vz/vz_testing.h"
#include "runner/main/runner_assembly.h"
#include "runner/process/fake_service_fixture.h"
#include "runner/process/runner_controller.h"
#include "runner/process/runner_files.h"
#include "runner/process/runner_log.h"
#include "runner/process/runner_program.h"
#include "runner/provisioning/guesttools/provisioning_log.h"
#include "runner/runtime/vm_store.h"
#include "runner/window/window_module.h"

namespace corvane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The message of each line "<time> [<LEVEL>] [<category>] <message>".
struct LogLine {
    std::string level, category, message;
};
std::vector<LogLine> runnerLogLines(const std::string& text) {
    std::vector<LogLine> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto levelStart = line.find(" [");
        if (levelStart == std::string::npos) continue;
        const auto levelEnd = line.find("] [", levelStart);
        if (levelEnd == std::string::npos) continue;
        const auto categoryEnd = line.find("] ", levelEnd + 3);
        if (categoryEnd == std::string::npos) continue;
        lines.push_back({line.substr(levelStart + 2, levelEnd - levelStart - 2),
                         line.substr(levelEnd + 3, categoryEnd - levelEnd - 3), line.substr(categoryEnd + 2)});
    }
    return lines;
}

class RunnerAssembly : public ::testing::Test {
protected:
    RunnerAssembly() {
        // No display: the runner has no window, as on a Mac without one.
        for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) ::unsetenv(name);
        ui::ApplicationModel::shared().reset();
        config_.id = UUID::random();
        config_.name = "Assembly VM";
        config_.cpuCount = 2;
        config_.memoryMB = 512;
        config_.diskSizeGB = 16;
        config_.macAddress = "02:00:00:00:00:3A";
        config_.guestTools.enabled = false;
        fs::create_directories(bundle_);
        std::ofstream(bundle_ / "disk.img", std::ios::binary) << std::string(4096, '\0');
        // Standard error is the runner's log, as the service's launch sets it.
        savedStderr_ = ::dup(STDERR_FILENO);
        const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(log, STDERR_FILENO);
        ::close(log);
    }
    ~RunnerAssembly() override {
        ::dup2(savedStderr_, STDERR_FILENO);
        ::close(savedStderr_);
        ui::ApplicationModel::shared().reset();
        vz::installer_testing::setScript(std::nullopt);
        vz::testing::reset();
        vmnet::testing::reset();
    }

    // What main() does, with the program's own assembly.
    void launch(std::vector<std::string> arguments) {
        platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
        RunnerSeams seams = assembleRunner();
        ASSERT_TRUE(seams.armExitWatchdog);
        seams.armExitWatchdog = [this] { watchdogArmed_ = true; };
        installRunnerLog();
        installRunnerSeams(seams);
        program_ = std::make_unique<RunnerProgram>(std::move(seams));
        program_->launch(std::move(arguments));
    }
    void launchRun() {
        launch({"run", "--vm-id", config_.id.string(), "--bundle-path", bundle_.string(), "--show-window", "0"});
    }
    // Runs the main loop until the runner asked to end; its status.
    std::optional<int> runUntilExit() {
        dispatch::runMainLoopUntil([&] { return program_->exitStatus().has_value(); }, std::chrono::nanoseconds(30s));
        const auto status = program_->exitStatus();
        // The main loop was asked to stop: this returns at once.
        if (status) dispatch::runMainLoop();
        return status;
    }
    // One command, answered while the main loop runs.
    Json ask(const std::string& name) {
        auto reply = std::async(std::launch::async, [socket = socket(), name] { return testing::controlCommand(socket, name); });
        dispatch::runMainLoopUntil([&] { return reply.wait_for(0s) == std::future_status::ready; },
                                   std::chrono::nanoseconds(20s));
        return reply.wait_for(0s) == std::future_status::ready ? reply.get() : Json(nullptr);
    }
    bool awaitState(const std::string& state) {
        const std::string wanted = "vmStateChanged:" + state;
        return dispatch::runMainLoopUntil(
            [&] {
                const auto states = service_.states();
                return std::find(states.begin(), states.end(), wanted) != states.end();
            },
            std::chrono::nanoseconds(20s));
    }
    fs::path socket() const { return RunnerRegistry::controlSocketPath(config_.id.string()); }
    std::vector<LogLine> runnerLog() const {
        return runnerLogLines(platform::tryReadFile(logPath_).value_or(""));
    }
    // The messages of the runner log's lines that begin with `prefix`.
    std::vector<std::string> logged(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& line : runnerLog())
            if (line.message.rfind(prefix, 0) == 0) found.push_back(line.level + " " + line.message);
        return found;
    }

    corvane::testing::TempHome home_;
    testing::FakeService service_;
    fs::path bundle_ = home_.home() / "VMs" / "Assembly VM.corvane";
    fs::path logPath_ = home_.home() / "runner.log";
    VMConfig config_;
    std::unique_ptr<RunnerProgram> program_;
    bool watchdogArmed_ = false;
    int savedStderr_ = -1;
};

// The runner's log lines: the configuration summaries at start, the saved
// state's size after a suspend, and a control-plane line, which also goes
// to the application's "CorvaneGUI.log".
TEST_F(RunnerAssembly, LogsTheSummariesTheSaveAndTheControlPlaneAsThePartsWordThem) {
    launchRun();
    ASSERT_TRUE(awaitState("running")) << platform::tryReadFile(logPath_).value_or("");
    const std::string shortID = config_.id.string().substr(0, 8);
    EXPECT_EQ(logged("start(): live config: "),
              std::vector<std::string>{"INFO start(): live config: VMConfig(id=" + shortID +
                                       " name=\"Assembly VM\" os=linux cpus=2 memMB=512 bootDiskGB=16 addlDisks=0 "
                                       "addlNICs=0 mac=02:00:00:00:00:3A)"});
    const auto built = logged("Built VZ config: ");
    ASSERT_EQ(built.size(), 1u);
    // The storage and network entries as the summary writes them (the MAC
    // address in the platform's own text, lower case); the device counts
    // that follow are the builder's.
    EXPECT_EQ(built[0].rfind("INFO Built VZ config: VZConfig(cpus=2 memBytes=536870912 storage=[VirtioBlock(disk.img,"
                             "ro=false)] nets=[VirtioNet(02:00:00:00:00:3a,VZNATNetworkDeviceAttachment)] gfx=",
                             0),
              0u)
        << built[0];

    // The two ways into the control-plane log: the provisioning code's, and
    // the disk-image service's resource warning.
    provisioning::controlPlaneLog("seed.iso is 2000000 bytes, more than its fixed 1048576; padded to 2097152. Saved "
                                  "sessions made with the smaller size won't restore.");
    EXPECT_EQ(DiskImageService::explainResourceExhaustion("hdiutil: attach failed - kIOReturnNoResources"),
              "hdiutil: attach failed - kIOReturnNoResources");
    const std::string padded =
        "seed.iso is 2000000 bytes, more than its fixed 1048576; padded to 2097152. Saved sessions made with the "
        "smaller size won't restore.";
    const std::string exhausted =
        "Disk image operation failed; macOS is out of disk-image resources until it restarts: hdiutil: attach failed "
        "- kIOReturnNoResources";
    EXPECT_EQ(logged(padded), std::vector<std::string>{"INFO " + padded});
    EXPECT_EQ(logged(exhausted), std::vector<std::string>{"INFO " + exhausted});
    std::vector<std::string> gui;
    {
        std::istringstream in(
            platform::tryReadFile(platform::corvaneSupportDirectory() / "logs" / "CorvaneGUI.log").value_or(""));
        for (std::string line; std::getline(in, line);) {
            const auto blank = line.find(' ');
            ASSERT_NE(blank, std::string::npos) << line;
            EXPECT_TRUE(parseISO8601Fractional(line.substr(0, blank))) << line;
            gui.push_back(line.substr(blank + 1));
        }
    }
    EXPECT_EQ(gui, (std::vector<std::string>{"[ControlPlane] " + padded, "[ControlPlane] " + exhausted}));

    // A suspend: the saved state's size, then the runner ends.
    EXPECT_EQ(ask("suspend")["result"]["state"], "suspended");
    EXPECT_EQ(runUntilExit(), 0);
    EXPECT_TRUE(watchdogArmed_);
    const auto size = fs::file_size(bundle_ / "state.vzsave");
    EXPECT_EQ(logged("saveMachineStateTo succeeded"),
              std::vector<std::string>{"INFO saveMachineStateTo succeeded; state.vzsave size=" + std::to_string(size) +
                                       " bytes"});
    EXPECT_EQ(service_.states().back(), "vmStateChanged:suspended");
    EXPECT_FALSE(fs::exists(socket()));
}

// A custom network deleted while the VM runs: the service gets one activity
// record naming adapter 1 and the network; the VM goes on running.
TEST_F(RunnerAssembly, ALostNetworkBecomesOneActivityRecord) {
    CustomNetworkConfig network;
    network.id = UUID::random();
    network.name = "Lab";
    network.mode = CustomNetworkConfig::NetworkMode::hostOnly;
    CustomNetworkLibrary::writeNetworks({network});
    config_.primaryNetworkMode = NICConfig::Mode::vmnet;
    config_.primaryNetworkID = network.id;
    launchRun();
    ASSERT_TRUE(awaitState("running")) << platform::tryReadFile(logPath_).value_or("");

    CustomNetworkLibrary::writeNetworks({});
    for (const auto& record : vmnet::registryRecords()) vmnet::removeNetwork(record.id);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !service_.received("recordActivity").empty(); },
                                           std::chrono::nanoseconds(20s)))
        << platform::tryReadFile(logPath_).value_or("");
    const Json expected{{"kind", "networkChange"},
                                     {"title", "Network adapter 1 of \"Assembly VM\" lost \"" + network.id.string() +
                                                   "\" and couldn't reconnect"},
                                     {"detail", "The VM has no network on this adapter. Stop the VM and start it "
                                                "again; if it keeps happening, restart Corvane's background service."},
                                     {"vmID", config_.id.string()},
                                     {"vmName", "Assembly VM"},
                                     {"failed", "The network was deleted."}};
    EXPECT_EQ(service_.received("recordActivity"), std::vector<Json>{expected});
    EXPECT_EQ(ask("state")["result"]["state"], "running");

    EXPECT_EQ(ask("powerOff")["result"]["state"], "stopped");
    EXPECT_EQ(runUntilExit(), 0);
}

// The Mac logs out while macOS is being installed: the installation record
// says why it stopped, the VM's previous identity files are back, nothing
// is published, and the runner ends.
TEST_F(RunnerAssembly, ASessionEndDuringAnInstallPutsThePreviousIdentityBack) {
    config_.name = "Install VM";
    config_.os = OSKind::macOS;
    config_.memoryMB = 4096;
    config_.cpuCount = 4;
    config_.diskFormat = DiskFormat::raw;
    std::ofstream(bundle_ / "disk.img", std::ios::binary) << std::string(1024 * 1024, '\0');
    const std::vector<std::string> identity{"hardwareModel.bin", "machineId.bin", "aux.bin"};
    for (const auto& name : identity) std::ofstream(bundle_ / name, std::ios::binary) << "old " << name;
    const fs::path ipsw = home_.home() / "restore.ipsw";
    const vz::MacOSRestoreImage::Configuration supported{{vz::MacHardwareModel::make("Mac14,2"), 4, 4ull << 30}, true};
    std::ofstream(ipsw, std::ios::binary) << vz::MacOSRestoreImage::document("24A335", {supported});
    // An installation that takes its time.
    vz::installer_testing::setScript(vz::installer_testing::Script{std::chrono::hours(1), {0.5}, std::nullopt, 0});

    launch({"install", "--vm-id", config_.id.string(), "--ipsw", ipsw.string(), "--bundle-path", bundle_.string()});
    const auto record = [&] {
        const auto bytes = platform::tryReadFile(installRecordPath(config_.id));
        return bytes ? parseJSON(*bytes) : Json::object();
    };
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return record().value("phase", "") == "Installing macOS\u2026"; },
                                           std::chrono::nanoseconds(20s)))
        << record().dump() << platform::tryReadFile(logPath_).value_or("");

    ui::ApplicationModel& app = ui::ApplicationModel::shared();
    app.setQuitReasonForTesting(ui::QuitReason::logOut);
    EXPECT_EQ(app.terminate(0), ui::TerminateReply::later);
    EXPECT_EQ(runUntilExit(), 0);
    EXPECT_TRUE(app.hasTerminated());
    EXPECT_EQ(record()["errorMessage"],
              "The macOS install was interrupted because the Mac logged out, restarted or shut down. Use Erase and "
              "Install macOS to try again.");
    for (const auto& name : identity) EXPECT_EQ(platform::readFile(bundle_ / name), "old " + name) << name;
    EXPECT_FALSE(fs::exists(bundle_ / ".install-new"));
    EXPECT_FALSE(fs::exists(bundle_ / ".install-backup"));
    EXPECT_EQ(service_.states(), std::vector<std::string>{"vmStateChanged:installing"});
    // The installer would go on in a process that the system ends now; here
    // it stays behind, never finishing within this program's life.
    (void)program_.release();
}

// The set-up over SSH is the program's own: with no address for the guest
// yet it waits for SSH, and a stopped VM ends it.
TEST_F(RunnerAssembly, AnAgentSetUpWaitsForTheGuestsSSHUntilTheVMStops) {
    config_.os = OSKind::macOS;
    config_.memoryMB = 4096;
    config_.macProvisioning.emplace();
    config_.macProvisioning->username = "dev";
    config_.macProvisioning->password = "secret";
    config_.macProvisioning->enablesRemoteLogin = true;
    const runtime::VMStore store(std::nullopt, runtime::VMStore::Pinned{config_.id, bundle_});
    vz::MacAuxiliaryStorage::create(store.auxiliaryStorageURL(config_), vz::MacHardwareModel::make("Mac14,2"), true);
    platform::writeFileAtomically(store.hardwareModelURL(config_), vz::MacHardwareModel::make("Mac14,2").dataRepresentation());
    // The host's own ARP table and leases are never read: no address.
    platform::setToolOverride(kARPTool, "/bin/true");
    launchRun();
    ASSERT_TRUE(awaitState("running")) << platform::tryReadFile(logPath_).value_or("");

    auto command = [&](std::vector<std::string> arguments) {
        auto reply = std::async(std::launch::async, [socket = socket(), arguments] {
            return testing::controlCommand(socket, "agentSetup", arguments);
        });
        dispatch::runMainLoopUntil([&] { return reply.wait_for(0s) == std::future_status::ready; },
                                   std::chrono::nanoseconds(20s));
        return reply.get();
    };
    EXPECT_EQ(command({"start"})["result"]["state"], "running");
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] { return !logged("[AgentSetup] Agent setup for \"Assembly VM\": waiting for SSH").empty(); },
        std::chrono::nanoseconds(20s)))
        << platform::tryReadFile(logPath_).value_or("");
    EXPECT_EQ(command({"status"})["result"],
              (Json{{"state", "running"}, {"detail", "Waiting for Assembly VM to answer on SSH"}}));
    EXPECT_EQ(logged("[AgentSetup] Agent setup for"),
              std::vector<std::string>{"INFO [AgentSetup] Agent setup for \"Assembly VM\": waiting for SSH (address "
                                       "unknown)."});

    EXPECT_EQ(ask("stop")["ok"], true);
    EXPECT_EQ(runUntilExit(), 0);
    platform::setToolOverride(kARPTool, {});
}

// A runner started without a display (the service had none to give it):
// `show` tells the user to open Corvane on their desktop; once the
// application gave the launch agents its desktop, the same request goes on
// to draw the window there (here it then meets the missing module).
TEST_F(RunnerAssembly, WithoutADisplayShowTellsTheUserToOpenCorvaneOnTheirDesktop) {
    // The display the runner takes below goes with the test, however it ends.
    struct NoDisplayAfter {
        ~NoDisplayAfter() { ::unsetenv("DISPLAY"); }
    } noDisplayAfter;
    launchRun();
    ASSERT_TRUE(awaitState("running")) << platform::tryReadFile(logPath_).value_or("");
    const Json refused = ask("show");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"],
              "The VM's window can't be shown because Corvane doesn't know your desktop; open Corvane on your "
              "desktop, then open the window again.");
    EXPECT_EQ(ask("state")["result"]["state"], "running");

    launchd::SessionEnvironment session;
    session.display = ":97";
    ASSERT_TRUE(launchd::recordSessionEnvironment(session));
    const Json drawn = ask("show");
    EXPECT_EQ(drawn["ok"], false);
    EXPECT_EQ(drawn["error"],
              "The VM's window and pictures of its screen aren't available because the runner's window module "
              "couldn't be loaded; reinstall Corvane to get them back.");
    const char* display = std::getenv("DISPLAY");
    EXPECT_EQ(display ? std::string(display) : "", ":97");

    EXPECT_EQ(ask("powerOff")["result"]["state"], "stopped");
    EXPECT_EQ(runUntilExit(), 0);
}

// A runner asked to show its window whose bundle has no window module (this
// program's folder has none): the VM starts and runs all the same, the
// failure is logged once, naming the module's file, and `show` answers why.
TEST_F(RunnerAssembly, WithoutItsWindowModuleTheVMRunsAndShowSaysWhy) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    launch({"run", "--vm-id", config_.id.string(), "--bundle-path", bundle_.string(), "--show-window", "1"});
    ASSERT_TRUE(awaitState("running")) << platform::tryReadFile(logPath_).value_or("");
    const std::string sentence =
        "The VM's window and pictures of its screen aren't available because the runner's window module couldn't "
        "be loaded; reinstall Corvane to get them back.";
    const Json shown = ask("show");
    EXPECT_EQ(shown["ok"], false);
    EXPECT_EQ(shown["error"], sentence);
    EXPECT_EQ(ask("state")["result"]["state"], "running");
    EXPECT_EQ(ask("captureFrame")["result"], (Json{{"state", "noView"}}));
    const auto failures = logged("[Runner] " + sentence);
    ASSERT_EQ(failures.size(), 1u) << platform::tryReadFile(logPath_).value_or("");
    EXPECT_EQ(failures[0].rfind("ERROR ", 0), 0u) << failures[0];
    EXPECT_NE(failures[0].find(runnerWindowModulePath().string() + ": "), std::string::npos) << failures[0];

    EXPECT_EQ(ask("powerOff")["result"]["state"], "stopped");
    EXPECT_EQ(runUntilExit(), 0);
    ::unsetenv("QT_QPA_PLATFORM");
}

}  // namespace
}  // namespace corvane::runner
