#include "agents/linux/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "agents/linux/simulated_guest.h"

namespace corvane::agent {
namespace {

using testing::SimulatedGuest;

TEST(Token, ReadFromTheSharedSecretsFolder) {
    SimulatedGuest guest;
    Logger log;
    guest.write("/run/corvane/secrets/token.txt", "  00112233445566778899aabbccddeeff\n");
    EXPECT_EQ(loadToken(log, std::chrono::milliseconds(1)), "00112233445566778899aabbccddeeff");
}

TEST(Token, TheShareIsMountedWhenMissingAndAnEmptyTokenIsNone) {
    SimulatedGuest guest;
    Logger log(true);
    testing::LogLines lines(log);
    guest.recordingStub("mount", "echo 'no such device' >&2; exit 32");
    guest.write("/run/corvane/secrets/token.txt", "\n");
    EXPECT_EQ(loadToken(log, std::chrono::milliseconds(1)), std::nullopt);
    EXPECT_EQ(guest.calls("mount").size(), 5u);
    EXPECT_EQ(guest.calls("mount")[0], "-t virtiofs com.halvorn.corvane.secrets /run/corvane/secrets");
    EXPECT_TRUE(lines.has("DEBUG [Agent] secrets mount: exit status 32 no such device"));
    // A share that mounts on the second attempt gives its token.
    guest.stub("mount", "echo token-after-mount > \"$CORVANE_SYSTEM_ROOT/run/corvane/secrets/token.txt\"");
    EXPECT_EQ(loadToken(log, std::chrono::milliseconds(1)), "token-after-mount");
}

// The agent serves its ports only once it has its token: a share it just
// mounted is read at once, not after the pause meant for a share whose
// device isn't there yet. The pause here is an hour, so a look that waits
// it out can't pass; the one mount is a stub that puts the token in place.
TEST(Token, AShareJustMountedIsReadWithoutThePause) {
    SimulatedGuest guest;
    Logger log;
    guest.recordingStub("mount", "echo token-of-the-share > \"$CORVANE_SYSTEM_ROOT/run/corvane/secrets/token.txt\"");
    auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
    auto loaded = outcome->get_future();
    // Detached: a wrong look would sleep on long after the test ended.
    std::thread([outcome, &log] { outcome->set_value(loadToken(log, std::chrono::hours(1))); }).detach();
    ASSERT_EQ(loaded.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the token was looked for again only after the pause";
    EXPECT_EQ(loaded.get(), "token-of-the-share");
    EXPECT_EQ(guest.calls("mount").size(), 1u);
}

// Without a share the agent serves without a token after its five looks,
// each but the last followed by the pause: nothing is gained by a pause
// after the last. Timed from the fifth mount to the answer, which is the
// end of a stub's run, against a pause of 3 s (half of it is the margin
// a busy machine gets).
TEST(Token, NoPauseFollowsTheLastLook) {
    SimulatedGuest guest;
    Logger log;
    guest.recordingStub("mount", "exit 32");
    using Clock = std::chrono::steady_clock;
    auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
    auto loaded = outcome->get_future();
    std::thread([outcome, &log] { outcome->set_value(loadToken(log, std::chrono::seconds(3))); }).detach();
    // The calls are a file the stub appends to: looked at until the fifth is there.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (guest.calls("mount").size() < 5 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(guest.calls("mount").size(), 5u);
    const auto fifth = Clock::now();
    ASSERT_EQ(loaded.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_LT(Clock::now() - fifth, std::chrono::milliseconds(1500)) << "the last look was followed by the pause";
    EXPECT_EQ(loaded.get(), std::nullopt);
}

TEST(SessionConfigParsing, UnsafeMountPointsAreDroppedAndParentsComeFirst) {
    const auto config = parseSessionConfig(R"({"mounts":[
        {"tag":"c","path":"/a/b/c"},{"tag":"a","path":"/a","readOnly":true},{"tag":"b","path":"/a/b"},
        {"tag":"home","path":"/home/"},{"tag":"root","path":"/"},{"tag":"etc","path":"/mnt/../etc"},
        {"tag":"var","path":"/var/lib/x"},{"tag":"usr","path":"/usr"},{"tag":"usr2","path":"/usr2"},
        {"tag":"","path":"/srv/x"},{"tag":"rel","path":"srv"},{"tag":"projects","path":"/home/alice//Projects/"},
        {"tag":"run","path":"/run/x"}],"rosettaTag":"rosetta","other":1})");
    std::vector<std::string> order;
    for (const auto& m : config.mounts) order.push_back(m.tag + "=" + m.path + (m.readOnly ? ":ro" : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"a=/a:ro", "usr2=/usr2", "b=/a/b", "c=/a/b/c", "projects=/home/alice/Projects"}));
    EXPECT_EQ(config.rosettaTag, "rosetta");
    EXPECT_TRUE(parseSessionConfig("{}").mounts.empty());
    EXPECT_THROW(parseSessionConfig(R"({"mounts":"no"})"), std::exception);
    EXPECT_THROW(parseSessionConfig("not json"), std::exception);
}

TEST(SessionConfigApplying, SharesAreMountedOnceAndFailuresAreWarned) {
    SimulatedGuest guest;
    Logger log;
    testing::LogLines lines(log);
    guest.recordingStub("mount", "case \"$*\" in *bad*) echo refused; exit 1;; esac");
    guest.write("/proc/self/mounts", "share /srv/already virtiofs rw 0 0\n");
    guest.write("/run/corvane/secrets/session.json",
                R"({"mounts":[{"tag":"p","path":"/srv/projects","readOnly":true},{"tag":"q","path":"/srv/already"},
                   {"tag":"bad","path":"/srv/bad"}]})");
    applySessionConfig(log);
    EXPECT_EQ(guest.calls("mount"), (std::vector<std::string>{"-t virtiofs -o ro p /srv/projects", "-t virtiofs bad /srv/bad"}));
    EXPECT_TRUE(lines.has("INFO [Session] mounted p at /srv/projects (read-only)"));
    EXPECT_TRUE(lines.has("WARN [Session] mounting share bad at /srv/bad failed: exit status 1 refused"));
    guest.write("/run/corvane/secrets/session.json", "[");
    applySessionConfig(log);
    EXPECT_TRUE(startsWith(lines.lines().back(), "WARN [Session] unreadable session.json: "));
}

TEST(Rosetta, TheRegistrationLineIsExact) {
    const std::string line = rosettaRegistration();
    EXPECT_EQ(line,
              ":rosetta:M::\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x3e\\x00:"
              "\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:"
              "/run/corvane/rosetta/rosetta:OCF");
    const auto parts = split(line, ':');
    EXPECT_EQ(parts[4].size(), 71u);
    EXPECT_EQ(parts[5].size(), 80u);
}

TEST(Rosetta, RegisteredAfterTheShareIsMounted) {
    SimulatedGuest guest;
    Logger log;
    testing::LogLines lines(log);
    guest.recordingStub("mount", "case \"$*\" in *context=*) exit 1;; esac");
    guest.write("/sys/fs/selinux/enforce", "1");
    guest.write("/proc/sys/fs/binfmt_misc/register", "");
    guest.write("/proc/sys/kernel/osrelease", "6.8.0");
    registerRosetta("rosetta-tag", log);
    EXPECT_EQ(guest.calls("mount"),
              (std::vector<std::string>{"-t virtiofs -o ro,context=system_u:object_r:container_ro_file_t:s0 rosetta-tag /run/corvane/rosetta",
                                        "-t virtiofs -o ro rosetta-tag /run/corvane/rosetta"}));
    EXPECT_EQ(guest.read("/proc/sys/fs/binfmt_misc/register"), rosettaRegistration());
    EXPECT_TRUE(lines.has("INFO [Session] Rosetta registered for x86-64 binaries"));
    // Registered already: nothing is mounted again.
    guest.write("/proc/sys/fs/binfmt_misc/rosetta", "enabled");
    registerRosetta("rosetta-tag", log);
    EXPECT_EQ(guest.calls("mount").size(), 2u);
}

TEST(Rosetta, NeverOnAnOracleKernel) {
    SimulatedGuest guest;
    Logger log;
    testing::LogLines lines(log);
    guest.recordingStub("mount");
    guest.write("/proc/sys/kernel/osrelease", "5.15.0-200.el9uek.aarch64");
    registerRosetta("rosetta-tag", log);
    EXPECT_TRUE(guest.calls("mount").empty());
    EXPECT_TRUE(lines.has("WARN [Session] Rosetta doesn't run on Oracle's UEK kernel; boot the Red Hat compatible kernel to run x86-64 programs"));
}

TEST(HostAlias, TheGatewayComesFromTheFirstNonZeroDefaultRoute) {
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n";
    EXPECT_EQ(defaultGateway(header + "eth0\t00000000\t0140A8C0\t0003\t0\t0\t100\t00000000\n"), "192.168.64.1");
    EXPECT_EQ(defaultGateway(header + "eth0\t00000000\t00000000\t0001\n"), "");
    EXPECT_EQ(defaultGateway(header + "eth0\t0040A8C0\t0140A8C0\t0001\neth1\t00000000\t00000000\neth2\t00000000\t0102000A\n"), "10.0.2.1");
    EXPECT_EQ(defaultGateway("eth0\t00000000\t0140A8C0\n"), "");  // the first line is the header
}

TEST(HostAlias, OneMarkedLineFollowsTheGateway) {
    struct Case {
        std::string hosts, gateway, expected;
    } cases[] = {
        {"", "192.168.64.1", "\n192.168.64.1\thost.corvane host.tarn # corvane-agent\n"},
        {"127.0.0.1 localhost\n10.0.0.1\thost.corvane host.tarn # corvane-agent\n::1 localhost\n"
         "10.0.0.2\thost.corvane host.tarn # corvane-agent\n\n\n",
         "192.168.64.1", "127.0.0.1 localhost\n::1 localhost\n192.168.64.1\thost.corvane host.tarn # corvane-agent\n"},
        {"127.0.0.1 localhost\n10.0.0.1\thost.corvane host.tarn # corvane-agent\n", "", "127.0.0.1 localhost\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(withHostAlias(c.hosts, c.gateway), c.expected) << c.hosts;
}

TEST(HostAlias, TheHostsFileIsReplacedByARenameUnlessItIsAMountPoint) {
    SimulatedGuest guest;
    Logger log;
    guest.write("/proc/net/route", "Iface\tDestination\tGateway\neth0\t00000000\t0140A8C0\n");
    guest.write("/etc/hosts", "127.0.0.1 localhost\n", 0644);
    struct stat before{}, after{};
    ::stat(guest.host("/etc/hosts").c_str(), &before);
    updateHostAlias(log);
    ::stat(guest.host("/etc/hosts").c_str(), &after);
    EXPECT_EQ(guest.read("/etc/hosts"), "127.0.0.1 localhost\n192.168.64.1\thost.corvane host.tarn # corvane-agent\n");
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0644u);
    EXPECT_FALSE(guest.exists("/etc/.hosts.corvane-agent"));
    // Unchanged text: not rewritten.
    updateHostAlias(log);
    ::stat(guest.host("/etc/hosts").c_str(), &before);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // A hosts file mounted into the guest is rewritten in place.
    guest.write("/proc/self/mounts", "/dev/vda1 /etc/hosts ext4 rw 0 0\n");
    guest.write("/proc/net/route", "Iface\tDestination\tGateway\n");
    updateHostAlias(log);
    ::stat(guest.host("/etc/hosts").c_str(), &before);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(guest.read("/etc/hosts"), "127.0.0.1 localhost\n");
}

}  // namespace
}  // namespace corvane::agent
