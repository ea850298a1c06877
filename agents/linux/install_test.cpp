/*
 * Runs install, uninstall and the disc update against a simulated guest, whose files live under a
 * root of their own and whose system commands are stubs that record their arguments. install and
 * uninstall go through testing::runProgram and are judged by exit status, output, the files left
 * and the order of recorded calls; configuredUser, ensureLine, isAccountName and
 * updateFromToolsDisc are called directly. A test picks the init system by what it puts in the
 * guest: the /run/systemd/system directory for systemd, an rc-update stub for OpenRC, neither for
 * none.
 */
#include "agents/linux/install.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agents/linux/simulated_guest.h"

namespace corvane::agent {
namespace {

using testing::SimulatedGuest;

// A second copy of systemdUnit's text, not a call to it, so a change to the unit fails here until
// both agree.
const std::string kUnit =
    "[Unit]\n"
    "Description=Corvane guest agent\n"
    "Documentation=https://corvane.app/docs/guest-tools\n"
    "# Only meaningful inside a Virtualization.framework guest.\n"
    "ConditionVirtualization=vm\n"
    "After=local-fs.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStartPre=-/sbin/modprobe vmw_vsock_virtio_transport\n"
    "ExecStart=/usr/local/bin/corvane-agent run\n"
    "Restart=always\n"
    "RestartSec=2\n"
    "# Root: it mounts the secrets share, sets the clock, trims filesystems and\n"
    "# delivers received files into users' homes.\n"
    "User=root\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Compared byte for byte with the installed script, tabs included; has to change together with
// openRCScript.
const std::string kOpenRC =
    "#!/sbin/openrc-run\n"
    "name=\"Corvane guest agent\"\n"
    "description=\"Clipboard, file transfer, port forwarding and status for Corvane\"\n"
    "command=\"/usr/local/bin/corvane-agent\"\n"
    "command_args=\"run\"\n"
    "supervisor=\"supervise-daemon\"\n"
    "respawn_delay=2\n"
    "output_log=\"/var/log/corvane-agent.log\"\n"
    "error_log=\"/var/log/corvane-agent.log\"\n"
    "\n"
    "depend() {\n"
    "\tneed localmount\n"
    "\tafter bootmisc\n"
    "}\n"
    "\n"
    "start_pre() {\n"
    "\tmodprobe vmw_vsock_virtio_transport 2>/dev/null || true\n"
    "}\n";

// Takes a link's own mode, not its target's, and masks off the file type. A missing file leaves st
// zeroed and gives 0, which matches neither 0644 nor 0755.
mode_t modeOf(const std::string& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Starts with a known account and no init system, so each test adds the one it needs.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        guest_.write("/etc/passwd", "root:x:0:0::/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n");
        // A file inside makes the former home non-empty, so it takes a recursive removal to get
        // rid of it.
        guest_.write("/opt/corvane-agent/old-agent", "old");
    }
    SimulatedGuest guest_;
};

TEST_F(InstallTest, SystemdGetsTheUnitTheModuleFileTheConfigAndTheLink) {
    std::filesystem::create_directories(guest_.host("/run/systemd/system"));
    guest_.recordingStub("systemctl");
    // Present beside the systemd directory to show that systemd wins: its call list must stay
    // empty.
    guest_.recordingStub("rc-update");
    const auto outcome = testing::runProgram({"install", "--user", "alice"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Done. The Corvane guest agent is running.\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(guest_.read("/etc/systemd/system/corvane-agent.service"), kUnit);
    EXPECT_EQ(guest_.read("/etc/modules-load.d/corvane-vsock.conf"), "vmw_vsock_virtio_transport\n");
    EXPECT_EQ(guest_.read("/etc/corvane/agent.conf"), "user=alice\n");
    EXPECT_EQ(modeOf(guest_.host("/etc/corvane/agent.conf")), 0644u);
    // The link must hold the guest's path, without the simulated root in front.
    EXPECT_EQ(std::filesystem::read_symlink(guest_.host("/usr/local/bin/corvane-send")), "/usr/local/bin/corvane-agent");
    std::ifstream built(CORVANE_AGENT_BINARY, std::ios::binary);
    std::ostringstream bytes;
    bytes << built.rdbuf();
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print two whole binaries.
    EXPECT_TRUE(guest_.read("/usr/local/bin/corvane-agent") == bytes.str());
    EXPECT_EQ(modeOf(guest_.host("/usr/local/bin/corvane-agent")), 0755u);
    // The temporary name is gone once the rename has taken place.
    EXPECT_FALSE(guest_.exists("/usr/local/bin/corvane-agent.new"));
    EXPECT_FALSE(guest_.exists("/opt/corvane-agent"));
    // The order counts: the reload has to come before the unit is enabled and restarted.
    EXPECT_EQ(guest_.calls("systemctl"),
              (std::vector<std::string>{"daemon-reload", "enable corvane-agent.service", "restart corvane-agent.service"}));
    EXPECT_TRUE(guest_.calls("rc-update").empty());
    EXPECT_EQ(configuredUser(), (GuestUser{"alice", 1000, 1000, "/home/alice"}));

    // Run again without a user: the configuration stays.
    EXPECT_EQ(testing::runProgram({"install"}).status, 0);
    EXPECT_EQ(guest_.read("/etc/corvane/agent.conf"), "user=alice\n");
}

TEST_F(InstallTest, AFailingStepIsNamedAndEndsTheInstall) {
    std::filesystem::create_directories(guest_.host("/run/systemd/system"));
    // The stub fails for "enable" alone and explains itself on standard error, which must show up
    // in the install's own message.
    guest_.recordingStub("systemctl", "[ \"$1\" = enable ] && { echo 'Failed to enable unit.' >&2; exit 1; }; exit 0");
    const auto outcome = testing::runProgram({"install", "--user=nobody-here"});
    EXPECT_EQ(outcome.status, 1);
    // Two different outcomes in one run: the unknown user is just a warning, the failed enable
    // ends the install.
    EXPECT_EQ(outcome.err,
              "corvane-agent install: no user \"nobody-here\"; continuing without a default user\n"
              "corvane-agent install: systemctl enable corvane-agent.service: exit status 1: Failed to enable unit.\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(guest_.exists("/etc/corvane/agent.conf"));
    // No restart follows the failed enable.
    EXPECT_EQ(guest_.calls("systemctl"), (std::vector<std::string>{"daemon-reload", "enable corvane-agent.service"}));
}

// From the guest's early boot: the account isn't made yet, and the boot step
// that runs the install comes before the service's own turn, so waiting for
// the service (a plain restart) would wait for the install's own step.
TEST_F(InstallTest, AnEarlyInstallKeepsTheAccountToComeAndStartsWithoutWaitingOrReloading) {
    std::filesystem::create_directories(guest_.host("/run/systemd/system"));
    guest_.recordingStub("systemctl");
    const auto outcome = testing::runProgram({"install", "--early", "--user", "carol"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Done. The Corvane guest agent starts with this boot.\n");
    EXPECT_EQ(outcome.err, "corvane-agent install: no user \"carol\" yet; received files go to it once it exists\n");
    EXPECT_EQ(guest_.read("/etc/systemd/system/corvane-agent.service"), kUnit);
    EXPECT_EQ(guest_.read("/etc/corvane/agent.conf"), "user=carol\n");
    // The guest has no earlier unit here, so there is nothing to reload.
    EXPECT_EQ(guest_.calls("systemctl"), (std::vector<std::string>{"enable --no-reload corvane-agent.service",
                                                                   "restart --no-block corvane-agent.service"}));
    // The account made later is the one files go to.
    EXPECT_EQ(configuredUser(), std::nullopt);
    // Only the account list changes; the configuration written above already names carol.
    guest_.write("/etc/passwd", "root:x:0:0::/root:/bin/sh\ncarol:x:1001:1001::/home/carol:/bin/sh\n");
    EXPECT_EQ(configuredUser(), (GuestUser{"carol", 1001, 1001, "/home/carol"}));

    // Again with the same unit: still no reload. With a unit of other text
    // (an older agent's), the manager reads the new one first.
    EXPECT_EQ(testing::runProgram({"install", "--early"}).status, 0);
    guest_.write("/etc/systemd/system/corvane-agent.service", "[Unit]\nDescription=older\n");
    EXPECT_EQ(testing::runProgram({"install", "-early"}).status, 0);
    // The calls of all three runs add up: two for the first, two for the second with the same
    // unit, and three for the last, where the older text brings a daemon-reload.
    EXPECT_EQ(guest_.calls("systemctl"),
              (std::vector<std::string>{"enable --no-reload corvane-agent.service", "restart --no-block corvane-agent.service",
                                        "enable --no-reload corvane-agent.service", "restart --no-block corvane-agent.service",
                                        "daemon-reload", "enable --no-reload corvane-agent.service",
                                        "restart --no-block corvane-agent.service"}));
    EXPECT_EQ(guest_.read("/etc/systemd/system/corvane-agent.service"), kUnit);
}

// A name that can't be an account's is never written into the configuration,
// early or not.
TEST_F(InstallTest, AnEarlyInstallKeepsOnlyANameAnAccountCanHave) {
    std::filesystem::create_directories(guest_.host("/run/systemd/system"));
    guest_.recordingStub("systemctl");
    // Each name breaks one rule: a line break that would add a "user=root" line, a capital, a
    // wrong first character (twice), 33 bytes. The empty name counts as no user given. The install
    // still succeeds each time.
    for (const std::string& name : std::vector<std::string>{"a\nuser=root", "Upper", "-dash", "1digit", std::string(33, 'a'), ""}) {
        SCOPED_TRACE(name);
        const auto outcome = testing::runProgram({"install", "--early", "--user=" + name});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_FALSE(guest_.exists("/etc/corvane/agent.conf")) << guest_.read("/etc/corvane/agent.conf");
    }
    // The last name is 26 letters and 6 digits, exactly the 32 allowed.
    for (const std::string_view good : {"dev", "_svc", "a.b-c_1", "abcdefghijklmnopqrstuvwxyz012345"})
        EXPECT_TRUE(isAccountName(good)) << good;
}

TEST_F(InstallTest, OpenRCGetsItsScriptAndTheModulesLine) {
    // With no /run/systemd/system directory, finding this stub is what makes detectInit answer
    // OpenRC.
    guest_.recordingStub("rc-update");
    guest_.recordingStub("rc-service");
    // No line end after "loop", so the first run has to add one before its own line.
    guest_.write("/etc/modules", "loop");
    const auto outcome = testing::runProgram({"install"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(guest_.read("/etc/init.d/corvane-agent"), kOpenRC);
    EXPECT_EQ(modeOf(guest_.host("/etc/init.d/corvane-agent")), 0755u);
    // Checked before the second run below, which would add its own calls to the list.
    EXPECT_EQ(guest_.calls("rc-update"), (std::vector<std::string>{"add corvane-agent default"}));
    EXPECT_EQ(guest_.calls("rc-service"), (std::vector<std::string>{"corvane-agent restart"}));
    EXPECT_EQ(testing::runProgram({"install"}).status, 0);
    // After two installs the module is listed once.
    EXPECT_EQ(guest_.read("/etc/modules"), "loop\nvmw_vsock_virtio_transport\n");
}

TEST_F(InstallTest, WithoutAnInitSystemOrRootNothingIsStarted) {
    const auto none = testing::runProgram({"install"});
    EXPECT_EQ(none.status, 1);
    // By this point the binary is installed; the status tells that no service was set up.
    EXPECT_EQ(none.err, "corvane-agent install: no systemd or OpenRC found; start `corvane-agent run` from your init system.\n");
    ::chmod(guest_.root().c_str(), 0755);
    // Run as a user other than root, with the guest's root folder opened up just before so that
    // this user can get into it.
    const auto user = testing::runProgram({"install"}, 65534);
    EXPECT_EQ(user.status, 1);
    EXPECT_EQ(user.err, "corvane-agent install must run as root (try: sudo …)\n");
    // A refused option has a status of its own, apart from the 1 of a failed step.
    EXPECT_EQ(testing::runProgram({"install", "--colour"}).status, 2);
    const auto uninstall = testing::runProgram({"uninstall"}, 65534);
    EXPECT_EQ(uninstall.status, 1);
    EXPECT_EQ(uninstall.err, "corvane-agent uninstall must run as root\n");
}

TEST_F(InstallTest, UninstallRemovesWhatInstallWrote) {
    std::filesystem::create_directories(guest_.host("/run/systemd/system"));
    guest_.recordingStub("systemctl");
    guest_.recordingStub("umount");
    ASSERT_EQ(testing::runProgram({"install", "--user", "alice"}).status, 0);
    // uninstall calls umount only when the secrets share is listed as mounted, which this line
    // arranges.
    guest_.write("/proc/self/mounts", "com.halvorn.corvane.secrets /run/corvane/secrets virtiofs rw 0 0\n");
    // The extra argument must make no difference.
    const auto outcome = testing::runProgram({"uninstall", "ignored"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "Corvane guest agent removed.\n");
    for (const char* path : {"/usr/local/bin/corvane-agent", "/usr/local/bin/corvane-send", "/etc/corvane/agent.conf",
                             "/etc/systemd/system/corvane-agent.service", "/etc/modules-load.d/corvane-vsock.conf"})
        EXPECT_FALSE(guest_.exists(path)) << path;
    // The file goes, its folder stays.
    EXPECT_TRUE(guest_.exists("/etc/corvane"));
    // The reload is the last call, after the unit file has been deleted.
    EXPECT_EQ(guest_.calls("systemctl").back(), "daemon-reload");
    EXPECT_EQ(guest_.calls("umount"), (std::vector<std::string>{"/run/corvane/secrets"}));
}

TEST(ConfiguredUser, TheKeyMustBeExactlyUser) {
    SimulatedGuest guest;
    guest.write("/etc/passwd", "alice:x:1000:1000::/home/alice:/bin/sh\n");
    // Spaces around the line are accepted, spaces around "=" are not. "users=alice" shows that a
    // longer key doesn't match, and "user=bob" that a well-formed line still needs an account that
    // exists.
    for (const auto& [text, expected] : std::vector<std::pair<std::string, bool>>{
             {"user=alice\n", true}, {"  user=alice  \n", true}, {"user = alice\n", false}, {"# x\nuser=alice", true},
             {"user=bob\n", false}, {"users=alice\n", false}}) {
        guest.write("/etc/corvane/agent.conf", text);
        EXPECT_EQ(configuredUser().has_value(), expected) << text;
    }
}

// The guest-tools disc: a read-only optical drive with the candidate agent.
class ToolsDiscTest : public ::testing::Test {
protected:
    // Sets up a disc that passes every check, so that a test can spoil one condition at a time.
    void SetUp() override {
        // Answers the listing form from a file the tests can rewrite; for -L it prints nothing.
        guest_.stub("blkid", "[ \"$1\" = -o ] && cat \"$CORVANE_SYSTEM_ROOT/disc-devices\"; exit 0");
        guest_.write("/disc-devices", "/dev/sr0\n");
        // The device node must exist, because its path is resolved before it is judged.
        guest_.write("/dev/sr0", "");
        guest_.write("/sys/class/block/sr0/ro", "1\n");
        // The candidate is a script that reports build 50 and, asked to install, only leaves a
        // line in calls/candidate. That line is the proof that it was run.
        guest_.write("/disc/CorvaneGuestLinux/corvane-agent",
                     "#!/bin/sh\n[ \"$1\" = version ] && echo 'CorvaneAgentLinux 27.0.0-50 (protocol 1.0)'\n"
                     "[ \"$1\" = install ] && echo installed >> \"$CORVANE_SYSTEM_ROOT/calls/candidate\"\nexit 0\n",
                     0755);
        // The fourth argument is the mount folder: "-o", the options, the device, the folder.
        // Copying the disc's files there stands for mounting it.
        guest_.recordingStub("mount", "cp -r \"$CORVANE_SYSTEM_ROOT/disc/.\" \"$CORVANE_SYSTEM_ROOT$4\"");
        // Empties the folder again, so that the rmdir after it can succeed.
        guest_.recordingStub("umount", "rm -rf \"$CORVANE_SYSTEM_ROOT$1\"/*");
        // copyExecutable doesn't create the folder it copies into.
        std::filesystem::create_directories(guest_.host("/usr/local/bin"));
    }
    SimulatedGuest guest_;
    Logger log_;
    // Declared after log_, which has to exist before this is built from it.
    testing::LogLines lines_{log_};
};

TEST_F(ToolsDiscTest, ThisBuildHasNoBuildNumberSoTheDiscIsNeverMounted) {
    // "beta2-43" yields no build number, so the update returns before it looks for a disc.
    updateFromToolsDisc(log_, "27.0.0-beta2-43");
    EXPECT_TRUE(guest_.calls("mount").empty());
    EXPECT_TRUE(guest_.calls("candidate").empty());
}

TEST_F(ToolsDiscTest, ANewerAgentOnATrustedDiscIsInstalledOncePerBoot) {
    updateFromToolsDisc(log_, "27.0.0-43");
    ASSERT_EQ(guest_.calls("mount").size(), 1u);
    // Only the start is compared, because mkdtemp picks the last characters. The single call shows
    // that the first set of options was enough.
    EXPECT_TRUE(startsWith(guest_.calls("mount")[0], "-o ro,norock,nosuid,nodev /dev/sr0 /run/corvane/tools-"));
    EXPECT_EQ(guest_.calls("candidate"), (std::vector<std::string>{"installed"}));
    // Written before the install, and what stops the next call.
    EXPECT_TRUE(guest_.exists("/run/corvane/update-tried-27.0.0-50"));
    EXPECT_FALSE(guest_.exists("/usr/local/bin/.corvane-agent.update"));
    EXPECT_TRUE(lines_.has("WARN [Update] updating the Corvane agent from 27.0.0-43 to 27.0.0-50, from the guest-tools disc"));
    // The disc still offers build 50, but its marker exists, so the count stays at one.
    updateFromToolsDisc(log_, "27.0.0-43");
    EXPECT_EQ(guest_.calls("candidate").size(), 1u);
    // Refused by the version comparison, before the marker is looked at: 50 is not newer than 50.
    updateFromToolsDisc(log_, "27.0.0-50");  // not newer
    EXPECT_EQ(guest_.calls("candidate").size(), 1u);
}

TEST_F(ToolsDiscTest, OnlyASoleReadOnlyHostDeviceWithARegularFileIsTrusted) {
    // Each case changes the good disc from SetUp and must be refused before the mount.
    struct Case {
        std::string what;
        std::function<void()> arrange;
    } cases[] = {
        {"writable device", [&] { guest_.write("/sys/class/block/sr0/ro", "0\n"); }},
        {"two labelled devices", [&] { guest_.write("/disc-devices", "/dev/sr0\n/dev/sdb\n"); }},
        {"loop device", [&] {
             guest_.write("/disc-devices", "/dev/loop0\n");
             guest_.write("/dev/loop0", "");
             // Marked read-only, so that nothing but the device's kind can be the reason for the
             // refusal.
             guest_.write("/sys/class/block/loop0/ro", "1\n");
         }},
        {"device-mapper through a label link", [&] {
             guest_.write("/disc-devices", "/dev/disk/by-label/CORVANE_AGENT\n");
             guest_.write("/dev/dm-0", "");
             guest_.write("/sys/class/block/dm-0/ro", "1\n");
             std::filesystem::create_directories(guest_.host("/dev/disk/by-label"));
             // The label link's own name has none of the refused prefixes; the case passes only if
             // the link is followed to dm-0. The target is a host path because it is resolved on
             // the host.
             std::filesystem::create_symlink(guest_.host("/dev/dm-0"), guest_.host("/dev/disk/by-label/CORVANE_AGENT"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Writes the good disc's files again after the previous case. The recorded calls are
        // cleared as well, so the checks below see this case alone.
        SetUp();
        std::filesystem::remove_all(guest_.root() / "calls");
        std::filesystem::create_directories(guest_.root() / "calls");
        c.arrange();
        updateFromToolsDisc(log_, "27.0.0-43");
        EXPECT_TRUE(guest_.calls("mount").empty());
        EXPECT_TRUE(guest_.calls("candidate").empty());
    }
    // A link in place of the executable is not copied, so nothing runs.
    SetUp();
    std::filesystem::remove_all(guest_.root() / "calls");
    std::filesystem::create_directories(guest_.root() / "calls");
    // The executable moves elsewhere on the disc and the link leads to it, so the link's target
    // exists and the refusal is due to the link itself.
    std::filesystem::rename(guest_.host("/disc/CorvaneGuestLinux/corvane-agent"), guest_.host("/disc/real-agent"));
    std::filesystem::create_symlink("../real-agent", guest_.host("/disc/CorvaneGuestLinux/corvane-agent"));
    updateFromToolsDisc(log_, "27.0.0-43");
    // The device is accepted and mounted this time; it is the copy that fails.
    EXPECT_EQ(guest_.calls("mount").size(), 1u);
    EXPECT_TRUE(guest_.calls("candidate").empty());
    EXPECT_FALSE(guest_.exists("/usr/local/bin/.corvane-agent.update"));
}

TEST(EnsureLine, AddsALineOnceAfterAMissingLineEnd) {
    SimulatedGuest guest;
    // ensureLine creates a missing file but not its folder.
    std::filesystem::create_directories(guest.host("/etc"));
    ensureLine("/etc/modules", "vmw_vsock_virtio_transport");
    EXPECT_EQ(guest.read("/etc/modules"), "vmw_vsock_virtio_transport\n");
    // The line is there with spaces around it and no line end: it counts as present, and the file
    // must stay untouched to the byte.
    guest.write("/etc/modules", "loop\n  vmw_vsock_virtio_transport  ");
    ensureLine("/etc/modules", "vmw_vsock_virtio_transport");
    EXPECT_EQ(guest.read("/etc/modules"), "loop\n  vmw_vsock_virtio_transport  ");
}

}  // namespace
}  // namespace corvane::agent
