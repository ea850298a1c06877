#include "app/foundation/service_launcher.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/foundation/app_bundle.h"
#include "app/foundation/control_plane_log.h"
#include "app/foundation/signing_identity.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/tools.h"
#include "platform/launchd/launchd.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace Launcher = ControlServiceLauncher;
// These are literals, not the header's constants, so changing a name there makes tests here fail
// until both agree.
constexpr const char* kLabel = "com.halvorn.corvane.service";
constexpr const char* kPlistName = "com.halvorn.corvane.service.plist";

fs::path platformTools() { return corvane::testing::testBinaryDirectory() / "Corvane.app/Contents/Resources/platform-tools"; }

// The team is taken from makerTeamIdentifier, so a bundle written here matches the team the code
// under test expects. The developerID flag becomes an empty true or false element.
void writePlist(const fs::path& file, const std::string& identifier, bool developerID = false) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                        << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>\n"
                        << "<key>CorvaneTeamIdentifier</key><string>" << makerTeamIdentifier() << "</string>\n"
                        << "<key>CorvaneDeveloperID</key><" << (developerID ? "true" : "false")
                        << "/>\n</dict>\n</plist>\n";
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a condition met during the final sleep counts, and a
    // limit of zero still checks once.
    return done();
}

// A copy of the application in the test's system root whose service is a
// script that waits; the built supervisor and launchctl stand in for launchd.
class LauncherTest : public ::testing::Test {
protected:
    // The overrides come first, so that nothing in a test reaches the machine's own launchd. The
    // bundle starts with just its Info.plist: until shipService runs there is no helper and no
    // agent to find.
    void SetUp() override {
        platform::setToolOverride("/sbin/launchd", platformTools() / "launchd");
        platform::setToolOverride("/bin/launchctl", platformTools() / "launchctl");
        app_ = home_.systemRoot() / "Corvane.app";
        writePlist(app_ / "Contents/Info.plist", "com.halvorn.corvane");
        app_bundle_testing::setMainBundlePath(app_);
        // Remembers where the log ends now, so lines from earlier tests can't satisfy this one. A
        // log that doesn't exist yet counts as length 0.
        logStart_ = platform::tryReadFile(guiLogPath()).value_or("").size();
    }
    // Runs after a failed assertion too. The job is stopped before its supervisor, and both are
    // waited for, so neither process outlives the temporary directory, which goes away with home_
    // afterwards.
    void TearDown() override {
        // The pid has to be read before stopping the job, since afterwards there is no running job
        // to ask for it.
        if (auto pid = launchd::runningJobPid(kLabel)) {
            launchd::stopJob(kLabel);
            waitUntil([&] { return !platform::processIsRunning(*pid); });
        }
        if (auto state = platform::tryReadFile(launchd::supervisorStateDirectory() / "state.json")) {
            // Parsing with exceptions turned off gives a discarded value for a damaged file; that
            // isn't an object, so the supervisor step is skipped.
            const auto json = nlohmann::json::parse(*state, nullptr, false);
            if (json.is_object() && json.contains("pid")) {
                const pid_t supervisor = json["pid"].get<pid_t>();
                ::kill(supervisor, SIGTERM);
                waitUntil([&] { return !platform::processIsRunning(supervisor); });
            }
        }
        launchd::launchd_testing::setRequiresApproval(kPlistName, false);
        launchd::launchd_testing::setRequiresApproval(std::string(launchd::MainAppService::kApprovalName), false);
        app_bundle_testing::setMainBundlePath(std::nullopt);
        platform::setToolOverride("/sbin/launchd", {});
        platform::setToolOverride("/bin/launchctl", {});
    }

    // The bundled agent and its service, which waits until it is stopped.
    void shipService() {
        const fs::path program = app_ / "Contents/Helpers/CorvaneService";
        fs::create_directories(program.parent_path());
        // With exec, sleep takes over the shell's pid, so the process launchd started is the one
        // that waits, and stopping it leaves no child behind.
        std::ofstream(program) << "#!/bin/sh\nexec sleep 600\n";
        // A file made by ofstream has no execute permission, and serviceExecutableURL would then
        // report the helper as missing.
        fs::permissions(program, fs::perms::owner_all);
        writePlist(app_ / "Contents/Helpers/CorvaneService-Info.plist", "com.halvorn.corvane.service");
        launchd::JobDescription job;
        job.label = kLabel;
        job.bundleProgram = "Contents/Helpers/CorvaneService";
        job.machServices = {kLabel};
        // Once this description is in the bundle, the agent's status changes from notFound to
        // notRegistered.
        job.write(app_ / "Contents/Library/LaunchAgents" / kPlistName);
    }

    // The log must not shrink during a test: substr throws when the remembered start lies beyond
    // the end.
    std::string newLog() const { return platform::tryReadFile(guiLogPath()).value_or("").substr(logStart_); }
    // Matches a line through to its end, newline included. Messages that finish with an error text
    // are therefore searched for through newLog instead.
    bool logged(const std::string& line) const { return newLog().find("[ControlPlane] " + line + "\n") != std::string::npos; }

    corvane::testing::TempHome home_;
    fs::path app_;
    std::size_t logStart_ = 0;
};

TEST(LaunchdJobPID, OnlyTheJobsOwnTopLevelPidCounts) {
    struct Case {
        const char* name;
        const char* output;
        std::optional<pid_t> pid;
    };
    // The values 0 and -5 parse but aren't positive, so the scan goes on to 812. The value
    // 99999999999 exceeds 2147483647 and is dropped as an overflow. A bare "pid = 5" is at depth
    // 0, outside the job's block.
    const Case cases[] = {
        {"top level", "gui/501/com.halvorn.corvane.service = {\n\tstate = running\n\tpid = 4321\n}\n", 4321},
        {"nested only",
         "gui/501/x = {\n\tstate = waiting\n\tendpoints = {\n\t\tpid = 77\n\t}\n}\n", std::nullopt},
        {"zero and negative skipped", "t = {\n\tpid = 0\n\tpid = -5\n\tpid = 812\n}\n", 812},
        {"after a nested block", "t = {\n\tspawn = {\n\t\tpid = 9\n\t}\n\tpid = 10\n}\n", 10},
        {"malformed", "t = {\n\tpid = 12x\n}\n", std::nullopt},
        {"signed", "t = {\n\tpid = +15\n}\n", 15},
        {"too large", "t = {\n\tpid = 99999999999\n}\n", std::nullopt},
        {"outside any block", "pid = 5\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the failing row in the test output, as the rows share one expectation.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(launchdJobPID(c.output), c.pid);
    }
}

TEST(ProcessOutput, InvalidUTF8IsReplaced) {
    // The byte FF never occurs in UTF-8, so it alone is replaced, by the three bytes that encode
    // U+FFFD; the text around it stays.
    EXPECT_EQ(stringFromProcessOutput("ok \xff!"), "ok \xEF\xBF\xBD!");
    EXPECT_EQ(stringFromProcessOutput("caf\xC3\xA9"), "caf\xC3\xA9");
}

// Walks one agent through its states: no description in the bundle, described but not registered,
// registered, and finally gone from the bundle while launchd still holds the job.
TEST_F(LauncherTest, TheAgentsStatusIsWordedAndInstalledOnlyWhenEnabledOrKnownToLaunchd) {
    EXPECT_EQ(Launcher::launchdTarget(), "gui/" + std::to_string(::getuid()) + "/com.halvorn.corvane.service");
    EXPECT_EQ(Launcher::agentStatus(), "notFound");
    EXPECT_FALSE(Launcher::isAgentInstalled());
    EXPECT_EQ(Launcher::jobState(), Launcher::LaunchdJobState::notLoaded());

    shipService();
    EXPECT_EQ(Launcher::agentStatus(), "notRegistered");
    EXPECT_FALSE(Launcher::isAgentInstalled());
    // Approval is asked for a registration: with none, nothing awaits it.
    launchd::launchd_testing::setRequiresApproval(kPlistName, true);
    EXPECT_EQ(Launcher::agentStatus(), "notRegistered");
    EXPECT_FALSE(Launcher::isAgentInstalled());
    launchd::launchd_testing::setRequiresApproval(kPlistName, false);

    EXPECT_TRUE(Launcher::registerAgent());
    EXPECT_TRUE(logged("Registering CorvaneService LaunchAgent. Current status=notRegistered."));
    EXPECT_TRUE(logged("SMAppService registration submitted. New status=enabled."));
    EXPECT_EQ(Launcher::agentStatus(), "enabled");
    EXPECT_TRUE(Launcher::isAgentInstalled());
    EXPECT_TRUE(Launcher::isJobLoaded());
    // Registering loads the job without starting it, so print succeeds but shows no pid.
    EXPECT_EQ(Launcher::jobState(), Launcher::LaunchdJobState::idle());

    // The facility no longer finds the registration, launchd still has the job.
    fs::remove(app_ / "Contents/Library/LaunchAgents" / kPlistName);
    EXPECT_EQ(Launcher::agentStatus(), "notFound");
    // This is the notFound branch of installedWithStatus: the description is gone, yet print still
    // exits 0.
    EXPECT_TRUE(Launcher::isAgentInstalled());
    EXPECT_EQ(Launcher::agentStatusWord(static_cast<launchd::ServiceStatus>(9)), "unknown");
}

TEST_F(LauncherTest, TheLaunchCheckStartsAnEnabledAgentOnceAndLeavesARunningOneAlone) {
    // Without a helper the check gives up before any kickstart, which the log line about
    // Contents/Helpers confirms.
    EXPECT_FALSE(Launcher::launchIfNeeded(false));
    EXPECT_TRUE(logged("Launch check: status=notFound, helper=missing."));
    EXPECT_TRUE(logged("CorvaneService helper is not bundled in Contents/Helpers."));

    shipService();
    ASSERT_TRUE(Launcher::registerAgent());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(Launcher::launchIfNeeded(true));
    // sleep_for waits at least as long as asked and the clock is steady, so this lower bound holds
    // on a slow machine as well.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 500ms);
    EXPECT_TRUE(logged("Launch check: status=enabled, helper=" + (app_ / "Contents/Helpers/CorvaneService").string() + "."));
    EXPECT_TRUE(logged("launchctl kickstart exited with status 0."));
    EXPECT_TRUE(logged("Started CorvaneService via LaunchAgent."));
    const auto state = Launcher::jobState();
    ASSERT_TRUE(state.isRunning());

    EXPECT_TRUE(Launcher::launchIfNeeded(false));
    EXPECT_TRUE(logged("CorvaneService already running (pid " + std::to_string(state.pid) + "); left it alone."));
    // Equality covers both kind and pid, so this shows that the second check left the same process
    // in place.
    EXPECT_EQ(Launcher::jobState(), state);

    // A restart replaces the process.
    EXPECT_TRUE(Launcher::restart());
    EXPECT_TRUE(logged("Restarting CorvaneService on request."));
    // Polled, because restart returns when launchctl exits and the new process may show up later.
    // The pid must differ, or the old process would pass for the new one.
    ASSERT_TRUE(waitUntil([&] { return Launcher::jobState().isRunning() && Launcher::jobState().pid != state.pid; }));
}

TEST_F(LauncherTest, AnAgentAwaitingApprovalIsNotStartedAndRegisteringLeavesItAsItIs) {
    shipService();
    // The user's choice, as launchctl reads it too.
    fs::create_directories(home_.systemRoot() / "var/db/corvane-launchd");
    // The pieces join into {"com.halvorn.corvane.service.plist": "approval"}. Writing the file
    // puts the choice where the separate launchctl process can read it too.
    std::ofstream(home_.systemRoot() / "var/db/corvane-launchd/login-items.json")
        << R"({")" << kPlistName << R"(": "approval"})";
    // Approval is asked for a registration, which is held meanwhile.
    EXPECT_TRUE(Launcher::registerAgent());
    EXPECT_TRUE(logged("SMAppService registration submitted. New status=requiresApproval."));
    EXPECT_FALSE(Launcher::launchIfNeeded(false));
    EXPECT_TRUE(logged("Launch check: status=requiresApproval, helper=" +
                       (app_ / "Contents/Helpers/CorvaneService").string() + "."));
    // The kickstart is attempted although approval is pending, and its non-zero exit leads to the
    // "not enabled" line below.
    EXPECT_TRUE(logged("launchctl kickstart exited with status 113."));
    EXPECT_TRUE(logged("CorvaneService LaunchAgent is not enabled; waiting for setup."));

    // The second call returns early because the status is already requiresApproval. It still
    // answers true, and no agent file appears in the home directory.
    EXPECT_TRUE(Launcher::registerAgent());
    EXPECT_FALSE(fs::exists(home_.home() / "Library/LaunchAgents" / kPlistName));
    EXPECT_FALSE(Launcher::restart());
    EXPECT_TRUE(logged("Restart requested but the LaunchAgent isn't installed."));
}

TEST_F(LauncherTest, UnregisteringWhatIsntRegisteredSucceedsAfterOneLine) {
    shipService();
    EXPECT_TRUE(Launcher::unregisterAgent());
    EXPECT_TRUE(logged("Unregistering CorvaneService LaunchAgent. Current status=notRegistered."));
    // Being unregistered already is success, so no removal is tried that could log a failure.
    EXPECT_EQ(newLog().find("Failed"), std::string::npos);
}

TEST_F(LauncherTest, ReregisteringReplacesTheJobFromThisCopyAndStartsIt) {
    shipService();
    ASSERT_TRUE(Launcher::registerAgent());
    ASSERT_TRUE(Launcher::launchIfNeeded(false));
    // Kept so the test can tell that the process from before the re-registration ended, and not
    // just that some process runs afterwards.
    const pid_t old = Launcher::jobState().pid;
    EXPECT_TRUE(Launcher::reregister());
    EXPECT_TRUE(logged("LaunchAgent re-registered from " + app_.string() + "; status=enabled."));
    EXPECT_TRUE(waitUntil([&] { return !platform::processIsRunning(old); }));
    EXPECT_TRUE(Launcher::jobState().isRunning());
    EXPECT_TRUE(Launcher::unregisterAgent());
    // The description is still in the bundle, so the status falls back to notRegistered and not to
    // notFound.
    EXPECT_EQ(Launcher::agentStatus(), "notRegistered");
}

TEST_F(LauncherTest, ReregisteringWithoutTheBundledListFails) {
    // The status is notFound here, so removal is attempted first; whatever comes of it, the
    // registration is what decides the result.
    EXPECT_FALSE(Launcher::reregister());
    // Only the start of the line is compared, as the text of the caught error follows it.
    EXPECT_NE(newLog().find("LaunchAgent re-registration failed: "), std::string::npos);
}

TEST_F(LauncherTest, LaunchdRecordsTheSigningOfTheRegisteredProgram) {
    shipService();
    ASSERT_TRUE(Launcher::registerAgent());
    const auto print = platform::runProcess(platform::toolPath("/bin/launchctl"), {"print", Launcher::launchdTarget()});
    const auto recorded = parseRecordedSigningRequirement(print.standardOutput);
    ASSERT_TRUE(recorded) << print.standardOutput;
    EXPECT_EQ(recorded->signingIdentifiers, std::set<std::string>{"com.halvorn.corvane.service"});
    EXPECT_EQ(recorded->teamIdentifiers, std::set<std::string>{std::string(makerTeamIdentifier())});
    // Category 3 is the development-signed build, in line with the false Developer ID flag that
    // writePlist writes by default.
    EXPECT_EQ(recorded->validationCategories, std::set<std::int64_t>{3});
    // The program launchd holds is this copy's: no mismatch.
    EXPECT_EQ(Launcher::registeredSigningMismatch(), std::nullopt);

    // Signed for Developer ID now, while launchd recorded a development build.
    writePlist(app_ / "Contents/Helpers/CorvaneService-Info.plist", "com.halvorn.corvane.service", true);
    // Both the helper's and the application's lists change, so the copy on disk now describes a
    // Developer ID build while the saved output still holds category 3.
    writePlist(app_ / "Contents/Info.plist", "com.halvorn.corvane", true);
    const fs::path fake = home_.home() / "launchctl";
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s' '" << print.standardOutput << "'\n";
    fs::permissions(fake, fs::perms::owner_all);
    platform::setToolOverride("/bin/launchctl", fake);
    EXPECT_EQ(Launcher::registeredProgramSigning(Launcher::launchdTarget(), app_ / "Contents/Helpers/CorvaneService"),
              "recorded for a development-signed build, this one is Developer ID");
}

// The block reaches to its own closing brace: a block nested in it counts, so INNER is collected,
// while OUTSIDE comes after the end and is not. Keys such as "other" are passed over.
TEST(RecordedSigning, TheBlockIsReadFromItsArrowLines) {
    const char* output =
        "gui/501/com.halvorn.corvane.service = {\n\tstate = running\n\tLWCR = {\n"
        "\t\t\"signing-identifier\" => \"com.halvorn.corvane.service\"\n"
        "\t\t\"team-identifier\" => \"T7QKDM4RZP\"\n\t\t\"validation-category\" => 6\n"
        "\t\t\"other\" => \"x\"\n\t\tnested = {\n\t\t\t\"team-identifier\" => \"INNER\"\n\t\t}\n\t}\n"
        "\t\"team-identifier\" => \"OUTSIDE\"\n}\n";
    const auto record = parseRecordedSigningRequirement(output);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->signingIdentifiers, std::set<std::string>{"com.halvorn.corvane.service"});
    EXPECT_EQ(record->teamIdentifiers, (std::set<std::string>{"INNER", "T7QKDM4RZP"}));
    EXPECT_EQ(record->validationCategories, std::set<std::int64_t>{6});

    EXPECT_FALSE(parseRecordedSigningRequirement("t = {\n\tstate = running\n}\n"));
    // A category that isn't a number makes the whole record unusable, not just that line, and so
    // does a line with two arrows below.
    EXPECT_FALSE(parseRecordedSigningRequirement("LWCR = {\n\t\"validation-category\" => six\n}\n"));
    EXPECT_FALSE(parseRecordedSigningRequirement("LWCR = {\n\t\"a\" => \"b\" => \"c\"\n}\n"));
    // The last brace has no newline after it and the entry isn't indented; both are accepted, and
    // so is a negative category.
    EXPECT_EQ(parseRecordedSigningRequirement("LWCR = {\n\"validation-category\" => -3\n}")->validationCategories,
              std::set<std::int64_t>{-3});
}

// The comparison goes from identifier to team to category and reports the first difference. An
// empty recorded set, or a value this build doesn't know, skips that step.
TEST(RecordedSigning, TheFirstDifferenceIsWorded) {
    RecordedSigningRequirement identifiers;
    identifiers.signingIdentifiers = {"b", "a"};
    identifiers.teamIdentifiers = {"OTHER"};
    // The team differs as well, but the identifier is reported first. The recorded names come out
    // as "a, b" because the set is sorted.
    EXPECT_EQ(describeSigningMismatch(std::string("c"), std::string("T"), 6, identifiers),
              "recorded for a, b, this build is c");
    // Now "a" is among the recorded identifiers, so the comparison moves on to the team.
    EXPECT_EQ(describeSigningMismatch(std::string("a"), std::string("T"), 6, identifiers),
              "recorded for team OTHER, this build is T");
    EXPECT_EQ(describeSigningMismatch(std::nullopt, std::nullopt, 6, identifiers), std::nullopt);

    RecordedSigningRequirement categories;
    // Sorted, the set is 3 then 6, hence "development-signed or Developer ID". Category 7 has no
    // name and is shown by its number.
    categories.validationCategories = {6, 3};
    EXPECT_EQ(describeSigningMismatch(std::nullopt, std::nullopt, 7, categories),
              "recorded for a development-signed or Developer ID build, this one is category-7");
    EXPECT_EQ(describeSigningMismatch(std::nullopt, std::nullopt, std::nullopt, categories), std::nullopt);
    // No identifiers or teams were recorded, so "x" and "T" aren't held against the build, and 3
    // is one of the recorded categories.
    EXPECT_EQ(describeSigningMismatch(std::string("x"), std::string("T"), 3, categories), std::nullopt);
    RecordedSigningRequirement developerID;
    developerID.validationCategories = {6};
    EXPECT_EQ(describeSigningMismatch(std::nullopt, std::nullopt, 3, developerID),
              "recorded for a Developer ID build, this one is development-signed");

    EXPECT_EQ(signingCategoryName(6), "Developer ID");
    EXPECT_EQ(signingCategoryName(3), "development-signed");
    EXPECT_EQ(signingCategoryName(11), "category-11");
}

TEST(SigningIdentity, ATestProgramOutsideTheTreeIsNotSignedByTheMaker) {
    EXPECT_FALSE(isSignedByMakerTeam());
    // The expected text joins three conditions: a certificate chain anchored at Apple, the
    // service's identifier, and the maker's team as the leaf certificate's organizational unit.
    EXPECT_EQ(serviceRequirement(), "anchor apple generic and identifier \"com.halvorn.corvane.service\" and "
                                    "certificate leaf[subject.OU] = \"" + std::string(makerTeamIdentifier()) + "\"");
}

TEST_F(LauncherTest, TheLoginItemTurnsOnAndOffAndWaitsForApproval) {
    EXPECT_EQ(AppLoginItem::setEnabled(false), AppLoginItem::State::off);
    EXPECT_TRUE(logged("Open at login turned off; the login item is now off."));
    EXPECT_EQ(AppLoginItem::setEnabled(true), AppLoginItem::State::on);
    EXPECT_TRUE(logged("Open at login turned on; the login item is now on."));
    EXPECT_EQ(AppLoginItem::setEnabled(false), AppLoginItem::State::off);

    launchd::launchd_testing::setRequiresApproval(std::string(launchd::MainAppService::kApprovalName), true);
    // The registration fails here, but the status is requiresApproval, so setEnabled answers
    // needsApproval and doesn't throw.
    EXPECT_EQ(AppLoginItem::setEnabled(true), AppLoginItem::State::needsApproval);
    EXPECT_NE(newLog().find("[ControlPlane] Open at login: macOS is waiting for approval in Login Items (Operation not "
                            "permitted"),
              std::string::npos)
        << newLog();
    // An item held for approval must not leave an autostart entry behind, or it would open at
    // login regardless.
    EXPECT_FALSE(fs::exists(home_.home() / ".config/autostart/com.halvorn.corvane.desktop"));

    app_bundle_testing::setMainBundlePath(std::nullopt);
    launchd::launchd_testing::setRequiresApproval(std::string(launchd::MainAppService::kApprovalName), false);
}

// The run-once guard lasts as long as the process, so the first call here must be the first one in
// the whole test program.
TEST(LoginLaunch, TheLoginItemsArgumentMarksTheLaunchAndDetectionRunsOnce) {
    const char* login[] = {"Corvane", "--login-item"};
    AppLoginItem::detectLoginLaunch(2, login);
    EXPECT_TRUE(AppLoginItem::openedAsLoginItem);
    AppLoginItem::openedAsLoginItem = false;  // read and cleared by the start-up task
    AppLoginItem::detectLoginLaunch(2, login);
    // Had the second call looked at the arguments again, the cleared flag would be true once more.
    EXPECT_FALSE(AppLoginItem::openedAsLoginItem);
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

TEST(HelperSigning, TheHelpersRequirementNamesItsIdentifierAndTheMakersTeam) {
    EXPECT_EQ(AdminHelperClient::helperRequirement(),
              "anchor apple generic and identifier \"CorvaneAdminHelper\" and certificate leaf[subject.OU] = \"" +
                  std::string(makerTeamIdentifier()) + "\"");
    // Equal addresses show that the text is handed out by reference to one lasting object, not
    // built for each call.
    EXPECT_EQ(&AdminHelperClient::helperRequirement(), &AdminHelperClient::helperRequirement());
}

// Covers two grounds for refusal: a helper that is absent, and one that is present in a folder
// with open permissions.
TEST(HelperSigning, ACopyAnyoneCanChangeIsNoPlaceForTheRootHelper) {
    corvane::testing::TempHome home;
    const fs::path bundle = home.systemRoot() / "Corvane.app";
    // A helper program that isn't there can't be vouched for: its path is named.
    const auto missing = AdminHelperClient::unsafeLocationMessageFor(bundle);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "Corvane's network helper runs as root, so it can only be installed from a copy of Corvane "
                        "that only an administrator can change, and " +
                            (bundle / "Contents/Helpers/CorvaneAdminHelper").string() +
                            " isn't. Ask an administrator to install Corvane in /Applications.");
    // Present but in a folder others may write to: still unsafe.
    fs::create_directories(bundle / "Contents/Helpers");
    // With the helper in place, a message can no longer be explained by a missing program.
    std::ofstream(bundle / "Contents/Helpers/CorvaneAdminHelper") << "x";
    std::ofstream(bundle / "Contents/Helpers/corvane") << "x";
    fs::permissions(bundle / "Contents", fs::perms::all);
    EXPECT_TRUE(AdminHelperClient::unsafeLocationMessageFor(bundle));
}

// This test has no fixture to clean up after it, so it sets and clears the override itself. EXPECT
// lets the clearing run even when the check fails.
TEST(HelperSigning, NoHelperJobMeansItDoesntRunFromThisCopy) {
    corvane::testing::TempHome home;
    platform::setToolOverride("/bin/launchctl", platformTools() / "launchctl");
    EXPECT_FALSE(helperRunsFromThisCopy());
    platform::setToolOverride("/bin/launchctl", {});
}

}  // namespace
}  // namespace corvane::app
