// The helper client against the built CorvaneAdminHelper, started as root
// from a copy of the installed tree; the client runs in that tree as the
// application's program, as the helper serves only the product's programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/launchd/daemons.h"
#include "platform/netconfig/bridged_interfaces.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// The status stays -1 when the program didn't exit by itself, for example when a signal ended it.
// The text is its standard output only.
struct DriverRun {
    int status = -1;
    std::string out;
};

// Runs `program` as `uid` (root keeps its own), its output in a file.
DriverRun runProgram(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& scratch,
                     uid_t uid = 0)
{
    // Owns the strings that argv points into, so it must be complete before the pointers are taken
    // and must outlive the call to execv. The null at the end of argv is required by execv.
    std::vector<std::string> storage{program.string()};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path out = scratch / "driver-out.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened while the child is still root, so the other user needs no write access to the
        // scratch folder. Each run truncates the same file.
        const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(file, 1);
        // Groups go first, then the group id, then the user id: once root is given up, the process
        // may no longer change the others. Setting all three user ids leaves no saved one to
        // return to. A failure exits with 126, which sets it apart from 127 for a program that
        // couldn't be started.
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                         ::setresuid(uid, uid, uid) != 0))
            ::_exit(126);
        ::corvane::testing::resetSignalsForExec();
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read after waitpid, when the child has written everything it will write.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, platform::tryReadFile(out).value_or("")};
}

// The mode is set explicitly, so it depends neither on the source file nor on the umask.
void copyExecutable(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

void copyFile(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Lays out an installed application under a temporary system root, registers and approves its
// daemon, and runs the real helper as a child process for the length of one test. The client runs
// in yet another process through runProgram(), so the two meet only through the system's own
// channels and files.
class AdminHelperDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here leaves out the test body, but TearDown still runs, with no helper started.
        if (::geteuid() != 0) GTEST_SKIP() << "The helper runs as root.";
        ::chmod(home_.systemRoot().c_str(), 0755);
        fs::create_directories(platform::systemPath("/var/log"));
        fs::create_directories(platform::systemPath("/usr/local/bin"));
        // These two files decide who is an administrator: root is listed in the admin group, while
        // user 502, used by some tests, appears in neither.
        std::ofstream(platform::systemPath("/etc/passwd")) << "root:x:0:0::/root:/bin/sh\n";
        std::ofstream(platform::systemPath("/etc/group")) << "admin:x:80:root\n";
        const fs::path built = corvane::testing::builtAppBundle();
        app_ = platform::systemPath("/Applications/Corvane.app");
        copyFile(built / "Contents/Info.plist", app_ / "Contents/Info.plist");
        copyExecutable(CORVANE_ADMINHELPER, app_ / "Contents/Helpers/CorvaneAdminHelper");
        copyFile(built / "Contents/Helpers/CorvaneAdminHelper-Info.plist",
                 app_ / "Contents/Helpers/CorvaneAdminHelper-Info.plist");
        copyFile(built / "Contents/Library/LaunchDaemons/com.halvorn.corvane.adminhelper.plist",
                 app_ / "Contents/Library/LaunchDaemons/com.halvorn.corvane.adminhelper.plist");
        copyExecutable(built / "Contents/Resources/platform-tools/pfctl", app_ / "Contents/Resources/platform-tools/pfctl");
        copyExecutable(built / "Contents/Resources/platform-tools/launchctl",
                       app_ / "Contents/Resources/platform-tools/launchctl");
        copyExecutable(CORVANE_ADMIN_HELPER_DRIVER, app_ / "Contents/MacOS/Corvane");
        std::ofstream(app_ / "Contents/Helpers/corvane") << "#!/bin/sh\n";
        ::chmod((app_ / "Contents/Helpers/corvane").c_str(), 0755);
        // Walks from the bundle up to the system root and then, below, through the folders inside
        // the bundle. Mode 0755 lets user 502 reach the program and leaves writing to the owner.
        // Files keep the mode they were copied with.
        for (fs::path p = app_; p != home_.systemRoot(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
        for (const auto& entry : fs::recursive_directory_iterator(app_))
            if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);
        // Registered and approved, as the setup leaves it.
        launchd::DaemonService("com.halvorn.corvane.adminhelper.plist", app_).registerService();
        // Without this file the registration would only be awaiting approval, and the client would
        // fail before it connected.
        const fs::path approval = launchd::daemonApprovalPath("com.halvorn.corvane.adminhelper");
        fs::create_directories(approval.parent_path());
        std::ofstream(approval) << "";
        startHelper();
    }
    void TearDown() override
    {
        // This guard matters: the id is still -1 when the test was skipped or fork failed, and
        // kill(-1, …) as root would signal nearly every process on the machine.
        if (helperPid_ <= 0) return;
        ::kill(helperPid_, SIGTERM);
        // Waits for the helper to be gone before the members, and with them its folders, are
        // destroyed.
        int status = 0;
        ::waitpid(helperPid_, &status, 0);
    }

    // Empty while the file doesn't exist, so startHelper() can poll it before the helper has
    // written anything.
    std::string helperLog() const
    {
        return platform::tryReadFile(platform::systemPath("/var/log/corvane-adminhelper.log")).value_or("");
    }
    void startHelper()
    {
        const fs::path helper = app_ / "Contents/Helpers/CorvaneAdminHelper";
        helperPid_ = ::fork();
        if (helperPid_ == 0) {
            // Input and output go to the null device; standard error stays that of the test run,
            // so start-up trouble remains visible.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::corvane::testing::resetSignalsForExec();
            ::execl(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The helper is ready once its log says that it listens. The loop looks every 20 ms for up
        // to 30 s, and the assertion after it tells the two ways out apart. As a fatal failure
        // during SetUp, it also keeps the test body from running.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (helperLog().find("listening on com.halvorn.corvane.adminhelper.") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_NE(helperLog().find("listening on com.halvorn.corvane.adminhelper."), std::string::npos) << helperLog();
    }

    corvane::testing::TempHome home_;
    corvane::testing::TempDir scratch_;
    fs::path app_;
    pid_t helperPid_ = -1;
};

TEST_F(AdminHelperDaemon, TheApplicationsClientIsServedByTheBuiltHelper)
{
    const DriverRun version = runProgram(app_ / "Contents/MacOS/Corvane", {"helperVersion"}, scratch_.path());
    EXPECT_EQ(version.status, 0) << version.out;
    EXPECT_EQ(version.out, "0.1.0\n");

    const DriverRun link = runProgram(app_ / "Contents/MacOS/Corvane", {"installCLISymlink"}, scratch_.path());
    EXPECT_EQ(link.status, 0) << link.out;
    EXPECT_EQ(link.out, "true\n");
    // Looks at the result on disk, which shows that the helper did the work and didn't merely
    // answer.
    EXPECT_TRUE(fs::is_symlink(platform::systemPath("/usr/local/bin/corvane")));
}

// The settings editor's save of a bridged adapter, as the built helper
// answers an administrator: the interface joins the root-owned list the
// network fabric trusts, the names already there kept; one on it already asks
// nothing.
TEST_F(AdminHelperDaemon, ABridgedInterfaceIsAddedToTheAdministratorsList)
{
    const fs::path program = app_ / "Contents/MacOS/Corvane";
    const DriverRun first = runProgram(program, {"allowBridgedInterfaces", "eth1"}, scratch_.path());
    EXPECT_EQ(first.status, 0) << first.out;
    // The driver prints "asked" when a request was sent and "allowed already" when none was
    // needed.
    EXPECT_EQ(first.out, "asked\n");
    EXPECT_EQ(netconfig::readBridgedInterfaces().names, std::vector<std::string>{"eth1"});

    const DriverRun second = runProgram(program, {"allowBridgedInterfaces", "lab0", "eth1"}, scratch_.path());
    EXPECT_EQ(second.out, "asked\n");
    // eth1 was on the list and lab0 was new, so the stored order is eth1, lab0, although the call
    // named them the other way round.
    const auto allowed = netconfig::readBridgedInterfaces();
    // Holds a reason when the file can't be relied on; it is dereferenced only if the check fails.
    EXPECT_FALSE(allowed.distrusted) << *allowed.distrusted;
    EXPECT_EQ(allowed.names, (std::vector<std::string>{"eth1", "lab0"}));
    EXPECT_NE(helperLog().find("Bridged interfaces allowed: eth1, lab0."), std::string::npos) << helperLog();

    const DriverRun again = runProgram(program, {"allowBridgedInterfaces", "lab0"}, scratch_.path());
    EXPECT_EQ(again.out, "allowed already\n");

    // Another user reads the list as root left it and asks nothing for an
    // interface on it.
    const DriverRun allowedAlready = runProgram(program, {"allowBridgedInterfaces", "eth1"}, scratch_.path(), 502);
    EXPECT_EQ(allowedAlready.out, "allowed already\n");
}

// An ordinary user's application reaches the root helper, whose executable
// Linux doesn't let that user read, and hears the helper's own answer: its
// version, and its refusal of a change only an administrator may make.
TEST_F(AdminHelperDaemon, AnotherUsersApplicationReachesTheHelperAndHearsItsRefusal)
{
    const fs::path program = app_ / "Contents/MacOS/Corvane";
    const DriverRun version = runProgram(program, {"helperVersion"}, scratch_.path(), 502);
    EXPECT_EQ(version.status, 0) << version.out;
    EXPECT_EQ(version.out, "0.1.0\n");

    const DriverRun refused = runProgram(program, {"allowBridgedInterfaces", "wlan9"}, scratch_.path(), 502);
    EXPECT_EQ(refused.status, 1) << refused.out;
    // The text for a failed connection begins with "Could not reach", so this word's absence,
    // together with "administrator" below, shows that the helper itself refused.
    EXPECT_EQ(refused.out.find("reach"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("administrator"), std::string::npos) << refused.out;
    // The refusal came before any change: the list is still empty.
    EXPECT_TRUE(netconfig::readBridgedInterfaces().names.empty());
}

}  // namespace
}  // namespace corvane::app
