// The QEMU engine's vmnet attachment with a real guest: in a network
// namespace of the test's own, the test guest's NIC is a port of a vmnet
// network (a tap from the fabric's daemon, given to qemu as its descriptor),
// leases its reservation from the network's DHCP server and reaches the
// gateway. Skipped, saying why, without root, a namespace, the fabric's
// tools, qemu or the test guest.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "platform/foundation/files.h"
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

constexpr const char* kInside = "CORVANE_VZ_NETWORK_TEST_INSIDE";

std::string outputOf(const std::string& program, const std::vector<std::string>& arguments)
{
    return platform::runProcess(program, arguments).standardOutput;
}

std::string machineNetworking()
{
    return outputOf("/usr/sbin/ip", {"-o", "link", "show"}) + outputOf("/usr/sbin/nft", {"list", "tables"});
}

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
    if (std::getenv(kInside)) {
        (void)platform::runProcess("/usr/sbin/ip", {"link", "set", "lo", "up"});
        return true;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        ADD_FAILURE() << "can't find this test program";
        return false;
    }
    const std::string before = machineNetworking();
    struct stat own{};
    ::stat("/proc/self/ns/net", &own);
    ::setenv(kInside, "1", 1);
    ::setenv(vmnet::fabric::kMachineNamespaceVariable.data(), std::to_string(own.st_ino).c_str(), 1);
    const auto result = platform::runProcess("/usr/bin/unshare", {"-n", std::string(self, n), filter});
    ::unsetenv(kInside);
    ::unsetenv(vmnet::fabric::kMachineNamespaceVariable.data());
    std::cout << result.standardOutput << result.standardError;
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_THAT(result.standardOutput, HasSubstr("[  PASSED  ] 1 test"));
    EXPECT_EQ(machineNetworking(), before) << "the machine's own interfaces or tables changed";
    return false;
}

std::optional<pid_t> pidIn(const fs::path& file)
{
    auto text = platform::tryReadFile(file, 64);
    if (!text) return std::nullopt;
    try {
        const pid_t pid = std::stoi(*text);
        if (pid > 1 && ::kill(pid, 0) == 0) return pid;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

TEST(QEMUNetworkBootTest, AGuestOnAVmnetNetworkLeasesItsReservationAndReachesTheGateway)
{
    if (auto why = whyNoFabric()) GTEST_SKIP() << *why;
    if (auto why = qemu_testing::whyTheGuestCantBoot()) GTEST_SKIP() << *why;
    if (!inOwnNamespace()) return;
    testing::reset();
    platform::setToolOverride(vmnet::fabric::kDaemonTool,
                              corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/vmnetd");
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
    configuration->addDHCPReservation(reservation);
    auto network = vmnet::networkCreate(*configuration, &status);
    ASSERT_EQ(status, vmnet::kSuccess);

    testing::setGuestProfile("", qemu_testing::testGuestProfile(Seconds(90)));
    corvane::testing::TempDir folder;
    qemu_testing::Console console;
    VirtualMachineConfiguration c;
    c.cpuCount = 1;
    c.memorySize = 512ull << 20;
    c.label = "QEMU network guest";
    c.vmID = "6D1D3F2A-0000-4000-8000-0000000000E7";
    c.bootLoader = BootLoader{};
    c.platform = PlatformConfiguration{GenericPlatformConfiguration{}, std::nullopt};
    c.serialPorts.push_back(console.serialPort());
    c.networkDevices.push_back({*MACAddress::parse("52:54:00:c0:ff:ee"), NetworkDeviceAttachment::vmnetNetwork(network)});
    {
        auto machine = VirtualMachine::make(c);
        auto error = qemu_testing::runOnMain([&](Completion done) { machine->start(done); });
        ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
        ASSERT_TRUE(testing::waitUntilGuestReady(*machine, 120s)) << console.text();

        // qemu has the tap as its descriptor, and the tap is on the bridge.
        const auto status = vmnet::fabric::kernelNetworkingRefusal();
        EXPECT_FALSE(status);
        const std::string links = outputOf("/usr/sbin/ip", {"-o", "link", "show", "master", "bridge100"});
        EXPECT_THAT(links, HasSubstr("vmtap100p0")) << links;
        {
            std::lock_guard lock(loggedMutex);
            EXPECT_NE(std::find(logged.begin(), logged.end(),
                                "Network device 0 (52:54:00:c0:ff:ee) is a port of bridge100: its tap is on the network's bridge."),
                      logged.end());
        }

        // The guest's DHCP client leases its reservation; the lease reaches
        // the file guest address lookups read.
        const fs::path leases = platform::systemPath("/var/db/dhcpd_leases");
        bool leased = false;
        for (auto until = std::chrono::steady_clock::now() + 90s; !leased && std::chrono::steady_clock::now() < until;) {
            leased = platform::tryReadFile(leases, 1 << 20).value_or("").find("ip_address=192.168.64.7\n\thw_address=1,52:54:0:c0:ff:ee") !=
                     std::string::npos;
            if (!leased) qemu_testing::spinMain(200ms);
        }
        EXPECT_TRUE(leased) << platform::tryReadFile(leases, 1 << 20).value_or("(no lease file)") << console.text();

        // And it reaches the gateway through the bridge.
        const std::size_t from = console.text().size();
        console.type("ping -c 3 -W 5 192.168.64.1 && echo gateway-reached");
        EXPECT_TRUE(console.waitFor("gateway-reached", from, 90s)) << console.text().substr(from);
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
    for (auto until = std::chrono::steady_clock::now() + 20s; ::kill(*daemon, 0) == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(*daemon, 0), 0) << "the daemon didn't end";
    EXPECT_FALSE(pidIn(vmnet::registryFolder() / "dhcp" / "bridge100.pid")) << "a DHCP server outlived the daemon";
    platform::setToolOverride(vmnet::fabric::kDaemonTool, {});
    testing::reset();
}

}  // namespace
}  // namespace corvane::vz
