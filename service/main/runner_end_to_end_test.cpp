// The service and the real runner together: a control server in this
// process with the dispatch table installed, which launches the built
// CorvaneVMRunner of the installed tree through the `open` stand-in, exactly
// as the service does. The runner's reports come back over the XPC stand-in
// and pass the endpoint's peer checks like any other client's requests.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/control_server.h"
#include "service/core/request_origin.h"
#include "service/core/runner_client.h"
#include "service/core/rotating_file_log.h"
#include "service/core/runner_registry.h"
#include "service/dispatch/control_handlers.h"
#include "service/dispatch/dispatch_table.h"
#include "service/main/test_support.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = RequestKind;

// One runnerEvent as the dispatch saw it.
struct ReceivedReport {
    std::string state;
    std::optional<TaskOrigin> origin;
    bool acknowledged = false;
};

struct ReportLog {
    std::mutex lock;
    std::vector<ReceivedReport> reports;
};

// Runs the table's handler and notes each vmStateChanged report, with the
// origin the endpoint bound and whether the reply acknowledged it.
asio::awaitable<CorvaneResponse> recordingDispatch(DispatchTable* table, std::shared_ptr<ReportLog> log,
                                                   ControlServer& server, CorvaneRequest request) {
    std::optional<ReceivedReport> report;
    if (request.kind() == K::runnerEvent) {
        const auto& event = request.as<K::runnerEvent>().event;
        if (event.kind == ServiceEventKind::vmStateChanged)
            report = ReceivedReport{event.state.value_or(""), currentTaskOrigin.get(), false};
    }
    auto dispatching = table->dispatch(server, std::move(request));
    CorvaneResponse response = co_await std::move(dispatching);
    if (report) {
        report->acknowledged =
            response.ok && response.resultData && parseJSON(response.resultData->data).value("state", "") == "accepted";
        const std::lock_guard guard(log->lock);
        log->reports.push_back(std::move(*report));
    }
    co_return response;
}

class RunnerEndToEnd : public ::testing::Test {
protected:
    RunnerEndToEnd() {
        platform::setToolOverride("/usr/bin/open",
                                  testing::builtAppBundle() / "Contents/Resources/platform-tools/open");
        vm_.config.id = UUID::random();
        vm_.config.name = "endtoend";
        vm_.config.cpuCount = 2;
        vm_.config.memoryMB = 512;
        vm_.config.macAddress = "02:00:00:00:00:1E";
        vm_.bundle = home_.home() / "VMs/endtoend.corvane";
        fs::create_directories(vm_.bundle);
        platform::writeFileAtomically(vm_.bundle / "config.json", writeVMConfigJSON(vm_.config));
        std::ofstream(vm_.bundle / "disk.img", std::ios::binary) << std::string(4096, '\0');

        ControlServerSeams seams = ControlServerSeams::standard();
        seams.scanLibrary = [this] { return std::optional(std::vector<LibraryItem>{vm_}); };
        // These tests don't look at SSH files; the refresh would outlive them.
        seams.scheduleSSHConfigRefresh = nullptr;
        seams.exitProcess = [](int) {};
        seams.startupSequence = [](const fs::path&) {};
        seams.ensureNetworkHost = [](const fs::path&) {};
        DispatchTable* table = &table_;
        std::shared_ptr<ReportLog> log = reports_;
        seams.dispatchCase = [table, log](ControlServer& server, CorvaneRequest request) {
            return recordingDispatch(table, log, server, std::move(request));
        };
        server_ = std::make_unique<ControlServer>(std::move(seams));
        server_->startServing();
        installDispatchHandlers(table_);
        // The runner of the installed tree, the real one.
        installControlHandlers(table_, std::make_shared<ControlStates>(
                                           [] { return testing::builtAppBundle() / "Contents/Helpers"; }));
    }
    ~RunnerEndToEnd() override {
        if (const auto record = RunnerRegistry().record(id())) {
            try {
                (void)RunnerClient(record->socketPath).send("powerOff", {}, 5);
            } catch (const std::exception&) {
            }
        }
        EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 20s));
        server_->stopServing();
        server_.reset();
        platform::setToolOverride("/usr/bin/open", {});
    }

    std::string id() const { return vm_.config.id.string(); }
    CorvaneResponse run(CorvaneRequest request) {
        return main_testing::runRequest(*server_, std::move(request), TaskOrigin::cli, 60s);
    }
    static std::string stateOf(const CorvaneResponse& response) {
        if (!response.ok || !response.resultData) return "(failed: " + response.error.value_or("") + ")";
        return parseJSON(response.resultData->data).value("state", "");
    }
    std::vector<ReceivedReport> reports() {
        const std::lock_guard guard(reports_->lock);
        return reports_->reports;
    }
    std::vector<std::string> reportedStates() {
        std::vector<std::string> states;
        for (const auto& report : reports()) states.push_back(report.state);
        return states;
    }
    // The states published to subscribers for this VM, in order.
    std::vector<std::string> publishedStates() const {
        std::vector<std::string> states;
        for (const auto& event : server_->xpcEndpoint()->events().recentEvents())
            if (event.kind == "vmStateChanged" && event.vmID == id() && event.state) states.push_back(*event.state);
        return states;
    }
    // Waits until the runner's reports end with `state`.
    bool reportsEndWith(const std::string& state, std::chrono::seconds limit = 20s) {
        return dispatch::runMainLoopUntil(
            [&] {
                const auto states = reportedStates();
                return !states.empty() && states.back() == state;
            },
            limit);
    }
    bool runnerGone(std::chrono::seconds limit = 20s) {
        return dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, limit);
    }
    // The two logs, for a failure's message.
    std::string logs() const {
        return "Runner log:\n" +
               platform::tryReadFile(home_.supportDirectory() / "logs" / (id() + "-runner.log")).value_or("") +
               "\nService log:\n" + platform::tryReadFile(serviceLog().fileURL()).value_or("");
    }

    testing::TempHome home_;
    LibraryItem vm_;
    DispatchTable table_;
    std::shared_ptr<ReportLog> reports_ = std::make_shared<ReportLog>();
    std::unique_ptr<ControlServer> server_;
};

TEST_F(RunnerEndToEnd, EveryLifecycleRequestReachesTheRunnerAndItsReportsComeBackInOrder) {
    using States = std::vector<std::string>;
    struct Step {
        CorvaneRequest request;
        std::string reply;  // the state of the service's reply
        States reports;     // what the runner reports meanwhile, in order
        bool runnerEnds;    // the runner's process is gone afterwards
    };
    // A runner reports each state its VM passes through; it reports
    // "running" once more when its start is done, and a final state once
    // more, acknowledged, before it ends.
    const Step steps[] = {
        {CorvaneRequest::make<K::start>({"endtoend", true, false}), "running", {"starting", "running", "running"},
         false},
        {CorvaneRequest::make<K::pause>({"endtoend"}), "paused", {"pausing", "paused"}, false},
        {CorvaneRequest::make<K::resume>({"endtoend"}), "running", {"resuming", "running"}, false},
        // The save pauses the guest first; the runtime reports "suspended"
        // from the handle and once more when it drops it.
        {CorvaneRequest::make<K::suspend>({"endtoend"}), "suspended",
         {"suspending", "paused", "suspended", "suspended", "suspended"}, true},
        // Without a runner a suspended VM resumes by starting from its saved
        // session.
        {CorvaneRequest::make<K::resume>({"endtoend"}), "running", {"restoring", "running", "running"}, false},
        // A restart from the service: the guest shuts down, its runner ends,
        // and a new one starts the VM.
        {CorvaneRequest::make<K::restart>({"endtoend"}), "stopping",
         {"stopping", "stopped", "stopped", "starting", "running", "running"}, false},
        {CorvaneRequest::make<K::stop>({"endtoend"}), "stopping", {"stopping", "stopped", "stopped"}, true},
        {CorvaneRequest::make<K::start>({"endtoend", true, false}), "running", {"starting", "running", "running"},
         false},
        {CorvaneRequest::make<K::powerOff>({"endtoend"}), "stopped", {"stopped", "stopped"}, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.request.caseName()) + " after " + ::testing::PrintToString(reportedStates()));
        const std::size_t before = reports().size();
        const CorvaneResponse response = run(step.request);
        EXPECT_EQ(stateOf(response), step.reply) << logs();
        const bool arrived = dispatch::runMainLoopUntil(
            [&] {
                return reports().size() >= before + step.reports.size() &&
                       (!step.runnerEnds || !server_->hasRunnerProcess(id()));
            },
            30s);
        ASSERT_TRUE(arrived) << logs();
        const States all = reportedStates();
        EXPECT_EQ(States(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()),
                  step.reports)
            << logs();
        EXPECT_EQ(server_->hasRunnerProcess(id()), !step.runnerEnds);
    }

    const auto received = reports();
    for (const ReceivedReport& report : received) {
        SCOPED_TRACE(report.state);
        EXPECT_EQ(report.origin, TaskOrigin::runner);
        EXPECT_TRUE(report.acknowledged);
    }
    // Subscribers see each report as the runner sent it, in the same order,
    // among the service's own state events.
    const States states = reportedStates();
    const States published = publishedStates();
    std::size_t next = 0;
    for (const std::string& state : published)
        if (next < states.size() && state == states[next]) ++next;
    EXPECT_EQ(next, states.size()) << ::testing::PrintToString(published);
}

}  // namespace
}  // namespace corvane::service
