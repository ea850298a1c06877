/*
 * Checks the relocation guard at two levels: its building blocks called directly, then the whole
 * of run against an Environment that records what it is asked to do. Versions come from small
 * Info.plist files written into bundle folders, and running copies are real child processes
 * started from executables inside those bundles. The coroutines are spawned on the main queue, and
 * runUntilReady drives them to a result with a 20 s limit. Each test sets up its bundles, answers
 * and processes before the call, because the guard reads them while it runs.
 */
#include "app/foundation/relocation_guard.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app::AppRelocationGuard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests that install a copy point /usr/bin/xattr at the tool in this folder, since installCopy
// runs xattr to clear the quarantine.
fs::path platformTools() { return corvane::testing::testBinaryDirectory() / "Corvane.app/Contents/Resources/platform-tools"; }

// Replaces any Info.plist already there. The stream is a temporary, closed at the end of its
// statement, so the file is complete when this returns. The values go in unescaped and must not
// contain XML characters such as & or <.
void writeInfo(const fs::path& bundle, const std::string& shortVersion, const std::string& build) {
    fs::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        << "<key>CFBundleShortVersionString</key><string>" << shortVersion << "</string>\n"
        << "<key>CFBundleVersion</key><string>" << build << "</string>\n</dict>\n</plist>\n";
}

TEST(RelocationGuard, VersionsAreLabelledAndOrderedByTheirNumbers) {
    EXPECT_EQ(versionLabel({}), "an unknown version");
    EXPECT_EQ(versionLabel({std::nullopt, "12"}), "? (12)");
    // An empty build is still present, so the label shows empty brackets. isAtLeast is stricter
    // and treats the same empty build as no version at all.
    EXPECT_EQ(versionLabel({"1.4", ""}), "1.4 ()");
    EXPECT_EQ(versionLabel({"1.4", "140"}), "1.4 (140)");

    // Plain text order would put "10" before "9". Read as a number the digit run gives 9 < 10, and
    // in "1.9" against "1.10" the equal "1." is passed before the same comparison decides.
    EXPECT_LT(compareNumerically("9", "10"), 0);
    EXPECT_LT(compareNumerically("1.9", "1.10"), 0);
    EXPECT_EQ(compareNumerically("7", "7"), 0);
    EXPECT_GT(compareNumerically("b", "a"), 0);
    // The running copy's build comes first and the installed one second: this asks whether build
    // 10 is at least build 9. Equal builds count as at least.
    EXPECT_TRUE(isAtLeast("9", "10"));
    EXPECT_TRUE(isAtLeast("10", "10"));
    EXPECT_FALSE(isAtLeast("10", "9"));
    EXPECT_FALSE(isAtLeast("10", ""));
    EXPECT_FALSE(isAtLeast(std::nullopt, "10"));
    EXPECT_FALSE(isAtLeast("10", std::nullopt));
}

TEST(RelocationGuard, OnlyATranslocatedPathCounts) {
    EXPECT_TRUE(isTranslocated("/private/var/folders/xy/T/AppTranslocation/1234/d/Corvane.app"));
    // Neither a download folder nor a mounted volume is enough; only the marker folder in the path
    // counts.
    EXPECT_FALSE(isTranslocated("/Users/me/Downloads/Corvane.app"));
    EXPECT_FALSE(isTranslocated("/Volumes/Corvane/Corvane.app"));
}

TEST(RelocationGuard, TheDestinationAndTheInstalledCopiesAreInApplications) {
    corvane::testing::TempHome home;
    // The name differs from "Corvane.app" so that the two candidates of installedCopies, the
    // bundle's own name and the fixed one, can be told apart.
    const fs::path download = "/private/var/folders/T/AppTranslocation/1/d/Corvane 2.app";
    // No writable system folder: the user's own.
    EXPECT_EQ(destinationURL(download), platform::homeDirectory() / "Applications/Corvane 2.app");
    const fs::path applications = platform::systemPath("/Applications");
    // The order of steps matters: the expectation above needs this folder to be absent, the next
    // one needs it to exist and be writable.
    fs::create_directories(applications);
    EXPECT_EQ(destinationURL(download), applications / "Corvane 2.app");

    EXPECT_TRUE(installedCopies(download).empty());
    fs::create_directories(applications / "Corvane.app");
    EXPECT_EQ(installedCopies(download), std::vector<fs::path>{applications / "Corvane.app"});
    fs::create_directories(applications / "Corvane 2.app");
    EXPECT_EQ(installedCopies(download), (std::vector<fs::path>{applications / "Corvane 2.app", applications / "Corvane.app"}));
    // With this name both candidates are the same path, which must be listed once.
    EXPECT_EQ(installedCopies("/x/Corvane.app"), std::vector<fs::path>{applications / "Corvane.app"});

    writeInfo(applications / "Corvane.app", "1.4", "140");
    const auto version = bundleVersion(applications / "Corvane.app");
    EXPECT_EQ(version.shortVersion, "1.4");
    EXPECT_EQ(version.build, "140");
    // This bundle is an empty folder with no Info.plist, so the build is absent and nothing is
    // thrown.
    EXPECT_FALSE(bundleVersion(applications / "Corvane 2.app").build);
}

TEST(RelocationGuard, TheErrorsReadAsSentences) {
    // The full sentence is compared because run shows the same text in its "already open" alert.
    EXPECT_STREQ(RelocationError::alreadyRunning("/Applications/Corvane.app").what(),
                 "Corvane is already open from /Applications/Corvane.app. Switch to that copy \u2014 this temporary "
                 "one can be closed.");
    EXPECT_STREQ(RelocationError::serviceStillRunning().what(),
                 "Corvane's background service, running from the copy in Applications, didn't stop.");
}

// An installed copy whose service is a copy of /bin/sleep. It has no Info.plist, so its build is
// absent until a test installs over it.
class RunningCopy : public ::testing::Test {
protected:
    void SetUp() override {
        bundle_ = platform::systemPath("/Applications/Corvane.app");
        fs::create_directories(bundle_ / "Contents/Helpers");
        // The program is copied in, not started from /bin, because processesRunning goes by where
        // the executable lies.
        fs::copy_file("/bin/sleep", bundle_ / "Contents/Helpers/CorvaneService");
    }
    void TearDown() override {
        // A test that has already reaped the child sets child_ to -1 first; otherwise this could
        // signal a process that has since been given the same pid.
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    void startService() {
        child_ = ::fork();
        // A failed assertion here returns from this helper only, not from the test that called it.
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            // The child does nothing but exec or _exit, so it can never go on to run the tests a
            // second time. The argument makes sleep end by itself after 60 seconds.
            const std::string program = (bundle_ / "Contents/Helpers/CorvaneService").string();
            ::corvane::testing::resetSignalsForExec();
            ::execl(program.c_str(), "CorvaneService", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Right after fork the child still runs the test's own executable and lies outside the
        // bundle until exec succeeds. The loop polls for up to 100 × 20 ms, about 2 s.
        for (int i = 0; i < 100 && processesRunning(bundle_).empty(); ++i) ::usleep(20000);
    }

    // Built before SetUp and destroyed after TearDown, so the child is gone before the temporary
    // home is.
    corvane::testing::TempHome home_;
    fs::path bundle_;
    pid_t child_ = -1;
};

TEST_F(RunningCopy, TheServiceOfTheInstalledCopyIsAskedToStopAndWaitedFor) {
    // A second bundle in the same folder shows that processes are matched to their bundle, not to
    // Applications as a whole.
    const fs::path other = platform::systemPath("/Applications/Other.app");
    fs::create_directories(other);
    startService();
    const auto running = processesRunning(bundle_);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].pid, child_);
    EXPECT_EQ(running[0].executableName, "CorvaneService");
    EXPECT_TRUE(processesRunning(other).empty());

    int asked = 0;
    const pid_t service = child_;
    auto shutdown = [&asked, service]() -> asio::awaitable<void> {
        // The test is the service's parent, so it must also wait for it: an ended child keeps its
        // pid as a zombie until it is reaped.
        ++asked;
        ::kill(service, SIGTERM);
        ::waitpid(service, nullptr, 0);
        // Nothing is awaited here, so this statement is what makes the lambda a coroutine.
        co_return;
    };
    dispatch::runUntilReady(dispatch::spawn(dispatch::Queue::main(), stopService(bundle_, shutdown)), 20s);
    // The shutdown has reaped the child, so TearDown must not signal this pid.
    child_ = -1;
    EXPECT_EQ(asked, 1);
    // Nothing running: not asked again.
    dispatch::runUntilReady(dispatch::spawn(dispatch::Queue::main(), stopService(bundle_, shutdown)), 20s);
    EXPECT_EQ(asked, 1);
}

// 50 waits of 100 ms make the 5 seconds, well inside the 20 s limit, so the error caught here is
// stopService's own and not a timeout.
TEST_F(RunningCopy, AServiceThatDoesntStopIsReportedAfterFiveSeconds) {
    startService();
    // The throw shows that a failed request doesn't end the wait. The co_return after it is never
    // reached, but it makes this a coroutine, so the error appears when the request is awaited.
    auto ignored = []() -> asio::awaitable<void> { throw std::runtime_error("The service didn't answer."); co_return; };
    try {
        dispatch::runUntilReady(dispatch::spawn(dispatch::Queue::main(), stopService(bundle_, ignored)), 20s);
        ADD_FAILURE() << "the wait ended while the service ran";
    } catch (const RelocationError& error) {
        EXPECT_EQ(error.kind(), RelocationError::Kind::serviceStillRunning);
    }
}

TEST_F(RunningCopy, InstallingReplacesTheOldCopyWhichGoesToTheTrash) {
    platform::setToolOverride("/usr/bin/xattr", platformTools() / "xattr");
    const fs::path source = home_.home() / "Downloads/Corvane.app";
    writeInfo(source, "2.0", "200");
    installCopy(source, bundle_);
    EXPECT_EQ(bundleVersion(bundle_).build, "200");
    // The old helper must be gone: the new bundle takes the old one's place and is not merged into
    // it.
    EXPECT_FALSE(fs::exists(bundle_ / "Contents/Helpers/CorvaneService"));
    EXPECT_EQ(bundleVersion(source).build, "200");  // the source stays
    for (const auto& entry : fs::directory_iterator(bundle_.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".Corvane.app."), std::string::npos)
            << "no work copy or old copy is left beside it: " << entry.path();
    platform::setToolOverride("/usr/bin/xattr", {});
}

// A copy that fails half way leaves the installed copy as it was, and no
// half copy beside it.
TEST_F(RunningCopy, AFailedCopyLeavesTheInstalledCopyInPlace) {
    platform::setToolOverride("/usr/bin/xattr", platformTools() / "xattr");
    const fs::path source = home_.home() / "Downloads/Corvane.app";
    writeInfo(source, "2.0", "200");
    // A special file part of the way through stops the copy.
    const fs::path pipe = source / "Contents/Resources/pipe";
    fs::create_directories(pipe.parent_path());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Absent here, as the fixture's bundle has no Info.plist. If part of the source had reached
    // the installed copy, the build could read "200" afterwards.
    const auto before = bundleVersion(bundle_).build;
    EXPECT_ANY_THROW(installCopy(source, bundle_));
    EXPECT_EQ(bundleVersion(bundle_).build, before);
    for (const auto& entry : fs::directory_iterator(bundle_.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".installing-"), std::string::npos) << entry.path();
    platform::setToolOverride("/usr/bin/xattr", {});
}

// The guard's whole run against a recording application.
class GuardRun : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setToolOverride("/usr/bin/xattr", platformTools() / "xattr");
        download_ = platform::systemPath("/private/var/folders/T/AppTranslocation/5F1E/d/Corvane.app");
        // The installed copies in the tests are older or newer than this build 200: 9 is older,
        // 200 the same and 210 newer.
        writeInfo(download_, "2.0", "200");
        applications_ = platform::systemPath("/Applications");
        fs::create_directories(applications_);
    }
    void TearDown() override {
        platform::setToolOverride("/usr/bin/xattr", {});
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }

    // The callbacks record into the fixture's members through this, so the environment must not be
    // used after the test ends.
    Environment environment() {
        Environment env;
        env.activateSelf = [this] { ++activated_; };
        env.presentAlert = [this](Alert alert) -> asio::awaitable<int> {
            alerts_.push_back(alert);
            // Answers are taken from the front, and once none are left each alert gets 1, which is
            // not the first button. With {0} the first alert gets 0 and a second would get 1.
            co_return answers_.empty() ? 1 : std::exchange(answers_, std::vector<int>(answers_.begin() + 1, answers_.end()))[0];
        };
        env.runningInstances = [this] { return instances_; };
        env.activateInstance = [this](const fs::path& bundle) { activatedInstance_ = bundle; };
        env.openBundle = [this](const fs::path& bundle, std::function<void()> completed) {
            opened_ = bundle;
            // The open ends before openBundle has returned, so the guard has to cope with a
            // completion that comes at once.
            completed();
        };
        // The process goes on after this, so a count of exactly 1 also shows that the guard
        // doesn't terminate twice.
        env.terminate = [this] { ++terminated_; };
        env.runningOperations = [this]() -> asio::awaitable<std::optional<std::string>> { co_return operation_; };
        env.sendShutdown = [this]() -> asio::awaitable<void> {
            ++shutdowns_;
            co_return;
        };
        return env;
    }

    bool runGuard() {
        const bool result = dispatch::runUntilReady(
            dispatch::spawn(dispatch::Queue::main(), run(environment(), download_)), 20s);
        // The condition is never true, so the main loop runs for the full 50 ms. Work still queued
        // when run gives its result, such as terminating, is then recorded before the test looks.
        dispatch::runMainLoopUntil([] { return false; }, 50ms);
        return result;
    }

    // The name decides what the guard takes the process for: CorvaneService is the service,
    // CorvaneVMRunner a virtual machine. child_ holds a single pid, so a test can start one
    // process this way.
    void startProcess(const fs::path& bundle, const char* name) {
        fs::create_directories(bundle / "Contents/MacOS");
        fs::copy_file("/bin/sleep", bundle / "Contents/MacOS" / name, fs::copy_options::overwrite_existing);
        child_ = ::fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            const std::string program = (bundle / "Contents/MacOS" / name).string();
            ::corvane::testing::resetSignalsForExec();
            ::execl(program.c_str(), name, "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 100 && processesRunning(bundle).empty(); ++i) ::usleep(20000);
    }

    corvane::testing::TempHome home_;
    fs::path download_, applications_;
    std::vector<Alert> alerts_;
    std::vector<int> answers_;
    std::vector<fs::path> instances_;
    std::optional<fs::path> activatedInstance_, opened_;
    std::optional<std::string> operation_;
    int activated_ = 0, terminated_ = 0, shutdowns_ = 0;
    pid_t child_ = -1;
};

TEST_F(GuardRun, ACopyThatIsntTranslocatedIsLeftAlone) {
    // Nothing is written at this path: its lack of the marker folder is enough for run to return
    // false.
    download_ = home_.home() / "Downloads/Corvane.app";
    EXPECT_FALSE(runGuard());
    EXPECT_TRUE(alerts_.empty());
    EXPECT_EQ(activated_, 0);
}

TEST_F(GuardRun, NothingInstalledMovesThisCopyOpensItAndQuits) {
    answers_ = {0};
    EXPECT_TRUE(runGuard());
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].title, "Move Corvane to your Applications folder");
    EXPECT_EQ(alerts_[0].buttons, (std::vector<std::string>{"Move to Applications", "Quit"}));
    EXPECT_EQ(bundleVersion(applications_ / "Corvane.app").build, "200");
    EXPECT_EQ(opened_, applications_ / "Corvane.app");
    EXPECT_EQ(terminated_, 1);
    EXPECT_EQ(shutdowns_, 0);
}

TEST_F(GuardRun, QuittingAtTheMovePromptCopiesNothing) {
    // No answer is queued, so the prompt gets 1, which is Quit.
    EXPECT_TRUE(runGuard());
    EXPECT_EQ(terminated_, 1);
    EXPECT_FALSE(fs::exists(applications_ / "Corvane.app"));
    EXPECT_FALSE(opened_);
}

TEST_F(GuardRun, TheSameVersionInApplicationsIsOfferedInstead) {
    // Equal builds count as at least this version, so the installed copy is opened and not
    // replaced.
    writeInfo(applications_ / "Corvane.app", "2.0", "200");
    answers_ = {0};
    EXPECT_TRUE(runGuard());
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].title, "Corvane is already in Applications");
    EXPECT_EQ(alerts_[0].text, "The copy in " + applications_.string() +
                                   " is this same version, 2.0 (200). Open it instead; this download can go in the Trash.");
    EXPECT_EQ(alerts_[0].buttons, (std::vector<std::string>{"Open Installed Copy", "Quit"}));
    EXPECT_EQ(opened_, applications_ / "Corvane.app");
}

TEST_F(GuardRun, ANewerCopyThatIsOpenIsSwitchedTo) {
    writeInfo(applications_ / "Corvane.app", "2.1", "210");
    // The trailing slash makes this a different fs::path from the installed copy's, yet the guard
    // must see them as the same bundle. It then activates the path exactly as it was reported. The
    // alert gets 1 here, so switching doesn't depend on the first button.
    instances_ = {applications_ / "Corvane.app/"};
    EXPECT_TRUE(runGuard());
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].title, "Corvane is already open");
    EXPECT_EQ(alerts_[0].text, "Corvane is already open from " + (applications_ / "Corvane.app").string() +
                                   ". Switch to that copy \u2014 this temporary one can be closed.");
    EXPECT_EQ(activatedInstance_, applications_ / "Corvane.app/");
    EXPECT_EQ(terminated_, 1);
}

TEST_F(GuardRun, AnOlderCopyWhoseServiceIsBusyIsntReplaced) {
    // Build 9 is older than 200 only by value; as text "9" would come after "200" and the copy
    // would look newer.
    writeInfo(applications_ / "Corvane.app", "1.0", "9");
    operation_ = "Exporting dev";
    // The service has to be running for its operation to hold back the replacement.
    startProcess(applications_ / "Corvane.app", "CorvaneService");
    EXPECT_TRUE(runGuard());
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].title, "Let the Running Task Finish First");
    EXPECT_EQ(alerts_[0].text,
              "This copy (2.0 (200)) would replace the older Corvane in Applications (1.0 (9)), but its background "
              "service is busy with \"Exporting dev\", and replacing it now would cut that short. Open the installed "
              "copy and let the task finish, then open this one again.");
    EXPECT_EQ(bundleVersion(applications_ / "Corvane.app").build, "9");
}

TEST_F(GuardRun, AnOlderCopyWithARunningMachineIsntReplaced) {
    writeInfo(applications_ / "Corvane.app", "1.0", "9");
    startProcess(applications_ / "Corvane.app", "CorvaneVMRunner");
    EXPECT_TRUE(runGuard());
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].title, "Shut Down Your Virtual Machines First");
    EXPECT_EQ(alerts_[0].text,
              "This copy (2.0 (200)) would replace the older Corvane in Applications (1.0 (9)), but 1 virtual machine "
              "is running from it. Open the installed copy, shut it down, then open this one again.");
}

TEST_F(GuardRun, AnIdleOlderCopyIsReplacedAfterItsServiceStops) {
    writeInfo(applications_ / "Corvane.app", "1.0", "9");
    startProcess(applications_ / "Corvane.app", "CorvaneService");
    const pid_t service = child_;
    // Built here and not through runGuard, which makes its own environment, because this test
    // needs a shutdown that really ends the service.
    Environment env = environment();
    answers_ = {0};
    env.sendShutdown = [this, service]() -> asio::awaitable<void> {
        ++shutdowns_;
        ::kill(service, SIGTERM);
        ::waitpid(service, nullptr, 0);
        co_return;
    };
    EXPECT_TRUE(dispatch::runUntilReady(dispatch::spawn(dispatch::Queue::main(), run(env, download_)), 20s));
    // Waits for the termination itself, for at most 5 s, as it may come after run has given its
    // result.
    dispatch::runMainLoopUntil([this] { return terminated_ > 0; }, 5s);
    // Set before the first ASSERT, which can leave the test early; TearDown would otherwise signal
    // a pid that is already reaped.
    child_ = -1;
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].title, "Replace Corvane in Applications");
    EXPECT_EQ(alerts_[0].text,
              "Corvane is running from a temporary location, which macOS uses for apps opened straight from a "
              "download. The copy in Applications is older (1.0 (9)); it goes to the Trash and this one (2.0 (200)) "
              "takes its place. Corvane's background service is stopped first and starts again from the new copy.");
    EXPECT_EQ(shutdowns_, 1);
    EXPECT_EQ(bundleVersion(applications_ / "Corvane.app").build, "200");
    EXPECT_EQ(opened_, applications_ / "Corvane.app");
    EXPECT_EQ(terminated_, 1);
}

}  // namespace
}  // namespace corvane::app::AppRelocationGuard
