#include "runner/provisioning/agentsetup/mac_agent_setup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/date.h"
#include "runner/provisioning/agentsetup/setup_fixture.h"

namespace corvane::runner {
namespace {

using namespace std::chrono_literals;
using testing::SimulatedMacGuest;
namespace fs = std::filesystem;

// The buffer starts zeroed and the call gets one byte less than its size, so a name that fills it
// still ends in a zero byte. An empty name becomes "mac".
std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name[0] != '\0' ? name : "mac";
}

class MacAgentSetup : public ::testing::Test, public SimulatedMacGuest {
protected:
    // Runs the action and returns the text of the MacAgentSetupError it throws, so a caller checks
    // kind and wording in one expression. A wrong kind is recorded but the text is still returned.
    // With no error the test fails here and gets an empty string. An exception of another type
    // isn't caught and reaches the test framework.
    std::string failureOf(const std::function<void()>& action, MacAgentSetupError::Kind kind) {
        try {
            action();
        } catch (const MacAgentSetupError& error) {
            EXPECT_EQ(error.kind(), kind) << error.what();
            return error.what();
        }
        ADD_FAILURE() << "no failure";
        return {};
    }
    // The detail texts in the order the observer saw them; stays empty unless watch() was called.
    std::vector<std::string> details;
    AgentSetupProgress progress;
    // Must be called before run, or the first texts are missed. The observer holds this fixture's
    // address, which works because progress is a member of the same fixture. A snapshot whose
    // state isn't "running" fails the test.
    void watch() {
        progress.observe([this](const AgentSetupProgress::Snapshot& now) {
            EXPECT_EQ(now.state, "running");
            details.push_back(now.detail);
        });
    }
};

// Starts with an old agent already installed, so the run has to go through replacing a copy and
// not just placing one.
TEST_F(MacAgentSetup, AFirstSetUpAuthorisesTheKeyInstallsTheAgentAndTurnsPasswordsOff) {
    watch();
    fs::create_directories(root() / "Applications/CorvaneAgent.app");
    writeApp(root() / "Applications/CorvaneAgent.app", "old");
    // The local variable hides the fixture's method of the same name from its own initialiser on,
    // hence the explicit this.
    auto context = this->context();
    EXPECT_TRUE(mac_agent_setup::run(request(), progress, context));

    // Compared as a whole list, so a repeated, missing or reordered text fails as well as a
    // changed one.
    EXPECT_EQ(details, (std::vector<std::string>{"Waiting for Mac VM to answer on SSH",
                                                 "Authorising Corvane's SSH key in Mac VM",
                                                 "Installing the Corvane agent in Mac VM",
                                                 "Waiting for the agent in Mac VM to connect",
                                                 "Allowing SSH into Mac VM with keys only"}));
    // The guest answered at once: no waiting line, no sleep before the agent.
    EXPECT_TRUE(logs.empty());
    EXPECT_TRUE(sleeps.empty());

    // The runner's own key pair, private to the user.
    const fs::path key = home() / ".corvane/ssh/id_ed25519";
    ASSERT_TRUE(fs::exists(key));
    // The mask leaves just the permission bits for the comparison: the folder must be exactly
    // 0700.
    EXPECT_EQ(fs::status(key.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    const std::string publicLine = read(fs::path(key.string() + ".pub"));
    EXPECT_NE(publicLine.find(" corvane@" + hostName()), std::string::npos) << publicLine;
    // Compares key type and key data without the trailing name: from "ssh-ed25519 AAAA
    // corvane@mac" the text searched for is "ssh-ed25519 AAAA".
    EXPECT_NE(read(root() / "Users/alice/.ssh/authorized_keys").find(publicLine.substr(0, publicLine.find(" corvane@"))),
              std::string::npos);
    // Mode 0600, which follows from the umask 077 that the remote command sets before it creates
    // the file.
    EXPECT_EQ(fs::status(root() / "Users/alice/.ssh/authorized_keys").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Every SSH call carries the common options in order; the batch calls
    // use the runner's key only; the password is never an argument and ssh
    // never inherits it.
    const std::string knownHostsOption = "[UserKnownHostsFile=\"" + knownHosts().string() + "\"]";
    // The call log puts each argument in its own brackets, so the comparison also proves where one
    // argument ends and the next begins. The quotes inside the known-hosts option belong to the
    // value: ssh splits that option at spaces, and they keep a path with a space in one piece.
    const std::string common = "[-o][StrictHostKeyChecking=accept-new][-o][HostKeyAlias=corvane-guest][-o][LogLevel=ERROR]"
                               "[-o][ConnectTimeout=15][-o]" + knownHostsOption;
    const auto calls = sshCalls();
    // Has to stop the test, since calls[0] and calls[1] are read below. The four are the key
    // probe, the password login, the agent script and the sudo step.
    ASSERT_GE(calls.size(), 4u);
    // The first call just runs `true` with the key. In batch mode ssh can't ask for a password, so
    // a guest that doesn't know the key yet makes it fail, and the password login follows as
    // calls[1].
    EXPECT_EQ(calls[0], common + "[-i][" + key.string() + "][-o][IdentitiesOnly=yes][-o][BatchMode=yes][-l][alice]"
                                 "[192.168.64.7][true]");
    // rfind with position 0 tests for a prefix. The rest of the remote command holds the freshly
    // made key, which differs from run to run. The quoted heredoc delimiter keeps the guest's
    // shell from expanding anything inside the key lines.
    EXPECT_EQ(calls[1].rfind("[-o][StrictHostKeyChecking=accept-new][-o][HostKeyAlias=corvane-guest][-o][LogLevel=ERROR]"
                             "[-o][ConnectTimeout=15][-o]" + knownHostsOption + "[-o][PubkeyAuthentication=no]"
                             "[-o][PreferredAuthentications=keyboard-interactive,password][-o][NumberOfPasswordPrompts=1]"
                             "[-l][alice][192.168.64.7][umask 077; mkdir -p ~/.ssh; cat >> ~/.ssh/authorized_keys <<'CORVANE_KEYS'",
                             0),
              0u)
        << calls[1];
    for (const auto& call : calls) EXPECT_EQ(call.find("s3cret"), std::string::npos) << call;
    EXPECT_FALSE(flagged(".password-leaked"));

    // The agent replaced the installed copy, which went; staging is gone.
    EXPECT_EQ(read(root() / "Applications/CorvaneAgent.app/Contents/Info.plist"), "new");
    EXPECT_FALSE(fs::exists(root() / "Applications/CorvaneAgent.app.old"));
    EXPECT_FALSE(fs::exists(root() / "Applications/.CorvaneAgent-update"));
    // With -n, open starts a new instance even if an old agent is still running; without it the
    // old process could merely be brought forward. The exact match also fails if the file holds a
    // second line.
    EXPECT_EQ(read(root() / ".opened"), "-n -a " + (root() / "Applications/CorvaneAgent.app").string() + "\n");

    // SSH takes keys only.
    const fs::path dropIn = root() / "etc/ssh/sshd_config.d/010-corvane.conf";
    EXPECT_EQ(read(dropIn),
              "# Written by Corvane: SSH with keys only. Delete this file to allow passwords again.\n"
              "PasswordAuthentication no\nKbdInteractiveAuthentication no\n");
    // Mode 0644: the owner writes, everyone reads.
    EXPECT_EQ(fs::status(dropIn).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // Compares two positions in the last call: where an argument starting with "[sudo" begins, the
    // longer text must begin too. The -k makes sudo ignore a remembered login, -S makes it read
    // the password from standard input, and the empty -p keeps a prompt out of the output, which
    // otherwise would end up in error texts.
    EXPECT_EQ(calls.back().find("[sudo -k -S -p '' /bin/sh -c 'set -e; f=/etc/ssh/sshd_config.d/010-corvane.conf; "),
              calls.back().find("[sudo"));

    // The marker: the finishing time and a line feed.
    EXPECT_TRUE(mac_agent_setup::doneMarkerExists(bundle()));
    const std::string marker = read(bundle() / ".secrets/agent-setup.done");
    // Stops here on an empty marker, because back() on an empty string is undefined.
    ASSERT_FALSE(marker.empty());
    EXPECT_EQ(marker.back(), '\n');
    // The parser is given the time alone, so the final line feed is cut off first.
    EXPECT_TRUE(parseISO8601Plain(marker.substr(0, marker.size() - 1)));

    // The expect script went with its run; its folder is private.
    const fs::path temporary = mac_agent_setup::userTemporaryFolder();
    // is_empty throws for a folder that doesn't exist, so this also shows that the folder itself
    // outlives the script.
    EXPECT_TRUE(fs::is_empty(temporary));
    EXPECT_EQ(fs::status(temporary).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(MacAgentSetup, ASecondSetUpNeedsNoPasswordLoginForTheKey) {
    auto context = this->context();
    ASSERT_TRUE(mac_agent_setup::run(request(), progress, context));
    const std::string keysBefore = read(root() / "Users/alice/.ssh/authorized_keys");
    // Without this the marker check at the end would pass on the file left by the first run.
    fs::remove(bundle() / ".secrets/agent-setup.done");
    // Put in place between the two runs, so a password login in the second one would go through
    // this fake and leave its .expect-runs flag.
    fakeExpect(0, "");
    flag(".open-fails", false);
    EXPECT_TRUE(mac_agent_setup::run(request(), progress, context));
    EXPECT_FALSE(flagged(".expect-runs"));
    EXPECT_EQ(read(root() / "Users/alice/.ssh/authorized_keys"), keysBefore);
    EXPECT_TRUE(mac_agent_setup::doneMarkerExists(bundle()));
}

// The guest now expects another password than the request carries. The refusal isn't the
// sshUnavailable kind, so waitForSSH passes it on instead of trying again; the script's folder
// must be emptied on this throwing path too.
TEST_F(MacAgentSetup, AWrongPasswordIsRefusedAndNotRetried) {
    write(root() / ".password", "another\n");
    auto context = this->context();
    EXPECT_EQ(failureOf([&] { mac_agent_setup::run(request(), progress, context); },
                        MacAgentSetupError::Kind::passwordRefused),
              "The guest refused the account's password: permission denied");
    EXPECT_FALSE(mac_agent_setup::doneMarkerExists(bundle()));
    EXPECT_TRUE(fs::is_empty(mac_agent_setup::userTemporaryFolder()));
}

// Statuses 3 and 4 are the expect script's own exits, for a refusal and for a missing prompt, and
// get fixed texts whatever the output says. 255 is what ssh returns when the connection itself
// fails, which is worth a retry. Other non-zero statuses are final and named in the text.
TEST_F(MacAgentSetup, ExpectsExitStatusesAreMapped) {
    struct Case {
        int status;
        std::string output;
        MacAgentSetupError::Kind kind;
        std::string description;
    };
    // 350 characters, of which the error keeps the last 300: the 50 x's fall away and just the y's
    // remain. The end is kept because that is where ssh's final message stands.
    const std::string longOutput = std::string(50, 'x') + std::string(300, 'y');
    const Case cases[] = {
        {3, "Permission denied", MacAgentSetupError::Kind::passwordRefused,
         "The guest refused the account's password: permission denied"},
        {4, "", MacAgentSetupError::Kind::passwordRefused,
         "The guest refused the account's password: no password prompt within a minute"},
        {255, longOutput, MacAgentSetupError::Kind::sshUnavailable, "SSH isn't ready yet: " + std::string(300, 'y')},
        {7, "odd", MacAgentSetupError::Kind::failed, "Couldn't authorise the key (expect exited 7): odd"},
    };
    auto context = this->context();
    for (const auto& c : cases) {
        fakeExpect(c.status, c.output);
        EXPECT_EQ(failureOf([&] {
                      mac_agent_setup::authorizeKey({"ssh-ed25519 QUFBQQ== me"}, "192.168.64.7", "alice",
                                                    "s3cret pass", knownHosts(), context);
                  },
                            c.kind),
                  c.description);
        // The password only in expect's environment; the script private and
        // gone afterwards.
        EXPECT_EQ(read(root() / ".expect-password"), "s3cret pass");
        EXPECT_EQ(read(root() / ".expect-arguments").find("s3cret"), std::string::npos);
        EXPECT_EQ(read(root() / ".script-mode"), "600\n");
        EXPECT_EQ(read(root() / ".folder-mode"), "700\n");
        EXPECT_TRUE(fs::is_empty(mac_agent_setup::userTemporaryFolder()));
    }
    fakeExpect(0, "ok");
    EXPECT_NO_THROW(mac_agent_setup::authorizeKey({"ssh-ed25519 QUFBQQ== me"}, "192.168.64.7", "alice", "s3cret pass",
                                                  knownHosts(), context));
}

// The script expect runs: the environment read into variables (the
// password and the remote command cleared from it), then ssh spawned with
// the common options, the known-hosts one taken from the environment, and
// only a password accepted.
TEST_F(MacAgentSetup, TheExpectScriptSpawnsSSHWithThePasswordOnly) {
    fakeExpect(0, "ok");
    auto context = this->context();
    mac_agent_setup::authorizeKey({"ssh-ed25519 QUFBQQ== me"}, "192.168.64.7", "alice", "s3cret pass", knownHosts(),
                                  context);
    const std::string script = read(root() / ".expect-script");
    EXPECT_EQ(script.find("s3cret"), std::string::npos);
    // The order matters: the variables are copied first, then the two entries are unset, and ssh
    // is spawned after that. A spawned process inherits the environment as it is at that moment,
    // so unsetting later would hand the password to ssh.
    const std::string head = "set timeout 60\n"
                             "set user $env(TQ_USER)\n"
                             "set host $env(TQ_HOST)\n"
                             "set password $env(TQ_PASSWORD)\n"
                             "set script $env(TQ_SCRIPT)\n"
                             "set knownHosts $env(TQ_KNOWN_HOSTS)\n"
                             "unset env(TQ_PASSWORD)\n"
                             "unset env(TQ_SCRIPT)\n";
    ASSERT_EQ(script.substr(0, head.size()), head);
    // The search starts right behind the head, so the text from there to this line feed is exactly
    // the spawn line.
    const std::size_t end = script.find('\n', head.size());
    ASSERT_NE(end, std::string::npos);
    const std::string ssh = (tools() / "ssh").string();
    // The tool's path is written into the script as a bare word, and the expected line below has
    // it unquoted. A path with a space or a bracket would need Tcl quoting and wouldn't match, so
    // the test stops with a clear reason.
    ASSERT_EQ(ssh.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,=:"),
              std::string::npos)
        << "a temporary folder whose name needs no quoting in Tcl";
    // User, host, known-hosts option and remote command go in as Tcl variables. Tcl doesn't split
    // a substituted value again, so a command with spaces, quotes and line feeds still reaches ssh
    // as one argument.
    EXPECT_EQ(script.substr(head.size(), end - head.size()),
              "spawn " + ssh +
                  " -o StrictHostKeyChecking=accept-new -o HostKeyAlias=corvane-guest -o LogLevel=ERROR"
                  " -o ConnectTimeout=15 -o $knownHosts -o PubkeyAuthentication=no"
                  " -o PreferredAuthentications=keyboard-interactive,password -o NumberOfPasswordPrompts=1"
                  " -l $user $host $script");
    // After sending the password, exp_continue goes on waiting with a fresh 60 s, so the reply is
    // still seen: a denial exits with 3, silence with 4. When ssh ends, eof leaves the block and
    // wait returns a list whose item 3 is ssh's exit status, so a 255 from ssh becomes expect's
    // own status.
    EXPECT_EQ(script.substr(end + 1),
              "expect {\n"
              "    -re {[Pp]assword:} { send -- \"$password\\r\"; exp_continue }\n"
              "    -re {[Pp]ermission denied} { exit 3 }\n"
              "    timeout { exit 4 }\n"
              "    eof\n"
              "}\n"
              "set result [wait]\n"
              "exit [lindex $result 3]\n");
}

// A guest as it stands after the key was authorised, with an old agent installed. Steps that log
// in with the runner's key can then be called directly.
class GuestCopyScript : public MacAgentSetup {
protected:
    GuestCopyScript() {
        write(root() / "Users/alice/.ssh/authorized_keys", "");
        // Must be set before ensureOwnKey, which makes the key under the context's home folder;
        // the next lines read that key back.
        context_ = context();
        mac_agent_setup::ensureOwnKey(context_);
        // Lets the batch-mode ssh calls in, as the password login of a full run would have done.
        write(root() / "Users/alice/.ssh/authorized_keys", read(home() / ".corvane/ssh/id_ed25519.pub"));
        writeApp(root() / "Applications/CorvaneAgent.app", "old");
    }
    void install() { mac_agent_setup::installAgent("192.168.64.7", "alice", knownHosts(), context_); }
    // The Info.plist holds the word given to writeApp, so its content tells which copy is
    // installed: "old" or "new".
    std::string installed() { return read(root() / "Applications/CorvaneAgent.app/Contents/Info.plist"); }
    mac_agent_setup::Context context_;
};

TEST_F(GuestCopyScript, ReplacesTheInstalledCopyAndOpensIt) {
    install();
    EXPECT_EQ(installed(), "new");
    EXPECT_FALSE(fs::exists(root() / "Applications/CorvaneAgent.app.old"));
}

// The missing volume has to be noticed before the installed app is touched.
TEST_F(GuestCopyScript, WithoutTheVolumeNothingChanges) {
    fs::remove_all(root() / "Volumes/Corvane Agent");
    EXPECT_EQ(failureOf([&] { install(); }, MacAgentSetupError::Kind::failed),
              "The Corvane Agent volume isn't mounted in the guest.");
    EXPECT_EQ(installed(), "old");
}

// The signature is checked on the staged copy, before the swap. A failure therefore just has to
// clear the staging folder, and the installed app was never moved.
TEST_F(GuestCopyScript, ABrokenCopyKeepsTheInstalledOne) {
    flag(".codesign-fails");
    EXPECT_EQ(failureOf([&] { install(); }, MacAgentSetupError::Kind::failed),
              "The copied Corvane Agent isn't intact; the installed one was kept.");
    EXPECT_EQ(installed(), "old");
    EXPECT_FALSE(fs::exists(root() / "Applications/.CorvaneAgent-update"));
}

// Opening comes after the swap, so here the old copy has already been moved aside. Rolling back
// means moving it to its place again, which is why no .old folder may remain.
TEST_F(GuestCopyScript, ACopyThatDoesntOpenIsRolledBack) {
    flag(".open-fails");
    EXPECT_EQ(failureOf([&] { install(); }, MacAgentSetupError::Kind::failed),
              "The new Corvane Agent didn't open; the previous one was put back.");
    EXPECT_EQ(installed(), "old");
    EXPECT_FALSE(fs::exists(root() / "Applications/CorvaneAgent.app.old"));
}

// A dropped connection must not look like a failing script: waitForSSH tries sshUnavailable again,
// whereas the failed kind ends the set-up.
TEST_F(GuestCopyScript, SSHDroppingIsWorthARetry) {
    flag(".ssh-down");
    EXPECT_EQ(failureOf([&] { install(); }, MacAgentSetupError::Kind::sshUnavailable),
              "SSH isn't ready yet: ssh: connect to host port 22: Connection refused");
}

// Called alone, the step throws with sshd's message. Within run the same error is caught: it is
// logged, run returns false and the marker is still written, since the agent itself is working by
// then.
TEST_F(GuestCopyScript, ARejectedDropInIsRemovedAndTheSetUpStillFinishes) {
    flag(".sshd-rejects");
    EXPECT_EQ(failureOf([&] {
                  mac_agent_setup::disablePasswordLogins("192.168.64.7", "alice", "s3cret pass", knownHosts(), context_);
              },
                        MacAgentSetupError::Kind::failed),
              "line 2: Bad configuration option");
    EXPECT_FALSE(fs::exists(root() / "etc/ssh/sshd_config.d/010-corvane.conf"));

    EXPECT_FALSE(mac_agent_setup::run(request(), progress, context_));
    EXPECT_EQ(logs.back(), "Agent setup for \"Mac VM\": couldn't turn off SSH password logins: line 2: Bad configuration option");
    EXPECT_TRUE(mac_agent_setup::doneMarkerExists(bundle()));
}

// The error text is normally what the command printed. With nothing printed, the exit status takes
// its place, so the message is never empty.
TEST_F(GuestCopyScript, SudoWithoutOutputNamesItsStatus) {
    write(root() / ".password", "another\n");
    stub("sudo", "exit 5");
    EXPECT_EQ(failureOf([&] {
                  mac_agent_setup::disablePasswordLogins("192.168.64.7", "alice", "s3cret pass", knownHosts(), context_);
              },
                        MacAgentSetupError::Kind::failed),
              "sudo exited 5");
}

// Both errors count as blocked, and alternating between them doesn't restart the count. The fourth
// attempt throws at once, so there are three sleeps of 5 s between four attempts. Just the first
// attempt logs, hence the text of EHOSTUNREACH.
TEST_F(MacAgentSetup, FourBlockedAttemptsInARowMeanTheLocalNetworkIsRefused) {
    connectResults = {EHOSTUNREACH, EPERM, EHOSTUNREACH, EPERM};
    auto context = this->context();
    EXPECT_EQ(failureOf([&] { mac_agent_setup::run(request(), progress, context); }, MacAgentSetupError::Kind::failed),
              "macOS isn't letting Corvane reach the virtual machine over the local network. Allow Corvane under "
              "System Settings → Privacy & Security → Local Network, then try again.");
    EXPECT_EQ(connects, 4);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>(3, 5s)));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "Agent setup for \"Mac VM\": waiting for SSH (address 192.168.64.7, port 22: " +
                           std::string(std::strerror(EHOSTUNREACH)) + ").");
}

// Three blocked attempts, one refused, three blocked: a refusal shows that the network lets
// packets through, so the count restarts and never reaches four. Without the restart the fifth
// attempt would end the run. The eighth finds the list used up and connects.
TEST_F(MacAgentSetup, ARefusedConnectionEndsARunOfBlockedOnes) {
    connectResults = {EPERM, EPERM, EPERM, ECONNREFUSED, EPERM, EPERM, EPERM};
    auto context = this->context();
    EXPECT_TRUE(mac_agent_setup::run(request(), progress, context));
    EXPECT_EQ(connects, 8);
    // Attempts 1 and 7 log, with the connection's error.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1], "Agent setup for \"Mac VM\": waiting for SSH (address 192.168.64.7, port 22: " +
                           std::string(std::strerror(EPERM)) + ").");
}

// At 5 s a step, 1200 s make 240 attempts. One in six is logged, starting with the first (1, 7, 13
// up to 235), which gives 40 lines. Without an address no connection is tried.
TEST_F(MacAgentSetup, WithoutAnAddressItWaitsUntilTheDeadline) {
    addressMissingFor = 1'000'000;
    auto context = this->context();
    EXPECT_EQ(failureOf([&] { mac_agent_setup::run(request(), progress, context); },
                        MacAgentSetupError::Kind::noAddress),
              "The VM never answered on SSH (port 22).");
    EXPECT_EQ(elapsed, 1200s);
    EXPECT_EQ(connects, 0);
    ASSERT_EQ(logs.size(), 40u);
    EXPECT_EQ(logs[0], "Agent setup for \"Mac VM\": waiting for SSH (address unknown).");
}

// A stopped VM ends the wait with its own text instead of letting it run to the deadline.
TEST_F(MacAgentSetup, AVMThatStopsEndsTheWaits) {
    running = false;
    auto context = this->context();
    EXPECT_EQ(failureOf([&] { mac_agent_setup::run(request(), progress, context); }, MacAgentSetupError::Kind::failed),
              "The VM stopped before the agent was set up; it's tried again on the next start.");
}

// The guest answers on SSH at once, so the whole 300 s are spent waiting for the agent. The marker
// is written after that wait, so a set-up that fails here isn't recorded as done.
TEST_F(MacAgentSetup, AnAgentThatNeverConnectsFailsAfterFiveMinutes) {
    agentLateBy = 1'000'000;
    auto context = this->context();
    EXPECT_EQ(failureOf([&] { mac_agent_setup::run(request(), progress, context); }, MacAgentSetupError::Kind::failed),
              "The agent was installed and opened but hasn't connected; open Corvane Agent in the guest once (it "
              "registers itself as a login item).");
    EXPECT_EQ(elapsed, 300s);
    EXPECT_FALSE(mac_agent_setup::doneMarkerExists(bundle()));
}

TEST_F(MacAgentSetup, WaitForSSHRetriesOnlyWhileSSHIsNotReady) {
    auto context = this->context();
    int tries = 0;
    // The step fails twice and succeeds on the third try, with a 10 s sleep after each failure.
    mac_agent_setup::waitForSSH("Mac VM", [] { return true; }, [&] {
        if (++tries < 3) throw MacAgentSetupError::sshUnavailable("first line\nkex_exchange_identification: read\n\n");
    }, context);
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{10s, 10s}));
    // One line for two failures: the first is logged, the second isn't. The text shown is the last
    // line that isn't empty, so "first line" and the trailing line feeds are dropped.
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "Agent setup for \"Mac VM\": SSH isn't ready yet (attempt 1): kex_exchange_identification: read"}));

    // A step that keeps failing turns from sshUnavailable into the failed kind once the time is
    // up, so a caller won't take it for something to retry. The last error's text is kept.
    EXPECT_EQ(failureOf([&] {
                  mac_agent_setup::waitForSSH("Mac VM", [] { return true; }, [] {
                      throw MacAgentSetupError::sshUnavailable("Connection reset");
                  }, context);
              },
                        MacAgentSetupError::Kind::failed),
              "SSH in Mac VM didn't become usable: Connection reset");
    // An error of another kind leaves waitForSSH unchanged, in kind and in text.
    EXPECT_EQ(failureOf([&] {
                  mac_agent_setup::waitForSSH("Mac VM", [] { return true; }, [] {
                      throw MacAgentSetupError::passwordRefused("permission denied");
                  }, context);
              },
                        MacAgentSetupError::Kind::passwordRefused),
              "The guest refused the account's password: permission denied");
}

// The override points at a file that doesn't exist, so the launch itself fails. runSSH reports
// this like a command that ended with 1, and its callers need no second way of handling errors.
TEST_F(MacAgentSetup, AMissingSSHIsStatusOneWithItsDescription) {
    platform::setToolOverride(mac_agent_setup::kSSHTool, tools() / "no-such-ssh");
    const auto outcome = mac_agent_setup::runSSH("192.168.64.7", "alice", knownHosts(), "true", std::nullopt, context());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_FALSE(outcome.output.empty());
}

TEST_F(MacAgentSetup, TheKeyListStartsWithTheRunnersKeyThenTheUsersOwn) {
    const std::string rsa =
        "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQCqtVdEMGObfzSy1fkyifyvcWQ1ocz6+i5L2ueBFw/loCI7xkODRQ75XaA6+ogHgocxsUgkn11GW"
        "qZNl90TvwkpVbaDg64Fy42lh/egx1gdB/TGyEb6T6Wh1bkQUCuK7GZue4OAgsdcc9FfuiidqDYe1BqamUf1bMuCeUy1KS23oQ== me@laptop";
    // The file ends in a line feed, but the returned line must equal the bare text, so line ends
    // are trimmed when keys are read.
    write(home() / ".ssh/id_rsa.pub", rsa + "\n");
    const auto keys = mac_agent_setup::ensureOwnKey(context());
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].rfind("ssh-ed25519 ", 0), 0u);
    EXPECT_EQ(keys[1], rsa);
    // Made once: a second call reads the same key.
    EXPECT_EQ(mac_agent_setup::ensureOwnKey(context()), keys);

    write(tools() / "ssh-keygen", "#!/bin/sh\nexit 1\n", 0755);
    platform::setToolOverride(mac_agent_setup::kSSHKeygenTool, tools() / "ssh-keygen");
    // The public file stays in place: a missing private key alone must lead to ssh-keygen, whose
    // failure is then reported instead of returning the leftover public line.
    fs::remove(home() / ".corvane/ssh/id_ed25519");
    EXPECT_EQ(failureOf([&] { mac_agent_setup::ensureOwnKey(context()); }, MacAgentSetupError::Kind::failed),
              "ssh-keygen couldn't make Corvane's key.");
}

}  // namespace
}  // namespace corvane::runner
