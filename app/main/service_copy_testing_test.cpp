// The outside of the end-to-end tests run inside a copy (no tests of its own).
#include "app/main/service_copy_testing.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "app/foundation/app_bundle.h"
#include "app/shell/eula_agreement.h"
#include "app/viewkit/widgets/application_appearance.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/launchd.h"
#include "platform/ui/qt_application.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/control_interface.h"
#include "service/networking/testing/network_host_cleanup.h"

namespace corvane::app::end_to_end_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs from outside only; in the run inside the copy it returns at once, so home_, client_ and
// service_ stay empty there. The order matters: the HOME has to exist before prepareHome fills it,
// and both hooks are done before the service starts.
void ServiceCopyTest::SetUp()
{
    if (runsInsideCopy()) return;
    home_ = std::make_unique<corvane::testing::TempHome>();
    prepareHome();
    InstalledCopy copy(home_->systemRoot() / "client/Corvane.app");
    copy.withApplication();
    prepareCopy(copy);
    client_ = copy.applicationProgram();
    // Taken after the last change to the copy, so the wait for the socket counts towards the 2.1
    // s. If the service needs 1.5 s, the sleep at the end lasts 0.6 s; if it needs 3 s, there is
    // none.
    const auto copied = std::chrono::steady_clock::now();
    SpawnOptions serviceOptions;
    serviceOptions.output = home_->home() / "service-output.log";
    service_ = std::make_unique<SpawnedProcess>(fs::path(CORVANE_APP_BUNDLE) / "Contents/Helpers/CorvaneService",
                                                std::vector<std::string>{}, std::move(serviceOptions));
    ASSERT_TRUE(service_->started());
    ASSERT_TRUE(waitUntil([] { return fs::exists(xpc::serviceSocketPath(kControlServiceName)); }, 60s));
    // The signing stand-in trusts no property list changed in the last two
    // seconds: the copy's must be older than that when it calls.
    std::this_thread::sleep_until(copied + 2100ms);
}

// GoogleTest calls this even when an assertion ended SetUp early, hence the checks for a service
// or HOME that was never made. The HOME's path is needed to find the runners, so home_ goes last.
void ServiceCopyTest::TearDown()
{
    if (runsInsideCopy()) return;
    if (service_) service_->kill();
    networking::testing::endNetworkHostOfThisHome();
    if (home_)
        for (const pid_t runner : runnersUnder(home_->home())) ::kill(runner, SIGKILL);
    home_.reset();
}

void ServiceCopyTest::runInside(const std::string& suiteAndName)
{
    const InsideRun run = runInsideCopy(client_, suiteAndName, home_->home() / "inside.log");
    ASSERT_TRUE(run.started);
    std::string logs = "\nService log:\n" +
                       platform::tryReadFile(home_->supportDirectory() / "logs/CorvaneService.log").value_or("");
    // With the error code, a missing logs folder gives an empty loop instead of an exception, and
    // the checks below still report the run.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(home_->supportDirectory() / "logs", ignored))
        if (entry.path().filename().string().ends_with("-runner.log"))
            logs += "\nRunner log " + entry.path().filename().string() + ":\n" +
                    platform::tryReadFile(entry.path()).value_or("");
    EXPECT_TRUE(run.ended) << "the run from the copy didn't end:\n" << run.output << logs << "\nIts threads when it was ended:\n" << run.stacks;
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a run
    // ended by a signal fails here.
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output << logs;
    // GoogleTest also exits with 0 when the filter matches no test or the test skips itself, but
    // then it prints "0 tests." This check catches a misspelled name.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

namespace {
constexpr const char* kAgentLabel = "com.halvorn.corvane.service";
constexpr const char* kAgentPlist = "com.halvorn.corvane.service.plist";
}  // namespace

// The tool overrides come before the job is registered and started, so that launchd and launchctl
// are the copy's own. prepareService runs between the acceptance and the registration.
void LaunchdCopyTest::SetUp()
{
    if (runsInsideCopy()) return;
    tree_ = std::make_unique<corvane::testing::TempHome>();
    InstalledCopy copy(tree_->systemRoot() / "Applications/Corvane.app");
    copy.withApplication().withService();
    prepareCopy(copy);
    bundle_ = copy.withLaunchdPropertyLists().withResources().bundle();
    platform::setToolOverride("/sbin/launchd", bundle_ / "Contents/Resources/platform-tools/launchd");
    platform::setToolOverride("/bin/launchctl", bundle_ / "Contents/Resources/platform-tools/launchctl");
    // The agreement the copy ships, accepted.
    app_bundle_testing::setMainBundlePath(bundle_);
    // The agreement is looked up through the main bundle path, which points at the copy only for
    // these lines. Recording the hash of the loaded text ties the acceptance to the agreement this
    // copy holds.
    const auto agreement = EULAView::loadAgreement();
    ASSERT_TRUE(agreement && EULAView::recordAcceptance(platform::UserDefaults::standard(), agreement->hash));
    app_bundle_testing::setMainBundlePath(std::nullopt);
    prepareService();
    launchd::AgentService(kAgentPlist, bundle_).registerService();
    ASSERT_GT(launchd::startJob(kAgentLabel), 0);
    ASSERT_TRUE(waitUntil([] { return fs::exists(xpc::serviceSocketPath(kControlServiceName)); }, 60s));
    // A property list changed within the last two seconds isn't trusted for
    // signing checks.
    std::this_thread::sleep_for(2100ms);
}

// Processes end first, then the overrides and the defaults domain are taken back, because both
// outlast a single test in this process. The HOME is removed last.
void LaunchdCopyTest::TearDown()
{
    if (runsInsideCopy()) return;
    if (tree_)
        for (const pid_t runner : runnersUnder(tree_->home())) ::kill(runner, SIGKILL);
    endLaunchdJobsOfThisHome();
    networking::testing::endNetworkHostOfThisHome();
    platform::setToolOverride("/sbin/launchd", {});
    platform::setToolOverride("/bin/launchctl", {});
    platform::UserDefaults::standard().removeDomain();
    tree_.reset();
}

void LaunchdCopyTest::runInside(const std::string& suiteAndName, std::chrono::milliseconds limit)
{
    const InsideRun run = runInsideCopy(bundle_ / "Contents/MacOS/Corvane", suiteAndName, tree_->home() / "inside.log", limit);
    ASSERT_TRUE(run.started);
    std::string logs;
    std::error_code ignored;
    // Takes in every log of the folder, not just those of the service and the runners.
    for (const auto& entry : fs::directory_iterator(tree_->supportDirectory() / "logs", ignored))
        logs += "\nLog " + entry.path().filename().string() + ":\n" + platform::tryReadFile(entry.path()).value_or("");
    EXPECT_TRUE(run.ended) << "the run inside the copy didn't end:\n" << run.output << logs << "\nIts threads when it was ended:\n" << run.stacks;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output << logs;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

// Qt reads its platform and runtime folder from the environment when the application is created,
// so all variables are set before ensureApplication.
ApplicationRun::ApplicationRun(bool desktop)
{
    adoptOuterHome();
    if (!desktop) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Relies on adoptOuterHome having set HOME: getenv returns null for an unset variable, and no
    // path can be built from that.
    const fs::path runtime = fs::path(std::getenv("HOME")) / "xdg-runtime";
    fs::create_directories(runtime);
    // A runtime folder should be open to its owner only. Under a umask of 022 create_directories
    // leaves 0755; this makes it 0700.
    fs::permissions(runtime, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ui::setApplicationArguments({"Corvane"});
    ui::ensureApplication();
    configureApplicationAppearance(1.0);
}

// Declare the object before anything that uses Qt: locals are destroyed in reverse order, so the
// Qt application then outlives them.
ApplicationRun::~ApplicationRun() { ui::destroyApplication(); }

}  // namespace corvane::app::end_to_end_testing
