// The helper as launchd runs it: the built CorvaneAdminHelper started as
// root from a copy of the installed tree, called over its socket by the test
// client placed in that tree as the application, the service or a runner,
// run as root or as other users.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "adminhelper/helper_firewall.h"
#include "adminhelper/policy_store.h"
#include "base/json_coding.h"
#include "platform/netconfig/bridged_interfaces.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/unique_fd.h"
#include "platform/launchd/daemons.h"
#include "platform/testsupport/temp_home.h"
#include "platform/testsupport/child_process.h"

namespace corvane::adminhelper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A status of -1 means the child didn't exit by itself, for example because a signal ended it.
// runAs adds two of its own: 126 when the user can't be changed, 127 when the program can't be
// executed.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs a program as `uid` (root keeps its own), its output in files.
Outcome runAs(uid_t uid, const fs::path& program, const std::vector<std::string>& args, const fs::path& scratch) {
    // The names are fixed and opened with O_TRUNC, so a later run in the same folder overwrites
    // these files. Runs must follow one another; the Outcome keeps its own copies of the text.
    const fs::path out = scratch / "out.txt", err = scratch / "err.txt";
    // The strings must all be in place before their pointers are taken: growing the vector later
    // would move them and leave argv dangling.
    std::vector<std::string> storage{program.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened while the child is still root, so the target user needs no rights to these files;
        // the open descriptors outlast the change of user.
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // Groups go first, then the group id, then the user id, because once the user id is given
        // up the process may no longer change the others. The group id is set to the uid's number,
        // so 501 runs with group 501 and no supplementary groups: ada's process carries no
        // membership of group 80.
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                         ::setresuid(uid, uid, uid) != 0))
            ::_exit(126);
        ::corvane::testing::resetSignalsForExec();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The files are read after waitpid, when the child has finished writing them.
    Outcome run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = platform::tryReadFile(out).value_or("");
    run.err = platform::tryReadFile(err).value_or("");
    return run;
}

// Replaces what the file held. The temporary stream closes at the end of its statement, so the
// text is there for the next process. The mode follows the umask, which is why callers chmod files
// that other users must read.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void copyExecutable(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

// The search resumes behind the inserted text, so a replacement that contains `from` isn't
// replaced again: "a" to "aa" turns "aba" into "aabaa". Text without `from` comes back unchanged,
// and `from` must not be empty.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Gives a test its own system root with an installed tree and three kinds of caller: 501 (ada) is
// in the admin group, 502 (bob) is at the console, and 503 is neither and has no passwd entry.
// startHelper runs the daemon from that tree, call and runAs place requests as one of these users,
// and the assertions read the answers, the log and the files left under the root.
class HelperEndToEnd : public ::testing::Test {
protected:
    // The modes are opened up because callers under other uids must reach the programs under the
    // system root and the files in the scratch folder.
    void SetUp() override {
        // The helper runs as root, and the callers run as other users.
        if (::geteuid() != 0) GTEST_SKIP() << "The helper's end-to-end tests run as root.";
        ::chmod(home_.systemRoot().c_str(), 0755);
        ::chmod(scratch_.path().c_str(), 0777);
        fs::create_directories(platform::systemPath("/var/log"));
        write(platform::systemPath("/etc/passwd"),
              "root:x:0:0::/root:/bin/sh\nada:x:501:20::/home/ada:/bin/sh\nbob:x:502:20::/home/bob:/bin/sh\n");
        write(platform::systemPath("/etc/group"), "staff:x:20:\nadmin:x:80:ada\n");
        // Makes 502 the console user. A test that wants nobody at the console overwrites this file
        // before it starts the helper.
        write(platform::systemPath("/var/db/corvane-netconfig/console-user"), "bob 502\n");
        app_ = makeTree(platform::systemPath("/Applications/Corvane.app"));
    }
    void TearDown() override { stopHelper(); }

    // A copy of the installed tree; `team` replaces the maker's team in the
    // application's list.
    fs::path makeTree(const fs::path& app, const std::string& team = "T7QKDM4RZP") {
        // The same client program is copied in as the application, the service and the runner, so
        // when the helper treats them differently it is because of their place in the tree and the
        // lists beside them, not their code.
        const fs::path built = testing::builtAppBundle();
        // With the default team this replaces the text by itself and changes nothing.
        write(app / "Contents/Info.plist",
              replaced(platform::readFile(built / "Contents/Info.plist"), "T7QKDM4RZP", team));
        copyExecutable(CORVANE_ADMINHELPER, app / "Contents/Helpers/CorvaneAdminHelper");
        fs::copy_file(built / "Contents/Helpers/CorvaneAdminHelper-Info.plist",
                      app / "Contents/Helpers/CorvaneAdminHelper-Info.plist", fs::copy_options::overwrite_existing);
        copyExecutable(built / "Contents/Resources/platform-tools/pfctl",
                       app / "Contents/Resources/platform-tools/pfctl");
        copyExecutable(CORVANE_ADMINHELPER_CLIENT, app / "Contents/MacOS/Corvane");
        copyExecutable(CORVANE_ADMINHELPER_CLIENT, app / "Contents/Helpers/CorvaneService");
        fs::copy_file(built / "Contents/Helpers/CorvaneService-Info.plist",
                      app / "Contents/Helpers/CorvaneService-Info.plist", fs::copy_options::overwrite_existing);
        const fs::path runner = app / "Contents/Helpers/CorvaneVMRunner.app";
        copyExecutable(CORVANE_ADMINHELPER_CLIENT, runner / "Contents/MacOS/CorvaneVMRunner");
        write(runner / "Contents/Info.plist", platform::readFile(built / "Contents/Helpers/CorvaneVMRunner.app/Contents/Info.plist"));
        // A one-line script is enough here: the link test compares the link's target and doesn't
        // run it.
        write(app / "Contents/Helpers/corvane", "#!/bin/sh\n");
        ::chmod((app / "Contents/Helpers/corvane").c_str(), 0755);
        // Climbs from the bundle to the system root, as one closed folder on the way would keep
        // the other users out. `app` must lie below the system root, or the loop wouldn't meet its
        // end.
        for (fs::path p = app; p != home_.systemRoot(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
        // Folders inside the bundle were made under the test's umask, so they are opened as well.
        for (const auto& entry : fs::recursive_directory_iterator(app))
            if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);
        return app;
    }

    fs::path helper() const { return app_ / "Contents/Helpers/CorvaneAdminHelper"; }
    fs::path application() const { return app_ / "Contents/MacOS/Corvane"; }

    // Read afresh at each call, and empty while the file doesn't exist, so waitForLog can poll
    // before the helper has written anything.
    std::string log() const { return platform::tryReadFile(platform::systemPath("/var/log/corvane-adminhelper.log")).value_or(""); }
    // Compares the whole message, taken as what follows the line's first space: "STAMP Removed x."
    // matches "Removed x." but not "Removed". In a line without a space find gives npos, npos + 1
    // wraps to 0, and the full line is compared.
    bool logHas(const std::string& message) const {
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            if (line.substr(line.find(' ') + 1) == message) return true;
        return false;
    }

    // Waits (in real time, bounded) until the log holds `message`.
    bool waitForLog(const std::string& message) const {
        // Unlike logHas this takes a match anywhere in the log, so part of a message is enough,
        // and a line still there from an earlier helper counts too. The steady clock keeps the
        // bound true when the system time is changed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(message) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Runs the tree's helper as a child and returns once it has logged that it listens, so a
    // client doesn't call before there is a socket. It overwrites helperPid_, so an earlier helper
    // must have been stopped first.
    void startHelper(const std::vector<std::string>& args = {}) {
        std::vector<std::string> storage{helper().string()};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        helperPid_ = ::fork();
        if (helperPid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            // LISTEN_PID has to be set in the child: exec keeps the pid, so the number is the
            // helper's own. dup2 to 3 also yields a descriptor without close-on-exec, which the
            // socket itself has.
            if (passedSocket_ >= 0) {
                // As systemd starts a socket unit's service.
                // (dup2 onto itself would keep its close-on-exec flag)
                if (passedSocket_ == 3) ::fcntl(3, F_SETFD, 0);
                else ::dup2(passedSocket_, 3);
                ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
                ::setenv("LISTEN_FDS", "1", 1);
            }
            ::corvane::testing::resetSignalsForExec();
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ASSERT_TRUE(waitForLog("listening on com.halvorn.corvane.adminhelper.")) << log();
    }
    // Ends the helper by its pid; answers its exit status.
    int stopHelper(bool kill = true) {
        // Nothing to stop: no helper was started, or the test has already stopped it and TearDown
        // calls again.
        if (helperPid_ <= 0) return -1;
        // With `kill` false no signal is sent and the wait lasts until the helper ends of its own
        // accord, which is how the upgrade tests show that it exits by itself.
        if (kill) ::kill(helperPid_, SIGTERM);
        int status = 0;
        ::waitpid(helperPid_, &status, 0);
        // Forgotten once reaped, so a second call can't signal another process that was given the
        // same pid.
        helperPid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // For calls that get an answer. A change the helper refuses still exits 0, with the refusal in
    // "error"; a refused connection exits 1 and is tested through runAs instead. Output that isn't
    // JSON parses to a discarded value rather than throwing, so the caller's comparison fails.
    json call(uid_t uid, const std::vector<std::string>& args, const fs::path& program = {}) {
        const Outcome run = runAs(uid, program.empty() ? application() : program, args, scratch_.path());
        EXPECT_EQ(run.status, 0) << run.err;
        return json::parse(run.out, nullptr, false);
    }

    testing::TempHome home_;
    testing::TempDir scratch_;
    fs::path app_;
    // -1 while no helper runs. TearDown also runs after a skipped SetUp and then has nothing to
    // stop.
    pid_t helperPid_ = -1;
    // At -1 the helper gets no socket handed over. The test that sets it keeps ownership of the
    // descriptor.
    int passedSocket_ = -1;  // passed at descriptor 3 to the helper started next
};

const json kNull = nullptr;
// The caller reads the same sentence whether the operation is for administrators alone or also for
// the console user; the log line tells the two apart.
const std::string kRefusal = "Only an administrator of this Mac can make this change through Corvane's helper.";

// The one-shot commands run first and end by themselves; the daemon is started last, with an
// argument that differs from --version in case alone.
TEST_F(HelperEndToEnd, TheCommandLine) {
    Outcome version = runAs(501, helper(), {"--version"}, scratch_.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "0.1.0\n");
    // Without the list the version is answered as 7, the number that also stands in the "Helper 7
    // listening" line below. The extra argument is ignored.
    fs::remove(app_ / "Contents/Helpers/CorvaneAdminHelper-Info.plist");
    version = runAs(501, helper(), {"--version", "extra"}, scratch_.path());
    EXPECT_EQ(version.out, "7\n");

    const Outcome status = runAs(501, helper(), {"--status"}, scratch_.path());
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out, "");
    EXPECT_EQ(status.err, "CorvaneAdminHelper must run as root (launchd LaunchDaemon).\n");

    const Outcome report = runAs(0, helper(), {"--status", "anything"}, scratch_.path());
    EXPECT_EQ(report.status, 0);
    EXPECT_TRUE(report.out.starts_with("== pf status ==\nStatus: Disabled")) << report.out;
    EXPECT_TRUE(report.out.ends_with("(anchor is empty \u2014 nothing enforced)\n"));

    // No policy has been stored at this point, and re-applying nothing counts as success.
    EXPECT_EQ(runAs(0, helper(), {"--reapply"}, scratch_.path()).status, 0);

    // Another spelling starts the daemon, which re-applies before it listens.
    write(HelperFirewall::policyStorePath(), "{}");
    // The stored "{}" is valid JSON but not a list of policies, so the boot re-apply has something
    // it can't decode. The daemon must still come up and listen.
    startHelper({"--Version"});
    EXPECT_TRUE(logHas("Persisted firewall policy could not be decoded; leaving pf alone."));
    EXPECT_TRUE(logHas("Helper 7 listening on com.halvorn.corvane.adminhelper."));
}

TEST_F(HelperEndToEnd, TheApplicationAndTheServiceAreServedRunnersAndOtherTeamsAreNot) {
    startHelper();
    EXPECT_EQ(call(0, {"helperVersion"}), (json{{"result", "0.1.0"}, {"error", nullptr}}));
    EXPECT_EQ(call(0, {"helperVersion"}, app_ / "Contents/Helpers/CorvaneService"),
              (json{{"result", "0.1.0"}, {"error", nullptr}}));

    // Being root doesn't help: the same client that was served from the application's place is
    // turned away from the runner's.
    const Outcome runner = runAs(0, app_ / "Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner",
                             {"helperVersion"}, scratch_.path());
    EXPECT_EQ(runner.status, 1);
    EXPECT_EQ(runner.out, "");
    EXPECT_TRUE(std::regex_search(log(), std::regex("Rejected XPC client pid=\\d+ uid=0: not Corvane or its service "
                                                    "signed by T7QKDM4RZP\\.")));

    // A second tree that differs in the team of its application's list. makeTree also opens the
    // Other folder, so 502 can execute the program and the exit status 1 comes from the refusal,
    // not from a failed start.
    const fs::path other = makeTree(platform::systemPath("/Applications/Other/Corvane.app"), "AAAAAAAAAA");
    const Outcome wrongTeam = runAs(502, other / "Contents/MacOS/Corvane", {"helperVersion"}, scratch_.path());
    EXPECT_EQ(wrongTeam.status, 1);
    EXPECT_TRUE(std::regex_search(log(), std::regex("Rejected XPC client pid=\\d+ uid=502: not Corvane")));
}

TEST_F(HelperEndToEnd, ADeveloperIDHelperRefusesADevelopmentSignedApplication) {
    const fs::path list = app_ / "Contents/Helpers/CorvaneAdminHelper-Info.plist";
    // The text must match the list's own line break and tab. If it didn't, nothing would be
    // replaced, the helper would serve the application and the test would fail.
    write(list, replaced(platform::readFile(list), "<key>CorvaneDeveloperID</key>\n\t<false/>",
                         "<key>CorvaneDeveloperID</key>\n\t<true/>"));
    startHelper();
    EXPECT_EQ(runAs(0, application(), {"helperVersion"}, scratch_.path()).status, 1);
}

TEST_F(HelperEndToEnd, AdministratorsConsoleUsersAndNeither) {
    startHelper();
    // The client reads this file under uid 501, hence the scratch folder and the chmod to 0644
    // below.
    const std::string policies = (scratch_.path() / "policies.json").string();
    FirewallNetworkPolicy lab;
    lab.networkID = UUID::random();
    lab.name = "Lab";
    lab.subnetCIDR = "192.168.64.0/24";
    lab.policy.enabled = true;
    write(policies, encodeJSON(std::vector<FirewallNetworkPolicy>{lab}));
    ::chmod(policies.c_str(), 0644);

    // The administrator (501) may do everything.
    EXPECT_EQ(call(501, {"applyFirewall", policies}), (json{{"result", "Enforcing 1 network: Lab"}, {"error", nullptr}}));
    // Names en0 as able to carry VLANs before the VLAN on it is asked for.
    write(platform::systemPath("/var/db/corvane-netconfig/interfaces.json"), R"({"vlanCapable": ["en0"]})");
    EXPECT_EQ(call(501, {"createVLAN", " Lab ", "20", "en0"}), (json{{"result", "vlan0"}, {"error", nullptr}}));

    // The console user (502) may change the milder things only.
    EXPECT_EQ(call(502, {"setCorvaneResolver", "true"}), (json{{"result", nullptr}, {"error", nullptr}}));
    EXPECT_TRUE(fs::exists(platform::systemPath("/etc/resolver/tarn")));
    // vlan0 exists by now, so the refusal comes from the caller's rights and not from an unknown
    // name.
    EXPECT_EQ(call(502, {"deleteVLAN", "vlan0"}), (json{{"result", nullptr}, {"error", kRefusal}}));
    EXPECT_TRUE(logHas("Refused deleteVLAN for uid 502: not an administrator."));
    EXPECT_EQ(call(502, {"createVLAN", "x", "21", "en0"}), (json{{"result", nullptr}, {"error", kRefusal}}));
    EXPECT_TRUE(logHas("Refused createVLAN for uid 502: not an administrator."));

    // Neither: refused, with the console user named in the log line.
    EXPECT_EQ(call(503, {"removeFirewall"}), (json{{"result", nullptr}, {"error", kRefusal}}));
    EXPECT_TRUE(logHas("Refused removeFirewall for uid 503: not an administrator or the console user."));
    // Anyone accepted may read the report.
    const json report = call(503, {"firewallReport"});
    // Still enabled: 501's policy is in force, and the refused removeFirewall just above changed
    // nothing.
    EXPECT_TRUE(report["result"].get<std::string>().starts_with("== pf status ==\nStatus: Enabled"));
    EXPECT_EQ(report["error"], kNull);

    // A failing change is logged under its operation's name.
    EXPECT_EQ(call(501, {"deleteVLAN", "vlan9"}),
              (json{{"result", nullptr}, {"error", "No VLAN interface named vlan9."}}));
    EXPECT_TRUE(logHas("deleteVLAN failed: No VLAN interface named vlan9."));
}

// The network preferences' bridged choice: an administrator sets the host
// interfaces VMs of other users may be bridged to, as a file only root may
// change, which the network fabric's daemon trusts; nobody else may.
TEST_F(HelperEndToEnd, OnlyAnAdministratorSetsTheBridgedInterfaces) {
    startHelper();
    const fs::path file = platform::systemPath("/etc/corvane/bridged-interfaces");
    EXPECT_EQ(call(502, {"setBridgedInterfaces", "eth1"}), (json{{"result", nullptr}, {"error", kRefusal}}));
    EXPECT_TRUE(logHas("Refused setBridgedInterfaces for uid 502: not an administrator."));
    EXPECT_EQ(call(503, {"setBridgedInterfaces", "eth1"}), (json{{"result", nullptr}, {"error", kRefusal}}));
    // Checked after both refusals: neither may leave a file behind.
    EXPECT_FALSE(fs::exists(file));

    EXPECT_EQ(call(501, {"setBridgedInterfaces", "eth1", "lab0"}), (json{{"result", nullptr}, {"error", nullptr}}));
    struct stat info{};
    // lstat looks at the entry itself, so a link to a suitable file wouldn't pass for root's own
    // file. The mask 07777 also covers the set-id and sticky bits.
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_EQ(::lstat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // Read back with netconfig's own reader, which must accept the file's owner and modes as well
    // as its names.
    const auto allowed = netconfig::readBridgedInterfaces();
    EXPECT_FALSE(allowed.distrusted) << *allowed.distrusted;
    EXPECT_EQ(allowed.names, (std::vector<std::string>{"eth1", "lab0"}));

    // A name `ip` would read as an option changes nothing.
    const json refused = call(501, {"setBridgedInterfaces", "eth1", "-all"});
    EXPECT_EQ(refused["error"], "The bridged interfaces must be at most 256 interface names of this machine: "
                                "pick them again in the network settings.");
    // One bad name refuses the whole list: the earlier eth1 and lab0 stay, and eth1 isn't stored
    // alone.
    EXPECT_EQ(netconfig::readBridgedInterfaces().names, (std::vector<std::string>{"eth1", "lab0"}));
    // None allowed: the file goes.
    EXPECT_EQ(call(501, {"setBridgedInterfaces"}), (json{{"result", nullptr}, {"error", nullptr}}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(netconfig::readBridgedInterfaces().names.empty());
}

TEST_F(HelperEndToEnd, WithNobodyAtTheConsoleOnlyAdministratorsPassAndClaimLegacy) {
    // Takes the place of SetUp's "bob 502", so 502 loses the rights of the console user.
    write(platform::systemPath("/var/db/corvane-netconfig/console-user"), "loginwindow 0\n");
    FirewallNetworkPolicy old;
    old.networkID = UUID::random();
    old.name = "Old";
    old.subnetCIDR = "192.168.70.0/24";
    old.policy.enabled = true;
    // Put in the store directly, before the start, so no caller has applied it: the boot re-apply
    // enforces it "for all users", and the administrator can remove it later.
    write(HelperFirewall::policyStorePath(), encodeJSON(std::vector<FirewallNetworkPolicy>{old}));
    startHelper();
    EXPECT_TRUE(logHas("Boot re-apply: Enforcing 1 network for all users: Old"));

    EXPECT_EQ(call(502, {"removeFirewall"}), (json{{"result", nullptr}, {"error", kRefusal}}));
    EXPECT_EQ(call(501, {"removeFirewall"}), (json{{"result", nullptr}, {"error", nullptr}}));
    EXPECT_TRUE(logHas("Removed firewall enforcement."));
    // The last policy is gone, and the store's file with it.
    EXPECT_FALSE(fs::exists(HelperFirewall::policyStorePath()));
}

// The helper's peak resident memory in KiB (VmHWM), 0 when unreadable.
long peakResidentKiB(pid_t pid) {
    std::istringstream status(platform::tryReadFile("/proc/" + std::to_string(pid) + "/status").value_or(""));
    // The prefix is six characters long: from "VmHWM:   5120 kB" substr(6) leaves "   5120 kB",
    // and stol skips the blanks and stops at the unit, giving 5120. The value is a high-water
    // mark, so it also shows memory that was freed again.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

TEST_F(HelperEndToEnd, OversizedOrDeeplyNestedArgumentsAreRefusedUnbuilt) {
    startHelper();
    const std::string unreadable = "The helper couldn't read the request. Update Corvane, then try again.";
    const std::string selector = "setCorvaneResolverWithEnabled:withReply:";
    const fs::path file = scratch_.path() / "arguments.json";
    // Sent as the administrator, so that a refusal is about the bytes and not about the caller's
    // rights.
    auto rawCall = [&](const std::string& bytes) {
        write(file, bytes);
        ::chmod(file.c_str(), 0644);
        return call(501, {"raw", selector, file.string()});
    };
    // The administrator's well-formed call is served.
    EXPECT_EQ(rawCall("[false]"), (json{{"result", nullptr}, {"error", nullptr}}));
    // Measured after one served call, so what the first request costs is already in the baseline.
    const long before = peakResidentKiB(helperPid_);
    // 0 means the value couldn't be read, and the difference below would say nothing.
    ASSERT_GT(before, 0);

    // 8 MiB of opened arrays, then a call nested too deep within the size
    // bound, then one well-formed but larger than any call.
    EXPECT_EQ(rawCall(std::string(8 << 20, '[')), (json{{"result", nullptr}, {"error", unreadable}}));
    // 800,000 bytes with every array closed: valid JSON that is refused for its depth.
    EXPECT_EQ(rawCall(std::string(400'000, '[') + std::string(400'000, ']')),
              (json{{"result", nullptr}, {"error", unreadable}}));
    // 2,097,158 bytes, almost all blanks. Without them it is "[true]", which would turn the
    // resolver on, so the missing resolver file below shows that the call wasn't carried out.
    EXPECT_EQ(rawCall("[true" + std::string(2 << 20, ' ') + "]"), (json{{"result", nullptr}, {"error", unreadable}}));
    EXPECT_FALSE(fs::exists(platform::systemPath("/etc/resolver/tarn")));
    // The frames themselves are held while they are read, nothing built from
    // them: far below the hundreds of MiB a tree of the nested calls takes.
    const long after = peakResidentKiB(helperPid_);
    // The bound is 64 MiB, in KiB like the two readings.
    EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";

    // The helper still serves.
    EXPECT_EQ(rawCall("[false]"), (json{{"result", nullptr}, {"error", nullptr}}));
}

TEST_F(HelperEndToEnd, ShutdownForUpgradeAnswersThenExits) {
    startHelper();
    EXPECT_EQ(call(502, {"shutdownForUpgrade"}), (json{{"result", nullptr}, {"error", nullptr}}));
    // Waits without a signal. 0 means a normal exit; an end by a signal would give -1.
    EXPECT_EQ(stopHelper(false), 0);
    EXPECT_TRUE(logHas("Shutdown requested for upgrade; exiting so launchd re-execs the new binary."));
}

// Follows the registration through its states: notFound, notRegistered, requiresApproval, enabled,
// and notRegistered again. startHelper isn't used here; the helper is started on a client's
// demand.
TEST_F(HelperEndToEnd, LaunchdStartsTheApprovedDaemonForARootClientOnly) {
    launchd::DaemonService daemon("com.halvorn.corvane.adminhelper.plist", app_);
    // No bundled list in the copy yet.
    EXPECT_EQ(daemon.status(), launchd::ServiceStatus::notFound);
    EXPECT_THROW(daemon.registerService(), platform::Error);
    fs::create_directories(app_ / "Contents/Library/LaunchDaemons");
    fs::copy_file(testing::builtAppBundle() / "Contents/Library/LaunchDaemons/com.halvorn.corvane.adminhelper.plist",
                  app_ / "Contents/Library/LaunchDaemons/com.halvorn.corvane.adminhelper.plist");
    EXPECT_EQ(daemon.status(), launchd::ServiceStatus::notRegistered);
    daemon.registerService();
    EXPECT_EQ(daemon.status(), launchd::ServiceStatus::requiresApproval);
    const auto job = launchd::JobDescription::read(daemon.installedPlistPath());
    EXPECT_EQ(job.programArguments, std::vector<std::string>{helper().string()});

    // Not approved: even root's client is refused at once.
    EXPECT_EQ(runAs(0, application(), {"helperVersion"}, scratch_.path()).status, 1);
    // An empty file is enough: its being there is the approval.
    write(launchd::daemonApprovalPath("com.halvorn.corvane.adminhelper"), "");
    EXPECT_EQ(daemon.status(), launchd::ServiceStatus::enabled);
    // Approved, but no helper runs yet, and a client that isn't root doesn't get one started.
    EXPECT_EQ(runAs(501, application(), {"helperVersion"}, scratch_.path()).status, 1);

    EXPECT_EQ(call(0, {"helperVersion"}), (json{{"result", "0.1.0"}, {"error", nullptr}}));
    // helperPid_ is still -1 and TearDown can't end this helper, so it is asked to exit before the
    // service is unregistered.
    EXPECT_EQ(call(0, {"shutdownForUpgrade"}), (json{{"result", nullptr}, {"error", nullptr}}));
    ASSERT_TRUE(waitForLog("Shutdown requested for upgrade"));
    daemon.unregisterService();
    EXPECT_EQ(daemon.status(), launchd::ServiceStatus::notRegistered);
}

TEST_F(HelperEndToEnd, TheCommandLineLinksAndTheSocketsModes) {
    fs::create_directories(platform::systemPath("/usr"));
    startHelper();
    EXPECT_EQ(call(502, {"installCLISymlink"}), (json{{"result", nullptr}, {"error", nullptr}}));
    EXPECT_EQ(fs::read_symlink(platform::systemPath("/usr/local/bin/tarn")), app_ / "Contents/Helpers/corvane");
    EXPECT_EQ(call(502, {"removeCLISymlink"}), (json{{"result", nullptr}, {"error", nullptr}}));
    // symlink_status looks at the link itself; exists on the path alone would also call a dangling
    // link absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(platform::systemPath("/usr/local/bin/tarn"))));

    struct stat folder {}, socket {};
    ASSERT_EQ(::stat(platform::systemPath("/var/run/corvane/xpc").c_str(), &folder), 0);
    ASSERT_EQ(::stat(platform::systemPath("/var/run/corvane/xpc/com.halvorn.corvane.adminhelper").c_str(), &socket), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    // Connecting to a Unix socket takes write permission on it, so 0666 lets any user connect, and
    // the helper decides whom it serves.
    EXPECT_EQ(socket.st_mode & 0777, 0666u);
}

TEST_F(HelperEndToEnd, StartedByItsSocketItServesThatSocketChecksItsCallersAndLeavesIt) {
    // The socket as the init system makes it before the helper runs.
    const fs::path path = platform::systemPath("/var/run/corvane/xpc/com.halvorn.corvane.adminhelper");
    fs::create_directories(path.parent_path());
    for (fs::path p = path.parent_path(); p != home_.systemRoot(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so the zeroed address keeps a terminating NUL behind the path.
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(socket.get(), 16), 0);
    ::chmod(path.c_str(), 0666);
    // The inode is noted so that a socket removed and bound again at the same path can be told
    // from this one.
    struct stat made {};
    ASSERT_EQ(::stat(path.c_str(), &made), 0);
    passedSocket_ = socket.get();

    // The second round shows that a fresh helper can serve the socket the first one left. The test
    // holds it open throughout, so clients queue on it even before the helper accepts.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        startHelper();
        EXPECT_EQ(call(503, {"helperVersion"}), (json{{"result", "0.1.0"}, {"error", nullptr}}));
        // Its checks of the caller stand.
        EXPECT_EQ(call(503, {"removeFirewall"}), (json{{"result", nullptr}, {"error", kRefusal}}));
        const Outcome runner = runAs(0, app_ / "Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner",
                                     {"helperVersion"}, scratch_.path());
        EXPECT_EQ(runner.status, 1);
        // It ends, and the socket stays the init system's, for the next start.
        EXPECT_EQ(call(502, {"shutdownForUpgrade"}), (json{{"result", nullptr}, {"error", nullptr}}));
        EXPECT_EQ(stopHelper(false), 0);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, made.st_ino);
    }
}

}  // namespace
}  // namespace corvane::adminhelper
