// The control server of `CorvaneService serve`, assembled exactly as the
// program assembles it, serving through its XPC endpoint and driven by the
// in-process request path: every row of the dispatch table reaches its
// handler, and the seams the assembly fills show in the replies.
#include "service/main/service_assembly.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/requests/corvane_request.h"
#include "service/core/login_autostart.h"
#include "service/core/operation_store.h"
#include "service/core/request_origin.h"
#include "service/core/rotating_file_log.h"
#include "service/core/runner_registry.h"
#include "service/core/ssh_config_refresh.h"
#include "service/dispatch/macos_install.h"
#include "service/dispatch/testing/runner_process_double.h"
#include "service/main/test_support.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = RequestKind;

std::string refusalOf(std::string_view kind) {
    return "This build of CorvaneService can't serve \u201C" + std::string(kind) +
           "\u201D requests yet; update Corvane to a build that does.";
}

using main_testing::serviceLogMessages;

// Names the VM in whichever text argument a request names its VM by.
template <class Arguments>
void nameVM(Arguments& arguments, const std::string& vm) {
    if constexpr (requires { requires std::is_same_v<decltype(Arguments::sourceID), std::string>; })
        arguments.sourceID = vm;
    if constexpr (requires { requires std::is_same_v<decltype(Arguments::selector), std::string>; })
        arguments.selector = vm;
    if constexpr (requires { requires std::is_same_v<decltype(Arguments::vmID), std::string>; }) arguments.vmID = vm;
}

// A request of the kind with empty arguments but for the VM it names.
CorvaneRequest requestFor(RequestKind kind, const std::string& vm) {
    switch (kind) {
#define CORVANE_ASSEMBLY_CASE(name, ...)       \
    case K::name: {                            \
        RequestArguments<K::name> arguments{}; \
        nameVM(arguments, vm);                 \
        return CorvaneRequest::make<K::name>(std::move(arguments)); \
    }
        CORVANE_REQUEST_CASES(CORVANE_ASSEMBLY_CASE)
#undef CORVANE_ASSEMBLY_CASE
    }
    throw std::logic_error("A request kind has no case.");
}

std::optional<RequestKind> kindNamed(std::string_view name) {
    const auto names = CorvaneRequest::caseNames();
    for (std::size_t index = 0; index < names.size(); ++index)
        if (names[index] == name) return static_cast<RequestKind>(index);
    return std::nullopt;
}

// The service log's "Auto-start:" messages, in order, without their time
// and tag; a message that spans lines (a refusal with its issues) keeps its
// lines, joined by line feeds.
std::vector<std::string> autoStartMessages() {
    std::vector<std::string> messages;
    std::istringstream lines(platform::tryReadFile(serviceLog().fileURL()).value_or(""));
    const std::string tag = " [Service] ";
    bool continues = false;
    for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find(tag); at != std::string::npos) {
            std::string message = line.substr(at + tag.size());
            continues = message.starts_with("Auto-start:");
            if (continues) messages.push_back(std::move(message));
        } else if (continues) {
            messages.back() += "\n" + line;
        }
    }
    return messages;
}

// The names of what the user's Trash holds.
std::set<std::string> trashedNames(const fs::path& home) {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(home / ".local/share/Trash/files", ignored))
        names.insert(entry.path().filename().string());
    return names;
}

// A VM marked to start at login that was suspended: its bundle holds a saved
// session and the configuration the session was made with.
void suspend(const LibraryItem& vm, const VMConfig& sessionConfig) {
    platform::writeFileAtomically(vm.bundle / "state.vzsave", "saved memory");
    platform::writeFileAtomically(vm.bundle / "state.config.json", writeVMConfigJSON(sessionConfig));
}

class ServiceAssemblyTest : public ::testing::Test {
protected:
    ServiceAssemblyTest() { vm_ = makeVM("dev", OSKind::linux); }
    ~ServiceAssemblyTest() override {
        if (server_) {
            server_->stopServing();
            drainSSHConfigQueue();
            server_.reset();
        }
    }

    // The server as `CorvaneService serve` makes it; only the process exits
    // are caught. Returns once its start-up housekeeping has finished.
    void serve() {
        ControlServerSeams seams = assembleServiceSeams();
        seams.exitProcess = [this](int status) { exitStatus_ = status; };
        seams.dieOfSIGTERM = [] {};
        server_ = std::make_unique<ControlServer>(std::move(seams));
        main_testing::startAndAwaitHousekeeping(*server_);
    }
    // Every SSH rewrite queued so far has run (they read this test's home).
    static void drainSSHConfigQueue() {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        scheduleSSHConfigRefresh(
            [done]() -> std::optional<std::vector<LibraryItem>> {
                done->set_value();
                return std::nullopt;
            },
            ControlServer::helpersFolder());
        finished.wait();
    }

    LibraryItem makeVM(const std::string& name, OSKind os) {
        LibraryItem vm;
        vm.config.id = UUID::random();
        vm.config.name = name;
        vm.config.os = os;
        vm.bundle = StorageLocationStore::defaultLocationURL() / (name + ".corvane");
        save(vm);
        return vm;
    }
    static void save(const LibraryItem& vm) {
        fs::create_directories(vm.bundle);
        platform::writeFileAtomically(vm.bundle / "config.json", writeVMConfigJSON(vm.config));
    }

    CorvaneResponse run(CorvaneRequest request, TaskOrigin origin = TaskOrigin::cli) {
        return main_testing::runRequest(*server_, std::move(request), origin, 40s);
    }
    Json show(const LibraryItem& vm) {
        const CorvaneResponse response = run(CorvaneRequest::make<K::show>({vm.config.id.string()}));
        EXPECT_TRUE(response.ok) << response.error.value_or("");
        return response.resultData ? parseJSON(response.resultData->data) : Json();
    }
    CorvaneResponse report(const LibraryItem& vm, std::string_view kind, std::string detail) {
        ServiceEvent event;
        event.kind = std::string(kind);
        event.vmID = vm.config.id.string();
        event.detail = std::move(detail);
        return run(CorvaneRequest::make<K::runnerEvent>({vm.config.id.string(), event}), TaskOrigin::runner);
    }

    // Waits until the auto-start at login has logged `count` lines and
    // stored `records` activity records for the VM.
    void awaitAutoStart(std::size_t count, std::size_t records) {
        const std::string id = vm_.config.id.string();
        EXPECT_TRUE(dispatch::runMainLoopUntil(
            [&] {
                if (autoStartMessages().size() < count) return false;
                const std::string history = platform::tryReadFile(OperationStore::historyPath()).value_or("");
                std::size_t found = 0;
                for (auto at = history.find(id); at != std::string::npos; at = history.find(id, at + 1)) ++found;
                return found >= records;
            },
            30s))
            << ::testing::PrintToString(autoStartMessages());
    }
    // The VM's finished records, newest first, without the fields that vary
    // (identifier, times, sequence), which must be there.
    std::vector<Json> records() {
        RequestArguments<K::activityHistory> arguments{};
        arguments.limit = 20;
        const CorvaneResponse response = run(CorvaneRequest::make<K::activityHistory>(std::move(arguments)));
        EXPECT_TRUE(response.ok) << response.error.value_or("");
        std::vector<Json> tasks;
        if (!response.resultData) return tasks;
        const Json reply = parseJSON(response.resultData->data);
        for (Json task : reply["tasks"]) {
            if (task.value("vmID", "") != vm_.config.id.string()) continue;
            for (const char* varying : {"id", "createdAt", "updatedAt", "completedAt", "sequence"}) {
                EXPECT_TRUE(task.contains(varying)) << varying;
                task.erase(varying);
            }
            tasks.push_back(std::move(task));
        }
        return tasks;
    }
    // A record of the auto-start at login, as the Part lays it out.
    Json loginRecord(const std::string& state, const std::string& title, const std::string& detail,
                     const std::string& errorMessage) const {
        return Json{{"vmID", vm_.config.id.string()}, {"vmName", vm_.config.name}, {"kind", "lifecycle"},
                    {"state", state},  {"title", title}, {"detail", detail}, {"errorMessage", errorMessage},
                    {"origin", "automatic"}, {"isInstantaneous", true}};
    }
    std::vector<std::string> publishedStates() const {
        std::vector<std::string> states;
        for (const auto& event : server_->xpcEndpoint()->events().recentEvents())
            if (event.kind == "vmStateChanged" && event.vmID == vm_.config.id.string() && event.state)
                states.push_back(*event.state);
        return states;
    }

    testing::TempHome home_;
    LibraryItem vm_;
    std::atomic<int> exitStatus_{-1};
    std::unique_ptr<ControlServer> server_;
    // The stand-ins of the installed tree, never the host's own tools.
    main_testing::ToolStandIns tools_;
};

// The dispatch table: each row with the subsystem its handler belongs to.
// Every handler is in this build, so every row reaches its handler; a row
// marked Expect::notInThisBuild would be checked to answer that this build
// can't serve it instead.
enum class Expect { served, notInThisBuild };
struct Row {
    const char* name;
    int subsystem;
    Expect expect;
};
constexpr Expect S = Expect::served;
constexpr Row kRows[] = {
    {"ping", 4, S}, {"status", 4, S}, {"shutdown", 4, S}, {"installAgent", 3, S}, {"uninstallAgent", 3, S},
    {"agentStatus", 3, S}, {"xpcServiceName", 4, S}, {"library", 4, S}, {"list", 4, S}, {"show", 4, S},
    {"checkStart", 4, S}, {"start", 4, S}, {"stop", 4, S}, {"powerOff", 4, S}, {"suspend", 4, S},
    {"pause", 4, S}, {"resume", 4, S}, {"restart", 4, S}, {"showWindow", 4, S}, {"hideWindow", 4, S},
    {"captureFrame", 4, S}, {"guestInfo", 4, S}, {"transferFiles", 4, S}, {"cancelTransfer", 4, S},
    {"attachAgentImage", 4, S}, {"attachUSBMassStorage", 4, S}, {"listUSB", 4, S}, {"detachUSB", 4, S},
    {"setNetworkAttachment", 4, S}, {"networkAttachmentStates", 4, S}, {"memoryBalloonStatus", 4, S},
    {"setMemoryBalloonTarget", 4, S}, {"trimDisk", 4, S}, {"recordActivity", 4, S}, {"purgeTaskHistory", 4, S},
    {"listOperations", 4, S}, {"activityHistory", 4, S}, {"operationStatus", 8, S}, {"cancelOperation", 8, S},
    // The port-forward rows are the edits and pushes of the runner settings
    // push, which this build has.
    {"addPortForward", 8, S}, {"removePortForward", 8, S},
    {"listSnapshots", 3, S}, {"takeSnapshot", 8, S}, {"cancelSnapshot", 4, S}, {"deleteSnapshot", 8, S},
    {"revertSnapshot", 8, S}, {"exportSnapshot", 8, S}, {"createVM", 7, S}, {"createVMFromCloudImage", 7, S},
    {"cloudImages", 13, S}, {"pullCloudImage", 13, S}, {"fetchMacOSInstaller", 13, S},
    {"importMacOSInstaller", 13, S}, {"deleteMacOSInstaller", 13, S}, {"updateNetwork", 14, S},
    {"deleteNetwork", 14, S}, {"firewallStatus", 14, S}, {"nvramVariables", 14, S}, {"setNVRAMVariable", 14, S},
    {"createMacOSVM", 7, S}, {"flattenDisk", 7, S}, {"updateConfig", 7, S}, {"updateConfigMerge", 7, S},
    {"setUSBPassthroughDevices", 3, S}, {"cloneVM", 7, S}, {"linkedCloneVM", 7, S}, {"cloneFromSnapshot", 7, S},
    {"discardSavedState", 3, S}, {"addDisk", 7, S}, {"removeDisk", 7, S}, {"expandDisk", 7, S},
    {"convertDiskToASIF", 7, S}, {"attachISO", 3, S}, {"detachISO", 3, S}, {"markBootedOnce", 7, S},
    {"setIsTemplate", 7, S}, {"setAutoStart", 3, S}, {"addNIC", 3, S}, {"removeNIC", 3, S}, {"moveToTrash", 7, S},
    {"exportVM", 7, S}, {"importVM", 7, S}, {"migrateVM", 7, S}, {"installMacOS", 4, S}, {"installStatus", 4, S},
    {"runnerEvent", 4, S},
};

TEST_F(ServiceAssemblyTest, EveryRowOfTheDispatchTableReachesItsHandler) {
    serve();
    const std::string vm = vm_.config.id.string();
    std::set<std::string> named;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        named.insert(row.name);
        const std::optional<RequestKind> kind = kindNamed(row.name);
        ASSERT_TRUE(kind) << "no request case of that name";
        // Registering the service with launchd, and the drain, are not this
        // test's to set off; the drain comes last, below.
        if (*kind == K::installAgent || *kind == K::shutdown) continue;
        const TaskOrigin origin = *kind == K::runnerEvent ? TaskOrigin::runner : TaskOrigin::gui;
        const CorvaneResponse response = run(requestFor(*kind, vm), origin);
        if (row.expect == Expect::notInThisBuild) {
            EXPECT_EQ(response.error, refusalOf(row.name));
        } else {
            EXPECT_NE(response.error, refusalOf(row.name));
        }
    }
    // The Part's rows are the protocol's cases, all of them.
    const auto cases = CorvaneRequest::caseNames();
    EXPECT_EQ(named, std::set<std::string>(cases.begin(), cases.end()));
    EXPECT_EQ(named.size(), 86u);

    const CorvaneResponse shutdown = run(CorvaneRequest::make<K::shutdown>({}));
    EXPECT_TRUE(shutdown.ok) << shutdown.error.value_or("");
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return exitStatus_ == 0; }, 10s));
}

// A VM whose disk a linked clone reads through, and a VM that is itself a
// linked clone, refuse a macOS install before anything is written.
TEST_F(ServiceAssemblyTest, InstallingMacOSOnALinkedClonesBaseIsRefused) {
    LibraryItem base = makeVM("mac", OSKind::macOS);
    LibraryItem clone = makeVM("clone", OSKind::macOS);
    DiskLayerStack stack;
    stack.bases.push_back(DiskLayerRef{base.config.id, "disk.asif", std::nullopt});
    stack.overlayFileName = "overlay.asif";
    stack.parentVMID = base.config.id;
    clone.config.bootDiskLayers = stack;
    save(clone);
    const fs::path ipsw = home_.home() / "restore.ipsw";
    platform::writeFileAtomically(ipsw, "restore image");
    serve();

    for (const LibraryItem* vm : {&base, &clone}) {
        SCOPED_TRACE(vm->config.name);
        const std::string id = vm->config.id.string();
        const CorvaneResponse response = run(CorvaneRequest::make<K::installMacOS>({id, ipsw.string()}));
        EXPECT_EQ(response.error, "\u201C" + vm->config.name +
                                      "\u201D shares its disk with linked clones, so installing macOS would corrupt "
                                      "them. Flatten its disk first (tarn flatten " +
                                      id.substr(0, 8) + "), or make a full clone and install onto that.");
        EXPECT_FALSE(fs::exists(installRecordURL(id)));
    }
}

// While a live worker installs macOS, the VM is not started at login, its
// summary says it is installing, and a change of its configuration is
// refused at the intake.
TEST_F(ServiceAssemblyTest, ALiveInstallShowsAsInstallingAndRefusesConfigurationChanges) {
    LibraryItem mac = makeVM("mac", OSKind::macOS);
    mac.config.autoStart = true;
    save(mac);
    const std::string id = mac.config.id.string();
    dispatch_testing::RunnerProcessDouble worker(home_.home() / "worker", false);
    ASSERT_GT(worker.pid(), 0);
    fs::create_directories(installRecordURL(id).parent_path());
    writeInstallRecord(installRecordURL(id), Json{{"vmID", id},
                                                  {"vmName", "mac"},
                                                  {"phase", "Installing"},
                                                  {"fractionCompleted", 0.5},
                                                  {"isComplete", false},
                                                  {"workerPID", worker.pid()},
                                                  {"ipswPath", ""},
                                                  {"updatedAt", "2026-01-01T00:00:00.000Z"}});
    vm_.config.autoStart = true;
    save(vm_);
    serve();
    // The login auto-start launches the other VM alone (which can't start:
    // it has no disk) and leaves the one being installed.
    const std::string devResult = "Auto-start: dev (" + vm_.config.id.string() + ") failed: ";
    const auto autoStartLines = [] {
        std::vector<std::string> lines;
        for (std::string& message : serviceLogMessages())
            if (message.starts_with("Auto-start:")) lines.push_back(std::move(message));
        return lines;
    };
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] {
            const auto lines = autoStartLines();
            return !lines.empty() && lines.back().starts_with(devResult);
        },
        30s));
    const auto lines = autoStartLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Auto-start: launching 1 VM(s) for session [" + loginSessionKey() + "].");

    EXPECT_EQ(show(mac)["state"], "installing");
    const CorvaneResponse update =
        run(CorvaneRequest::make<K::updateConfig>({id, Bytes(writeVMConfigJSON(mac.config))}));
    EXPECT_EQ(update.error, "macOS is still being installed on \u201Cmac\u201D. Wait for the install to finish, or "
                            "cancel it in Tasks.");
}

// What a runner reports of the guest's provisioning and of its automatic
// forwards is in the VM's next summary.
TEST_F(ServiceAssemblyTest, ProvisioningAndAutomaticForwardsReportedByTheRunnerShowInTheSummary) {
    vm_.config.cloudInit = CloudInitConfig{};
    save(vm_);
    serve();
    const std::string id = vm_.config.id.string();
    dispatch_testing::RunnerProcessDouble runner(home_.home() / "runner", false);
    ASSERT_GT(runner.pid(), 0);
    RunnerRecord record;
    record.vmID = id;
    record.pid = runner.pid();
    record.socketPath = (home_.home() / "none.ctl").string();
    record.startedAt = Date::now();
    fs::create_directories(RunnerRegistry::runnersFolder());
    platform::writeFileAtomically(RunnerRegistry::recordPath(id), encodeJSON(record, JSONStyle::pretty));

    EXPECT_TRUE(
        report(vm_, ServiceEventKind::provisioningChanged, R"({"state":"done","detail":"Docker is ready"})").ok);
    EXPECT_TRUE(report(vm_, ServiceEventKind::autoForwardsChanged,
                       R"([{"guestPort":3000,"hostPort":3000,"process":"node","active":true}])")
                    .ok);

    const Json summary = show(vm_);
    EXPECT_EQ(summary["provisioning"], Json({{"state", "done"}, {"detail", "Docker is ready"}}));
    EXPECT_EQ(summary["autoForwards"],
              Json::array({Json({{"guestPort", 3000}, {"hostPort", 3000}, {"process", "node"}, {"active", true}})}));
    EXPECT_EQ(platform::tryReadFile(vm_.bundle / "provisioning.json"),
              std::optional<std::string>(R"({"state":"done","detail":"Docker is ready"})"));
}

// A network change through the assembled server: stored, its firewall's
// status in the reply (no helper is installed here), the change and the
// firewall's new statuses announced, and the activity filed.
TEST_F(ServiceAssemblyTest, ANetworkChangeIsAnnouncedWithItsFirewallStatus) {
    serve();
    const std::string patch = R"({"name": "Lab", "mode": "hostOnly", "ipv4Subnet": "192.168.70.0",
        "firewall": {"enabled": true, "defaultInbound": "deny", "defaultOutbound": "allow", "rules": []}})";
    const CorvaneResponse response = run(CorvaneRequest::make<K::updateNetwork>({std::nullopt, patch}), TaskOrigin::gui);
    ASSERT_TRUE(response.ok) << response.error.value_or("");
    const Json reply = parseJSON(response.resultData->data);
    EXPECT_EQ(reply["state"], "created");
    EXPECT_EQ(reply["name"], "Lab");
    EXPECT_EQ(reply["firewall"]["state"], "notEnforced");
    EXPECT_EQ(reply["firewall"]["detail"],
              "Corvane's admin helper isn't installed or approved, so nothing enforces these rules. Approve it in "
              "Corvane (Networks \u2192 Firewall), or turn Corvane on in System Settings \u2192 General \u2192 "
              "Login Items & Extensions.");
    bool networksChanged = false, firewallChanged = false;
    for (const auto& event : server_->xpcEndpoint()->events().recentEvents()) {
        networksChanged = networksChanged || event.kind == "networksChanged";
        if (event.kind == "firewallChanged") {
            firewallChanged = true;
            EXPECT_FALSE(event.vmID);
            EXPECT_FALSE(event.state);
            EXPECT_FALSE(event.detail);
        }
    }
    EXPECT_TRUE(networksChanged);
    EXPECT_TRUE(firewallChanged);

    const CorvaneResponse status = run(CorvaneRequest::make<K::firewallStatus>({false}), TaskOrigin::gui);
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(parseJSON(status.resultData->data)["networks"][0]["name"], "Lab");
}

// The start-up housekeeping of the assembled service, in its order, each
// step with its line: the default network of the first run before the
// listener, then the network host, the steps of subsystems not in this
// build saying so, and the closing line last.
TEST_F(ServiceAssemblyTest, TheStartupHousekeepingRunsInItsOrderWithItsLines) {
    serve();
    std::vector<std::string> messages = serviceLogMessages();
    const auto start = std::find_if(messages.begin(), messages.end(), [](const std::string& message) {
        return message.starts_with("Starting CorvaneService control plane.");
    });
    ASSERT_NE(start, messages.end());
    // The responder binds 127.0.0.1:5380 of this machine, which another
    // service under test may hold; the namespace test has it to itself.
    const std::string dnsLine =
        std::find(messages.begin(), messages.end(), "DNS for *.tarn and *.corvane listening on 127.0.0.1:5380.") !=
                messages.end()
            ? "DNS for *.tarn and *.corvane listening on 127.0.0.1:5380."
            : "DNS for *.tarn and *.corvane unavailable: " + std::string(std::strerror(EADDRINUSE)) +
                  ". Corvane keeps trying and answers as soon as 127.0.0.1:5380 is free; quit the program that holds it.";
    EXPECT_EQ(std::vector<std::string>(start + 1, messages.end()),
              (std::vector<std::string>{
                  // Before the listener: a VM started the moment the
                  // service answers finds its network.
                  "Created the Default Corvane Network (first run).",
                  "XPC listener resumed for com.halvorn.corvane.service.",
                  // No network host is installed beside this test program.
                  "Initial CorvaneNetworkHost startup failed: CorvaneNetworkHost is not bundled in " +
                      ControlServer::helpersFolder().string(),
                  dnsLine,
                  "Startup housekeeping finished.",
              }));
}

// With a library of many VMs, the start-up sweeps that look at every VM
// (templates in their folder, the disk work an earlier run left, the logs of
// deleted VMs, the bundles' permissions, the layers nothing reads, the SSH
// configuration, the VMs' names, the VMs to start at login) share one walk
// of the library: each config.json is opened once. Freshly written, each
// file's stamps prove nothing yet, so every walk of the library reads it.
TEST_F(ServiceAssemblyTest, TheStartupHousekeepingReadsEachConfigurationOnce) {
    std::vector<LibraryItem> vms{vm_};
    for (int index = 0; index < 24; ++index) vms.push_back(makeVM("vm-" + std::to_string(index), OSKind::linux));
    const int watcher = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watcher, 0);
    std::map<int, std::string> bundleOf;
    for (const auto& vm : vms) {
        const int watch = ::inotify_add_watch(watcher, vm.bundle.c_str(), IN_OPEN);
        ASSERT_GE(watch, 0);
        bundleOf[watch] = vm.bundle.filename().string();
    }
    serve();

    std::map<std::string, int> opens;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t length = ::read(watcher, buffer, sizeof buffer);
        if (length <= 0) break;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && std::string_view(event->name) == "config.json") ++opens[bundleOf[event->wd]];
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watcher);
    for (const auto& vm : vms) EXPECT_EQ(opens[vm.bundle.filename().string()], 1) << vm.bundle.filename();
}

// A suspended VM whose saved session used a shared folder that the VM's
// current settings no longer have and that is gone: at login its session
// can never be resumed, so it is moved to the Trash and the VM boots from
// its disk, which fails here too (the VM has no disk yet).
TEST_F(ServiceAssemblyTest, ASavedSessionThatNeedsAGoneFolderIsSetAsideAtLogin) {
    const std::string id = vm_.config.id.string();
    const std::string gone = (home_.home() / "Projects").string();
    VMConfig session = vm_.config;
    session.autoStart = true;
    SharedFolder folder;
    folder.id = UUID::random();
    folder.tag = "projects";
    folder.hostPath = gone;
    session.sharedFolders.push_back(folder);
    vm_.config.autoStart = true;
    save(vm_);
    suspend(vm_, session);
    serve();
    awaitAutoStart(3, 1);

    // The saved session, both of its files, went to the Trash as one folder.
    const auto trashed = trashedNames(home_.home());
    EXPECT_EQ(trashed.size(), 1u);
    const std::string trashName = trashed.size() == 1 ? *trashed.begin() : "(not in the Trash)";
    const fs::path inTrash = home_.home() / ".local/share/Trash/files" / trashName;
    EXPECT_EQ(platform::tryReadFile(inTrash / "state.vzsave"), std::optional<std::string>("saved memory"));
    EXPECT_TRUE(fs::exists(inTrash / "state.config.json"));
    EXPECT_FALSE(fs::exists(vm_.bundle / "state.vzsave"));
    EXPECT_FALSE(fs::exists(vm_.bundle / "state.config.json"));

    const std::string reason = "Its saved session needs what's no longer there: Shared folder " + gone +
                               " is missing. Remove it in VM Settings \u2192 Sharing.";
    const std::string bootError = "\"dev\" can't start yet.\nThe boot disk \"disk.img\" is missing.";
    EXPECT_EQ(autoStartMessages(),
              (std::vector<std::string>{
                  "Auto-start: launching 1 VM(s) for session [" + loginSessionKey() + "].",
                  "Auto-start: dev (" + id + ") can't resume: " + reason +
                      " Its saved session was moved to the Trash as \"" + trashName + "\"; booting it from its disk.",
                  "Auto-start: dev (" + id + ") didn't boot from its disk either: " + bootError,
              }));
    EXPECT_EQ(records(), (std::vector<Json>{loginRecord(
                             "failed", "\u201Cdev\u201D couldn't resume or start at login",
                             reason + " Its saved session was moved to the Trash as \u201C" + trashName + "\u201D.",
                             bootError)}));
    // Nothing runs, so nothing is announced as running.
    EXPECT_EQ(publishedStates(), std::vector<std::string>{});
    EXPECT_EQ(show(vm_)["state"], "stopped");
}

// A suspended VM whose disk image lies on a volume that isn't mounted, in
// its saved settings and its current ones alike: a fix on the Mac brings it
// back, so at login the saved session is kept and the VM waits for it.
TEST_F(ServiceAssemblyTest, ASavedSessionWaitingForAnUnmountedVolumeIsKeptAtLogin) {
    // The waiter that keeps the session sleeps 15 s before each pass; on
    // this clock, which stands still, it never wakes during the test or
    // after it.
    const auto clock = std::make_shared<dispatch::ManualClock>();
    const dispatch::ScopedClock useClock(clock);
    const std::string id = vm_.config.id.string();
    const std::string image = (home_.home() / "Volumes/Archive/data.img").string();
    StorageImageAttachment attachment;
    attachment.id = UUID::random();
    attachment.path = image;
    vm_.config.storageImages.push_back(attachment);
    vm_.config.autoStart = true;
    save(vm_);
    platform::writeFileAtomically(vm_.bundle / "disk.img", std::string(4096, '\0'));
    suspend(vm_, vm_.config);
    serve();
    awaitAutoStart(2, 1);

    const std::string error = "\"dev\" can't start yet.\nDisk image " + image +
                              " is missing. Detach it in VM Settings \u2192 Storage or restore the file.";
    EXPECT_EQ(autoStartMessages(),
              (std::vector<std::string>{
                  "Auto-start: launching 1 VM(s) for session [" + loginSessionKey() + "].",
                  "Auto-start: dev (" + id + ") can't resume yet: " + error +
                      " Keeping its saved session and resuming it once that's fixed.",
              }));
    EXPECT_EQ(records(), (std::vector<Json>{loginRecord(
                             "failed", "Couldn't resume \u201Cdev\u201D at login yet",
                             "Its saved session was kept, and it resumes by itself once this is fixed.", error)}));
    EXPECT_EQ(platform::tryReadFile(vm_.bundle / "state.vzsave"), std::optional<std::string>("saved memory"));
    EXPECT_EQ(trashedNames(home_.home()), std::set<std::string>{});
    EXPECT_EQ(publishedStates(), std::vector<std::string>{});
    EXPECT_EQ(show(vm_)["state"], "suspended");
}

}  // namespace
}  // namespace corvane::service
