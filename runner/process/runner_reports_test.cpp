// The texts and payloads the runner sends the service, and the agent set-up
// and update flows over scripted SSH steps.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "models/config/port_forward_config.h"
#include "models/config/vm_config.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "runner/process/runner_reports.h"
#include "runner/runtime/runtime_log.h"

namespace corvane::runner {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The id is fixed so that tests can compare against it as a literal. Fields other than id and name
// keep their defaults, and tests fill in what they need.
VMConfig namedVM(const std::string& name) {
    VMConfig config;
    config.id = UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D").value();
    config.name = name;
    return config;
}

// Each row builds its activity while the table is initialised, and the loop then compares every
// field. The id and name of the VM are the same for all rows, so they are checked against literals
// instead of table columns.
TEST(RunnerActivities, NoticesCarryTheirKindsTitlesAndHints) {
    const VMConfig vm = namedVM("Dev Box");
    PortForwardConfig forward;
    forward.hostAddress = "127.0.0.1";
    forward.hostPort = 8080;
    forward.guestPort = 80;
    // An empty failed means the notice reports no failure text. detail and failed are compared as
    // optionals, so an empty string in place of a missing value would fail the row.
    struct Row {
        const char* name;
        requests::RecordActivity activity;
        const char* kind;
        std::string title;
        std::optional<std::string> detail;
        std::optional<std::string> failed;
    };
    // The two kinds of socket notice and the port forward notice divide their text differently. A
    // port forward puts the bare reason in detail and the full sentence with its hint in failed,
    // while a socket puts the consequence plus "Restart the VM to try again." in detail and the
    // bare reason in failed. The count picks the wording for waiting files: 1 gives "a file", 3
    // gives "3 files". For agent updates, passing an error switches the title and fills failed.
    const Row rows[] = {
        {"port forward", portForwardFailureActivity(vm, forward, "Address already in use"), "networkChange",
         "Port forward 127.0.0.1:8080 \u2192 guest:80 isn't listening", "Address already in use",
         "Couldn't listen on 127.0.0.1:8080: Address already in use. Change the host port or address in VM "
         "Settings \u2192 Network."},
        {"shell socket",
         tunnelSocketFailureActivity(vm, "bind failed", "shell socket",
                                     "tarn shell and SSH reach the VM over its network instead, if it has one."),
         "lifecycle", "\"Dev Box\" couldn't open its shell socket",
         "tarn shell and SSH reach the VM over its network instead, if it has one. Restart the VM to try again.",
         "bind failed"},
        {"Docker socket",
         tunnelSocketFailureActivity(vm, "too long", "Docker socket", "Docker commands on this Mac can't reach the VM."),
         "lifecycle", "\"Dev Box\" couldn't open its Docker socket",
         "Docker commands on this Mac can't reach the VM. Restart the VM to try again.", "too long"},
        {"one waiting file", waitingGuestFilesActivity(vm, 1), "fileTransfer",
         "\u201CDev Box\u201D wants to send a file to this Mac",
         "Open the VM's window and click Files in its toolbar to save or decline. Requests nobody answers are "
         "declined after 2 minutes.",
         std::nullopt},
        {"three waiting files", waitingGuestFilesActivity(vm, 3), "fileTransfer",
         "\u201CDev Box\u201D wants to send 3 files to this Mac",
         "Open the VM's window and click Files in its toolbar to save or decline. Requests nobody answers are "
         "declined after 2 minutes.",
         std::nullopt},
        {"agent updated", agentUpdateActivity(vm, "1.4.2-317", std::nullopt), "guestToolsBuild",
         "Updated Corvane Agent in \"Dev Box\"", "From 1.4.2-317, over SSH with Corvane's key", std::nullopt},
        {"agent update failed", agentUpdateActivity(vm, "an earlier build", "copy failed: no volume"),
         "guestToolsBuild", "Couldn't update Corvane Agent in \"Dev Box\"",
         "From an earlier build, over SSH with Corvane's key",
         "copy failed: no volume Install it again from the Corvane Agent volume in the guest."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.activity.kind, row.kind);
        EXPECT_EQ(row.activity.title, row.title);
        EXPECT_EQ(row.activity.detail, row.detail);
        EXPECT_EQ(row.activity.failed, row.failed);
        EXPECT_EQ(row.activity.vmID, "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
        EXPECT_EQ(row.activity.vmName, "Dev Box");
    }
}

// A build is shown as it stands when it has a numeric version, a hyphen and a number, so "2-5"
// passes even without dots. "1.4.2" lacks the number, "1.4.2-beta" has letters there and "-317"
// lacks the version, so these fall back to the general wording, as does a missing build.
TEST(RunnerActivities, AnAgentIsNamedByItsBuildOnlyInTheVersionAndNumberForm) {
    const std::pair<std::optional<std::string>, std::string> rows[] = {
        {"1.4.2-317", "1.4.2-317"},       {"2-5", "2-5"},
        {"dev", "an earlier build"},      {"1.4.2", "an earlier build"},
        {"1.4.2-beta", "an earlier build"}, {"-317", "an earlier build"},
        {std::nullopt, "an earlier build"},
    };
    for (const auto& [build, text] : rows) EXPECT_EQ(previousAgentBuildText(build), text) << build.value_or("none");
}

TEST(RunnerTunnelSockets, TheContainerSocketFollowsTheContainerRuntime) {
    // A runtime can be missing in two ways: cloud-init is present without one, or the
    // configuration has no cloud-init at all. The cloudInit flag keeps the two apart, and both
    // must give no path.
    struct Row {
        const char* name;
        std::optional<ContainerRuntime> runtime;
        std::optional<std::int64_t> uid;
        bool cloudInit;
        std::optional<std::string> target;
    };
    // Docker's path is the same whatever the user, so it needs no uid. Podman's socket is per
    // user: uid 1000 gives /run/user/1000/podman/podman.sock, and without a uid there is no path
    // to build. The k3s row carries a uid to show that a uid alone doesn't yield a socket.
    const Row rows[] = {
        {"docker", ContainerRuntime::docker, std::nullopt, true, "/var/run/docker.sock"},
        {"podman of uid 1000", ContainerRuntime::podman, 1000, true, "/run/user/1000/podman/podman.sock"},
        {"podman without uid", ContainerRuntime::podman, std::nullopt, true, std::nullopt},
        {"containerd", ContainerRuntime::containerd, std::nullopt, true, std::nullopt},
        {"k3s", ContainerRuntime::k3s, 1000, true, std::nullopt},
        {"no runtime", std::nullopt, std::nullopt, true, std::nullopt},
        {"no cloud-init", std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VMConfig config = namedVM("c");
        // The optional has to be emplaced before its members are set. Rows without cloud-init
        // leave it empty, so the function must test for it before reading the runtime.
        if (row.cloudInit) {
            config.cloudInit.emplace();
            config.cloudInit->containerRuntime = row.runtime;
            config.cloudInit->uid = row.uid;
        }
        EXPECT_EQ(containerSocketGuestPath(config), row.target);
    }
}

TEST(RunnerTunnelSockets, SocketsAreNamedByTheLowerCaseVMID) {
    const UUID id = UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D").value();
    // The suffix is appended to the id as given, including its leading dot. Only the file name is
    // compared, which leaves the directory open.
    const fs::path path = runnerSocketPath(id, ".docker.sock");
    EXPECT_EQ(path.filename(), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.docker.sock");
}

// The whole text is compared, not the parsed JSON, so the key order is part of the check: id,
// name, productID, serialNumber, vendorID. Adding a field to the payload means updating the
// literal.
TEST(RunnerReportPayloads, USBDevicesAreAJSONArrayWithSortedKeys) {
    EXPECT_EQ(usbPassthroughDevicesJSON({}), "[]");
    USBDeviceConfig device;
    device.id = UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D").value();
    // JSON has no hexadecimal numbers, so the expected text holds decimals: 0x05ac is 5 * 256 +
    // 172 = 1452, and 0x12a8 is 18 * 256 + 168 = 4776.
    device.vendorID = 0x05ac;
    device.productID = 0x12a8;
    device.serialNumber = "ABC";
    device.name = "Keyboard";
    const std::string text = usbPassthroughDevicesJSON({device});
    EXPECT_EQ(text, "[{\"id\":\"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\",\"name\":\"Keyboard\",\"productID\":4776,"
                    "\"serialNumber\":\"ABC\",\"vendorID\":1452}]");
}

// Both events carry their record as JSON text inside the detail string, so a receiver has to parse
// detail a second time after decoding the event itself.
TEST(RunnerReportPayloads, ProvisioningAndForwardEventsCarryTheRecordsAsJSON) {
    const UUID id = UUID::random();
    AgentProvisioningStatus status;
    status.state = "running";
    status.detail = "cloud-init: modules";
    const ServiceEvent provisioning = provisioningChangedEvent(id, status);
    EXPECT_EQ(provisioning.kind, "provisioningChanged");
    EXPECT_EQ(provisioning.vmID, id.string());
    EXPECT_EQ(provisioning.state, "running");
    // Parsing both sides makes the comparison independent of key order and spacing. If detail were
    // missing, the empty string would stand in for it and could not match the encoded status.
    EXPECT_EQ(parseJSON(provisioning.detail.value_or("")), parseJSON(encodeJSON(status)));
    // The builder leaves the sequence unset; it isn't derived from the id or the status.
    EXPECT_FALSE(provisioning.sequence.has_value());

    AutoPortForward forward;
    forward.guestPort = 3000;
    forward.hostPort = 3000;
    forward.active = true;
    const ServiceEvent forwards = autoForwardsChangedEvent(id, {forward});
    EXPECT_EQ(forwards.kind, "autoForwardsChanged");
    // An absent state and an empty one are both accepted here, since the forwards travel in detail
    // alone.
    EXPECT_FALSE(forwards.state.has_value() && !forwards.state->empty());
    const Json list = parseJSON(forwards.detail.value_or(""));
    ASSERT_TRUE(list.is_array());
    // These two are ASSERT checks so that the test stops before list[0] is read from something
    // that isn't an array or has no elements.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["guestPort"], 3000);
    // With no forwards left, detail is still present and holds an empty array, so "none" is stated
    // explicitly instead of being a missing value.
    EXPECT_EQ(autoForwardsChangedEvent(id, {}).detail, "[]");
}

// ----- agentSetup ------------------------------------------------------------

VMConfig provisionedMac() {
    // A macOS VM that meets all the conditions for starting a set-up: an account with a user name
    // and password, and Remote Login on. Tests take a copy and break one condition at a time, so a
    // new condition for eligibility has to be met here too.
    VMConfig config = namedVM("Mac VM");
    config.os = OSKind::macOS;
    config.macProvisioning.emplace();
    config.macProvisioning->username = "dev";
    config.macProvisioning->password = "secret";
    config.macProvisioning->enablesRemoteLogin = true;
    return config;
}

// There are two ways to be turned down. A missing configuration or an unknown subcommand throws,
// while a VM that can't be set up gets an ordinary reply with ok set to false. The table covers
// both, along with what each call leaves in the progress and whether it launches anything.
TEST(AgentSetupCommand, RepliesAndRefusalsFollowTheVMAndTheProgress) {
    corvane::testing::TempHome home;
    const fs::path bundle = home.home() / "Mac VM.corvane";
    const fs::path marked = home.home() / "Marked.corvane";
    fs::create_directories(marked / ".secrets");
    // The marker is an empty file, so its presence is what counts. Its directory must be created
    // first, because an ofstream doesn't create parent directories. The temporary stream closes at
    // the end of the statement, before any row looks for the file.
    std::ofstream(marked / ".secrets" / "agent-setup.done") << "";

    VMConfig linuxVM = provisionedMac();
    linuxVM.os = OSKind::linux;
    VMConfig remoteLoginOff = provisionedMac();
    remoteLoginOff.macProvisioning->enablesRemoteLogin = false;
    VMConfig noPassword = provisionedMac();
    noPassword.macProvisioning->password.clear();
    VMConfig noAccount = provisionedMac();
    noAccount.macProvisioning.reset();

    struct Row {
        const char* name;
        std::optional<VMConfig> config;
        fs::path bundle;
        // before seeds the progress and after is what must remain once the call returns. Rows that
        // refuse or merely report expect the two to be equal.
        AgentSetupProgress::Snapshot before;
        std::string subcommand;
        std::optional<std::string> thrown;  // the command's failure text
        Json reply;                         // when it answers
        bool starts;
        AgentSetupProgress::Snapshot after;
    };
    const Json ineligible = Json{{"ok", false}, {"error", kAgentSetupIneligible}};
    // The nested braces become JSON objects, giving {"ok": true, "result": {"state": ...,
    // "detail": ...}}.
    auto ok = [](const char* state, const char* detail) {
        return Json{{"ok", true}, {"result", {{"state", state}, {"detail", detail}}}};
    };
    // status reports progress without checking eligibility, which is why a Linux VM gets an
    // answer. start while a set-up runs returns the current progress and launches nothing, but
    // after a failure it begins afresh. The marker is decisive over an earlier failure: the reply
    // says done, yet the stored progress stays "failed" and nothing is launched.
    const Row rows[] = {
        {"status of a fresh runner", provisionedMac(), bundle, {}, "status", std::nullopt, ok("idle", ""), false, {}},
        {"status of a Linux VM", linuxVM, bundle, {"failed", "x"}, "status", std::nullopt, ok("failed", "x"), false,
         {"failed", "x"}},
        {"no configuration", std::nullopt, bundle, {}, "status", "no configuration loaded", {}, false, {}},
        {"empty subcommand", provisionedMac(), bundle, {}, "", "agentSetup takes start or status", {}, false, {}},
        {"restart", provisionedMac(), bundle, {}, "restart", "agentSetup takes start or status", {}, false, {}},
        {"Linux VM", linuxVM, bundle, {}, "start", std::nullopt, ineligible, false, {}},
        {"Remote Login off", remoteLoginOff, bundle, {}, "start", std::nullopt, ineligible, false, {}},
        {"no password", noPassword, bundle, {}, "start", std::nullopt, ineligible, false, {}},
        {"no account", noAccount, bundle, {}, "start", std::nullopt, ineligible, false, {}},
        {"first start", provisionedMac(), bundle, {}, "start", std::nullopt, ok("running", "Starting"), true,
         {"running", "Starting"}},
        {"start while running", provisionedMac(), bundle, {"running", "Installing the Corvane agent in Mac VM"},
         "start", std::nullopt, ok("running", "Installing the Corvane agent in Mac VM"), false,
         {"running", "Installing the Corvane agent in Mac VM"}},
        {"start again after a failure", provisionedMac(), bundle, {"failed", "nope"}, "start", std::nullopt,
         ok("running", "Starting"), true, {"running", "Starting"}},
        {"marker present, even after a failure", provisionedMac(), marked, {"failed", "nope"}, "start",
         std::nullopt, ok("done", "already set up"), false, {"failed", "nope"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AgentSetupProgress progress;
        progress.set(row.before.state, row.before.detail);
        int started = 0;
        // The callback merely counts, so the "running" and "Starting" found in the progress
        // afterwards must have been set by agentSetupReply itself and not by the work it launches.
        const auto start = [&] { ++started; };
        if (row.thrown) {
            try {
                (void)agentSetupReply(row.config, row.bundle, progress, row.subcommand, start);
                // This records a failure without leaving the test, so the checks on the counter
                // and the progress below still run for the row.
                ADD_FAILURE() << "no failure";
            } catch (const std::exception& error) {
                EXPECT_EQ(std::string(error.what()), *row.thrown);
            }
        } else {
            EXPECT_EQ(agentSetupReply(row.config, row.bundle, progress, row.subcommand, start), row.reply);
        }
        // Checked for throwing rows as well: a refused command must not have launched a set-up
        // before it failed.
        EXPECT_EQ(started, row.starts ? 1 : 0);
        EXPECT_EQ(progress.read().state, row.after.state);
        EXPECT_EQ(progress.read().detail, row.after.detail);
    }
}

// The unchanged base case is shown to be due first. Without that, a row could pass because some
// other condition was already unmet. Each row then spoils one condition and must turn the answer
// to false.
TEST(MacAgentUpdate, IsDueOnlyWhenEveryConditionHolds) {
    VMConfig base = provisionedMac();
    base.guestTools.enabled = true;
    base.guestTools.attachInstallerOnBoot = true;
    // Only the facts that must be true are set. The ones that block an update, updateTried,
    // restoredSavedSession and setupRunning, stay at their defaults, and the first expectation
    // would fail if one of those defaults blocked it.
    MacAgentUpdateFacts due;
    due.agentConnected = true;
    due.agentOutdated = true;
    due.setupDone = true;
    due.runnerKeyExists = true;
    EXPECT_TRUE(macAgentUpdateDue(base, due));

    struct Row {
        const char* name;
        // Takes both the configuration and the facts by reference, because a condition may live in
        // either; a row leaves the one it doesn't need unnamed.
        std::function<void(VMConfig&, MacAgentUpdateFacts&)> change;
    };
    const Row rows[] = {
        {"a Linux VM", [](VMConfig& c, MacAgentUpdateFacts&) { c.os = OSKind::linux; }},
        {"tried once already", [](VMConfig&, MacAgentUpdateFacts& f) { f.updateTried = true; }},
        {"restored from a saved session", [](VMConfig&, MacAgentUpdateFacts& f) { f.restoredSavedSession = true; }},
        {"guest tools off", [](VMConfig& c, MacAgentUpdateFacts&) { c.guestTools.enabled = false; }},
        {"tools disc not attached at boot",
         [](VMConfig& c, MacAgentUpdateFacts&) { c.guestTools.attachInstallerOnBoot = false; }},
        {"agent not connected", [](VMConfig&, MacAgentUpdateFacts& f) { f.agentConnected = false; }},
        {"agent up to date", [](VMConfig&, MacAgentUpdateFacts& f) { f.agentOutdated = false; }},
        {"no account", [](VMConfig& c, MacAgentUpdateFacts&) { c.macProvisioning.reset(); }},
        {"no user name", [](VMConfig& c, MacAgentUpdateFacts&) { c.macProvisioning->username.clear(); }},
        {"never set up automatically", [](VMConfig&, MacAgentUpdateFacts& f) { f.setupDone = false; }},
        {"no runner key", [](VMConfig&, MacAgentUpdateFacts& f) { f.runnerKeyExists = false; }},
        {"a set-up runs", [](VMConfig&, MacAgentUpdateFacts& f) { f.setupRunning = true; }},
    };
    for (const Row& row : rows) {
        // Fresh copies for each row keep one row's change from leaking into the next and hiding
        // what that row tests.
        VMConfig config = base;
        MacAgentUpdateFacts facts = due;
        row.change(config, facts);
        EXPECT_FALSE(macAgentUpdateDue(config, facts)) << row.name;
    }
    // The password itself is no condition: the update uses the runner's key.
    VMConfig retired = base;
    retired.macProvisioning->password.clear();
    EXPECT_TRUE(macAgentUpdateDue(retired, due));
}

// Collects the runtime log in memory and holds a set of replaceable steps, so the flows run
// without a real guest. GoogleTest builds a new fixture for each test, so replaced steps and
// collected lines don't carry over between tests, though they do between the rows of one test.
class AgentSetupFlows : public ::testing::Test {
protected:
    AgentSetupFlows() {
        runtime::setRuntimeLogSink([this](const runtime::LogLine& line) {
            // The sink and logged() take the same mutex, so a line written from another thread
            // can't change the vector while it is being searched.
            std::lock_guard guard(lock_);
            log_.push_back(line);
        });
        // Short times keep the tests fast: a retry every 10 ms, and a 2 s limit that ends an
        // update whose address is not found instead of leaving the test hanging.
        steps_.updateRetry = 10ms;
        steps_.updateDeadline = 2s;
    }
    // The sink captures this, so it must be removed before the mutex and the vector are destroyed.
    // A destructor's body runs before the members go, which gives that order.
    ~AgentSetupFlows() override { runtime::setRuntimeLogSink({}); }
    // Both the level and the complete text must match, so a change to the wording of a log message
    // shows up here.
    bool logged(runtime::LogLevel level, const std::string& text) {
        std::lock_guard guard(lock_);
        for (const auto& line : log_)
            if (line.level == level && line.text == text) return true;
        return false;
    }

    corvane::testing::TempHome home_;
    // Members are initialised in the order of declaration, so this must stay below home_, from
    // which it is built. It is just a path; the fixture doesn't create the directory.
    fs::path bundle_ = home_.home() / "Mac VM.corvane";
    MacAgentSetupSteps steps_ = unavailableMacAgentSetupSteps();
    AgentSetupThreadState thread_;
    std::mutex lock_;
    std::vector<runtime::LogLine> log_;
};

TEST_F(AgentSetupFlows, TheSetUpEndsDoneOrFailedWithItsTextAndLogLine) {
    struct Row {
        const char* name;
        // Stands in for the whole set-up. Returning true means SSH now takes keys only, false
        // means password logins are still on, and a throw means failure. Both return values end in
        // "done" with the same log line and differ in the detail text.
        std::function<bool(const MacAgentSetupRequest&, AgentSetupProgress&)> run;
        AgentSetupProgress::Snapshot after;
        runtime::LogLevel level;
        std::string line;
    };
    const Row rows[] = {
        {"keys only", [](const MacAgentSetupRequest&, AgentSetupProgress&) { return true; },
         {"done", "Corvane Agent installed and connected; SSH takes keys only"}, runtime::LogLevel::info,
         "[AgentSetup] Corvane Agent set up in Mac VM."},
        {"passwords still on", [](const MacAgentSetupRequest&, AgentSetupProgress&) { return false; },
         {"done", "Corvane Agent installed and connected; SSH password logins are still on (see the runner log)"},
         runtime::LogLevel::info, "[AgentSetup] Corvane Agent set up in Mac VM."},
        {"password refused",
         [](const MacAgentSetupRequest&, AgentSetupProgress&) -> bool {
             throw MacAgentSetupError::passwordRefused("Permission denied");
         },
         {"failed", "The guest refused the account's password: Permission denied"}, runtime::LogLevel::error,
         "[AgentSetup] Mac VM: The guest refused the account's password: Permission denied"},
        {"never answered",
         [](const MacAgentSetupRequest&, AgentSetupProgress&) -> bool { throw MacAgentSetupError::noAddress(); },
         {"failed", "The VM never answered on SSH (port 22)."}, runtime::LogLevel::error,
         "[AgentSetup] Mac VM: The VM never answered on SSH (port 22)."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        steps_.run = row.run;
        auto progress = std::make_shared<AgentSetupProgress>();
        // Starts from the same state that a start command leaves behind, so the final "done" or
        // "failed" must come from the flow.
        progress->set("running", "Starting");
        MacAgentSetupRequest request;
        request.vmName = "Mac VM";
        // The progress is read straight after this call, so performAgentSetup has to finish the
        // flow before returning. It also has to catch the errors thrown by the step, since an
        // escaping one would end the test.
        performAgentSetup(steps_, request, progress);
        EXPECT_EQ(progress->read().state, row.after.state);
        EXPECT_EQ(progress->read().detail, row.after.detail);
        EXPECT_TRUE(logged(row.level, row.line));
    }
}

// The ARP step is asked first, and leases are a fallback for when it finds nothing. The first half
// leaves ARP empty and expects the lease's address; the second gives ARP two addresses and expects
// the first of them.
TEST_F(AgentSetupFlows, TheSetUpLooksUpLeasesOnlyFromItsReferenceTimeButARPAlways) {
    std::vector<std::optional<Date>> asked;
    steps_.arpAddresses = [](const std::string&) { return std::vector<std::string>{}; };
    // Records every lookup, so the test can check both how often leases were consulted and that
    // the reference time was passed on unchanged.
    steps_.leaseAddress = [&](const std::string& mac, std::optional<Date> since) -> std::optional<std::string> {
        EXPECT_EQ(mac, "02:00:00:00:00:0a");
        asked.push_back(since);
        return "192.168.64.9";
    };
    const Date since = Date::now().addingSeconds(-120);
    EXPECT_EQ(findGuestAddress(steps_, "02:00:00:00:00:0a", since), "192.168.64.9");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], since);
    steps_.arpAddresses = [](const std::string&) { return std::vector<std::string>{"192.168.64.3", "10.0.0.2"}; };
    EXPECT_EQ(findGuestAddress(steps_, "02:00:00:00:00:0a", since), "192.168.64.3");
    // Still one entry: with an ARP result at hand, the second search didn't consult the leases.
    EXPECT_EQ(asked.size(), 1u);
}

// Exit status 0 means no failure. A status of 2 relays the script's output with the surrounding
// white space removed, so "  no Corvane Agent volume\n" loses both its indent and its newline. 255
// is the status ssh uses for its own errors, so that output gets the "SSH isn't ready yet: "
// prefix instead of passing for the script's words.
TEST_F(AgentSetupFlows, AnUpdateRelaysTheScriptsOutcome) {
    struct Row {
        const char* name;
        SSHOutcome outcome;
        std::optional<std::string> failure;
    };
    const Row rows[] = {
        {"updated", {0, "ok\n"}, std::nullopt},
        {"script failed", {2, "  no Corvane Agent volume\n"}, "no Corvane Agent volume"},
        {"ssh failed", {255, "Connection refused\n"}, "SSH isn't ready yet: Connection refused"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared inside the loop so that it starts empty for each row. If the script step
        // weren't called, the path comparison below would fail.
        fs::path knownHosts;
        steps_.arpAddresses = [](const std::string&) { return std::vector<std::string>{"192.168.64.3"}; };
        // The address from ARP has to accept a connection before the script is run against it, and
        // this accepts just that one.
        steps_.canConnect = [](const std::string& address) { return address == "192.168.64.3"; };
        steps_.runAgentCopyScript = [&](const std::string&, const std::string& user, const fs::path& hosts) {
            EXPECT_EQ(user, "dev");
            knownHosts = hosts;
            return row.outcome;
        };
        const auto failure =
            runMacAgentUpdate(steps_, "Mac VM", bundle_, "dev", "02:00:00:00:00:0a", "1.4.2-317", [] { return true; },
                              thread_);
        EXPECT_EQ(failure, row.failure);
        EXPECT_EQ(knownHosts, bundle_ / ".secrets" / "agent-setup.known_hosts");
        // The fixture never makes the bundle, so in the first row this directory must come from
        // the update. Later rows find it already there, which must not count as an error.
        EXPECT_TRUE(fs::is_directory(bundle_ / ".secrets"));
        EXPECT_TRUE(logged(runtime::LogLevel::info,
                           "[AgentSetup] Updating the Corvane agent in \"Mac VM\" over SSH (192.168.64.3)."));
        // The returned text and the log have to agree: success logs the build updated from at info
        // level, and failure logs the very text that was returned at error level.
        if (!row.failure) {
            EXPECT_TRUE(logged(runtime::LogLevel::info, "[AgentSetup] Corvane Agent in Mac VM updated from 1.4.2-317."));
        } else {
            EXPECT_TRUE(logged(runtime::LogLevel::error,
                               "[AgentSetup] Updating the agent in Mac VM failed: " + *row.failure));
        }
    }
}

TEST_F(AgentSetupFlows, AnUpdateStopsAtOnceWhenTheVMStopsAndAtItsDeadline) {
    // Counts ARP lookups, which shows how many rounds of the address search took place.
    int tries = 0;
    steps_.arpAddresses = [&](const std::string&) {
        ++tries;
        return std::vector<std::string>{};
    };
    // The callback that says whether to carry on is false from the outset. It must be consulted
    // before the first lookup, hence the zero tries, and the result is the same text as for a
    // guest that never answered.
    const auto stopped = runMacAgentUpdate(steps_, "Mac VM", bundle_, "dev", "m", "an earlier build",
                                           [] { return false; }, thread_);
    EXPECT_EQ(stopped, "The VM never answered on SSH (port 22).");
    EXPECT_EQ(tries, 0);
    // With a retry every 10 ms, 100 ms leaves room for several rounds. The test asks just for more
    // than one, which proves retrying without depending on exact timing on a busy machine.
    steps_.updateDeadline = 100ms;
    const auto timedOut = runMacAgentUpdate(steps_, "Mac VM", bundle_, "dev", "m", "an earlier build",
                                            [] { return true; }, thread_);
    EXPECT_EQ(timedOut, "The VM never answered on SSH (port 22).");
    EXPECT_GT(tries, 1);
}

}  // namespace
}  // namespace corvane::runner
