// The QEMU engine's vmnet and bridged attachments with a real guest: in a
// network namespace of the test's own, the test guest's NIC is a port of a
// vmnet network (a tap from the fabric's daemon, given to qemu as its
// descriptor), leases its reservation from the network's DHCP server and
// reaches the gateway; or it is bridged to one end of a veth pair and leases
// from a peer's DHCP server at the other end, in the peer's namespace, and
// reaches the peer. Skipped, saying why, without root, a namespace, the
// fabric's tools, qemu or the test guest.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/foundation/files.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vmnet/fabric_protocol.h"
#include "platform/vmnet/vmnet.h"
#include "platform/vz/machine.h"
#include "platform/vz/qemu_test_support.h"
#include "platform/vz/vz_testing.h"

namespace corvane::vz {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Its presence, not its value, tells the two runs of a test apart: the outer run sets it just
// before starting the same program under `unshare -n`, and the inner run finds it in its inherited
// environment and goes on to the test's body.
constexpr const char* kInside = "CORVANE_VZ_NETWORK_TEST_INSIDE";

// Drops the exit status and standard error, so a command that failed looks like one that printed
// little or nothing. Where success matters, the tests call runProcess themselves and check
// exitStatus.
std::string outputOf(const std::string& program, const std::vector<std::string>& arguments)
{
    return platform::runProcess(program, arguments).standardOutput;
}

// A text snapshot meant for comparing as a whole: one line per link, flags and state included,
// then the names of the nftables tables. Rules inside a table aren't in it.
std::string machineNetworking()
{
    return outputOf("/usr/sbin/ip", {"-o", "link", "show"}) + outputOf("/usr/sbin/nft", {"list", "tables"});
}

// Gives the first obstacle found, or nullopt when there is none. The tests call it before
// inOwnNamespace, so it is asked in the outer run and again in the inner one, where the `unshare
// -n` trial makes a namespace from within a namespace.
std::optional<std::string> whyNoFabric()
{
    if (::geteuid() != 0) return "the fabric needs root for its namespace, bridge and taps";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no usable /dev/net/tun";
    for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/nft", "/usr/sbin/dnsmasq"})
        if (::access(tool, X_OK) != 0) return std::string(tool) + " isn't installed";
    if (platform::runProcess("/usr/bin/unshare", {"-n", "true"}).exitStatus != 0) return "unshare -n is not allowed here";
    return std::nullopt;
}

// Runs this test again inside `unshare -n` and checks the machine's own
// interfaces and tables are as they were; true inside.
bool inOwnNamespace()
{
    // The inner run. A new network namespace starts with its loopback interface down, so it is
    // brought up before the test goes on.
    if (std::getenv(kInside)) {
        (void)platform::runProcess("/usr/sbin/ip", {"link", "set", "lo", "up"});
        return true;
    }
    // The filter is the running test's full name, such as QEMUBridgedBootTest.AGuestBridged..., so
    // the inner run holds exactly this one test and needs no argument from the caller.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096] = {};
    // readlink writes no terminating zero; the path's length is n, which is why the string handed
    // to unshare is built from self and n.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        ADD_FAILURE() << "can't find this test program";
        return false;
    }
    const std::string before = machineNetworking();
    // The inode number of /proc/self/ns/net identifies a network namespace. It is read here, in
    // the outer run, because the same path read by the inner run would name the new namespace
    // instead of the machine's.
    struct stat own{};
    ::stat("/proc/self/ns/net", &own);
    ::setenv(kInside, "1", 1);
    ::setenv(vmnet::fabric::kMachineNamespaceVariable.data(), std::to_string(own.st_ino).c_str(), 1);
    // Both variables must be set by now for the child to inherit them, and are removed right
    // after. If kInside stayed set, the next test in this process would take itself for an inner
    // run and work on the machine's own network.
    const auto result = platform::runProcess("/usr/bin/unshare", {"-n", std::string(self, n), filter});
    ::unsetenv(kInside);
    ::unsetenv(vmnet::fabric::kMachineNamespaceVariable.data());
    std::cout << result.standardOutput << result.standardError;
    EXPECT_EQ(result.exitStatus, 0);
    // The exit status alone isn't enough: a run whose test was skipped also exits with 0, but
    // reports 0 tests passed. This makes a skip inside the namespace a failure outside it.
    EXPECT_THAT(result.standardOutput, HasSubstr("[  PASSED  ] 1 test"));
    EXPECT_EQ(machineNetworking(), before) << "the machine's own interfaces or tables changed";
    // False after a good inner run too. The caller just returns, and the outer test's verdict is
    // the expectations above.
    return false;
}

// A pid file's process if it is alive, else nullopt: a missing file, text that is no number (stoi
// throws) and a stale number all count as not running. "1234\n" reads as 1234, since stoi stops at
// the newline.
std::optional<pid_t> pidIn(const fs::path& file)
{
    auto text = platform::tryReadFile(file, 64);
    if (!text) return std::nullopt;
    try {
        const pid_t pid = std::stoi(*text);
        // Callers send signals to the result. To kill, 0 and negative numbers mean process groups
        // and 1 is init, so these are turned away. Signal 0 delivers nothing and just asks whether
        // the process exists.
        if (pid > 1 && ::kill(pid, 0) == 0) return pid;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

TEST(QEMUNetworkBootTest, AGuestOnAVmnetNetworkLeasesItsReservationAndReachesTheGateway)
{
    if (auto why = whyNoFabric()) GTEST_SKIP() << *why;
    if (auto why = qemu_testing::whyTheGuestCantBoot()) GTEST_SKIP() << *why;
    // The outer run ends here. Everything below happens in the inner process, so names such as
    // bridge100 and the 192.168.64 addresses can't collide with the machine's own.
    if (!inOwnNamespace()) return;
    testing::reset();
    platform::setToolOverride(vmnet::fabric::kDaemonTool,
                              corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/vmnetd");
    // The engine logs from its pump and watcher threads as well as while starting, so the list is
    // locked both when it grows and when it is searched.
    std::mutex loggedMutex;
    std::vector<std::string> logged;
    platform::setSystemLogHandler([&](const platform::SystemLogEntry& entry) {
        std::lock_guard lock(loggedMutex);
        logged.push_back(entry.message);
    });

    // A shared network whose reservation gives the guest's MAC its address.
    vmnet::Status status = 0;
    auto configuration = vmnet::networkConfigurationCreate(vmnet::Mode::shared, &status);
    vmnet::DHCPReservation reservation;
    reservation.etherAddress = {0x52, 0x54, 0x00, 0xc0, 0xff, 0xee};
    ::inet_pton(AF_INET, "192.168.64.7", &reservation.address);
    // The reservation has to be in the configuration before networkCreate is given it. Its six
    // bytes are the MAC the guest's network device gets below; if the two differed, the guest
    // would lease some other address.
    configuration->addDHCPReservation(reservation);
    auto network = vmnet::networkCreate(*configuration, &status);
    ASSERT_EQ(status, vmnet::kSuccess);

    testing::setGuestProfile("", qemu_testing::testGuestProfile(Seconds(90)));
    corvane::testing::TempDir folder;
    qemu_testing::Console console;
    VirtualMachineConfiguration c;
    c.cpuCount = 1;
    // In bytes: the engine divides by 1024 * 1024 for qemu's command line, so this becomes "-m
    // 512M".
    c.memorySize = 512ull << 20;
    c.label = "QEMU network guest";
    c.vmID = "6D1D3F2A-0000-4000-8000-0000000000E7";
    c.bootLoader = BootLoader{};
    c.platform = PlatformConfiguration{GenericPlatformConfiguration{}, std::nullopt};
    c.serialPorts.push_back(console.serialPort());
    c.networkDevices.push_back({*MACAddress::parse("52:54:00:c0:ff:ee"), NetworkDeviceAttachment::vmnetNetwork(network)});
    {
        // The machine lives in this inner block so that it is destroyed, and qemu with it, before
        // the network is let go and the daemon is ended below.
        auto machine = VirtualMachine::make(c);
        auto error = qemu_testing::runOnMain([&](Completion done) { machine->start(done); });
        // The streamed text is evaluated only when the assertion fails, so error is dereferenced
        // only when it holds one.
        ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
        ASSERT_TRUE(testing::waitUntilGuestReady(*machine, 120s)) << console.text();

        // qemu has the tap as its descriptor, and the tap is on the bridge.
        const auto status = vmnet::fabric::kernelNetworkingRefusal();
        EXPECT_FALSE(status);
        // `master bridge100` limits the list to the bridge's ports, so finding the tap's name here
        // shows it is attached and not merely present.
        const std::string links = outputOf("/usr/sbin/ip", {"-o", "link", "show", "master", "bridge100"});
        EXPECT_THAT(links, HasSubstr("vmtap100p0")) << links;
        {
            std::lock_guard lock(loggedMutex);
            // Matched as a whole string, so a change to the engine's wording must be made here
            // too. Had the device fallen back to user networking, the engine would have logged a
            // different note and this one would be absent.
            EXPECT_NE(std::find(logged.begin(), logged.end(),
                                "Network device 0 (52:54:00:c0:ff:ee) is a port of bridge100: its tap is on the network's bridge."),
                      logged.end());
        }

        // The guest's DHCP client leases its reservation; the lease reaches
        // the file guest address lookups read.
        const fs::path leases = platform::systemPath("/var/db/dhcpd_leases");
        bool leased = false;
        for (auto until = std::chrono::steady_clock::now() + 90s; !leased && std::chrono::steady_clock::now() < until;) {
            // The lease file writes the MAC's octets without leading zeros: 52:54:00 becomes
            // 52:54:0. The newline and tab in the searched text tie address and MAC to
            // neighbouring lines of one entry.
            leased = platform::tryReadFile(leases, 1 << 20).value_or("").find("ip_address=192.168.64.7\n\thw_address=1,52:54:0:c0:ff:ee") !=
                     std::string::npos;
            // Spins the main queue instead of sleeping, since the engine posts work there, such as
            // qemu's exit, while the test waits.
            if (!leased) qemu_testing::spinMain(200ms);
        }
        EXPECT_TRUE(leased) << platform::tryReadFile(leases, 1 << 20).value_or("(no lease file)") << console.text();

        // And it reaches the gateway through the bridge, once the guest has
        // its address: the server's lease comes before the guest's client
        // has set it, and a line typed before then can go unanswered on a
        // loaded machine.
        EXPECT_TRUE(console.waitFor("Corvane test guest lease: 192.168.64.7 on eth0", 0, 90s)) << console.text();
        const std::size_t from = console.text().size();
        console.type("ping -c 3 -W 5 192.168.64.1 && echo gateway-reached");
        EXPECT_TRUE(console.waitFor("gateway-reached", from, 90s)) << console.text().substr(from);
        // The host's side of the exchange: its neighbour table for the bridge lists the guest's
        // MAC once the two have resolved addresses across it.
        EXPECT_THAT(outputOf("/usr/sbin/ip", {"neigh", "show", "dev", "bridge100"}), HasSubstr("52:54:00:c0:ff:ee"));

        error = qemu_testing::runOnMain([&](Completion done) { machine->stop(done); });
        EXPECT_FALSE(error);
    }
    // The port went with qemu; the network with its hold.
    platform::setSystemLogHandler({});
    network.reset();
    const auto daemon = pidIn(vmnet::fabric::daemonFolder() / "vmnetd.pid");
    ASSERT_TRUE(daemon);
    ::kill(*daemon, SIGTERM);
    // Signal 0 fails once no process has this number; the wait is bounded at 20 s so that a daemon
    // that hangs fails the next check instead of blocking the run.
    for (auto until = std::chrono::steady_clock::now() + 20s; ::kill(*daemon, 0) == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(*daemon, 0), 0) << "the daemon didn't end";
    EXPECT_FALSE(pidIn(vmnet::registryFolder() / "dhcp" / "bridge100.pid")) << "a DHCP server outlived the daemon";
    platform::setToolOverride(vmnet::fabric::kDaemonTool, {});
    testing::reset();
}


TEST(QEMUBridgedBootTest, AGuestBridgedToAHostInterfaceLeasesFromAPeerAcrossTheVeth)
{
    if (auto why = whyNoFabric()) GTEST_SKIP() << *why;
    if (::access("/usr/bin/nsenter", X_OK) != 0) GTEST_SKIP() << "nsenter puts the peer's DHCP server in its namespace";
    if (auto why = qemu_testing::whyTheGuestCantBoot()) GTEST_SKIP() << *why;
    if (!inOwnNamespace()) return;
    testing::reset();
    platform::setToolOverride(vmnet::fabric::kDaemonTool,
                              corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/vmnetd");

    // The host interface: uplink0 of a veth pair; uplink1 in a peer's
    // namespace at 10.77.0.1, with a DHCP server. Both ended by pid.
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1"}).exitStatus, 0);
    // A veth pair carries traffic only with both ends up. The other end is raised later, inside
    // the peer's namespace, because moving an interface to another namespace takes it down and
    // drops its addresses.
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "set", "uplink0", "up"}).exitStatus, 0);
    platform::SpawnOptions quiet;
    quiet.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO), platform::ChildDescriptor::nullDevice(STDOUT_FILENO)};
    // unshare replaces itself with sleep under the same pid, so peer.pid names the process that
    // keeps the namespace alive. Its 600 s also bound how long the namespace can last if nothing
    // ends it.
    const auto peer = platform::spawnChild("/usr/bin/unshare", {"/usr/bin/unshare", "-n", "/usr/bin/sleep", "600"}, quiet);
    ASSERT_TRUE(peer);
    platform::SpawnResult server;
    // Runs its function when the test's scope is left, also through a failed ASSERT, which returns
    // early. It is declared before the DHCP server is started, so it checks server.pid and ends
    // just the peer if there is no server yet.
    struct Ending {
        std::function<void()> end;
        ~Ending() { end(); }
    } ending{[&] {
        if (server.pid > 0) {
            ::kill(server.pid, SIGTERM);
            ::waitpid(server.pid, nullptr, 0);
        }
        ::kill(peer.pid, SIGKILL);
        ::waitpid(peer.pid, nullptr, 0);
    }};
    const std::string pid = std::to_string(peer.pid);
    // The process is called "unshare" until it has made the namespace and executed sleep. Going on
    // earlier could move uplink1 into the namespace this test runs in, since the pid would still
    // belong to it.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         platform::tryReadFile("/proc/" + pid + "/comm", 64).value_or("") != "sleep\n";) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the peer's namespace wasn't made";
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "set", "uplink1", "netns", pid}).exitStatus, 0);
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"}, {"addr", "add", "10.77.0.1/24", "dev", "uplink1"}, {"link", "set", "uplink1", "up"}}) {
        std::vector<std::string> args = {"-t", pid, "-n", "/usr/sbin/ip"};
        args.insert(args.end(), command.begin(), command.end());
        ASSERT_EQ(platform::runProcess("/usr/bin/nsenter", args).exitStatus, 0);
    }
    corvane::testing::TempDir peerFiles;
    server = platform::spawnChild(
        "/usr/bin/nsenter",
        {"/usr/bin/nsenter", "-t", pid, "-n", "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
         "--no-resolv", "--no-hosts", "--interface=uplink1", "--bind-interfaces", "--dhcp-range=10.77.0.50,10.77.0.60,12h",
         "--dhcp-host=52:54:00:c0:ff:e1,10.77.0.57", "--dhcp-leasefile=" + (peerFiles.path() / "leases").string(),
         "--pid-file=" + (peerFiles.path() / "pid").string(), "--log-facility=" + (peerFiles.path() / "log").string()},
        quiet);
    ASSERT_TRUE(server);

    std::mutex loggedMutex;
    std::vector<std::string> logged;
    platform::setSystemLogHandler([&](const platform::SystemLogEntry& entry) {
        std::lock_guard lock(loggedMutex);
        logged.push_back(entry.message);
    });
    testing::setGuestProfile("", qemu_testing::testGuestProfile(Seconds(90)));
    corvane::testing::TempDir folder;
    qemu_testing::Console console;
    VirtualMachineConfiguration c;
    c.cpuCount = 1;
    c.memorySize = 512ull << 20;
    c.label = "QEMU bridged guest";
    c.vmID = "6D1D3F2A-0000-4000-8000-0000000000E8";
    c.bootLoader = BootLoader{};
    c.platform = PlatformConfiguration{GenericPlatformConfiguration{}, std::nullopt};
    c.serialPorts.push_back(console.serialPort());
    // The interface as the host lists it for bridging.
    const auto interfaces = bridgedNetworkInterfaces();
    // Looked up rather than made by hand, so the test also covers the listing. The veth pair must
    // exist by then.
    const auto uplink = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.identifier == "uplink0"; });
    ASSERT_NE(uplink, interfaces.end()) << "uplink0 isn't listed as bridgeable";
    c.networkDevices.push_back({*MACAddress::parse("52:54:00:c0:ff:e1"), NetworkDeviceAttachment::bridged(*uplink)});
    {
        auto machine = VirtualMachine::make(c);
        auto error = qemu_testing::runOnMain([&](Completion done) { machine->start(done); });
        ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
        ASSERT_TRUE(testing::waitUntilGuestReady(*machine, 120s)) << console.text();
        const auto links = platform::runProcess("/usr/sbin/ip", {"-o", "link", "show", "master", "bridge100"}).standardOutput;
        // Unlike a vmnet network's bridge, this one has the host interface as a port beside the
        // tap; both are needed for frames to pass between guest and peer.
        EXPECT_THAT(links, HasSubstr("uplink0")) << links;
        EXPECT_THAT(links, HasSubstr("vmtap100p0")) << links;
        {
            std::lock_guard lock(loggedMutex);
            EXPECT_NE(std::find(logged.begin(), logged.end(),
                                "Network device 0 (52:54:00:c0:ff:e1) is bridged to uplink0: its tap is on bridge100."),
                      logged.end());
        }
        // The guest's DHCP client leases the peer's reservation across the
        // veth, and the guest reaches the peer.
        EXPECT_TRUE(console.waitFor("Corvane test guest lease: 10.77.0.57 on eth0", 0, 90s))
            << console.text() << platform::tryReadFile(peerFiles.path() / "log", 1 << 16).value_or("");
        const std::size_t from = console.text().size();
        console.type("ping -c 3 -W 5 10.77.0.1 && echo peer-reached");
        EXPECT_TRUE(console.waitFor("peer-reached", from, 90s))
            << console.text().substr(from) << platform::tryReadFile(peerFiles.path() / "log", 1 << 16).value_or("");
        // The server's own record: dnsmasq writes the MAC and then the address on a lease's line,
        // here with the zeros kept.
        EXPECT_THAT(platform::tryReadFile(peerFiles.path() / "leases", 1 << 16).value_or(""), HasSubstr("52:54:00:c0:ff:e1 10.77.0.57"));
        error = qemu_testing::runOnMain([&](Completion done) { machine->stop(done); });
        EXPECT_FALSE(error);
    }
    // The port went with qemu, the bridge with the port; the interface stays.
    platform::setSystemLogHandler({});
    // The bridge may take a moment to go after qemu does, so it is polled for until `ip link show`
    // fails or 20 s pass; the check after the loop gives the verdict.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         platform::runProcess("/usr/sbin/ip", {"link", "show", "bridge100"}).exitStatus == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(platform::runProcess("/usr/sbin/ip", {"link", "show", "bridge100"}).exitStatus, 0) << "the bridge outlived its port";
    EXPECT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "show", "uplink0"}).exitStatus, 0);
    // A daemon that has already ended is fine here, so a missing pid is no failure.
    if (const auto daemon = pidIn(vmnet::fabric::daemonFolder() / "vmnetd.pid")) {
        ::kill(*daemon, SIGTERM);
        for (auto until = std::chrono::steady_clock::now() + 20s; ::kill(*daemon, 0) == 0 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(20ms);
    }
    platform::setToolOverride(vmnet::fabric::kDaemonTool, {});
    testing::reset();
}

}  // namespace
}  // namespace corvane::vz
