// The application against the real background service. The service takes
// only the product's programs, so each test makes a copy of the installed
// tree under a temporary HOME and system root, places this test program in
// it as Contents/MacOS/Corvane and runs it there with the test's name: that
// run assembles the application as its main does, offscreen, and drives it
// while the service comes up through the launch-agent stand-in. The test
// around it lays out the folders, reads the outcome and ends whatever the
// run left behind (the service and the launchd stand-in) by pid.
#include "app/main/app_assembly.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/foundation/control_plane_log.h"
#include "app/foundation/service_client.h"
#include "app/mainwindow/widgets/window_hooks.h"
#include "app/shell/eula_agreement.h"
#include "app/testsupport/installed_copy.h"
#include "app/viewkit/widgets/application_appearance.h"
#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/launchd.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/qt_application.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/control_interface.h"
#include "protocol/requests/protocol_coder.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;

constexpr const char* kAgentLabel = "com.halvorn.corvane.service";
constexpr const char* kAgentPlist = "com.halvorn.corvane.service.plist";

// ----- The test around the run -----------------------------------------------------------

// The agreement the copy ships, accepted.
void acceptAgreement(const fs::path& bundle)
{
    app_bundle_testing::setMainBundlePath(bundle);
    const auto agreement = EULAView::loadAgreement();
    const bool recorded = agreement && EULAView::recordAcceptance(platform::UserDefaults::standard(), agreement->hash);
    app_bundle_testing::setMainBundlePath(std::nullopt);
    ASSERT_TRUE(recorded);
}

// Rewrites the copy's build number (its CFBundleVersion).
void setBuildNumber(const fs::path& bundle, const std::string& number)
{
    const fs::path list = bundle / "Contents/Info.plist";
    std::string text = platform::tryReadFile(list).value_or("");
    const std::string key = "<key>CFBundleVersion</key>";
    const auto at = text.find(key);
    ASSERT_NE(at, std::string::npos);
    const auto open = text.find("<string>", at);
    const auto close = text.find("</string>", open);
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos);
    text.replace(open + 8, close - open - 8, number);
    platform::writeFileAtomically(list, text);
}

class CorvaneEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (runsInsideCopy()) return;
        tree_ = std::make_unique<corvane::testing::TempHome>();
        // The copy as the installer lays it out, with this program as its Corvane.
        bundle_ = InstalledCopy(tree_->systemRoot() / "Applications/Corvane.app")
                      .withApplication()
                      .withService()
                      .withLaunchdPropertyLists()
                      .withResources()
                      .bundle();
        platform::setToolOverride("/sbin/launchd", bundle_ / "Contents/Resources/platform-tools/launchd");
        platform::setToolOverride("/bin/launchctl", bundle_ / "Contents/Resources/platform-tools/launchctl");
    }
    void TearDown() override
    {
        if (runsInsideCopy()) return;
        endLaunchdJobsOfThisHome();
        platform::setToolOverride("/sbin/launchd", {});
        platform::setToolOverride("/bin/launchctl", {});
        platform::UserDefaults::standard().removeDomain();
        tree_.reset();
    }

    // Runs this program's test `name` inside the copy and expects it to pass.
    void runInsideTheCopy(const std::string& name)
    {
        const InsideRun run =
            runInsideCopy(bundle_ / "Contents/MacOS/Corvane", "CorvaneEndToEnd." + name, tree_->home() / "inside.log");
        ASSERT_TRUE(run.started);
        EXPECT_TRUE(run.ended) << "the run inside the copy didn't end:\n" << run.output << "\nIts threads when it was ended:\n" << run.stacks;
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
        EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
    }

    std::unique_ptr<corvane::testing::TempHome> tree_;
    fs::path bundle_;
};

// ----- The run inside the copy --------------------------------------------------------------

// This process as the program for the run: the test's HOME and system root (the test
// program's own main gave it others), offscreen, the application's look.
// Ends the Qt application when the run ends, after the application object.
struct ProgramRun {
    ProgramRun();
    ~ProgramRun() { ui::destroyApplication(); }
};

ProgramRun::ProgramRun()
{
    adoptOuterHome();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const fs::path runtime = fs::path(std::getenv("HOME")) / "xdg-runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ui::setApplicationArguments({"Corvane"});
    ui::ensureApplication();
    configureApplicationAppearance(1.0);
}

std::string guiLog() { return platform::tryReadFile(guiLogPath()).value_or(""); }

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Whether a line "Loaded service library snapshot in <N>ms." is in the log.
bool loggedLibraryLoad(const std::string& log)
{
    const std::string start = "[ControlPlane] Loaded service library snapshot in ";
    for (auto at = log.find(start); at != std::string::npos; at = log.find(start, at + 1)) {
        auto digits = at + start.size();
        const auto end = log.find_first_not_of("0123456789", digits);
        if (end != std::string::npos && end > digits && log.compare(end, 4, "ms.\n") == 0) return true;
    }
    return false;
}

bool waitOnMainLoop(const std::function<bool()>& done, std::chrono::seconds limit)
{
    return dispatch::runMainLoopUntil(done, limit);
}

TEST_F(CorvaneEndToEnd, NothingRegisteredTheSetupBringsTheServiceUpAndTheLibraryFollowsItThroughAStopAndARestart)
{
    if (!runsInsideCopy()) {
        ASSERT_NO_FATAL_FAILURE(acceptAgreement(bundle_));
        const UUID first = writeVM("Debian").id;
        const UUID second = writeVM("Fedora").id;
        fs::create_directories(StorageLocationStore::defaultLocationURL() / "Broken.corvane");
        ASSERT_FALSE(first == second);
        runInsideTheCopy("NothingRegisteredTheSetupBringsTheServiceUpAndTheLibraryFollowsItThroughAStopAndARestart");
        // The agent the setup registered is the copy's.
        EXPECT_EQ(launchd::AgentService(kAgentPlist, bundle_).status(), launchd::ServiceStatus::enabled);
        return;
    }
    const ProgramRun run;
    const auto bundle = mainBundlePath();
    ASSERT_TRUE(bundle);
    EXPECT_EQ(launchd::AgentService(kAgentPlist, *bundle).status(), launchd::ServiceStatus::notRegistered);

    CorvaneApplication application;
    auto& library = application.library();
    application.start();
    // The bootstrap finds nothing to talk to; the setup assistant registers
    // the agent, the service starts and the library loads. The library may
    // load from the service's first answer before the setup's own next look
    // finds the service up, so both are waited for; and the setup says so
    // only once its own reload is done, after it showed the phase.
    ASSERT_TRUE(waitOnMainLoop(
        [&] {
            return library.records().size() == 2 &&
                   library.controlPlaneSetupPhase().kind == ControlPlaneSetupPhase::Kind::ready &&
                   guiLog().find("[ControlPlane] Onboarding: service reachable, no user action needed.\n") !=
                       std::string::npos;
        },
        150s))
        << guiLog();
    EXPECT_TRUE(library.serviceStatus().isReachable);
    EXPECT_EQ(library.serviceStatus().launchAgentStatus, "enabled");
    EXPECT_EQ(launchd::AgentService(kAgentPlist, *bundle).status(), launchd::ServiceStatus::enabled);
    EXPECT_EQ(library.connectionPhase(), ControlPlaneConnectionPhase::connected);
    EXPECT_EQ(library.controlPlaneSetupPhase().kind, ControlPlaneSetupPhase::Kind::ready);
    {
        const std::string log = guiLog();
        EXPECT_NE(log.find("[ControlPlane] Bootstrap status: reachable=false, launchAgent=notRegistered"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("[ControlPlane] Onboarding: attempting automatic LaunchAgent registration.\n"),
                  std::string::npos);
        EXPECT_NE(log.find("[ControlPlane] Registering CorvaneService LaunchAgent. Current status=notRegistered.\n"),
                  std::string::npos);
        EXPECT_NE(log.find("[ControlPlane] Onboarding: service reachable, no user action needed.\n"), std::string::npos);
        EXPECT_TRUE(loggedLibraryLoad(log)) << log;
    }
    std::vector<std::string> names;
    for (const auto& record : library.records()) names.push_back(record.config.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Debian", "Fedora"}));
    ASSERT_EQ(library.loadIssues().size(), 1u);
    EXPECT_EQ(fs::path(library.loadIssues()[0].bundlePath).filename(), "Broken.corvane");
    EXPECT_EQ(library.loadIssues()[0].reason, "Missing config.json");

    // The event loop subscribes, and the service replays each VM's state to
    // it: the replay reaches the records.
    const auto replayed = [&] {
        for (const auto& record : library.records())
            if (!library.latestVMStateEventSequence().contains(record.config.id)) return false;
        return true;
    };
    ASSERT_TRUE(waitOnMainLoop(
        [&] { return replayed() && guiLog().find("[ControlPlane] Subscribed to control-plane events.\n") != std::string::npos; },
        60s))
        << guiLog();
    for (const auto& record : library.records()) EXPECT_EQ(record.state, runtime::VMRuntimeState::stopped);
    const auto sequencesBefore = library.latestVMStateEventSequence();

    // The service stops, and its program is gone, so nothing can start it
    // again: the phase leaves connected; the records stay.
    const auto oldPid = library.serviceStatus().pid;
    ASSERT_TRUE(oldPid);
    const fs::path program = *bundle / "Contents/Helpers/CorvaneService";
    fs::rename(program, program.string() + ".away");
    ASSERT_TRUE(launchd::stopJob(kAgentLabel));
    ASSERT_TRUE(waitOnMainLoop([&] { return !platform::processIsRunning(static_cast<pid_t>(*oldPid)); }, 30s));
    ASSERT_TRUE(waitOnMainLoop(
        [&] { return library.connectionPhase() != ControlPlaneConnectionPhase::connected; }, 90s))
        << guiLog();
    EXPECT_EQ(library.connectionPhase(), ControlPlaneConnectionPhase::unavailable);
    EXPECT_FALSE(library.serviceStatus().isReachable);
    EXPECT_EQ(library.records().size(), 2u);
    ASSERT_TRUE(waitOnMainLoop([&] { return !library.serviceWasReachable(); }, 30s));

    // Back: the refresh pass that finds it answering again reloads the
    // library before it ends, so the reload is in by the time that pass
    // marks the service reachable.
    const std::size_t loadsBefore = occurrences(guiLog(), "[ControlPlane] Loaded service library snapshot in ");
    std::optional<std::size_t> loadsWhenBack;
    // The new service's replay, seen as it is applied (a status from the new
    // instance may clear the ordering again afterwards).
    std::set<UUID> replayedAgain;
    struct Observing {
        VMLibrary& library;
        std::size_t token;
        ~Observing() { library.observers().remove(token); }
    };
    const Observing observing{library, library.observers().add([&](VMLibrary::Field field) {
        if (field == VMLibrary::Field::serviceWasReachable && library.serviceWasReachable() && !loadsWhenBack)
            loadsWhenBack = occurrences(guiLog(), "[ControlPlane] Loaded service library snapshot in ");
        if (field == VMLibrary::Field::latestVMStateEventSequence)
            for (const auto& [id, sequence] : library.latestVMStateEventSequence())
                if (!sequencesBefore.contains(id) || sequencesBefore.at(id) != sequence) replayedAgain.insert(id);
    })};
    fs::rename(program.string() + ".away", program);
    ASSERT_TRUE(waitOnMainLoop([&] { return loadsWhenBack.has_value(); }, 90s)) << guiLog();
    EXPECT_GT(*loadsWhenBack, loadsBefore);
    EXPECT_TRUE(library.serviceStatus().isReachable);
    EXPECT_NE(library.serviceStatus().pid, oldPid);
    EXPECT_EQ(library.connectionPhase(), ControlPlaneConnectionPhase::connected);
    EXPECT_EQ(library.records().size(), 2u);
    // The subscriber reconnects to the new service, whose replay reaches the
    // records again.
    ASSERT_TRUE(waitOnMainLoop(
        [&] {
            return occurrences(guiLog(), "[ControlPlane] Subscribed to control-plane events.\n") >= 2 &&
                   replayedAgain.size() == sequencesBefore.size();
        },
        60s))
        << guiLog();
}

TEST_F(CorvaneEndToEnd, AServiceOfAnotherBuildIsRestartedIntoThisOne)
{
    if (!runsInsideCopy()) {
        ASSERT_NO_FATAL_FAILURE(acceptAgreement(bundle_));
        writeVM("Debian");
        // The service starts as another build of the copy; then the copy
        // becomes this build again before the application starts.
        const std::string original = platform::tryReadFile(bundle_ / "Contents/Info.plist").value_or("");
        setBuildNumber(bundle_, "9999");
        launchd::AgentService(kAgentPlist, bundle_).registerService();
        const pid_t first = launchd::startJob(kAgentLabel);
        ASSERT_GT(first, 0);
        ASSERT_TRUE(waitUntil([] { return fs::exists(xpc::serviceSocketPath(kControlServiceName)); }, 60s));
        // It read its build as it started; the copy becomes this build again.
        platform::writeFileAtomically(bundle_ / "Contents/Info.plist", original);
        // A property list changed within the last two seconds isn't trusted
        // for signing checks.
        std::this_thread::sleep_for(3s);
        runInsideTheCopy("AServiceOfAnotherBuildIsRestartedIntoThisOne");
        EXPECT_FALSE(platform::processIsRunning(first));
        return;
    }
    const ProgramRun run;
    const std::string build = CorvaneProtocolCoder::currentBuild();
    ASSERT_EQ(build.find("(9999)"), std::string::npos);

    CorvaneApplication application;
    auto& library = application.library();
    application.start();
    ASSERT_TRUE(waitOnMainLoop([&] { return library.bootstrapEnded(); }, 150s)) << guiLog();
    const std::string log = guiLog();
    std::string otherBuild = build;
    const auto number = otherBuild.find(" (") + 2;
    otherBuild.replace(number, otherBuild.find(')', number) - number, "9999");
    EXPECT_NE(log.find("[ControlPlane] Control plane is a different build (service=" + otherBuild + " v3, app=" + build +
                       " v3); restarting it.\n"),
              std::string::npos)
        << "service build " << library.serviceStatus().buildVersion.value_or("none") << "\n" << log;
    EXPECT_TRUE(library.restartedStaleService());
    EXPECT_TRUE(library.serviceStatus().isReachable);
    EXPECT_EQ(library.serviceStatus().buildVersion, build);
    EXPECT_FALSE(library.currentError()) << *library.currentError();
    EXPECT_EQ(library.connectionPhase(), ControlPlaneConnectionPhase::connected);
    EXPECT_EQ(library.records().size(), 1u);
    EXPECT_FALSE(library.presentControlPlaneSetup());
}

}  // namespace
}  // namespace corvane::app
