// The start with the service core's fake runner, launched through the
// `open` stand-in and supervised by a control server, on the real clock.
#include <gtest/gtest.h>

#include <fstream>

#include "models/config/vm_config.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/control_server.h"
#include "service/core/runner_client.h"
#include "service/core/service_error.h"
#include "service/dispatch/vm_start.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs handleStart against real child processes. One control server both supervises the runner and
// answers whether it still runs, so the wait sees the same process the launch filed. Both scans
// return vm_, so the selector "dev" resolves without a real library.
class StartWithFakeRunner : public ::testing::Test {
protected:
    StartWithFakeRunner() {
        // Puts the fake runner into an app bundle under helpers_, the folder the start receives
        // through its helpersFolder callback.
        const fs::path executable = helpers_ / "CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";
        fs::create_directories(executable.parent_path());
        fs::copy_file(CORVANE_FAKE_RUNNER, executable);
        // The override outlives the fixture unless it is cleared, which the destructor does last.
        platform::setToolOverride("/usr/bin/open",
                                  testing::builtAppBundle() / "Contents/Resources/platform-tools/open");
        vm_.config.id = UUID::random();
        vm_.config.name = "dev";
        vm_.bundle = home_.home() / "VMs/dev.corvanevm";
        fs::create_directories(vm_.bundle);
        platform::writeFileAtomically(vm_.bundle / "config.json", writeVMConfigJSON(vm_.config));

        ControlServerSeams serverSeams = ControlServerSeams::standard();
        serverSeams.scanLibrary = [this] { return std::optional(std::vector<LibraryItem>{vm_}); };
        // The refresh runs later on its own queue and would read this fixture
        // after it is gone; these tests don't look at SSH files.
        serverSeams.scheduleSSHConfigRefresh = nullptr;
        // Keeps the server from ending the test process.
        serverSeams.exitProcess = [](int) {};
        serverSeams.startupSequence = [](const fs::path&) {};
        server_ = std::make_unique<ControlServer>(std::move(serverSeams));

        seams_.scan = [this] { return std::optional(std::vector<LibraryItem>{vm_}); };
        seams_.helpersFolder = [this] { return helpers_; };
        seams_.superviseRunner = [this](const std::string& id, const std::string& name,
                                        const std::shared_ptr<RunnerProcess>& process, const fs::path& log) {
            server_->superviseRunner(id, name, process, log);
        };
        seams_.processRunning = [this](const std::string& id) { return server_->hasRunnerProcess(id); };
    }
    // The order matters: power the runner off through its socket, wait until the server no longer
    // lists the child, and only then drop the server. A failed send is ignored because the runner
    // may be exiting already; a child that stays is reported by the expectation.
    ~StartWithFakeRunner() override {
        if (const auto record = RunnerRegistry().record(id())) {
            try {
                (void)RunnerClient(record->socketPath).send("powerOff", {}, 5);
            } catch (const std::exception&) {
            }
        }
        EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 10s));
        server_.reset();
        platform::setToolOverride("/usr/bin/open", {});
    }

    std::string id() const { return vm_.config.id.string(); }
    // Spells the path out instead of calling runnerLogURL, so the tests check where the log really
    // goes.
    fs::path log() const { return home_.supportDirectory() / "logs" / (id() + "-runner.log"); }
    // Replaces the fake runner's script. The temporary stream closes at the end of the statement,
    // so the file is complete before the next start.
    void behave(const std::string& json) { std::ofstream(vm_.bundle / "fake-runner.json") << json; }
    // Starts headless and without recovery, and returns "(no error)" when the start succeeds.
    std::string startError() {
        try {
            (void)handleStart("dev", true, false, seams_);
        } catch (const ServiceError& error) {
            return error.what();
        }
        return "(no error)";
    }

    testing::TempHome home_;
    // Built from home_, which therefore has to be declared before it.
    fs::path helpers_ = home_.home() / "Corvane.app/Contents/Helpers";
    LibraryItem vm_;
    std::unique_ptr<ControlServer> server_;
    VMStartSeams seams_;
};

TEST_F(StartWithFakeRunner, TheRunnerComesUpAndAStartAfterwardsFindsItRunning) {
    behave(R"({"state": "running", "announce": false})");
    const LifecyclePayload started = handleStart("dev", true, false, seams_);
    EXPECT_EQ(started.state, "running");
    ASSERT_TRUE(started.runner);
    // Shows that the record came from the copied program.
    EXPECT_EQ(started.runner->version, "fake");
    EXPECT_EQ(started.runner->vmID, id());
    EXPECT_TRUE(server_->hasRunnerProcess(id()));
    // A missing log reads as an empty string, so the check fails cleanly instead of dereferencing
    // an empty optional.
    EXPECT_NE(platform::tryReadFile(log()).value_or("").find("fake runner run for " + id()), std::string::npos);
    // Takes the early return for a VM with a registry record. Being headless, it doesn't ask for
    // the window either.
    const LifecyclePayload again = handleStart("dev", true, false, seams_);
    EXPECT_EQ(again.state, "running");
    EXPECT_EQ(again.runner->pid, started.runner->pid) << "nothing new was launched";
}

TEST_F(StartWithFakeRunner, AFailedStartIsWordedFromTheRunnersRecordOrLog) {
    behave(R"({"startError": "The disk image is missing.", "announce": false})");
    // The expected text comes from the function handleStart itself uses, so this pins what goes in
    // (name, not suspended, log path, message) and not the wording. The time differs between the
    // two notes and doesn't show in the text.
    EXPECT_EQ(startError(), runnerStartFailureMessage("dev", false, log(),
                                                      RunnerStartFailure{Date::now(), "The disk image is missing."}));
    // The same VM ID is started again below, so the first child has to be gone before that.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 10s));

    // A runner stuck in "error" is powered off; the log's tail ends the text.
    behave(R"({"state": "error", "announce": false})");
    // This runner leaves no failure note and the first one's was cleared at launch, so the wait's
    // own error comes through unchanged.
    EXPECT_EQ(startError(), "CorvaneVMRunner failed to start VM " + id() +
                                " (last state: error). Runner log: fake runner run for " + id());
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 10s))
        << "the powerOff ended it";
}

}  // namespace
}  // namespace corvane::service
