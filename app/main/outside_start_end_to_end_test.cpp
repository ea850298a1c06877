// A VM started outside the application (from the command line, say) against
// the built service: the test program runs again inside a copy of the tree
// whose runner is the fake runner, assembles the library as the program does,
// and starts the runner itself, as the command-line tool's start would. The
// library learns the runner from the service's state events alone.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/foundation/event_subscriber.h"
#include "app/main/app_assembly.h"
#include "app/main/service_refresh.h"
#include "app/testsupport/installed_copy.h"
#include "base/date.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/control_interface.h"
#include "service/networking/testing/network_host_cleanup.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::VMRuntimeState;
using namespace end_to_end_testing;

class OutsideStartProcess : public SpawnedProcess {
public:
    OutsideStartProcess(const fs::path& program, std::vector<std::string> arguments)
        : SpawnedProcess(program, std::move(arguments))
    {
        EXPECT_EQ(spawnError(), 0);
    }
};

class OutsideStartEndToEnd : public ::testing::Test {
protected:
    ~OutsideStartEndToEnd() override
    {
        events_.cancel();
        if (cell_) cell_->library = nullptr;
        library_.reset();
        runner_.reset();
        service_.reset();
        networking::testing::endNetworkHostOfThisHome();
        platform::UserDefaults::standard().removeDomain();
    }

    // True inside the copy of the tree; outside, runs the test there.
    bool insideTree()
    {
        if (runsInsideCopy()) return true;
        const corvane::testing::TempDir tree;
        const InstalledCopy copy = InstalledCopy(tree.path() / "Corvane.app")
                                       .withService()
                                       .withApplication()
                                       .withRunner(CORVANE_FAKE_RUNNER)
                                       .withTools();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const InsideRun inner =
            runInsideCopy(copy.applicationProgram(), std::string(test->test_suite_name()) + "." + test->name());
        EXPECT_TRUE(inner.started);
        EXPECT_TRUE(WIFEXITED(inner.status) && WEXITSTATUS(inner.status) == 0) << "status " << inner.status
                                                                               << "\n" << inner.output;
        return false;
    }

    fs::path contents() const { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

    // The service of the tree and the library as the program assembles it,
    // loaded once, with its event loop; nothing loads it again.
    void startService()
    {
        service_ = std::make_unique<OutsideStartProcess>(contents() / "Helpers/CorvaneService", std::vector<std::string>{});
        ASSERT_TRUE(dispatch::runMainLoopUntil([] { return fs::exists(xpc::serviceSocketPath(kControlServiceName)); }, 60s));
        cell_ = std::make_shared<LibraryCell>();
        library_ = makeLibrary(nullptr, cell_);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            try {
                dispatch::runUntilReady(library_->reloadLibrary(true), 120s);
                break;
            } catch (const std::exception& error) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << error.what();
                dispatch::runMainLoopUntil([] { return false; }, 100ms);
            }
        }
        subscriber_ = CorvaneEventSubscriber::create();
        events_ = dispatch::spawn(dispatch::Queue::main(), library_->runEventLoop(subscriber_));
    }

    corvane::testing::TempHome home_;
    std::unique_ptr<OutsideStartProcess> service_;
    std::unique_ptr<OutsideStartProcess> runner_;
    std::shared_ptr<LibraryCell> cell_;
    std::unique_ptr<VMLibrary> library_;
    std::shared_ptr<CorvaneEventSubscriber> subscriber_;
    dispatch::Task<void> events_;
};

TEST_F(OutsideStartEndToEnd, AVMStartedOutsideTheApplicationHasItsRunnerWithoutALibraryLoad)
{
    if (!insideTree()) return;
    const auto dev = writeVM("dev");
    const fs::path bundle = StorageLocationStore::defaultLocationURL() / "dev.corvane";
    startService();
    ASSERT_TRUE(library_->record(dev.id));
    EXPECT_FALSE(library_->record(dev.id)->runnerPID);

    // The runner of the tree, started as the command-line tool starts it.
    runner_ = std::make_unique<OutsideStartProcess>(
        contents() / "Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner",
        std::vector<std::string>{"run", "--vm-id", dev.id.string(), "--bundle-path", bundle.string(), "--show-window",
                                 "0"});
    ASSERT_GT(runner_->pid(), 0);
    const bool known = dispatch::runMainLoopUntil(
        [&] {
            const auto record = library_->record(dev.id);
            return record && record->state == VMRuntimeState::running && record->runnerPID == runner_->pid() &&
                   record->runnerStartedAt && record->runnerVersion;
        },
        60s);
    const auto record = library_->record(dev.id);
    ASSERT_TRUE(record);
    ASSERT_TRUE(known) << "state " << static_cast<int>(record->state) << ", runner pid " << record->runnerPID.value_or(0)
                       << " (started " << runner_->pid() << ")";
    // What the overview's uptime and the problem report's runner line read.
    EXPECT_EQ(record->runnerVersion, "fake");
    EXPECT_LE(record->runnerStartedAt->millisecondsSince1970(), Date::now().millisecondsSince1970());
}

}  // namespace
}  // namespace corvane::app
