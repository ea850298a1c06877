// The runner as a real child process: its control socket, its registry
// record, its bundle lock and its start-error record. (The service's own
// launch of it is tested with the service's request dispatch.)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <tuple>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/networks/custom_network_library.h"
#include "platform/foundation/files.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/testsupport/temp_home.h"
#include "runner/process/runner_controller.h"
#include "runner/process/runner_files.h"
#include "runner/process/fake_service_fixture.h"
#include "platform/dispatch/task.h"
#include "platform/xpc/xpc.h"
#include "platform/vmnet/vmnet.h"
#include "protocol/requests/corvane_response.h"
#include "protocol/requests/protocol_coder.h"

// Drives the built runner binary the way its users do: each fixture test writes a VM bundle into a
// temporary home, spawns the binary, polls its control socket until it reports a state, then ends
// it by command or signal and checks exit status, log, registry and leftover files. The fixture
// remembers the pids it started, and a shared list of reaped pids keeps its clean-up from
// signalling a process that has already been waited for. A fake service, where a test makes one,
// records the reports the runner sends. The last test spawns nothing and calls the controller's
// command handler in this process.
extern char** environ;

namespace corvane::runner {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeService;

pid_t spawnRunner(const std::vector<std::string>& arguments, const fs::path& log) {
    std::vector<std::string> all{CORVANE_VM_RUNNER};
    // argv below points into these strings, so the vector has to be complete before any data() is
    // taken; a later insert could move them.
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard error goes to a log that is truncated at open, so a test reads the
    // output of one run and no other.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    // A child inherits the signal mask of its parent. The empty mask makes sure the SIGTERM,
    // SIGINT and SIGUSR1 the tests send aren't held back because this process has them blocked.
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without this flag the mask set above is ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // The environment is passed on unchanged, so the child sees the same variables as the test
    // that computes its paths.
    posix_spawn(&pid, all[0].c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// Children of this test that have been waited for: their pids may be reused.
std::vector<pid_t> reaped;

// The exit status, or -1 when it did not end within the time.
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
    // The steady clock keeps the limit right when the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child runs, and -1 for a pid that was already reaped. Both
        // keep the loop going, so a second wait for the same pid uses up its whole limit and
        // returns -1.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            reaped.push_back(pid);
            // A child ended by a signal gives 128 plus the signal's number, as a shell does:
            // SIGKILL is 9, so 137. That can't be mistaken for an exit status of 0 or 1.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // The deadline is checked after the poll, so a limit of 0 ms still asks once. The
        // fixture's destructor uses that as a plain "has it ended?".
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(20ms);
    }
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // runner started next reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// One VM with its bundle on disk, and the runners started for it. A test that changes config_ has
// to write config.json again before start(), because the child reads the file and not this object.
class RunnerProcess : public ::testing::Test {
protected:
    RunnerProcess() {
        config_.id = UUID::random();
        config_.name = "Process VM";
        config_.cpuCount = 2;
        config_.memoryMB = 512;
        config_.macAddress = "02:00:00:00:00:09";
        fs::create_directories(bundle_);
        platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
        // The count constructor makes a string of 4096 zero bytes, and the stream writes them all;
        // a C string would end at the first zero.
        std::ofstream(bundle_ / "disk.img", std::ios::binary) << std::string(4096, '\0');
    }
    ~RunnerProcess() override {
        for (pid_t pid : started_) {
            // The pid must be positive, since kill with -1 signals every process this user may
            // signal. A reaped pid is skipped because the system may have given it to another
            // process. The 0 ms wait reaps a runner that has ended by itself; -1 means it still
            // runs and has to be killed.
            if (pid > 0 && std::find(reaped.begin(), reaped.end(), pid) == reaped.end() && waitFor(pid, 0ms) == -1) {
                ::kill(pid, SIGKILL);
                // Reaps the killed runner, so it is gone before home_ is destroyed and its folder
                // with it.
                waitFor(pid, 5s);
            }
        }
    }
    pid_t start(const std::vector<std::string>& extra = {}) {
        // The extra arguments come after the complete ones, so a test can spoil a valid command
        // line by adding to it.
        std::vector<std::string> arguments{"run", "--vm-id", config_.id.string(), "--bundle-path", bundle_.string(),
                                           "--show-window", "0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // The log's number is the count before this runner is added: the first writes
        // runner-0.log, the second runner-1.log. log(index) reads them by the same number.
        const pid_t pid = spawnRunner(arguments, home_.home() / ("runner-" + std::to_string(started_.size()) + ".log"));
        started_.push_back(pid);
        return pid;
    }
    // Waits until the runner answers `state` with `state`.
    bool waitForState(const std::string& state) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Until the runner listens there is no usable reply; that counts as "not yet" and the
            // loop asks again.
            const Json reply = testing::controlCommand(socket(), "state");
            // is_object() comes first because value() throws on JSON that isn't an object.
            if (reply.is_object() && reply.value("ok", false) && reply["result"].value("state", "") == state) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // The path depends on the VM's id alone, so successive runners of this fixture use the same
    // one.
    fs::path socket() const { return RunnerRegistry::controlSocketPath(config_.id.string()); }
    // A log that can't be read gives an empty text, so this can be used in any failure message.
    std::string log(std::size_t index) const {
        return platform::tryReadFile(home_.home() / ("runner-" + std::to_string(index) + ".log")).value_or("");
    }

    // home_ is declared before bundle_, whose initializer uses it. Members are made in this order
    // and destroyed in reverse, so the folder outlasts the others.
    corvane::testing::TempHome home_;
    fs::path bundle_ = home_.home() / "VMs" / "Process VM.corvane";
    VMConfig config_;
    std::vector<pid_t> started_;
};

// The ordinary life of a runner from start to power-off, checked from outside at each stage.
TEST_F(RunnerProcess, RunsServesRegistersAndPowersOff) {
    // Made before the runner starts, so that the first report, "starting", finds a service to
    // receive it.
    FakeService service;
    const pid_t pid = start();
    ASSERT_TRUE(waitForState("running")) << log(0);
    const Json ping = testing::controlCommand(socket(), "ping");
    EXPECT_EQ(ping["result"]["pid"], pid);
    EXPECT_EQ(ping["result"]["vmID"], config_.id.string());
    // Command names are matched by case: "ping" is answered, "Ping" is refused by name.
    EXPECT_EQ(testing::controlCommand(socket(), "Ping")["error"], "Unknown runner command: Ping");

    const fs::path record = RunnerRegistry::runnersFolder() / (config_.id.string() + ".json");
    const Json json = parseJSON(platform::readFile(record));
    EXPECT_EQ(json["pid"], pid);
    EXPECT_EQ(json["socketPath"], socket().string());
    // The lock file holds the owner's pid and a newline, the same pid that ping and the registry
    // record give.
    EXPECT_EQ(platform::readFile(bundle_ / ".runner.lock"), std::to_string(pid) + "\n");

    EXPECT_EQ(testing::controlCommand(socket(), "pause")["result"]["state"], "paused");
    EXPECT_TRUE(waitForState("paused"));
    EXPECT_EQ(testing::controlCommand(socket(), "resume")["result"]["state"], "running");

    EXPECT_EQ(testing::controlCommand(socket(), "powerOff")["result"]["state"], "stopped");
    // The reply to powerOff comes before the process has ended. The files are checked after this
    // wait, when the runner can no longer be removing them.
    EXPECT_EQ(waitFor(pid, 20s), 0) << log(0);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(socket()));
    // The runtime's own reports in order, then the acknowledged final state.
    const auto states = service.states();
    // An assertion, because the lines below index the list. Only the first two and the last report
    // are pinned; the pause and resume may add others between them.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front(), "vmStateChanged:starting");
    EXPECT_EQ(states[1], "vmStateChanged:running");
    EXPECT_EQ(states.back(), "vmStateChanged:stopped");
    // The fake service acknowledges, so the runner must not log that its final state went
    // unanswered.
    EXPECT_EQ(log(0).find("did not acknowledge"), std::string::npos) << log(0);
}

// The runner's end takes the serial console's socket and the guest ports'
// endpoint folder with it; after a crash the next start clears the console's
// socket, and that runner's end the endpoints the crashed one left.
TEST_F(RunnerProcess, TheConsoleSocketAndEndpointFolderEndWithTheRunner) {
    // The constructor already wrote a bundle without this setting, so the file is written again
    // before the first start.
    config_.serialConsole = true;
    platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
    const fs::path run = platform::runSocketDirectory();
    // The socket and the endpoint folder are both named by the lower-case id, unlike the registry
    // record, which uses string() as it is.
    const fs::path tty = run / (config_.id.lowercaseString() + ".tty");
    const fs::path endpoints = run / "vsock" / config_.id.lowercaseString();
    FakeService service;

    pid_t pid = start();
    ASSERT_TRUE(waitForState("running")) << log(0);
    EXPECT_TRUE(fs::is_socket(tty));
    EXPECT_TRUE(fs::is_directory(endpoints));
    // The guest shuts down at the power button and the runner ends.
    EXPECT_EQ(testing::controlCommand(socket(), "stop")["result"]["state"], "stopping");
    EXPECT_EQ(waitFor(pid, 20s), 0) << log(0);
    EXPECT_FALSE(fs::exists(tty));
    EXPECT_FALSE(fs::exists(endpoints));

    // A runner killed outright leaves them; the next start clears them.
    pid = start();
    ASSERT_TRUE(waitForState("running")) << log(1);
    // A file that belongs to no running endpoint. It has to survive the kill and disappear when
    // the third runner ends.
    std::ofstream(endpoints / "1101") << "stale";
    ::kill(pid, SIGKILL);
    // SIGKILL can't be caught, so no clean-up code runs. The wait makes sure the process is gone
    // before its leftovers are checked.
    waitFor(pid, 20s);
    EXPECT_TRUE(fs::exists(tty));
    EXPECT_TRUE(fs::exists(endpoints / "1101"));
    // With the console off the third runner makes no socket of its own, so a missing file proves
    // that the old one was cleared and not just replaced.
    config_.serialConsole = false;
    platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
    pid = start();
    ASSERT_TRUE(waitForState("running")) << log(2);
    EXPECT_FALSE(fs::exists(tty));
    EXPECT_EQ(testing::controlCommand(socket(), "powerOff")["result"]["state"], "stopped");
    EXPECT_EQ(waitFor(pid, 20s), 0) << log(2);
    // The whole folder goes, with the stale "1101" that this runner didn't make.
    EXPECT_FALSE(fs::exists(endpoints));
}

// A runner killed outright leaves its VM's process-local network (no network
// host answered, so it made one) in the registry. Once no saved
// serialization names it (the network was deleted meanwhile), nothing can
// join it again: the next runner's start frees it, subnet and all.
TEST_F(RunnerProcess, AKilledRunnersNetworkNoOneCanJoinIsFreedAtTheNextStart) {
    CustomNetworkConfig lab;
    lab.id = UUID::random();
    lab.name = "Lab";
    lab.mode = CustomNetworkConfig::NetworkMode::hostOnly;
    // The library is written before the bundle refers to the network by its id, so the runner
    // finds both.
    CustomNetworkLibrary::writeNetworks({lab});
    config_.primaryNetworkMode = NICConfig::Mode::vmnet;
    config_.primaryNetworkID = lab.id;
    platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
    FakeService service;

    pid_t pid = start();
    ASSERT_TRUE(waitForState("running")) << log(0);
    auto records = vmnet::registryRecords();
    // An assertion, since front() on an empty list is undefined.
    ASSERT_EQ(records.size(), 1u) << log(0);
    EXPECT_FALSE(records.front().orphaned);
    ::kill(pid, SIGKILL);
    // The record counts as orphaned once its holder has ended, so the test waits for that before
    // it reads the registry again.
    waitFor(pid, 20s);
    records = vmnet::registryRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records.front().orphaned);

    // Deletes the network, then moves the VM to NAT. The next runner therefore reserves no network
    // itself, and an empty registry shows that the old record was freed.
    CustomNetworkLibrary::writeNetworks({});
    config_.primaryNetworkMode = NICConfig::Mode::nat;
    config_.primaryNetworkID.reset();
    platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
    pid = start();
    ASSERT_TRUE(waitForState("running")) << log(1);
    EXPECT_TRUE(vmnet::registryRecords().empty()) << log(1);
    // records still holds the list read before this start, which is where the id of the freed
    // reservation comes from.
    EXPECT_NE(log(1).find("Freed network reservation " + records.front().id +
                          ": every process that held it has ended and none can join it again."),
              std::string::npos)
        << log(1);
    EXPECT_EQ(testing::controlCommand(socket(), "powerOff")["result"]["state"], "stopped");
    EXPECT_EQ(waitFor(pid, 20s), 0) << log(1);
}

// The same signal gives two endings: with no preference the VM is stopped, with "suspend" it is
// saved.
TEST_F(RunnerProcess, SIGTERMEndsTheVMByTheSessionEndSetting) {
    const fs::path preferences = home_.home() / "Library" / "Preferences" / "com.halvorn.corvane.plist";
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "vmStateChanged:stopped"},
        {"<string>suspend</string>", "vmStateChanged:suspended"},
    };
    for (const auto& [value, last] : cases) {
        // Removed in each round, so the case with a null value really runs without a setting.
        fs::remove(preferences);
        if (value)
            write(preferences, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                           "<key>sessionEnd.vmAction</key>") + value + "</dict></plist>\n");
        // A new service for each round, so the counts below cover one runner's reports.
        FakeService service;
        const pid_t pid = start();
        // Two runners start in this test: the first round reads log 0, the second log 1.
        const std::size_t index = started_.size() - 1;
        ASSERT_TRUE(waitForState("running")) << log(index);
        ::kill(pid, SIGTERM);
        EXPECT_EQ(waitFor(pid, 30s), 0) << log(index);
        const auto states = service.states();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), last) << log(index);
        // The final state is published once, by the session end alone.
        EXPECT_EQ(std::count(states.begin(), states.end(), std::string(last)), 1) << log(index);
        // The saved state has to exist exactly when a preference was written, that is in the
        // suspend case.
        EXPECT_EQ(fs::exists(bundle_ / "state.vzsave"), value != nullptr);
        EXPECT_FALSE(fs::exists(socket()));
        // Leaves the bundle without a saved state, so a following round would start afresh.
        // remove() returns false for a missing file and doesn't throw.
        fs::remove(bundle_ / "state.vzsave");
        fs::remove(bundle_ / "state.config.json");
        fs::remove(bundle_ / "state.manifest.json");
    }
}

TEST_F(RunnerProcess, AnUnacknowledgedFinalStateStillEndsTheRunner) {
    // This service receives reports but doesn't acknowledge them, so the runner has to give up by
    // its own time limits.
    FakeService service(/*silent=*/true);
    const pid_t pid = start();
    ASSERT_TRUE(waitForState("running")) << log(0);
    const auto began = std::chrono::steady_clock::now();
    ::kill(pid, SIGUSR1);
    // The 30 s only keep a stuck runner from hanging the test. The bound that matters follows: 10
    // + 2 + 0.75 is 12.75 s, which leaves about 3 s for a slow machine.
    EXPECT_EQ(waitFor(pid, 30s), 0) << log(0);
    // The "running" report still waits for its 10 s; the final state is
    // given up after that one send plus its own 2 s, then 0.75 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 16s);
    EXPECT_NE(log(0).find("[Runner] CorvaneService did not acknowledge final 'stopped' state before runner exit."),
              std::string::npos)
        << log(0);
}

TEST_F(RunnerProcess, ASecondRunnerForTheBundleGivesUpAfterTenSeconds) {
    const pid_t first = start();
    // The first runner has to be up before the second starts; otherwise either could win the
    // bundle.
    ASSERT_TRUE(waitForState("running")) << log(0);
    const auto began = std::chrono::steady_clock::now();
    const pid_t second = start();
    EXPECT_EQ(waitFor(second, 30s), 1);
    // The lower bound shows that the second runner waited for the bundle and didn't fail at the
    // first try.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 10s);
    const std::string expected = "Process VM is already open in another Corvane VM Runner (pid " +
                                 std::to_string(first) +
                                 "), so this one stopped before touching its disks. If that one is stuck, power the "
                                 "VM off in Corvane.";
    EXPECT_NE(log(1).find("CorvaneVMRunner: " + expected), std::string::npos) << log(1);
    // The same sentence goes to the log, with the program's name in front, and to the start-error
    // record, without it.
    const Json failure = parseJSON(platform::readFile(startFailureFolder() / (config_.id.string() + "-start-error.json")));
    EXPECT_EQ(failure["message"], expected);
    // The first runner's socket and record are untouched.
    EXPECT_EQ(testing::controlCommand(socket(), "ping")["result"]["pid"], first);
    ::kill(first, SIGINT);
    // SIGINT ends a runner in order too, with status 0.
    EXPECT_EQ(waitFor(first, 20s), 0);
}

TEST_F(RunnerProcess, StartFailuresLeaveARecordOnlyWhenAVMWasNamed) {
    // A bundle of another VM.
    VMConfig other = config_;
    // config_ keeps its own id, so start() asks for a VM that this bundle no longer holds.
    other.id = UUID::random();
    platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(other));
    EXPECT_EQ(waitFor(start(), 20s), 1);
    const Json failure = parseJSON(platform::readFile(startFailureFolder() / (config_.id.string() + "-start-error.json")));
    EXPECT_EQ(failure["message"], "VM not found at bundle: " + bundle_.string());
    EXPECT_FALSE(fs::exists(socket()));

    // A command line that doesn't parse names no VM.
    fs::remove_all(startFailureFolder());
    // start() has already given a valid --vm-id; the second one at the end has no value, and that
    // alone makes the command line invalid.
    EXPECT_EQ(waitFor(start({"--vm-id"}), 20s), 1);
    EXPECT_NE(log(1).find("CorvaneVMRunner: Missing or invalid --vm-id."), std::string::npos);
    // The folder was removed just before, so its absence shows that this failed start wrote no
    // record.
    EXPECT_FALSE(fs::exists(startFailureFolder()));

    // An installation without a restore image: the usage text only.
    const pid_t install = spawnRunner({"install", "--vm-id", config_.id.string(), "--bundle-path", bundle_.string()},
                                      home_.home() / "install.log");
    started_.push_back(install);
    EXPECT_EQ(waitFor(install, 20s), 1);
    EXPECT_NE(platform::readFile(home_.home() / "install.log")
                  .find("CorvaneVMRunner: Usage: CorvaneVMRunner install --vm-id <uuid> --ipsw <path>"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(installRecordPath(config_.id)));
    EXPECT_FALSE(fs::exists(startFailureFolder()));
}

// Asks the controller directly, with no VM started, so the replies show what is decided without a
// machine.
TEST(RunnerCommands, RefusalsAndUnknownNames) {
    corvane::testing::TempHome home;
    RunnerOptions options;
    options.vmID = UUID::random();
    RunnerController controller(options);
    auto ask = [&](std::string name) {
        // handleCommand gives a task, which is run here until its reply is ready, for at most 10
        // s.
        return dispatch::runUntilReady(controller.handleCommand(std::move(name), {}), std::chrono::nanoseconds(10s));
    };
    EXPECT_EQ(ask("state")["result"]["state"], "unknown");
    EXPECT_EQ(ask("ping")["result"]["vmID"], options.vmID.string());
    EXPECT_EQ(ask("hide")["result"], (Json{{"state", "hidden"}}));
    // Names must match in full: the empty name, another case and a shortened "powerof" are all
    // unknown.
    for (const std::string name : {"", "STATE", "powerof"})
        EXPECT_EQ(ask(name), (Json{{"ok", false}, {"error", "Unknown runner command: " + name}}));

    // The argument checks of the device commands come before the VM is asked.
    auto askWith = [&](std::string name, std::vector<std::string> arguments) {
        return dispatch::runUntilReady(controller.handleCommand(std::move(name), std::move(arguments)),
                                       std::chrono::nanoseconds(10s));
    };
    // Each row is a command, its arguments and the exact error. Missing, empty and unusable
    // arguments share one text where the remedy is the same. The "/" row names a path that exists,
    // so it passes the path check and is refused for the lack of a guest agent.
    const std::tuple<const char*, std::vector<std::string>, const char*> refusals[] = {
        {"attachUSBMassStorage", {}, "attachUSBMassStorage requires a disk image path."},
        {"attachUSBMassStorage", {""}, "attachUSBMassStorage requires a disk image path."},
        {"attachUSBMassStorage", {"/no/such.img"}, "Disk image not found: /no/such.img"},
        {"detachUSB", {"not-a-uuid"}, "detachUSB requires an attached USB device UUID."},
        {"detachUSB", {}, "detachUSB requires an attached USB device UUID."},
        {"setMemoryBalloonTarget", {}, "setMemoryBalloonTarget requires a target memory size in MB."},
        {"setMemoryBalloonTarget", {"0"}, "setMemoryBalloonTarget requires a target memory size in MB."},
        {"setMemoryBalloonTarget", {"-5"}, "setMemoryBalloonTarget requires a target memory size in MB."},
        {"setMemoryBalloonTarget", {"lots"}, "setMemoryBalloonTarget requires a target memory size in MB."},
        {"setNetworkAttachment", {}, "setNetworkAttachment requires a NIC index."},
        {"setNetworkAttachment", {"-1", "NAT"}, "setNetworkAttachment requires a NIC index."},
        {"setNetworkAttachment", {"0", "NAT"}, "Unknown network mode \u201CNAT\u201D."},
        {"transferFiles", {"--operation-id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}, "transferFiles requires at least one path."},
        {"transferFiles", {"/no/such/file"}, "One or more transfer paths do not exist."},
        {"transferFiles", {"/"}, "Guest agent is not available. Enable the virtio socket device for this VM."},
        {"updatePortForwards", {}, "updatePortForwards requires a JSON payload."},
        {"updateTrustPolicy", {}, "updateTrustPolicy requires a JSON payload."},
    };
    for (const auto& [name, arguments, text] : refusals)
        EXPECT_EQ(askWith(name, arguments), (Json{{"ok", false}, {"error", text}})) << name;
    // No picture is a normal answer with its own state, not an error.
    EXPECT_EQ(ask("captureFrame")["result"], (Json{{"state", "unavailable"}}));
    EXPECT_EQ(ask("cancelTransfer")["result"], (Json{{"state", "cancelled"}}));  // nothing running
    // Both policies turn the older default off. Without "clipboardSharing" the result is "off";
    // with it, the named direction wins.
    const std::pair<const char*, const char*> policies[] = {
        {R"({"clipboardSyncEnabledByDefault":false,"requireApprovalForGuestFiles":true,"requireApprovalForGuestURLs":true,"requireApprovalForAutoPortForwarding":true})", "off"},
        {R"({"clipboardSyncEnabledByDefault":false,"requireApprovalForGuestFiles":true,"requireApprovalForGuestURLs":true,"requireApprovalForAutoPortForwarding":true,"clipboardSharing":"toGuest"})", "toGuest"},
    };
    for (const auto& [policy, clipboard] : policies)
        EXPECT_EQ(askWith("updateTrustPolicy", {policy})["result"]["clipboard"], clipboard) << policy;
    // The payload has to be a JSON array: an empty one is accepted and counts 0, an object is
    // refused.
    EXPECT_EQ(askWith("updatePortForwards", {"[]"})["result"], (Json{{"state", "portForwardsUpdated"}, {"count", 0}}));
    EXPECT_EQ(askWith("updatePortForwards", {"{}"})["ok"], false);
    EXPECT_EQ(ask("guestInfo")["result"], (Json{{"state", "live"}, {"toolsConnected", false}}));

    // Sets the flag by hand. Commands that would change the VM are then refused, while "state"
    // still answers.
    controller.sessionTerminationInProgress = true;
    for (const std::string name : {"suspend", "pause", "resume", "takeSnapshot", "restart"})
        EXPECT_EQ(ask(name)["error"],
                  "The VM is being saved or shut down because the Mac is logging out or shutting down.")
            << name;
    EXPECT_EQ(ask("state")["ok"], true);
}

}  // namespace
}  // namespace corvane::runner
