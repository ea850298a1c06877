// The Login Items page's items read from a system root of the test's own
// (the stand-in's lists, or unit files with a stand-in for pkexec), and its
// switches: a daemon approved and switched off again, the agent held and
// allowed, the application's open-at-login entry written and removed.
#include "platform/launchd/login_items_page.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/files.h"
#include "platform/launchd/daemons.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::launchd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHelperLabel = "com.halvorn.corvane.adminhelper";
constexpr const char* kMainApp = "com.halvorn.corvane.mainapp";

class LoginItemsPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_ = home_.systemRoot() / "Applications/Corvane.app";
        JobDescription agent;
        agent.label = "com.halvorn.corvane.service";
        agent.bundleProgram = "Contents/Helpers/CorvaneService";
        agent.machServices = {agent.label};
        fs::create_directories(app_ / "Contents/Library/LaunchAgents");
        agent.write(app_ / "Contents/Library/LaunchAgents" / std::string(kServiceAgentPlist));
        JobDescription helper;
        helper.label = kHelperLabel;
        helper.bundleProgram = "Contents/Helpers/CorvaneAdminHelper";
        helper.machServices = {kHelperLabel};
        fs::create_directories(app_ / "Contents/Library/LaunchDaemons");
        helper.write(app_ / "Contents/Library/LaunchDaemons" / std::string(kAdminHelperPlist));
        fs::create_directories(app_ / "Contents/MacOS");
    }
    void TearDown() override { launchd_testing::setSystemdUnits(std::nullopt); }

    ServiceStatus statusOf(std::string_view identifier) const
    {
        const auto row = LoginItemsPage(app_).row(identifier);
        return row ? row->status : ServiceStatus::notFound;
    }
    void writeChoices(const std::string& json) const
    {
        fs::create_directories(loginItemsFile().parent_path());
        platform::writeFileAtomically(loginItemsFile(), json);
    }

    testing::TempHome home_;
    fs::path app_;
};

TEST_F(LoginItemsPageTest, TheItemsInTheirSectionsWithTheStatusesOfTheLists)
{
    const auto rows = LoginItemsPage(app_).rows();
    ASSERT_EQ(rows.size(), 4u);
    const std::vector<std::string> identifiers = {kMainApp, "com.halvorn.corvane.service.plist",
                                                  "com.halvorn.corvane.adminhelper.plist",
                                                  "com.halvorn.corvane.vmnetd.plist"};
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].identifier, identifiers[i]);
    EXPECT_EQ(rows[0].section, LoginItemRow::Section::openAtLogin);
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].section, LoginItemRow::Section::background);
    EXPECT_EQ(rows[1].title, "CorvaneService");
    EXPECT_EQ(rows[2].title, "CorvaneAdminHelper");
    // Nothing registered yet: the background items have nothing to switch.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.identifier);
        EXPECT_EQ(row.status, ServiceStatus::notRegistered);
        EXPECT_EQ(row.canSwitch(), row.kind == LoginItemRow::Kind::application);
    }
    EXPECT_EQ(loginItemStatusText(rows[0]), "Off");
    EXPECT_EQ(loginItemStatusText(rows[2]), "Not installed");

    // Registered and waiting for approval: the agent held by the user's
    // choice, the helper without its approval, the fabric's daemon listed by
    // root without one; then each as it becomes enabled.
    writeChoices(R"({"com.halvorn.corvane.service.plist": "approval"})");
    AgentService(std::string(kServiceAgentPlist), app_).registerService();
    DaemonService(std::string(kAdminHelperPlist), app_).registerService();
    JobDescription fabric;
    fabric.label = "com.halvorn.corvane.vmnetd";
    fabric.programArguments = {"/usr/libexec/vmnetd"};
    fabric.write(launchDaemonsDirectory() / std::string(kNetworkDaemonPlist));
    for (const auto& row : LoginItemsPage(app_).rows()) {
        if (row.kind == LoginItemRow::Kind::application) continue;
        SCOPED_TRACE(row.identifier);
        EXPECT_EQ(row.status, ServiceStatus::requiresApproval);
        EXPECT_EQ(loginItemStatusText(row), "Needs your approval");
        EXPECT_TRUE(row.canSwitch());
        EXPECT_FALSE(row.isOn());
    }
}

TEST_F(LoginItemsPageTest, SwitchingADaemonOnApprovesItAndOffWithdrawsTheApproval)
{
    DaemonService helper(std::string(kAdminHelperPlist), app_);
    helper.registerService();
    ASSERT_EQ(statusOf(kAdminHelperPlist), ServiceStatus::requiresApproval);
    ASSERT_FALSE(fs::exists(daemonApprovalPath(kHelperLabel)));

    LoginItemsPage(app_).setOn(kAdminHelperPlist, true);
    EXPECT_TRUE(fs::exists(home_.systemRoot() / "var/db/corvane-launchd/approved" / kHelperLabel));
    EXPECT_EQ(statusOf(kAdminHelperPlist), ServiceStatus::enabled);
    // What the application asks sees it too.
    EXPECT_EQ(helper.status(), ServiceStatus::enabled);
    EXPECT_TRUE(LoginItemsPage(app_).row(kAdminHelperPlist)->isOn());

    LoginItemsPage(app_).setOn(kAdminHelperPlist, false);
    EXPECT_FALSE(fs::exists(daemonApprovalPath(kHelperLabel)));
    EXPECT_EQ(helper.status(), ServiceStatus::requiresApproval);
    // Still registered: only the approval went.
    EXPECT_TRUE(fs::exists(helper.installedPlistPath()));

    // A daemon that isn't registered has nothing to approve.
    try {
        LoginItemsPage(app_).setOn(kNetworkDaemonPlist, true);
        FAIL() << "no error";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(ServiceManagementErrorCode::jobNotFound));
        EXPECT_FALSE(error.localizedDescription().empty());
    }
    EXPECT_FALSE(fs::exists(daemonApprovalPath("com.halvorn.corvane.vmnetd")));
}

TEST_F(LoginItemsPageTest, TheAgentsSwitchIsTheUsersChoice)
{
    writeChoices(R"({"com.halvorn.corvane.service.plist": "approval", "other.plist": "off"})");
    AgentService agent(std::string(kServiceAgentPlist), app_);
    agent.registerService();
    ASSERT_EQ(agent.status(), ServiceStatus::requiresApproval);
    // A registration awaiting approval is held from launchd.
    EXPECT_FALSE(registeredJob("com.halvorn.corvane.service"));

    LoginItemsPage(app_).setOn(kServiceAgentPlist, true);
    EXPECT_EQ(agent.status(), ServiceStatus::enabled);
    EXPECT_TRUE(registeredJob("com.halvorn.corvane.service"));
    // The other choices stay as they were.
    EXPECT_EQ(loginItemChoice("other.plist").kind, LoginItemChoice::Kind::off);

    LoginItemsPage(app_).setOn(kServiceAgentPlist, false);
    EXPECT_EQ(agent.status(), ServiceStatus::requiresApproval);
    EXPECT_FALSE(registeredJob("com.halvorn.corvane.service"));
}

// A user switches their own service without an administrator: the machine's
// folder of choices may not even be writable (here a file stands where it
// would be), and what the user chose stays in their own home, where no other
// user's service reads it.
TEST_F(LoginItemsPageTest, TheAgentsSwitchIsKeptInTheUsersOwnHomeAndNeedsNoAdministrator)
{
    fs::create_directories(loginItemsFile().parent_path().parent_path());
    platform::writeFileAtomically(loginItemsFile().parent_path(), "not a folder\n");
    AgentService agent(std::string(kServiceAgentPlist), app_);
    agent.registerService();
    ASSERT_EQ(agent.status(), ServiceStatus::enabled);

    LoginItemsPage(app_).setOn(kServiceAgentPlist, false);
    EXPECT_EQ(agent.status(), ServiceStatus::requiresApproval);
    EXPECT_EQ(userLoginItemsFile(), home_.home() / ".corvane/launchd/login-items.json");
    EXPECT_EQ(fs::status(userLoginItemsFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    LoginItemsPage(app_).setOn(kServiceAgentPlist, true);
    EXPECT_EQ(agent.status(), ServiceStatus::enabled);
    EXPECT_EQ(platform::tryReadFile(loginItemsFile().parent_path()).value_or(""), "not a folder\n");
}

// The machine's "approval" is a default the user's switch lifts; its "off"
// and its refusals are the administrator's, which the user's file can't lift.
TEST_F(LoginItemsPageTest, TheUsersChoiceLiftsTheMachinesApprovalButNotItsRefusals)
{
    writeChoices(R"({"held.plist": "approval", "off.plist": "off", "refused.plist": {"error": "Not on this machine."}})");
    fs::create_directories(userLoginItemsFile().parent_path());
    platform::writeFileAtomically(userLoginItemsFile(),
                                  R"({"held.plist": "allow", "off.plist": "allow", "refused.plist": "allow", "mine.plist": "approval"})");
    EXPECT_EQ(loginItemChoice("held.plist").kind, LoginItemChoice::Kind::allow);
    EXPECT_EQ(loginItemChoice("off.plist").kind, LoginItemChoice::Kind::off);
    EXPECT_EQ(loginItemChoice("refused.plist").kind, LoginItemChoice::Kind::error);
    EXPECT_EQ(loginItemChoice("refused.plist").errorText, "Not on this machine.");
    EXPECT_EQ(loginItemChoice("mine.plist").kind, LoginItemChoice::Kind::approval);
    EXPECT_EQ(loginItemChoice("other.plist").kind, LoginItemChoice::Kind::allow);
}

TEST_F(LoginItemsPageTest, TheApplicationsItemWritesAndRemovesItsAutostartEntry)
{
    const fs::path entry = home_.home() / ".config/autostart/com.halvorn.corvane.desktop";
    ASSERT_EQ(statusOf(kMainApp), ServiceStatus::notRegistered);

    LoginItemsPage(app_).setOn(kMainApp, true);
    ASSERT_TRUE(fs::exists(entry));
    const std::string text = platform::tryReadFile(entry).value_or("");
    EXPECT_NE(text.find("Exec=\"" + (app_ / "Contents/MacOS/Corvane").string() + "\" --login-item"), std::string::npos)
        << text;
    EXPECT_EQ(statusOf(kMainApp), ServiceStatus::enabled);
    EXPECT_EQ(loginItemStatusText(*LoginItemsPage(app_).row(kMainApp)), "On");

    LoginItemsPage(app_).setOn(kMainApp, false);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(statusOf(kMainApp), ServiceStatus::notRegistered);

    // Held for approval, the user's switch here is the approval.
    writeChoices(R"({"com.halvorn.corvane.mainapp": "approval"})");
    ASSERT_EQ(statusOf(kMainApp), ServiceStatus::requiresApproval);
    LoginItemsPage(app_).setOn(kMainApp, true);
    EXPECT_EQ(statusOf(kMainApp), ServiceStatus::enabled);
    EXPECT_TRUE(fs::exists(entry));
}

// Each refusal is the page's to show: one sentence saying what failed and one
// saying what to do next, and nothing changed.
TEST_F(LoginItemsPageTest, AFailedSwitchSaysWhatFailedAndWhatToDoAndChangesNothing)
{
    DaemonService helper(std::string(kAdminHelperPlist), app_);
    helper.registerService();
    // The approvals' folder can't be made: a file stands where it goes.
    fs::create_directories(daemonApprovalPath(kHelperLabel).parent_path().parent_path());
    platform::writeFileAtomically(daemonApprovalPath(kHelperLabel).parent_path(), "");
    try {
        LoginItemsPage(app_).setOn(kAdminHelperPlist, true);
        FAIL() << "no error";
    } catch (const platform::Error& error) {
        EXPECT_EQ(error.localizedDescription(), "Corvane's approval of \"com.halvorn.corvane.adminhelper\" couldn't be saved.");
        EXPECT_EQ(error.recoverySuggestion().value_or(""),
                  "Ask an administrator of this computer to switch it on here, then try again.");
    }
    EXPECT_EQ(helper.status(), ServiceStatus::requiresApproval);
    EXPECT_EQ(loginItemStatusText(*LoginItemsPage(app_).row(kAdminHelperPlist)), "Needs your approval");

    // An item not installed has no switch to turn.
    try {
        LoginItemsPage(app_).setOn(kNetworkDaemonPlist, true);
        FAIL() << "no error";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(ServiceManagementErrorCode::jobNotFound));
        EXPECT_EQ(error.localizedDescription(), "\"Corvane Network Fabric\" isn't installed, so there is nothing to switch.");
        EXPECT_EQ(error.recoverySuggestion().value_or(""), "Open Corvane's setup to install it, then try again.");
    }

    // The user's choices can't be written: a folder stands where they go.
    AgentService agent(std::string(kServiceAgentPlist), app_);
    agent.registerService();
    fs::create_directories(userLoginItemsFile());
    ASSERT_EQ(agent.status(), ServiceStatus::enabled);
    try {
        LoginItemsPage(app_).setOn(kServiceAgentPlist, false);
        FAIL() << "no error";
    } catch (const platform::Error& error) {
        EXPECT_EQ(error.localizedDescription(), "Your choice for \"com.halvorn.corvane.service\" couldn't be saved.");
        EXPECT_EQ(error.recoverySuggestion().value_or(""),
                  "Make sure the folder .corvane/launchd in your home folder is yours and can be written, then try again.");
    }
    EXPECT_EQ(agent.status(), ServiceStatus::enabled);
}

// Where systemd manages the daemons: the unit files of a root of the test's
// own, and a pkexec stand-in that enables the unit there or refuses.
class LoginItemsPageUnits : public LoginItemsPageTest {
protected:
    void SetUp() override
    {
        LoginItemsPageTest::SetUp();
        units_ = home_.systemRoot() / "units";
        fs::create_directories(units_ / "usr/lib/systemd/system");
        for (const char* unit : {"corvane-adminhelper.socket", "corvane-vmnetd.socket"})
            std::ofstream(units_ / "usr/lib/systemd/system" / unit) << "[Socket]\n";
        bin_ = home_.systemRoot() / "bin";
        fs::create_directories(bin_);
        const fs::path stub = bin_ / "pkexec";
        // Arguments: --disable-internal-agent <program> enable|disable <unit>.
        std::ofstream(stub) << "#!/bin/sh\n"
                            << "echo \"$@\" >> '" << (home_.systemRoot() / "pkexec.calls").string() << "'\n"
                            << "[ -e '" << (home_.systemRoot() / "refuse").string() << "' ] && exit 126\n"
                            << "wants='" << (units_ / "etc/systemd/system/sockets.target.wants").string() << "'\n"
                            << "mkdir -p \"$wants\"\n"
                            << "if [ \"$3\" = enable ]; then ln -sf /usr/lib/systemd/system/\"$4\" \"$wants/$4\"; "
                            << "else rm -f \"$wants/$4\"; fi\n";
        fs::permissions(stub, fs::perms::owner_all);
        launchd_testing::setSystemdUnits(launchd_testing::SystemdUnits{units_, stub});
    }
    std::string calls() const { return platform::tryReadFile(home_.systemRoot() / "pkexec.calls").value_or(""); }

    fs::path units_, bin_;  // bin_: the stand-in's folder
};

TEST_F(LoginItemsPageUnits, ADaemonsSwitchEnablesItsSocketUnitThroughPkexec)
{
    ASSERT_EQ(statusOf(kAdminHelperPlist), ServiceStatus::requiresApproval);
    ASSERT_EQ(statusOf(kNetworkDaemonPlist), ServiceStatus::requiresApproval);

    LoginItemsPage(app_).setOn(kAdminHelperPlist, true);
    EXPECT_EQ(calls(), "--disable-internal-agent /usr/libexec/corvane/corvane-helper-units enable "
                       "corvane-adminhelper.socket\n");
    EXPECT_EQ(statusOf(kAdminHelperPlist), ServiceStatus::enabled);
    EXPECT_EQ(DaemonService(std::string(kAdminHelperPlist), app_).status(), ServiceStatus::enabled);
    // The stand-in's approval file is not how systemd's daemons are approved.
    EXPECT_FALSE(fs::exists(daemonApprovalPath(kHelperLabel)));

    LoginItemsPage(app_).setOn(kNetworkDaemonPlist, true);
    EXPECT_EQ(statusOf(kNetworkDaemonPlist), ServiceStatus::enabled);
    LoginItemsPage(app_).setOn(kNetworkDaemonPlist, false);
    EXPECT_EQ(statusOf(kNetworkDaemonPlist), ServiceStatus::requiresApproval);
    EXPECT_NE(calls().find("disable corvane-vmnetd.socket\n"), std::string::npos) << calls();
}

TEST_F(LoginItemsPageUnits, ARefusedPasswordIsTheUsersDenialAndChangesNothing)
{
    std::ofstream(home_.systemRoot() / "refuse").flush();
    try {
        LoginItemsPage(app_).setOn(kAdminHelperPlist, true);
        FAIL() << "no error";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(ServiceManagementErrorCode::launchDeniedByUser));
        EXPECT_NE(error.localizedDescription().find("corvane-adminhelper.socket"), std::string::npos)
            << error.localizedDescription();
        EXPECT_NE(error.recoverySuggestion().value_or("").find("sudo systemctl enable --now corvane-adminhelper.socket"),
                  std::string::npos);
    }
    EXPECT_EQ(statusOf(kAdminHelperPlist), ServiceStatus::requiresApproval);
}

}  // namespace
}  // namespace corvane::launchd
