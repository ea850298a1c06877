// The control handlers through a real control server with the dispatch table
// installed, starting the service core's fake runner through the `open`
// stand-in of the installed tree.
#include "service/dispatch/control_handlers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/records/durable_operation.h"
#include "service/core/control_server.h"
#include "service/core/operation_store.h"
#include "service/core/request_origin.h"
#include "service/core/request_peer.h"
#include "service/core/runner_client.h"
#include "service/core/runner_registry.h"
#include "service/dispatch/dispatch_table.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = RequestKind;

class ControlHandlersTest : public ::testing::Test {
protected:
    ControlHandlersTest() {
        const fs::path executable = helpers_ / "CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";
        fs::create_directories(executable.parent_path());
        fs::copy_file(CORVANE_FAKE_RUNNER, executable);
        platform::setToolOverride("/usr/bin/open",
                                  testing::builtAppBundle() / "Contents/Resources/platform-tools/open");
        vm_.config.id = UUID::random();
        vm_.config.name = "dev";
        vm_.bundle = home_.home() / "VMs/dev.corvane";
        fs::create_directories(vm_.bundle);
        platform::writeFileAtomically(vm_.bundle / "config.json", writeVMConfigJSON(vm_.config));

        ControlServerSeams seams = ControlServerSeams::standard();
        seams.scanLibrary = [this] { return std::optional(std::vector<LibraryItem>{vm_}); };
        // The refresh runs later on its own queue and would read this fixture
        // after it is gone; these tests don't look at SSH files.
        seams.scheduleSSHConfigRefresh = nullptr;
        seams.exitProcess = [](int) {};
        seams.startupSequence = [](const fs::path&) {};
        seams.ensureNetworkHost = [](const fs::path&) {};
        seams.dispatchCase = [this](ControlServer& server, CorvaneRequest request) {
            return table_.dispatch(server, std::move(request));
        };
        server_ = std::make_unique<ControlServer>(std::move(seams));
        server_->startServing();  // the endpoint keeps the events
        installDispatchHandlers(table_);
        installControlHandlers(table_, std::make_shared<ControlStates>([this] { return helpers_; }));
    }
    ~ControlHandlersTest() override {
        if (const auto record = RunnerRegistry().record(id())) {
            try {
                (void)RunnerClient(record->socketPath).send("powerOff", {}, 5);
            } catch (const std::exception&) {
            }
        }
        EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 10s));
        server_->stopServing();
        server_.reset();
        platform::setToolOverride("/usr/bin/open", {});
    }

    std::string id() const { return vm_.config.id.string(); }
    void behave(const std::string& json) { std::ofstream(vm_.bundle / "fake-runner.json") << json; }
    CorvaneResponse run(CorvaneRequest request) {
        auto handling = server_->handleRequest(std::move(request), std::nullopt);
        return dispatch::runUntilReady(
            dispatch::spawn(dispatch::Queue::main(), currentTaskOrigin.withValue(TaskOrigin::cli, std::move(handling))),
            40s);
    }
    std::vector<ServiceEvent> events() const { return server_->xpcEndpoint()->events().recentEvents(); }
    static std::vector<std::string> historyTitles() {
        std::vector<std::string> titles;
        std::istringstream lines(platform::tryReadFile(OperationStore::historyPath()).value_or(""));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) titles.push_back(decodeJSON<DurableOperationRecord>(line).title);
        return titles;
    }
    static std::string stateOf(const CorvaneResponse& response) {
        if (!response.ok || !response.resultData) return "(failed: " + response.error.value_or("") + ")";
        return parseJSON(response.resultData->data).value("state", "");
    }
    // The last vmStateChanged event's state for this VM.
    std::optional<std::string> lastStateEvent() const {
        const auto all = events();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->kind == "vmStateChanged" && it->vmID == id()) return it->state;
        return std::nullopt;
    }

    testing::TempHome home_;
    fs::path helpers_ = home_.home() / "Corvane.app/Contents/Helpers";
    LibraryItem vm_;
    DispatchTable table_;
    std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlHandlersTest, StartStopAndPowerOffRecordEachRequestOnce) {
    const fs::path commands = home_.home() / "commands.jsonl";
    behave(R"({"state": "running", "announce": false, "commandLog": ")" + commands.string() + R"("})");

    // Without a runner a command that needs one is refused.
    EXPECT_EQ(run(CorvaneRequest::make<K::pause>({"dev"})).error, "VM is not running under CorvaneService.");

    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::start>({"dev", true, false}))), "running");
    EXPECT_TRUE(server_->hasRunnerProcess(id()));
    EXPECT_EQ(lastStateEvent(), "running");

    // A forwarded command reaches the runner, and its refusal is the reply.
    const CorvaneResponse shown = run(CorvaneRequest::make<K::showWindow>({"dev"}));
    EXPECT_FALSE(shown.ok);
    EXPECT_NE(shown.error.value_or("").find("The fake runner doesn't know \"show\"."), std::string::npos)
        << shown.error.value_or("");
    EXPECT_NE(platform::tryReadFile(commands).value_or("").find("\"show\""), std::string::npos);

    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::stop>({"dev"}))), "stopped");
    EXPECT_EQ(lastStateEvent(), "stopped");
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 10s));

    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::start>({"dev", false, false}))), "running");
    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::powerOff>({"dev"}))), "stopped");
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 10s));
    EXPECT_EQ(lastStateEvent(), "stopped");

    // One record per request: the table writes them, the handlers don't.
    const std::vector<std::string> expected{"Started (headless) \"dev\"", "Shut down \"dev\"", "Started \"dev\"",
                                            "Powered off \"dev\""};
    EXPECT_EQ(historyTitles(), expected);
}

TEST_F(ControlHandlersTest, RunnerEventsReachTheIntakeOnlyFromTheVMsOwnRunner) {
    ServiceEvent event;
    event.kind = "vmStateChanged";
    event.state = "running";
    const auto report = [&](std::optional<pid_t> peer) {
        auto handling = server_->handleRequest(CorvaneRequest::make<K::runnerEvent>({id(), event}), std::nullopt);
        auto asRunner = currentTaskOrigin.withValue(TaskOrigin::runner, std::move(handling));
        auto task = peer ? dispatch::spawn(dispatch::Queue::main(),
                                           currentTaskPeerPID.withValue(*peer, std::move(asRunner)))
                         : dispatch::spawn(dispatch::Queue::main(), std::move(asRunner));
        return dispatch::runUntilReady(std::move(task), 20s);
    };

    // A process that isn't the VM's runner is acknowledged and ignored.
    const CorvaneResponse ignored = report(::getpid());
    ASSERT_TRUE(ignored.ok) << ignored.error.value_or("");
    EXPECT_EQ(parseJSON(ignored.resultData->data)["state"], "accepted");
    EXPECT_EQ(server_->runnerState(id()), std::nullopt);
    EXPECT_EQ(lastStateEvent(), std::nullopt);

    // Without a connection's peer (in-process callers) the report counts.
    const CorvaneResponse acknowledged = report(std::nullopt);
    ASSERT_TRUE(acknowledged.ok) << acknowledged.error.value_or("");
    EXPECT_EQ(server_->runnerState(id()), "running");
    EXPECT_EQ(lastStateEvent(), "running");
}

}  // namespace
}  // namespace corvane::service
