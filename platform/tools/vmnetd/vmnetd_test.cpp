#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unique_fd.h"
#include "platform/netconfig/netconfig.h"
#include "platform/testsupport/temp_home.h"
#include "platform/tools/vmnetd/bridging_leave.h"
#include "platform/tools/vmnetd/kernel_fabric.h"
#include "platform/vmnet/fabric_client.h"
#include "platform/vmnet/fabric_protocol.h"
#include "platform/vmnet/vmnet.h"

namespace corvane::vmnetd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using vmnet::fabric::NetworkPlan;

constexpr const char* kInside = "CORVANE_VMNETD_TEST_INSIDE";
// For the holder another test starts and kills: "<network id> <generation>".
constexpr const char* kHold = "CORVANE_VMNETD_TEST_HOLD";

// ----- The texts the fabric is made from (no kernel touched) ---------------

NetworkPlan sharedPlan()
{
    NetworkPlan plan;
    plan.id = "6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A11";
    plan.generation = "0B2E5A8C-7F0D-4D0A-8D6B-7C3C7B1E9F22";
    plan.subnet = "192.168.64.0";
    plan.mask = "255.255.255.0";
    return plan;
}

TEST(FabricTexts, AddressingGivesTheGatewayAndThePoolLessIt)
{
    auto a = addressing(sharedPlan());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->gateway, "192.168.64.1");
    EXPECT_EQ(a->firstPooled, "192.168.64.2");
    EXPECT_EQ(a->lastPooled, "192.168.64.254");
    EXPECT_EQ(a->prefixLength, 24);
    NetworkPlan narrow = sharedPlan();
    narrow.mask = "255.255.255.252";
    ASSERT_TRUE(addressing(narrow));
    EXPECT_EQ(addressing(narrow)->lastPooled, "192.168.64.2") << "a /30 holds the gateway and one guest";
    narrow.mask = "255.255.255.254";
    EXPECT_FALSE(addressing(narrow)) << "a /31 leaves no guest beside the gateway";
    narrow.mask = "255.0.255.0";
    EXPECT_FALSE(addressing(narrow));
}

TEST(FabricTexts, RulesetOfEachMode)
{
    struct Case {
        const char* name;
        bool hostOnly, nat44Disabled, isolation, forward;
        std::vector<std::string> present, absent;
    };
    const std::vector<Case> cases = {
        {"shared", false, false, false, false,
         {"table ip corvane_vmnet_100 {", "ip saddr 192.168.64.0/24 ip daddr != 192.168.64.0/24 oifname != \"bridge100\" masquerade",
          "delete table bridge corvane_vmnet_100"},
         {"drop", "dnat"}},
        {"shared without NAT44", false, true, false, false, {"table ip corvane_vmnet_100 {"}, {"masquerade"}},
        {"host-only", true, false, false, false,
         {"iifname \"bridge100\" oifname != \"bridge100\" drop", "oifname \"bridge100\" iifname != \"bridge100\" drop"},
         {"masquerade"}},
        {"isolated", false, false, true, false,
         {"table bridge corvane_vmnet_100 {", "iifname \"vmtap100p*\" oifname \"vmtap100p*\" drop"}, {}},
        {"port forward", false, false, false, true,
         {"iifname != \"bridge100\" fib daddr type local tcp dport 8080 dnat to 192.168.64.7:80",
          "fib daddr type local tcp dport 8080 dnat to 192.168.64.7:80",
          "oifname \"bridge100\" ip saddr 127.0.0.0/8 masquerade"},
         {}},
    };
    for (const auto& c : cases) {
        NetworkPlan plan = sharedPlan();
        plan.hostOnly = c.hostOnly;
        plan.nat44Disabled = c.nat44Disabled;
        plan.isolation = c.isolation;
        if (c.forward) plan.forwards.push_back({6, 8080, 80, "192.168.64.7"});
        const std::string text = rulesetText(plan, 100);
        for (const auto& line : c.present) EXPECT_THAT(text, HasSubstr(line)) << c.name;
        for (const auto& line : c.absent) EXPECT_THAT(text, Not(HasSubstr(line))) << c.name;
        // Replaced as one transaction: made (if missing) and deleted first.
        EXPECT_EQ(text.rfind("table ip corvane_vmnet_100\ndelete table ip corvane_vmnet_100\n", 0), 0u) << c.name;
    }
    // A host-only network's forward: its connections pass both ways before
    // anything is dropped, so the guest's replies leave the bridge.
    NetworkPlan hostOnly = sharedPlan();
    hostOnly.hostOnly = true;
    hostOnly.forwards.push_back({6, 8080, 80, "192.168.64.7"});
    const std::string text = rulesetText(hostOnly, 100);
    ASSERT_NE(text.find("ct status dnat accept"), std::string::npos);
    EXPECT_LT(text.find("ct status dnat accept"), text.find("drop"));
}

TEST(FabricTexts, DnsmasqServesDHCPOnlyOnItsBridgeWithItsOwnFiles)
{
    NetworkPlan plan = sharedPlan();
    plan.reservations.push_back({"5e:00:00:00:00:07", "192.168.64.7"});
    const auto args = dnsmasqArguments(plan, 100);
    const auto has = [&](const std::string& wanted) { return std::find(args.begin(), args.end(), wanted) != args.end(); };
    EXPECT_TRUE(has("--port=0")) << "no DNS socket";
    EXPECT_TRUE(has("--conf-file=/dev/null"));
    EXPECT_TRUE(has("--interface=bridge100"));
    EXPECT_TRUE(has("--bind-interfaces"));
    EXPECT_TRUE(has("--dhcp-range=192.168.64.2,192.168.64.254,255.255.255.0,12h"));
    EXPECT_TRUE(has("--dhcp-option=option:router,192.168.64.1"));
    EXPECT_TRUE(has("--dhcp-host=5e:00:00:00:00:07,192.168.64.7"));
    EXPECT_TRUE(has("--dhcp-leasefile=" + (vmnet::registryFolder() / "dhcp" / "bridge100.leases").string()));
    EXPECT_TRUE(has("--pid-file=" + (vmnet::registryFolder() / "dhcp" / "bridge100.pid").string()));
    EXPECT_TRUE(has("--quiet-dhcp")) << "a guest's messages would each be a line of the log";
}

TEST(FabricTexts, AReservationWinsOverOldLeases)
{
    NetworkPlan plan = sharedPlan();
    plan.reservations.push_back({"5e:00:00:00:00:07", "192.168.64.7"});
    const auto leases = parseLeases(
        "1900000000 5e:00:00:00:00:09 192.168.64.7 other *\n"     // another MAC on the reserved address
        "1900000000 5e:00:00:00:00:07 192.168.64.20 guest *\n"    // the reserved MAC elsewhere
        "1900000000 5e:00:00:00:00:0a 192.168.64.30 * 01:5e\n"    // untouched
        "garbage line\n");
    ASSERT_EQ(leases.size(), 3u);
    const auto kept = withoutOverriddenLeases(leases, plan);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].address, "192.168.64.30");
}

TEST(FabricTexts, LeasesInTheMacsLeaseFileFormat)
{
    const auto text = macLeaseText({{0x71234567, "5e:00:00:00:00:07", "192.168.64.7", "guest"},
                                    {0x71234568, "5e:0a:00:00:00:08", "192.168.64.8", "*"}});
    EXPECT_EQ(text,
              "{\n\tname=guest\n\tip_address=192.168.64.7\n\thw_address=1,5e:0:0:0:0:7\n\tidentifier=1,5e:0:0:0:0:7\n\tlease=0x71234567\n}\n"
              "{\n\tip_address=192.168.64.8\n\thw_address=1,5e:a:0:0:0:8\n\tidentifier=1,5e:a:0:0:0:8\n\tlease=0x71234568\n}\n");
}

TEST(FabricTexts, OnlyRootsNetworksBridgeAHostInterfaceOrForwardAPortUnder1024)
{
    vmnet::fabric::PlannedNetwork planned;
    planned.plan = sharedPlan();
    planned.plan.externalInterface = "eth0";
    planned.plan.forwards = {{6, 22, 22, "192.168.64.7"}, {6, 8080, 80, "192.168.64.7"}};
    planned.owner = 0;
    EXPECT_EQ(effectivePlan(planned), planned.plan);
    planned.owner = 1000;
    auto plan = effectivePlan(planned);
    EXPECT_FALSE(plan.externalInterface);
    ASSERT_EQ(plan.forwards.size(), 1u);
    EXPECT_EQ(plan.forwards[0].externalPort, 8080);
    // A name `ip` would read as an option or that the kernel can't hold.
    planned.owner = 0;
    for (const char* name : {"-all", "../eth0", "a b", "averyveryverylongname", ""}) {
        planned.plan.externalInterface = name;
        EXPECT_FALSE(effectivePlan(planned).externalInterface) << name;
    }
}

TEST(FabricTexts, RequestsAreCheckedBeforeAnythingIsDone)
{
    struct Case {
        std::string line;
        bool good;
    };
    const std::string id = "6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A11";
    const std::vector<Case> cases = {
        {"{\"request\":\"status\"}", true},
        {"{\"request\":\"network\",\"network\":\"" + id + "\",\"generation\":\"" + id + "\"}", true},
        {"{\"request\":\"port\",\"network\":\"" + id + "\",\"generation\":\"" + id + "\",\"mac\":\"5E:0:0:0:0:7\"}", true},
        {"not json", false},
        {"[1,2]", false},
        {"{}", false},
        {"{\"request\":\"format\"}", false},
        {"{\"request\":\"network\",\"network\":\"../../etc\",\"generation\":\"" + id + "\"}", false},
        {"{\"request\":\"port\",\"network\":\"" + id + "\",\"generation\":\"" + id + "\"}", false},
        {"{\"request\":\"port\",\"network\":\"" + id + "\",\"generation\":\"" + id + "\",\"mac\":\"5e:0:0:0:0:7:1\"}", false},
        {"{\"request\":\"adopt\",\"network\":\"" + id + "\",\"generation\":\"" + id + "\",\"tap\":\"vmtap100p3\"}", true},
        {"{\"request\":\"adopt\",\"network\":\"" + id + "\",\"generation\":\"" + id + "\",\"tap\":\"eth0\"}", false},
        {"{\"request\":\"adopt\",\"network\":\"" + id + "\",\"generation\":\"" + id + "\",\"tap\":\"vmtap-x;rm\"}", false},
        {"{\"request\":\"adopt\",\"network\":\"" + id + "\",\"generation\":\"" + id + "\"}", false},
        {"{\"request\":7}", false},
        {std::string(5000, ' '), false},
        // A bridged port names an interface and a MAC address, no network.
        {"{\"request\":\"bridged\",\"interface\":\"eth1\",\"mac\":\"5e:0:0:0:0:8\"}", true},
        {"{\"request\":\"bridged\",\"interface\":\"vlan0\",\"mac\":\"5e:0:0:0:0:8\"}", true},
        {"{\"request\":\"bridged\",\"mac\":\"5e:0:0:0:0:8\"}", false},
        {"{\"request\":\"bridged\",\"interface\":\"eth1\"}", false},
        {"{\"request\":\"bridged\",\"interface\":\"-dev\",\"mac\":\"5e:0:0:0:0:8\"}", false},
        {"{\"request\":\"bridged\",\"interface\":\"../eth1\",\"mac\":\"5e:0:0:0:0:8\"}", false},
        {"{\"request\":\"bridged\",\"interface\":\"eth1 master x\",\"mac\":\"5e:0:0:0:0:8\"}", false},
        {"{\"request\":\"bridged\",\"interface\":\"averyveryverylongname\",\"mac\":\"5e:0:0:0:0:8\"}", false},
        {"{\"request\":\"bridged\",\"interface\":\"\",\"mac\":\"5e:0:0:0:0:8\"}", false},
        // A bridged port held again after a restart names its interface.
        {"{\"request\":\"adopt\",\"interface\":\"eth1\",\"tap\":\"vmtap101p0\"}", true},
        {"{\"request\":\"adopt\",\"interface\":\"eth1;x\",\"tap\":\"vmtap101p0\"}", false},
        {"{\"request\":\"adopt\",\"interface\":\"eth1\",\"tap\":\"eth0\"}", false},
        {"{\"request\":\"adopt\",\"interface\":\"eth1\"}", false},
    };
    for (const auto& c : cases) {
        auto reading = vmnet::fabric::readRequest(c.line);
        EXPECT_EQ(reading.request.has_value(), c.good) << c.line.substr(0, 80);
        if (!c.good) {
            EXPECT_FALSE(reading.error.empty());
        }
    }
    EXPECT_EQ(vmnet::fabric::readRequest(cases[2].line).request->mac, "5e:00:00:00:00:07");
    const auto bridged = vmnet::fabric::readRequest("{\"request\":\"bridged\",\"interface\":\"eth1\",\"mac\":\"5E:0:0:0:0:8\"}");
    ASSERT_TRUE(bridged.request);
    EXPECT_EQ(bridged.request->kind, vmnet::fabric::ParsedRequest::Kind::bridged);
    EXPECT_EQ(bridged.request->interface, "eth1");
    EXPECT_EQ(bridged.request->mac, "5e:00:00:00:00:08");
}

TEST(FabricTexts, OverlapsAndTheSocketTablesPorts)
{
    const auto net = [](const char* address) {
        in_addr a{};
        ::inet_pton(AF_INET, address, &a);
        return ntohl(a.s_addr);
    };
    EXPECT_TRUE(overlaps(net("10.77.5.0"), 24, net("10.77.0.0"), 16));
    EXPECT_TRUE(overlaps(net("10.77.0.0"), 16, net("10.77.5.0"), 24));
    EXPECT_TRUE(overlaps(net("192.168.64.0"), 24, net("192.168.64.9"), 32));
    EXPECT_FALSE(overlaps(net("192.168.65.0"), 24, net("192.168.64.0"), 24));
    EXPECT_TRUE(overlaps(net("192.168.65.0"), 24, net("0.0.0.0"), 0));
    // /proc/net/tcp: 127.0.0.1:2222 listening (0A), :8080 connected (01).
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:08AE 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n";
    EXPECT_TRUE(socketTableHolds(table, 2222, std::string("0A")));
    EXPECT_FALSE(socketTableHolds(table, 8080, std::string("0A")));
    EXPECT_TRUE(socketTableHolds(table, 8080, std::nullopt));
    EXPECT_FALSE(socketTableHolds(table, 22, std::nullopt));
}

TEST(FabricTexts, TheMountHoldingAPathAndItsFileSystemType)
{
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "30 22 8:2 / /home rw,relatime shared:2 - ext4 /dev/sda2 rw\n"
        "41 30 0:50 / /home/lab/VMs rw,nosuid,nodev - fuse.sshfs lab@far:/vms rw,user_id=1000\n"
        "42 30 0:51 / /home/lab/My\\040VMs rw,nosuid,nodev - fuse gocryptfs rw\n"
        "43 22 0:52 / /home2 rw - fuseblk /dev/sdb1 rw\n";
    EXPECT_EQ(mountFilesystemType(table, "/home/lab/VMs/Lab.corvane/config.json"), "fuse.sshfs");
    EXPECT_EQ(mountFilesystemType(table, "/home/lab/VMs"), "fuse.sshfs");
    EXPECT_EQ(mountFilesystemType(table, "/home/lab/VMs2/Lab.corvane"), "ext4") << "a sibling whose name starts alike";
    EXPECT_EQ(mountFilesystemType(table, "/home/lab/My VMs/x.corvane"), "fuse");
    EXPECT_EQ(mountFilesystemType(table, "/home2/x"), "fuseblk");
    EXPECT_EQ(mountFilesystemType(table, "/etc/corvane"), "ext4");
    EXPECT_EQ(mountFilesystemType("", "/etc"), "");
}

// ----- The guard ---------------------------------------------------------

TEST(FabricGuard, TheMachinesNamespaceWithATestRootIsRecordsOnly)
{
    if (std::getenv(kInside)) GTEST_SKIP() << "run outside a namespace of its own";
    auto refusal = vmnet::fabric::kernelNetworkingRefusal();
    ASSERT_TRUE(refusal) << "a test's system root in the machine's namespace must not reach the kernel";
    EXPECT_FALSE(vmnet::fabricAvailable());
    vmnet::Status status = 0;
    auto configuration = vmnet::networkConfigurationCreate(vmnet::Mode::shared, &status);
    auto network = vmnet::networkCreate(*configuration, &status);
    ASSERT_EQ(status, vmnet::kSuccess);
    auto opening = network->openPortTap("5e:00:00:00:00:07");
    EXPECT_FALSE(opening.tap);
    EXPECT_FALSE(opening.reason.empty());
    EXPECT_FALSE(fs::exists(vmnet::fabric::socketPath())) << "no daemon was started";
}

// ----- In a network namespace of the test's own ---------------------------

std::string outputOf(const std::vector<std::string>& argv)
{
    return platform::runProcess(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end())).standardOutput;
}

// What the machine's own namespace holds of interfaces and tables.
std::string machineNetworking()
{
    return outputOf({"/usr/sbin/ip", "-o", "link", "show"}) + outputOf({"/usr/sbin/nft", "list", "tables"});
}

// Runs this very test again inside `unshare -n`; true when the caller is
// already inside (and should go on), false after the run outside.
bool inOwnNamespace()
{
    if (std::getenv(kInside)) {
        (void)platform::runProcess("/usr/sbin/ip", {"link", "set", "lo", "up"});
        return true;
    }
    if (::geteuid() != 0) {
        ADD_FAILURE() << "unreachable";
        return false;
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
    ::setenv(kInside, "1", 1);
    struct stat own{};
    ::stat("/proc/self/ns/net", &own);
    ::setenv(vmnet::fabric::kMachineNamespaceVariable.data(), std::to_string(own.st_ino).c_str(), 1);
    // The run inside is of this one test: none of the shards' variables
    // (it would be a shard of one test, maybe empty).
    std::vector<std::pair<std::string, std::string>> sharding;
    for (const char* name : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"}) {
        if (const char* value = std::getenv(name)) sharding.emplace_back(name, value);
        ::unsetenv(name);
    }
    const auto result = platform::runProcess("/usr/bin/unshare", {"-n", std::string(self, n), filter});
    for (const auto& [name, value] : sharding) ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv(kInside);
    ::unsetenv(vmnet::fabric::kMachineNamespaceVariable.data());
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    EXPECT_THAT(result.standardOutput, HasSubstr("[  PASSED  ] 1 test")) << result.standardOutput;
    EXPECT_EQ(machineNetworking(), before) << "the machine's own interfaces or tables changed";
    return false;
}

#define FABRIC_TEST_PRELUDE()                                                                                  \
    if (::geteuid() != 0) GTEST_SKIP() << "the fabric needs root to make a network namespace, bridges and taps"; \
    if (platform::runProcess("/usr/bin/unshare", {"-n", "true"}).exitStatus != 0)          \
        GTEST_SKIP() << "unshare -n is not allowed here";                                                      \
    if (auto missing = missingPrerequisite()) GTEST_SKIP() << *missing;                                         \
    if (!inOwnNamespace()) return

// The built daemon, as the tool table would give it.
class Fabric : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::setToolOverride(vmnet::fabric::kDaemonTool,
                                  corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/vmnetd");
    }
    void TearDown() override
    {
        // Ends the daemon by its pid (it removes what it made); a DHCP
        // server left by a daemon killed on purpose goes by its pid file.
        if (auto pid = daemonPID()) {
            ::kill(*pid, SIGTERM);
            waitGone(*pid);
        }
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(vmnet::registryFolder() / "dhcp", error)) {
            if (entry.path().extension() != ".pid") continue;
            if (auto pid = pidIn(entry.path())) {
                ::kill(*pid, SIGTERM);
                waitGone(*pid);
            }
        }
        platform::setToolOverride(vmnet::fabric::kDaemonTool, {});
    }

    static std::optional<pid_t> pidIn(const fs::path& file)
    {
        auto text = platform::tryReadFile(file, 64);
        if (!text) return std::nullopt;
        try {
            pid_t pid = std::stoi(*text);
            if (pid > 1 && ::kill(pid, 0) == 0) return pid;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }
    static std::optional<pid_t> daemonPID() { return pidIn(vmnet::fabric::daemonFolder() / "vmnetd.pid"); }

    // Waits (a generous last guard) for a condition the kernel or another
    // process brings about without telling us.
    template <class F>
    static bool eventually(F condition)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    static void waitGone(pid_t pid)
    {
        eventually([&] { return ::kill(pid, 0) != 0 || ::waitpid(pid, nullptr, WNOHANG) == pid; });
    }

    static std::optional<LinkInfo> link(const std::string& name)
    {
        for (auto& l : listLinks())
            if (l.name == name) return l;
        return std::nullopt;
    }
    static bool hasTable(const std::string& table)
    {
        auto tables = listTables();
        return std::find(tables.begin(), tables.end(), table) != tables.end();
    }

    static std::shared_ptr<vmnet::Network> create(bool reservation, bool hostOnly = false)
    {
        vmnet::Status status = 0;
        auto configuration = vmnet::networkConfigurationCreate(hostOnly ? vmnet::Mode::hostOnly : vmnet::Mode::shared, &status);
        if (reservation) {
            vmnet::DHCPReservation r;
            r.etherAddress = {0x5e, 0, 0, 0, 0, 7};
            ::inet_pton(AF_INET, "192.168.64.7", &r.address);
            configuration->addDHCPReservation(r);
        }
        auto network = vmnet::networkCreate(*configuration, &status);
        EXPECT_EQ(status, vmnet::kSuccess);
        return network;
    }
};

// ----- Frames through a tap (it carries a virtio-net header) ---------------

constexpr std::size_t kVnetHeader = 10;

std::uint16_t checksum(const std::uint8_t* data, std::size_t length)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += (data[i] << 8) | data[i + 1];
    if (length & 1) sum += data[length - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::vector<std::uint8_t> dhcpFrame(const std::array<std::uint8_t, 6>& mac, std::uint8_t type, std::uint32_t xid,
                                    const std::string& requested = {}, const std::string& server = {})
{
    std::vector<std::uint8_t> bootp(240, 0);
    bootp[0] = 1, bootp[1] = 1, bootp[2] = 6;
    bootp[4] = xid >> 24, bootp[5] = xid >> 16, bootp[6] = xid >> 8, bootp[7] = xid;
    bootp[10] = 0x80;  // broadcast the answer
    std::copy(mac.begin(), mac.end(), bootp.begin() + 28);
    const std::uint8_t cookie[] = {99, 130, 83, 99};
    std::copy(cookie, cookie + 4, bootp.begin() + 236);
    bootp.insert(bootp.end(), {53, 1, type});
    const auto addOption = [&](std::uint8_t code, const std::string& address) {
        in_addr a{};
        ::inet_pton(AF_INET, address.c_str(), &a);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
        bootp.insert(bootp.end(), {code, 4, b[0], b[1], b[2], b[3]});
    };
    if (!requested.empty()) addOption(50, requested);
    if (!server.empty()) addOption(54, server);
    bootp.push_back(255);
    std::vector<std::uint8_t> frame(kVnetHeader, 0);
    frame.insert(frame.end(), 6, 0xff);
    frame.insert(frame.end(), mac.begin(), mac.end());
    frame.insert(frame.end(), {0x08, 0x00});
    const std::size_t udpLength = 8 + bootp.size();
    const std::size_t ipLength = 20 + udpLength;
    std::uint8_t ip[20] = {0x45, 0, std::uint8_t(ipLength >> 8), std::uint8_t(ipLength), 0, 0, 0, 0, 64, 17, 0, 0,
                           0, 0, 0, 0, 255, 255, 255, 255};
    const std::uint16_t sum = checksum(ip, 20);
    ip[10] = sum >> 8, ip[11] = sum & 0xff;
    frame.insert(frame.end(), ip, ip + 20);
    frame.insert(frame.end(), {0, 68, 0, 67, std::uint8_t(udpLength >> 8), std::uint8_t(udpLength), 0, 0});
    frame.insert(frame.end(), bootp.begin(), bootp.end());
    return frame;
}

// The DHCP message type and offered address of the next answer to `xid`
// that comes through the tap.
std::optional<std::pair<int, std::string>> dhcpAnswer(int tap, std::uint32_t xid,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto until = std::chrono::steady_clock::now() + limit;
    std::uint8_t buffer[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd ready{tap, POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) continue;
        const ssize_t n = ::read(tap, buffer, sizeof buffer);
        if (n < static_cast<ssize_t>(kVnetHeader + 14 + 20 + 8 + 240)) continue;
        const std::uint8_t* eth = buffer + kVnetHeader;
        if (eth[12] != 0x08 || eth[13] != 0x00) continue;
        const std::uint8_t* ip = eth + 14;
        const std::size_t ipHeader = (ip[0] & 0x0f) * 4;
        if (ip[9] != 17) continue;
        const std::uint8_t* udp = ip + ipHeader;
        if (((udp[2] << 8) | udp[3]) != 68) continue;
        const std::uint8_t* bootp = udp + 8;
        const std::uint32_t answerXid = (bootp[4] << 24) | (bootp[5] << 16) | (bootp[6] << 8) | bootp[7];
        if (bootp[0] != 2 || answerXid != xid) continue;
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, bootp + 16, address, sizeof address);
        int type = 0;
        for (const std::uint8_t* o = bootp + 240; o < buffer + n && *o != 255;) {
            if (*o == 0) {
                ++o;
                continue;
            }
            if (o[0] == 53) type = o[2];
            o += 2 + o[1];
        }
        return std::make_pair(type, std::string(address));
    }
    return std::nullopt;
}

TEST_F(Fabric, TwoTapsOnOneBridgeALeaseByReservationTheTableAndCleanup)
{
    FABRIC_TEST_PRELUDE();
    ASSERT_FALSE(vmnet::fabric::kernelNetworkingRefusal());
    ASSERT_TRUE(vmnet::fabricAvailable()) << vmnet::fabricUnavailableReason();
    auto network = create(true);
    ASSERT_TRUE(network);

    // The bridge with its gateway, named as the Mac names them.
    auto bridge = link("bridge100");
    ASSERT_TRUE(bridge) << "the daemon made no bridge";
    EXPECT_EQ(bridge->kind, "bridge");
    EXPECT_EQ(bridge->alias, ownAliasPrefix() + network->id());
    EXPECT_EQ(ownAliasPrefix().rfind("corvane-vmnet:", 0), 0u);
    EXPECT_THAT(outputOf({"/usr/sbin/ip", "-o", "addr", "show", "dev", "bridge100"}), HasSubstr("inet 192.168.64.1/24"));
    const std::string table = outputOf({"/usr/sbin/nft", "list", "table", "ip", "corvane_vmnet_100"});
    EXPECT_THAT(table, HasSubstr("masquerade"));
    EXPECT_THAT(table, HasSubstr("hook postrouting"));

    auto first = network->openPortTap("5e:00:00:00:00:07");
    auto second = network->openPortTap("5e:00:00:00:00:08");
    ASSERT_TRUE(first.tap) << first.reason;
    ASSERT_TRUE(second.tap) << second.reason;
    EXPECT_NE(first.tap->name(), second.tap->name());
    EXPECT_EQ(first.tap->bridge(), "bridge100");
    EXPECT_EQ(link(first.tap->name())->master, "bridge100");
    EXPECT_EQ(link(second.tap->name())->master, "bridge100");
    EXPECT_NE(::fcntl(first.tap->fd(), F_GETFD) & FD_CLOEXEC, 0);

    // A guest with the reserved MAC asks for an address: it is offered the
    // reservation and its lease reaches the Mac's lease file.
    const std::array<std::uint8_t, 6> reserved = {0x5e, 0, 0, 0, 0, 7};
    auto discover = dhcpFrame(reserved, 1, 0x1234);
    ASSERT_EQ(::write(first.tap->fd(), discover.data(), discover.size()), static_cast<ssize_t>(discover.size()));
    auto offer = dhcpAnswer(first.tap->fd(), 0x1234);
    ASSERT_TRUE(offer) << "no DHCP offer came";
    EXPECT_EQ(offer->first, 2);
    EXPECT_EQ(offer->second, "192.168.64.7");
    auto request = dhcpFrame(reserved, 3, 0x1235, "192.168.64.7", "192.168.64.1");
    ASSERT_EQ(::write(first.tap->fd(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    auto ack = dhcpAnswer(first.tap->fd(), 0x1235);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->first, 5);
    const fs::path leases = platform::systemPath("/var/db/dhcpd_leases");
    EXPECT_TRUE(eventually([&] {
        return platform::tryReadFile(leases, 1 << 20).value_or("").find("ip_address=192.168.64.7\n\thw_address=1,5e:0:0:0:0:7") !=
               std::string::npos;
    })) << platform::tryReadFile(leases, 1 << 20).value_or("(none)");

    // A frame from one port reaches the other: one segment.
    auto broadcast = dhcpFrame(reserved, 1, 0x9999);
    ASSERT_EQ(::write(first.tap->fd(), broadcast.data(), broadcast.size()), static_cast<ssize_t>(broadcast.size()));
    bool seen = false;
    std::uint8_t buffer[4096];
    for (int i = 0; i < 50 && !seen; ++i) {
        pollfd ready{second.tap->fd(), POLLIN, 0};
        if (::poll(&ready, 1, 400) <= 0) continue;
        const ssize_t n = ::read(second.tap->fd(), buffer, sizeof buffer);
        seen = n == static_cast<ssize_t>(broadcast.size()) && std::memcmp(buffer + kVnetHeader + 6, reserved.data(), 6) == 0;
    }
    EXPECT_TRUE(seen) << "the second port never saw the first port's frame";

    // A port goes with its holder; the network with its last holder.
    const std::string firstName = first.tap->name(), secondName = second.tap->name();
    first.tap.reset();
    EXPECT_TRUE(eventually([&] { return !link(firstName); }));
    EXPECT_TRUE(link(secondName));
    second.tap.reset();
    const auto dhcpPID = pidIn(vmnet::registryFolder() / "dhcp" / "bridge100.pid");
    ASSERT_TRUE(dhcpPID);
    network.reset();
    EXPECT_TRUE(eventually([&] { return !link("bridge100") && !hasTable("ip corvane_vmnet_100"); }));
    EXPECT_TRUE(eventually([&] { return ::kill(*dhcpPID, 0) != 0; })) << "the DHCP server outlived its network";
    EXPECT_FALSE(link(secondName));
}

// Lets other users reach the daemon's socket: the folders from the system
// root down to the daemon's become 0755; nothing above the system root is
// touched (the machine's /tmp keeps its own mode).
void openSystemRootToOthers()
{
    const fs::path root = platform::systemRoot();
    for (fs::path p = vmnet::fabric::daemonFolder();; p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
        if (p == root || p == p.parent_path()) break;
    }
}

// Opens a raw connection to the daemon and returns its reply line.
std::string askRaw(const std::string& line)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, vmnet::fabric::socketPath().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "connect: " + std::string(std::strerror(errno));
    }
    (void)!::write(fd, line.data(), line.size());
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        reply.append(buffer, n);
        if (reply.find('\n') != std::string::npos) break;
    }
    ::close(fd);
    return reply;
}

TEST_F(Fabric, BadRequestsForeignUsersAndUnknownNetworksChangeNothing)
{
    FABRIC_TEST_PRELUDE();
    auto network = create(false);
    ASSERT_TRUE(network);
    ASSERT_TRUE(link("bridge100"));
    const std::string before = outputOf({"/usr/sbin/ip", "-o", "link", "show"}) + outputOf({"/usr/sbin/nft", "list", "ruleset"});

    // A client that never finishes its line is let go, and the daemon
    // serves the others meanwhile.
    {
        platform::UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, vmnet::fabric::socketPath().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::write(silent.get(), "{\"request\":", 11), 11);
        EXPECT_THAT(askRaw("{\"request\":\"status\"}\n"), HasSubstr("\"ok\":true"));
        pollfd ready{silent.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 30'000), 1) << "the daemon kept a silent client";
        char byte;
        EXPECT_EQ(::read(silent.get(), &byte, 1), 0);
    }
    EXPECT_THAT(askRaw("this is not a request\n"), HasSubstr("\"error\":\"The request isn't a JSON object.\""));
    EXPECT_THAT(askRaw(std::string(5000, 'x')), HasSubstr("The request is too long."));
    const std::string unknown = "{\"request\":\"port\",\"network\":\"6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A11\","
                                "\"generation\":\"0B2E5A8C-7F0D-4D0A-8D6B-7C3C7B1E9F22\",\"mac\":\"5e:0:0:0:0:7\"}\n";
    EXPECT_THAT(askRaw(unknown), HasSubstr("isn't in the registry"));
    const std::string stale = "{\"request\":\"port\",\"network\":\"" + network->id() +
                              "\",\"generation\":\"0B2E5A8C-7F0D-4D0A-8D6B-7C3C7B1E9F22\",\"mac\":\"5e:0:0:0:0:7\"}\n";
    EXPECT_THAT(askRaw(stale), HasSubstr("isn't in the registry"));

    // Another user, at the socket any user may reach.
    openSystemRootToOthers();
    const std::string foreign = "{\"request\":\"port\",\"network\":\"" + network->id() + "\",\"generation\":\"" +
                                network->generation() + "\",\"mac\":\"5e:0:0:0:0:7\"}\n";
    int pipeFDs[2];
    ASSERT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        const std::string reply = askRaw(foreign);
        (void)!::write(pipeFDs[1], reply.data(), reply.size());
        ::_exit(0);
    }
    ::close(pipeFDs[1]);
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFDs[0], buffer, sizeof buffer)) > 0) reply.append(buffer, n);
    ::close(pipeFDs[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_THAT(reply, HasSubstr("This user may not use that network's fabric."));

    std::string why;
    auto state = vmnet::fabric::daemonStatus(&why);
    ASSERT_TRUE(state) << why;
    ASSERT_EQ(state->networks->size(), 1u);
    EXPECT_TRUE(state->networks->front().taps.empty());
    EXPECT_EQ(outputOf({"/usr/sbin/ip", "-o", "link", "show"}) + outputOf({"/usr/sbin/nft", "list", "ruleset"}), before);
}

// A process of another user, run through setpriv with no capability left:
// `script` is Python, the socket's path its first argument.
platform::SpawnResult spawnAsUser(int uid, const std::string& script, int standardOutput)
{
    openSystemRootToOthers();
    platform::SpawnOptions options;
    options.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO),
                           platform::ChildDescriptor::handed(STDOUT_FILENO, standardOutput)};
    const std::string id = std::to_string(uid);
    return platform::spawnChild("/usr/bin/setpriv",
                                {"/usr/bin/setpriv", "--reuid", id, "--regid", id, "--clear-groups", "--inh-caps=-all",
                                 "/usr/bin/python3", "-c", script, vmnet::fabric::socketPath().string()},
                                options);
}

// What a user other than root is answered to one request line.
std::string askAsUser(int uid, const std::string& line)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "(no pipe)";
    platform::UniqueFd read(out[0]), write(out[1]);
    const std::string script =
        "import socket,sys\n"
        "c=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
        "c.connect(sys.argv[1])\n"
        "c.sendall(" + nlohmann::json(line).dump() + ".encode())\n"
        "r=b''\n"
        "passed=0\n"
        "while not r.endswith(b'\\n'):\n"
        "  b,ancillary,_,_=c.recvmsg(4096,socket.CMSG_SPACE(4))\n"
        "  passed+=len(ancillary)\n"
        "  if not b: break\n"
        "  r+=b\n"
        "sys.stdout.write(r.decode()+('with a descriptor' if passed else 'without a descriptor'))\n";
    const auto child = spawnAsUser(uid, script, write.get());
    write.reset();
    if (!child) return "(not started)";
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read.get(), buffer, sizeof buffer)) > 0) reply.append(buffer, n);
    ::waitpid(child.pid, nullptr, 0);
    return reply;
}

// One user keeps 100 connections open that never send a request (each one
// the daemon lets go is opened again at once): root's status and another
// user's request are still answered, and the flood is told why it isn't.
TEST_F(Fabric, OneUsersSilentConnectionsStarveNoOtherRequest)
{
    FABRIC_TEST_PRELUDE();
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "setpriv and python3 play the other users here";
    auto network = create(false);
    ASSERT_TRUE(network);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    platform::UniqueFd said(out[0]), saying(out[1]);
    const std::string flood =
        "import socket,sys,select,time\n"
        "def one():\n"
        "  c=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
        "  c.connect(sys.argv[1])\n"
        "  return c\n"
        "open_=[one() for i in range(100)]\n"
        "told=0\n"
        "print('ready',flush=True)\n"
        "while True:\n"
        "  ready,_,_=select.select(open_,[],[])\n"
        "  for c in ready:\n"
        "    if b'too many requests waiting' in c.recv(4096):\n"
        "      told+=1\n"
        "      if told==100: print('told',flush=True)\n"
        "    open_.remove(c); c.close(); time.sleep(0.002); open_.append(one())\n";
    const auto flooder = spawnAsUser(65534, flood, saying.get());
    saying.reset();
    ASSERT_TRUE(flooder);
    std::string lines;
    const auto readLine = [&](const std::string& wanted) {
        char buffer[256];
        while (lines.find(wanted + "\n") == std::string::npos) {
            pollfd ready{said.get(), POLLIN, 0};
            if (::poll(&ready, 1, 20'000) <= 0) return false;
            const ssize_t n = ::read(said.get(), buffer, sizeof buffer);
            if (n <= 0) return false;
            lines.append(buffer, n);
        }
        return true;
    };
    EXPECT_TRUE(readLine("ready")) << lines;
    EXPECT_TRUE(readLine("told")) << "the flood was never told why it isn't served: " << lines;
    // The flood goes on meanwhile.
    for (int round = 0; round < 5; ++round) {
        EXPECT_THAT(askRaw("{\"request\":\"status\"}\n"), HasSubstr("\"ok\":true")) << round;
        EXPECT_THAT(askAsUser(65533, "{\"request\":\"port\",\"network\":\"" + network->id() + "\",\"generation\":\"" +
                                         network->generation() + "\",\"mac\":\"5e:0:0:0:0:7\"}\n"),
                    HasSubstr("This user may not use that network's fabric."))
            << round;
    }
    ::kill(flooder.pid, SIGKILL);
    ::waitpid(flooder.pid, nullptr, 0);
}

// A user other than root (uid 65534, no capability) asks for a port bridged
// to a host interface that carries no address of the machine's (a veth
// end): refused, with who may allow it, until the administrator's list
// names the interface, and only as a file only root could have written;
// then refused until one of the user's VMs is set to be bridged to it (a
// configuration of the user's own, no link); then granted. Nothing of the
// machine's changes while it is refused.
TEST_F(Fabric, AnotherUsersVMIsBridgedOnlyWhereTheAdministratorAllowsIt)
{
    FABRIC_TEST_PRELUDE();
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "setpriv and python3 play the other user here";
    // A daemon serves (a user other than root can't start one).
    auto network = create(false);
    ASSERT_TRUE(network);
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1"}).exitStatus, 0);
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "set", "uplink0", "up"}).exitStatus, 0);
    // The other user's account and home, in the system root's passwd file.
    const fs::path root = platform::systemRoot();
    const fs::path home = root / "home" / "nobody";
    fs::create_directories(home / "VMs" / "Lab.corvane");
    fs::create_directories(root / "etc");
    platform::writeFileAtomically(root / "etc" / "passwd",
                                  "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:" + home.string() + ":/usr/sbin/nologin\n",
                                  0644);
    const auto ownedByUser = [](const fs::path& path) { return ::chown(path.c_str(), 65534, 65534) == 0; };
    for (const fs::path& p : {root / "home", home, home / "VMs", home / "VMs" / "Lab.corvane"}) {
        ::chmod(p.c_str(), 0755);
        ASSERT_TRUE(p == root / "home" || ownedByUser(p));
    }
    const fs::path config = home / "VMs" / "Lab.corvane" / "config.json";
    const auto writeConfig = [&](const std::string& primary, const std::string& additional) {
        platform::writeFileAtomically(config,
                                      R"({"name": "Lab", "primaryNetworkMode": ")" + primary + R"(", "bridgedInterface": "uplink0",)"
                                      R"( "additionalNICs": [{"mode": "bridged", "bridgedInterface": ")" + additional + R"("}]})",
                                      0644);
        return ownedByUser(config);
    };
    ASSERT_TRUE(writeConfig("Bridged", "uplink0"));
    openSystemRootToOthers();
    ::chmod(root.c_str(), 0755);

    const std::string request = "{\"request\":\"bridged\",\"interface\":\"uplink0\",\"mac\":\"5e:00:00:00:00:31\"}\n";
    const std::string administrator =
        "{\"error\":\"Only an administrator of this machine can allow VMs to be bridged to uplink0, in Corvane's "
        "network settings.\",\"ok\":false}\nwithout a descriptor";
    const std::string noVM =
        "{\"error\":\"None of this user's VMs is set to be bridged to uplink0: pick it in the VM's network "
        "settings, then start the VM again.\",\"ok\":false}\nwithout a descriptor";
    const std::string linksBefore = outputOf({"/usr/sbin/ip", "-o", "link", "show"});

    // No list: the user's VM configuration alone is no leave.
    EXPECT_EQ(askAsUser(65534, request), administrator);
    // Lists someone other than root could have written, or a link to one.
    const fs::path list = root / "etc" / "corvane" / "bridged-interfaces";
    fs::create_directories(list.parent_path());
    ::chmod(list.parent_path().c_str(), 0755);
    platform::writeFileAtomically(list, "uplink0\n", 0666);
    ::chmod(list.c_str(), 0666);
    EXPECT_EQ(askAsUser(65534, request), administrator) << "a list anyone may write";
    ::chmod(list.c_str(), 0644);
    ASSERT_TRUE(ownedByUser(list));
    EXPECT_EQ(askAsUser(65534, request), administrator) << "a list of the user's own";
    fs::remove(list);
    platform::writeFileAtomically(root / "etc" / "allowed", "uplink0\n", 0644);
    fs::create_symlink(root / "etc" / "allowed", list);
    EXPECT_EQ(askAsUser(65534, request), administrator) << "a link";
    fs::remove(list);
    platform::writeFileAtomically(list, "# the lab's second port\nuplink7\n", 0644);
    EXPECT_EQ(askAsUser(65534, request), administrator) << "a list naming another interface";
    ::chown(list.parent_path().c_str(), 65534, 65534);
    platform::writeFileAtomically(list, "uplink0\n", 0644);
    EXPECT_EQ(askAsUser(65534, request), administrator) << "a list in a folder of the user's";
    ::chown(list.parent_path().c_str(), 0, 0);

    // Allowed, but the user's VMs must name the interface: not one set to
    // another mode or interface, a link to a configuration, or another's.
    platform::writeFileAtomically(list, "# the lab's port\nuplink0\n", 0644);
    ASSERT_TRUE(writeConfig("NAT", "uplink7"));
    EXPECT_EQ(askAsUser(65534, request), noVM) << "no NIC bridged to it";
    ASSERT_TRUE(writeConfig("Bridged", "uplink0"));
    ASSERT_EQ(::chown(config.c_str(), 0, 0), 0);
    EXPECT_EQ(askAsUser(65534, request), noVM) << "a configuration that isn't the user's";
    fs::rename(config, home / "elsewhere.json");
    ASSERT_TRUE(ownedByUser(home / "elsewhere.json"));
    fs::create_symlink(home / "elsewhere.json", config);
    EXPECT_EQ(askAsUser(65534, request), noVM) << "a configuration reached through a link";
    fs::remove(config);
    EXPECT_EQ(outputOf({"/usr/sbin/ip", "-o", "link", "show"}), linksBefore) << "a refused port changed the interfaces";

    // Its primary NIC set to be bridged to it (the older spelling), then an
    // additional NIC only: granted, with the tap's descriptor.
    for (const auto& [primary, additional] : std::vector<std::pair<std::string, std::string>>{{"Bridged", "uplink7"}, {"nat", "uplink0"}}) {
        ASSERT_TRUE(writeConfig(primary, additional));
        const std::string granted = askAsUser(65534, request);
        EXPECT_THAT(granted, HasSubstr("\"ok\":true")) << primary;
        EXPECT_THAT(granted, HasSubstr("with a descriptor")) << primary;
    }
    // The ports went with their holder, and the bridge with them.
    EXPECT_TRUE(eventually([&] { auto l = link("uplink0"); return l && l->master.empty(); }));
}

// Two system roots in one namespace. A daemon of the second, started while
// the first's serves, refuses, naming the first; with the first's killed,
// it serves and sweeps only what its own system root left, never the
// first's live bridge, table and DHCP server, which the first's next daemon
// takes over.
TEST_F(Fabric, ASecondSystemRootsDaemonNeverSweepsTheFirstsFabric)
{
    FABRIC_TEST_PRELUDE();
    auto network = create(false);
    ASSERT_TRUE(network);
    ASSERT_TRUE(link("bridge100"));
    std::optional<pid_t> dhcp;
    ASSERT_TRUE(eventually([&] { return (dhcp = pidIn(vmnet::registryFolder() / "dhcp" / "bridge100.pid")).has_value(); }));
    const auto first = daemonPID();
    ASSERT_TRUE(first);

    corvane::testing::TempDir other;
    const std::string otherRoot = other.path().string();
    const std::string ownRoot = platform::systemRoot().string();
    ::setenv("CORVANE_SYSTEM_ROOT", otherRoot.c_str(), 1);
    const std::string otherPrefix = ownAliasPrefix();
    ::setenv("CORVANE_SYSTEM_ROOT", ownRoot.c_str(), 1);
    ASSERT_NE(otherPrefix, ownAliasPrefix());
    platform::ProcessOptions options;
    options.environment = platform::environmentWith({{"CORVANE_SYSTEM_ROOT", otherRoot}});
    options.timeout = std::chrono::seconds(60);
    const fs::path daemon = corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/vmnetd";

    const auto refused = platform::runProcess(daemon, {"--idle-exit-ms", "200"}, options);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.standardError, "vmnetd: Another Corvane's network fabric daemon (pid " + std::to_string(*first) +
                                         ", system root " + platform::systemRoot().string() +
                                         ") serves this network namespace, so this one can't: end that one, or give this one "
                                         "a network namespace of its own.\n");
    EXPECT_TRUE(link("bridge100"));
    EXPECT_TRUE(hasTable("ip corvane_vmnet_100"));
    EXPECT_EQ(::kill(*dhcp, 0), 0);

    // The first's daemon killed (nothing holds a port, so none starts it
    // again); a bridge the second's left behind, by its alias.
    ::kill(*first, SIGKILL);
    waitGone(*first);
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "add", "bridge150", "type", "bridge"}).exitStatus, 0);
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "set", "bridge150", "alias", otherPrefix + "6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A11"}).exitStatus, 0);
    const auto serving = platform::runProcess(daemon, {"--idle-exit-ms", "200"}, options);
    EXPECT_EQ(serving.exitStatus, 0) << serving.standardError;
    EXPECT_FALSE(link("bridge150")) << "the second's own leftover stayed";
    EXPECT_TRUE(link("bridge100")) << "the second swept the first's bridge";
    EXPECT_TRUE(hasTable("ip corvane_vmnet_100")) << "the second swept the first's table";
    EXPECT_EQ(::kill(*dhcp, 0), 0) << "the second ended the first's DHCP server";

    // The first's next daemon takes its fabric over.
    EXPECT_FALSE(vmnet::fabric::ensureNetwork(network->id(), network->generation()));
    EXPECT_TRUE(link("bridge100"));
    EXPECT_EQ(link("bridge100")->alias, ownAliasPrefix() + network->id());
}

// Networks of another user's records (a record's file the user owns): one
// whose subnet overlaps an address's network or a route of the machine is
// refused, as is one forwarding a host port that a program already listens
// on (127.0.0.1 here), each with what to do and nothing made; root's
// network of the same subnet, and the user's once the port is free, are made.
TEST_F(Fabric, AUsersNetworkMayNotTakeTheMachinesSubnetsOrItsListeningPorts)
{
    FABRIC_TEST_PRELUDE();
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 holds a listening port here";
    auto network = create(false);
    ASSERT_TRUE(network);
    const fs::path record = vmnet::registryFolder() / (network->id() + ".json");
    const auto base = nlohmann::json::parse(platform::tryReadFile(record, 1 << 20).value_or("{}"));
    ASSERT_TRUE(base.is_object());
    // A record of the user's: another id and generation, this subnet and forward.
    int serial = 0;
    const auto usersRecord = [&](const std::string& subnet, std::optional<int> forwardPort, uid_t owner) {
        nlohmann::json document = base;
        const std::string id = fmt::format("6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A{:02X}", ++serial);
        document["id"] = id;
        document["generation"] = "0B2E5A8C-7F0D-4D0A-8D6B-7C3C7B1E9F22";
        document["subnet"] = subnet;
        document["mask"] = "255.255.255.0";
        document["holders"] = nlohmann::json::array();
        document["configuration"]["portForwardingRules"] = nlohmann::json::array();
        if (forwardPort)
            document["configuration"]["portForwardingRules"].push_back(
                {{"protocol", 6}, {"externalPort", *forwardPort}, {"internalPort", 22}, {"internalAddress", "10.88.0.7"}});
        const fs::path file = vmnet::registryFolder() / (id + ".json");
        platform::writeFileAtomically(file, document.dump(2) + "\n", 0644);
        EXPECT_EQ(::chown(file.c_str(), owner, owner), 0);
        return "{\"request\":\"network\",\"network\":\"" + id + "\",\"generation\":\"0B2E5A8C-7F0D-4D0A-8D6B-7C3C7B1E9F22\"}\n";
    };
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "add", "lab0", "type", "veth", "peer", "name", "lab1"}).exitStatus, 0);
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"addr", "add", "10.77.0.1/16", "dev", "lab0"}).exitStatus, 0);
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "set", "lab0", "up"}).exitStatus, 0);
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"route", "add", "172.30.0.0/16", "dev", "lab0"}).exitStatus, 0);
    const std::string before = outputOf({"/usr/sbin/ip", "-o", "link", "show"}) + outputOf({"/usr/sbin/nft", "list", "tables"});

    // The refusal's sentence, read as the client reads the reply.
    const auto refusal = [](const std::string& reply) {
        auto read = vmnet::fabric::decodeReply(reply.substr(0, reply.find('\n')));
        return read && !read->ok && read->error ? *read->error : "(no refusal: " + reply + ")";
    };
    EXPECT_THAT(refusal(askRaw(usersRecord("10.77.5.0", std::nullopt, 65534))),
                HasSubstr("The network's subnet 10.77.5.0/24 overlaps this machine's own network 10.77.0.0/16 (lab0): "
                          "give the network another subnet in its settings."));
    EXPECT_THAT(refusal(askRaw(usersRecord("172.30.9.0", std::nullopt, 65534))),
                HasSubstr("The network's subnet 172.30.9.0/24 overlaps this machine's own network 172.30.0.0/16 (lab0): "
                          "give the network another subnet in its settings."));
    EXPECT_THAT(refusal(askRaw(usersRecord("127.0.0.0", std::nullopt, 65534))), HasSubstr("overlaps this machine's own network 127.0.0.0/8 (lo)"));

    // A program listens on 127.0.0.1:2222.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    platform::UniqueFd said(out[0]), saying(out[1]);
    platform::SpawnOptions options;
    options.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO), platform::ChildDescriptor::handed(STDOUT_FILENO, saying.get())};
    const auto listener = platform::spawnChild(
        "/usr/bin/python3",
        {"/usr/bin/python3", "-c",
         "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',2222))\ns.listen()\nprint('ready',flush=True)\ntime.sleep(600)\n"},
        options);
    ASSERT_TRUE(listener);
    saying.reset();
    char ready[16] = {};
    ASSERT_GT(::read(said.get(), ready, sizeof ready), 0);
    const std::string forwarding = usersRecord("10.88.0.0", 2222, 65534);
    EXPECT_THAT(refusal(askRaw(forwarding)), HasSubstr("The host port 2222 (TCP) of the network's forward is already in use by a program of this "
                                              "machine: pick another host port for the forward in the network's settings."));
    EXPECT_EQ(outputOf({"/usr/sbin/ip", "-o", "link", "show"}) + outputOf({"/usr/sbin/nft", "list", "tables"}), before)
        << "a refused network changed the interfaces or tables";
    // Root's record of the machine's subnet is root's choice.
    EXPECT_THAT(askRaw(usersRecord("10.77.6.0", std::nullopt, 0)), HasSubstr("\"ok\":true"));
    ::kill(listener.pid, SIGTERM);
    ::waitpid(listener.pid, nullptr, 0);
    EXPECT_THAT(askRaw(forwarding), HasSubstr("\"ok\":true"));
}

TEST_F(Fabric, ARestartedDaemonKeepsLiveNetworksAndSweepsTheRest)
{
    FABRIC_TEST_PRELUDE();
    auto kept = create(false);
    auto dropped = create(false);
    ASSERT_TRUE(kept && dropped);
    auto port = kept->openPortTap("5e:00:00:00:00:07");
    ASSERT_TRUE(port.tap) << port.reason;
    ASSERT_TRUE(link("bridge100") && link("bridge101"));
    const auto droppedDHCP = pidIn(vmnet::registryFolder() / "dhcp" / "bridge101.pid");
    ASSERT_TRUE(droppedDHCP);
    // The port's guest leases an address (no reservation: from the pool).
    const std::array<std::uint8_t, 6> mac = {0x5e, 0, 0, 0, 0, 7};
    auto discover = dhcpFrame(mac, 1, 0x2001);
    ASSERT_EQ(::write(port.tap->fd(), discover.data(), discover.size()), static_cast<ssize_t>(discover.size()));
    auto offer = dhcpAnswer(port.tap->fd(), 0x2001);
    ASSERT_TRUE(offer);
    auto request = dhcpFrame(mac, 3, 0x2002, offer->second, "192.168.64.1");
    ASSERT_EQ(::write(port.tap->fd(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    auto ack = dhcpAnswer(port.tap->fd(), 0x2002);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->first, 5);

    auto daemon = daemonPID();
    ASSERT_TRUE(daemon);
    // A network goes while the daemon can't watch (stopped, then killed).
    ::kill(*daemon, SIGSTOP);
    vmnet::removeNetwork(dropped->id());
    ::kill(*daemon, SIGKILL);
    waitGone(*daemon);
    // The kernel carries on without the daemon: the live network's bridge
    // and tap stay (the holder of the port starts a daemon again at once,
    // which may already have swept the other).
    EXPECT_TRUE(link("bridge100") && link(port.tap->name()));

    // The next request starts a daemon, which takes over the one that
    // stands and sweeps the one that went.
    EXPECT_FALSE(vmnet::fabric::ensureNetwork(kept->id(), kept->generation()));
    auto restarted = daemonPID();
    ASSERT_TRUE(restarted);
    EXPECT_NE(*restarted, *daemon);
    EXPECT_TRUE(link("bridge100"));
    EXPECT_TRUE(link(port.tap->name())) << "the running port lost its tap";
    EXPECT_FALSE(link("bridge101"));
    EXPECT_FALSE(hasTable("ip corvane_vmnet_101"));
    EXPECT_TRUE(hasTable("ip corvane_vmnet_100"));
    EXPECT_TRUE(eventually([&] { return ::kill(*droppedDHCP, 0) != 0; }));
    EXPECT_TRUE(pidIn(vmnet::registryFolder() / "dhcp" / "bridge100.pid"));
    // The port's holder (this process) saw its connection end and holds the
    // port on the new daemon again.
    EXPECT_TRUE(eventually([&] {
        std::string why;
        auto state = vmnet::fabric::daemonStatus(&why);
        if (!state || !state->networks) return false;
        for (const auto& network : *state->networks)
            if (network.bridge == "bridge100" && network.taps == std::vector<std::string>{port.tap->name()}) return true;
        return false;
    })) << "the port isn't held again";
    // The taken-over network's DHCP server kept its leases: the guest asking
    // again is offered the address it had.
    auto again = dhcpFrame(mac, 1, 0x2003);
    ASSERT_EQ(::write(port.tap->fd(), again.data(), again.size()), static_cast<ssize_t>(again.size()));
    auto reoffer = dhcpAnswer(port.tap->fd(), 0x2003);
    ASSERT_TRUE(reoffer) << "no DHCP server answered after the restart";
    EXPECT_EQ(reoffer->second, offer->second);
}


// Another process's port: joins the network the variable names, opens a
// port, says its tap's name and waits to be killed.
TEST(FabricHolder, HoldsAPortUntilKilled)
{
    const char* hold = std::getenv(kHold);
    if (!hold) GTEST_SKIP() << "runs only as the holder another test starts";
    // "<id> <generation> <system root>": the holder's test program made a
    // fresh system root of its own, and takes its starter's.
    // "create - <system root>": it makes the network itself (and says its
    // id and generation), so that it is the network's only holder.
    std::istringstream words{std::string(hold)};
    std::string id, generation, root;
    words >> id >> generation >> root;
    ::setenv("CORVANE_SYSTEM_ROOT", root.c_str(), 1);
    vmnet::Status status = 0;
    std::shared_ptr<vmnet::Network> network;
    if (id == "create") {
        auto configuration = vmnet::networkConfigurationCreate(vmnet::Mode::shared, &status);
        network = vmnet::networkCreate(*configuration, &status);
        ASSERT_EQ(status, vmnet::kSuccess);
        const std::string said = "network " + network->id() + " " + network->generation() + "\n";
        ASSERT_EQ(::write(STDOUT_FILENO, said.data(), said.size()), static_cast<ssize_t>(said.size()));
    } else {
        auto serialization = vmnet::XPCObject::dictionary();
        serialization.setData("network-id", id);
        serialization.setData("generation", generation);
        network = vmnet::networkCreateWithSerialization(serialization, &status);
        ASSERT_EQ(status, vmnet::kSuccess);
    }
    auto opening = network->openPortTap("5e:00:00:00:00:09");
    ASSERT_TRUE(opening.tap) << opening.reason;
    const std::string line = opening.tap->name() + "\n";
    ASSERT_EQ(::write(STDOUT_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    char byte;
    (void)!::read(STDIN_FILENO, &byte, 1);  // until killed
}

// The network's only holder (another process, which made it and holds a
// port) is killed with -9: its bridge, table and DHCP server go, learnt
// from the holder's end, while its record keeps the subnet; another network
// made meanwhile takes the next number; a holder that comes back and joins
// gets the same bridge and subnet again.
TEST_F(Fabric, TheFabricGoesWithItsLastLiveHolderAndComesBackOnTheSameBridge)
{
    FABRIC_TEST_PRELUDE();
    // A network of this process's keeps a daemon serving (the holder's test
    // program has no way to start the built one).
    auto keeper = create(false);
    ASSERT_TRUE(keeper && link("bridge100"));
    int out[2], in[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    platform::UniqueFd outRead(out[0]), outWrite(out[1]), inRead(in[0]), inWrite(in[1]);
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    ::setenv(kHold, ("create - " + platform::systemRoot().string()).c_str(), 1);
    platform::SpawnOptions options;
    options.descriptors = {platform::ChildDescriptor::handed(STDIN_FILENO, inRead.get()),
                           platform::ChildDescriptor::handed(STDOUT_FILENO, outWrite.get())};
    const auto holder = platform::spawnChild(std::string(self, n), {std::string(self, n), "--gtest_filter=FabricHolder.*"}, options);
    ::unsetenv(kHold);
    ASSERT_TRUE(holder);
    outWrite.reset();
    std::string said, tap, id, generation;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         tap.empty() && std::chrono::steady_clock::now() < until;) {
        pollfd ready{outRead.get(), POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) continue;
        char buffer[256];
        const ssize_t got = ::read(outRead.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        said.append(buffer, got);
        for (std::size_t at = 0; at < said.size();) {
            const auto end = said.find('\n', at);
            if (end == std::string::npos) break;
            const std::string line = said.substr(at, end - at);
            if (line.rfind("vmtap", 0) == 0) tap = line;
            if (line.rfind("network ", 0) == 0) std::istringstream(line.substr(8)) >> id >> generation;
            at = end + 1;
        }
    }
    ASSERT_FALSE(tap.empty()) << said;
    ASSERT_FALSE(id.empty()) << said;
    ASSERT_TRUE(link("bridge101"));
    const std::string address = outputOf({"/usr/sbin/ip", "-o", "-4", "addr", "show", "dev", "bridge101"});
    ASSERT_THAT(address, HasSubstr("inet 192.168.65.1/24"));
    std::optional<pid_t> dhcp;
    ASSERT_TRUE(eventually([&] { return (dhcp = pidIn(vmnet::registryFolder() / "dhcp" / "bridge101.pid")).has_value(); }));

    ::kill(holder.pid, SIGKILL);
    ::waitpid(holder.pid, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return !link("bridge101") && !link(tap) && !hasTable("ip corvane_vmnet_101") && ::kill(*dhcp, 0) != 0; }))
        << "the fabric outlived its last holder";
    EXPECT_TRUE(fs::exists(vmnet::registryFolder() / (id + ".json"))) << "the record (and its subnet) went";

    // Another network meanwhile: the next number, its own subnet.
    auto another = create(false);
    ASSERT_TRUE(another);
    EXPECT_TRUE(link("bridge102"));
    EXPECT_FALSE(link("bridge101"));
    EXPECT_TRUE(link("bridge100")) << "another network's fabric went with the holder";

    // The holder comes back: the same bridge and subnet.
    auto serialization = vmnet::XPCObject::dictionary();
    serialization.setData("network-id", id);
    serialization.setData("generation", generation);
    vmnet::Status status = 0;
    auto again = vmnet::networkCreateWithSerialization(serialization, &status);
    ASSERT_EQ(status, vmnet::kSuccess);
    auto port = again->openPortTap("5e:00:00:00:00:41");
    ASSERT_TRUE(port.tap) << port.reason;
    EXPECT_EQ(port.tap->bridge(), "bridge101");
    EXPECT_THAT(outputOf({"/usr/sbin/ip", "-o", "-4", "addr", "show", "dev", "bridge101"}), HasSubstr("inet 192.168.65.1/24"));
}

// The same after the daemon was killed with -9 and another took the
// network over: the successor watches the holder too, and the fabric goes
// with it.
TEST_F(Fabric, AFabricTakenOverAfterAKillGoesWithItsLastLiveHolder)
{
    FABRIC_TEST_PRELUDE();
    auto keeper = create(false);
    ASSERT_TRUE(keeper && link("bridge100"));
    int out[2], in[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    platform::UniqueFd outRead(out[0]), outWrite(out[1]), inRead(in[0]), inWrite(in[1]);
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    ::setenv(kHold, ("create - " + platform::systemRoot().string()).c_str(), 1);
    platform::SpawnOptions options;
    options.descriptors = {platform::ChildDescriptor::handed(STDIN_FILENO, inRead.get()),
                           platform::ChildDescriptor::handed(STDOUT_FILENO, outWrite.get())};
    const auto holder = platform::spawnChild(std::string(self, n), {std::string(self, n), "--gtest_filter=FabricHolder.*"}, options);
    ::unsetenv(kHold);
    ASSERT_TRUE(holder);
    outWrite.reset();
    std::string said, tap;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         tap.empty() && std::chrono::steady_clock::now() < until;) {
        pollfd ready{outRead.get(), POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) continue;
        char buffer[256];
        const ssize_t got = ::read(outRead.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        said.append(buffer, got);
        if (const auto at = said.find("vmtap"); at != std::string::npos && said.find('\n', at) != std::string::npos)
            tap = said.substr(at, said.find('\n', at) - at);
    }
    ASSERT_FALSE(tap.empty()) << said;
    ASSERT_TRUE(link("bridge101"));
    std::optional<pid_t> dhcp;
    ASSERT_TRUE(eventually([&] { return (dhcp = pidIn(vmnet::registryFolder() / "dhcp" / "bridge101.pid")).has_value(); }));

    const auto daemon = daemonPID();
    ASSERT_TRUE(daemon);
    ::kill(*daemon, SIGKILL);
    waitGone(*daemon);
    // This process's request starts the successor, which takes both over.
    EXPECT_FALSE(vmnet::fabric::ensureNetwork(keeper->id(), keeper->generation()));
    const auto successor = daemonPID();
    ASSERT_TRUE(successor);
    ASSERT_NE(*successor, *daemon);
    ASSERT_TRUE(link("bridge101") && link(tap)) << "the live holder's fabric didn't outlive the daemon";
    // The successor's own DHCP server for it.
    ASSERT_TRUE(eventually([&] {
        auto now = pidIn(vmnet::registryFolder() / "dhcp" / "bridge101.pid");
        return now && *now != *dhcp && (dhcp = now);
    }));

    ::kill(holder.pid, SIGKILL);
    ::waitpid(holder.pid, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return !link("bridge101") && !link(tap) && !hasTable("ip corvane_vmnet_101") && ::kill(*dhcp, 0) != 0; }))
        << "the fabric the successor took over outlived its last holder";
    EXPECT_TRUE(link("bridge100")) << "another network's fabric went with the holder";
    EXPECT_EQ(daemonPID(), successor);
}

TEST_F(Fabric, AKilledHoldersTapGoesAndAnIsolatedNetworkKeepsPortsApartButNotFromTheGateway)
{
    FABRIC_TEST_PRELUDE();
    vmnet::Status status = 0;
    auto configuration = vmnet::networkConfigurationCreate(vmnet::Mode::shared, &status);
    ASSERT_EQ(configuration->enablePortIsolation(), vmnet::kSuccess);
    auto network = vmnet::networkCreate(*configuration, &status);
    ASSERT_EQ(status, vmnet::kSuccess);
    EXPECT_THAT(outputOf({"/usr/sbin/nft", "list", "table", "bridge", "corvane_vmnet_100"}),
                HasSubstr("iifname \"vmtap100p*\" oifname \"vmtap100p*\" drop"));

    // Another process holds a port and is killed with -9: its tap goes.
    int out[2], in[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    platform::UniqueFd outRead(out[0]), outWrite(out[1]), inRead(in[0]), inWrite(in[1]);
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    ::setenv(kHold, (network->id() + " " + network->generation() + " " + platform::systemRoot().string()).c_str(), 1);
    platform::SpawnOptions options;
    options.descriptors = {platform::ChildDescriptor::handed(STDIN_FILENO, inRead.get()),
                           platform::ChildDescriptor::handed(STDOUT_FILENO, outWrite.get())};
    const auto holder = platform::spawnChild(std::string(self, n), {std::string(self, n), "--gtest_filter=FabricHolder.*"}, options);
    ::unsetenv(kHold);
    ASSERT_TRUE(holder);
    outWrite.reset();
    // The holder's test banner comes first; its tap's name is a line of its own.
    std::string said, tap;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         tap.empty() && std::chrono::steady_clock::now() < until;) {
        pollfd ready{outRead.get(), POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) continue;
        char buffer[256];
        const ssize_t got = ::read(outRead.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        said.append(buffer, got);
        for (std::size_t at = 0; at < said.size();) {
            const auto end = said.find('\n', at);
            if (end == std::string::npos) break;
            if (said.compare(at, 5, "vmtap") == 0) tap = said.substr(at, end - at);
            at = end + 1;
        }
    }
    ASSERT_FALSE(tap.empty()) << said;
    EXPECT_EQ(link(tap)->master, "bridge100");
    ::kill(holder.pid, SIGKILL);
    ::waitpid(holder.pid, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return !link(tap); })) << "the killed holder's tap stayed";

    // Two ports of the isolated network: the first's broadcast reaches the
    // gateway (it answers the first's ARP) but never the second.
    auto first = network->openPortTap("5e:00:00:00:00:07");
    auto second = network->openPortTap("5e:00:00:00:00:08");
    ASSERT_TRUE(first.tap && second.tap);
    std::vector<std::uint8_t> arp(kVnetHeader, 0);
    const std::uint8_t mac[6] = {0x5e, 0, 0, 0, 0, 7};
    arp.insert(arp.end(), 6, 0xff);
    arp.insert(arp.end(), mac, mac + 6);
    arp.insert(arp.end(), {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1});
    arp.insert(arp.end(), mac, mac + 6);
    arp.insert(arp.end(), {192, 168, 64, 7});
    arp.insert(arp.end(), 6, 0);
    arp.insert(arp.end(), {192, 168, 64, 1});
    const auto answered = [&](int fd, bool wantReply) {
        std::uint8_t buffer[4096];
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wantReply ? 20 : 3);
             std::chrono::steady_clock::now() < until;) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 200) <= 0) continue;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            const std::uint8_t* eth = buffer + kVnetHeader;
            if (got < static_cast<ssize_t>(kVnetHeader + 42) || eth[12] != 0x08 || eth[13] != 0x06) continue;
            const int op = eth[21];
            if (wantReply && op == 2 && std::memcmp(eth + 28, "\xc0\xa8\x40\x01", 4) == 0) return true;
            if (!wantReply && op == 1 && std::memcmp(eth + 6, mac, 6) == 0) return true;
        }
        return false;
    };
    ASSERT_EQ(::write(first.tap->fd(), arp.data(), arp.size()), static_cast<ssize_t>(arp.size()));
    EXPECT_TRUE(answered(first.tap->fd(), true)) << "the gateway didn't answer an isolated port";
    ASSERT_EQ(::write(first.tap->fd(), arp.data(), arp.size()), static_cast<ssize_t>(arp.size()));
    EXPECT_FALSE(answered(second.tap->fd(), false)) << "an isolated port's frame reached another port";
}

// A port forward reaches a guest's TCP port from the host's side, and a
// bridged network holds the host interface it names.
TEST_F(Fabric, APortForwardReachesTheGuestAndABridgedNetworkHoldsItsInterface)
{
    FABRIC_TEST_PRELUDE();
    if (::access("/usr/bin/nsenter", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "nsenter and python3 stand in for the guest here";
    // The host interface a bridged network names: one end of a veth pair.
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1"}).exitStatus, 0);
    vmnet::Status status = 0;
    auto configuration = vmnet::networkConfigurationCreate(vmnet::Mode::shared, &status);
    ASSERT_EQ(configuration->setExternalInterface("uplink0"), vmnet::kSuccess);
    vmnet::PortForwardingRule rule;
    rule.protocol = 6;
    rule.externalPort = 8080;
    rule.internalPort = 80;
    ::inet_pton(AF_INET, "192.168.64.7", &rule.internalAddress);
    ASSERT_EQ(configuration->addPortForwardingRule(rule), vmnet::kSuccess);
    auto network = vmnet::networkCreate(*configuration, &status);
    ASSERT_EQ(status, vmnet::kSuccess);
    EXPECT_EQ(link("uplink0")->master, "bridge100");

    // The guest: a namespace of its own on the bridge (through the veth's
    // other end), at the forward's address, serving TCP port 80.
    platform::SpawnOptions quiet;
    quiet.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO), platform::ChildDescriptor::nullDevice(STDOUT_FILENO)};
    const auto guest = platform::spawnChild("/usr/bin/unshare", {"/usr/bin/unshare", "-n", "/usr/bin/sleep", "600"}, quiet);
    ASSERT_TRUE(guest);
    const std::string pid = std::to_string(guest.pid);
    ASSERT_TRUE(eventually([&] {
        return platform::runProcess("/usr/bin/nsenter", {"-t", pid, "-n", "/usr/sbin/ip", "link", "set", "lo", "up"}).exitStatus == 0 &&
               std::string(platform::tryReadFile("/proc/" + pid + "/comm", 64).value_or("")) == "sleep\n";
    }));
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "set", "uplink1", "netns", pid}).exitStatus, 0);
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"addr", "add", "192.168.64.7/24", "dev", "uplink1"}, {"link", "set", "uplink1", "up"}})
    {
        std::vector<std::string> args = {"-t", pid, "-n", "/usr/sbin/ip"};
        args.insert(args.end(), command.begin(), command.end());
        ASSERT_EQ(platform::runProcess("/usr/bin/nsenter", args).exitStatus, 0);
    }
    const fs::path served = fs::path(platform::systemRoot()) / "served";
    fs::create_directories(served);
    platform::writeFileAtomically(served / "index.html", "the guest's page\n", 0644);
    const auto server = platform::spawnChild(
        "/usr/bin/nsenter",
        {"/usr/bin/nsenter", "-t", pid, "-n", "/usr/bin/python3", "-m", "http.server", "80", "--bind", "192.168.64.7", "--directory", served.string()},
        quiet);
    ASSERT_TRUE(server);
    // From the host's side, at the gateway's forwarded port.
    std::string page;
    EXPECT_TRUE(eventually([&] {
        page = platform::runProcess("/usr/bin/python3", {"-c",
            "import urllib.request,sys;sys.stdout.write(urllib.request.urlopen('http://192.168.64.1:8080/index.html',timeout=5).read().decode())"}).standardOutput;
        return page == "the guest's page\n";
    })) << page;
    ::kill(server.pid, SIGTERM);
    ::waitpid(server.pid, nullptr, 0);
    // The network goes; the host interface stays, out of any bridge.
    network.reset();
    EXPECT_TRUE(eventually([&] { return !link("bridge100"); }));
    auto uplink = link("uplink0");
    EXPECT_TRUE(uplink) << "the host interface went with the bridge";
    if (uplink) {
        EXPECT_EQ(uplink->master, "");
    }
    ::kill(guest.pid, SIGKILL);
    ::waitpid(guest.pid, nullptr, 0);
}


// A namespace of its own (a guest, or another machine) joined to this one
// by a veth pair: `inside` goes into it with `address` (and a default route
// through `gateway`, when given), `outside` stays here. Ended by pid.
class VethPeer {
public:
    VethPeer(const std::string& outside, const std::string& inside, const std::string& address, const std::string& gateway)
    {
        platform::SpawnOptions quiet;
        quiet.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO), platform::ChildDescriptor::nullDevice(STDOUT_FILENO)};
        if (platform::runProcess("/usr/sbin/ip", {"link", "add", outside, "type", "veth", "peer", "name", inside}).exitStatus != 0) return;
        holder_ = platform::spawnChild("/usr/bin/unshare", {"/usr/bin/unshare", "-n", "/usr/bin/sleep", "600"}, quiet);
        if (!holder_) return;
        pid_ = std::to_string(holder_.pid);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::string(platform::tryReadFile("/proc/" + pid_ + "/comm", 64).value_or("")) != "sleep\n") {
            if (std::chrono::steady_clock::now() > until) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (platform::runProcess("/usr/sbin/ip", {"link", "set", inside, "netns", pid_}).exitStatus != 0) return;
        std::vector<std::vector<std::string>> commands = {
            {"link", "set", "lo", "up"}, {"addr", "add", address, "dev", inside}, {"link", "set", inside, "up"}};
        if (!gateway.empty()) commands.push_back({"route", "add", "default", "via", gateway});
        for (const auto& command : commands) {
            std::vector<std::string> args = {"-t", pid_, "-n", "/usr/sbin/ip"};
            args.insert(args.end(), command.begin(), command.end());
            if (platform::runProcess("/usr/bin/nsenter", args).exitStatus != 0) return;
        }
        ready_ = true;
    }
    ~VethPeer()
    {
        for (auto& child : children_) {
            ::kill(child.pid, SIGTERM);
            ::waitpid(child.pid, nullptr, 0);
        }
        if (holder_.pid > 0) {
            ::kill(holder_.pid, SIGKILL);
            ::waitpid(holder_.pid, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    // Python run in the namespace: its standard output, or "(exit N)".
    std::string python(const std::string& script) const
    {
        const auto result = platform::runProcess("/usr/bin/nsenter", {"-t", pid_, "-n", "/usr/bin/python3", "-c", script});
        return result.exitStatus == 0 ? result.standardOutput : "(exit " + std::to_string(result.exitStatus) + ") " + result.standardError;
    }
    // A web server in the namespace serving `folder` on `address`:`port`.
    bool serve(const std::string& address, int port, const fs::path& folder)
    {
        platform::SpawnOptions quiet;
        quiet.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO), platform::ChildDescriptor::nullDevice(STDOUT_FILENO),
                             platform::ChildDescriptor::nullDevice(STDERR_FILENO)};
        auto child = platform::spawnChild("/usr/bin/nsenter",
                                          {"/usr/bin/nsenter", "-t", pid_, "-n", "/usr/bin/python3", "-m", "http.server",
                                           std::to_string(port), "--bind", address, "--directory", folder.string()},
                                          quiet);
        if (!child) return false;
        children_.push_back(child);
        return true;
    }

private:
    platform::SpawnResult holder_;
    std::string pid_;
    std::vector<platform::SpawnResult> children_;
    bool ready_ = false;
};

// What a GET of `url` from the namespace answers (a few tries while the
// server binds): the page, or the last failure.
std::string fetchFrom(const VethPeer& peer, const std::string& url, int timeoutSeconds, int tries)
{
    std::string page;
    for (int attempt = 0; attempt < tries; ++attempt) {
        page = peer.python("import urllib.request,sys;sys.stdout.write(urllib.request.urlopen('" + url + "',timeout=" +
                           std::to_string(timeoutSeconds) + ").read().decode())");
        if (page.rfind("(exit", 0) != 0) return page;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return page;
}

// A host-only network's forward, asked from another machine (a namespace
// beyond a veth): the guest's replies come back through the bridge, while
// the guest still reaches nothing beyond the host by itself.
TEST_F(Fabric, AHostOnlyForwardAnswersAnotherMachine)
{
    FABRIC_TEST_PRELUDE();
    if (::access("/usr/bin/nsenter", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "nsenter and python3 stand in for the guest and the other machine here";
    vmnet::Status status = 0;
    auto configuration = vmnet::networkConfigurationCreate(vmnet::Mode::hostOnly, &status);
    vmnet::PortForwardingRule rule;
    rule.protocol = 6;
    rule.externalPort = 8080;
    rule.internalPort = 80;
    ::inet_pton(AF_INET, "192.168.64.7", &rule.internalAddress);
    ASSERT_EQ(configuration->addPortForwardingRule(rule), vmnet::kSuccess);
    auto network = vmnet::networkCreate(*configuration, &status);
    ASSERT_EQ(status, vmnet::kSuccess);
    ASSERT_TRUE(link("bridge100"));

    VethPeer guest("guest0", "guest1", "192.168.64.7/24", "192.168.64.1");
    ASSERT_TRUE(guest.ready());
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "set", "guest0", "master", "bridge100", "up"}).exitStatus, 0);
    VethPeer other("far0", "far1", "10.9.0.2/24", "10.9.0.1");
    ASSERT_TRUE(other.ready());
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"addr", "add", "10.9.0.1/24", "dev", "far0"}).exitStatus, 0);
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "set", "far0", "up"}).exitStatus, 0);

    const fs::path served = platform::systemRoot() / "served";
    fs::create_directories(served);
    platform::writeFileAtomically(served / "index.html", "the guest's page\n", 0644);
    ASSERT_TRUE(guest.serve("192.168.64.7", 80, served));
    ASSERT_TRUE(other.serve("10.9.0.2", 81, served));
    // The other machine's own server answers it (so a failure below is the fabric's).
    ASSERT_EQ(fetchFrom(other, "http://10.9.0.2:81/index.html", 5, 50), "the guest's page\n");
    // The guest's server answers on its own network first.
    ASSERT_EQ(fetchFrom(guest, "http://192.168.64.7:80/index.html", 5, 50), "the guest's page\n");
    EXPECT_EQ(fetchFrom(other, "http://10.9.0.1:8080/index.html", 10, 3), "the guest's page\n")
        << outputOf({"/usr/sbin/nft", "list", "table", "ip", "corvane_vmnet_100"});
    // The guest itself still reaches nothing beyond the host.
    EXPECT_THAT(fetchFrom(guest, "http://10.9.0.2:81/index.html", 2, 1), ::testing::StartsWith("(exit"));
}

// Whether this kernel makes 802.1Q VLAN links (tried in a namespace made
// for the question); why not, or none.
std::optional<std::string> whyNoVLANs()
{
    const auto tried = platform::runProcess(
        "/usr/bin/unshare", {"-n", "/bin/sh", "-c",
                             "ip link add probe0 type veth peer name probe1 && ip link add link probe0 name probe0.42 type vlan id 42"});
    if (tried.exitStatus == 0) return std::nullopt;
    return "this kernel makes no 802.1Q VLAN links (" + tried.standardError.substr(0, tried.standardError.find('\n')) + ")";
}

// The far side of a veth pair for bridged ports: uplink0 stays here, uplink1
// goes to a peer's namespace of its own, untagged at 10.77.0.1 and (where
// the kernel makes VLANs) on VLAN 42 at 10.42.0.1, with a DHCP server on
// both. The peer and its server are ended by pid with this.
class BridgePeer {
public:
    explicit BridgePeer(bool vlan)
    {
        platform::SpawnOptions quiet;
        quiet.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO), platform::ChildDescriptor::nullDevice(STDOUT_FILENO)};
        if (platform::runProcess("/usr/sbin/ip", {"link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1"}).exitStatus != 0 ||
            platform::runProcess("/usr/sbin/ip", {"link", "set", "uplink0", "up"}).exitStatus != 0)
            return;
        peer_ = platform::spawnChild("/usr/bin/unshare", {"/usr/bin/unshare", "-n", "/usr/bin/sleep", "600"}, quiet);
        if (!peer_) return;
        const std::string pid = std::to_string(peer_.pid);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::string(platform::tryReadFile("/proc/" + pid + "/comm", 64).value_or("")) != "sleep\n") {
            if (std::chrono::steady_clock::now() > until) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (platform::runProcess("/usr/sbin/ip", {"link", "set", "uplink1", "netns", pid}).exitStatus != 0) return;
        std::vector<std::vector<std::string>> commands = {
            {"link", "set", "lo", "up"}, {"addr", "add", "10.77.0.1/24", "dev", "uplink1"}, {"link", "set", "uplink1", "up"}};
        if (vlan) {
            commands.push_back({"link", "add", "link", "uplink1", "name", "uplink1.42", "type", "vlan", "id", "42"});
            commands.push_back({"addr", "add", "10.42.0.1/24", "dev", "uplink1.42"});
            commands.push_back({"link", "set", "uplink1.42", "up"});
        }
        for (const auto& command : commands) {
            std::vector<std::string> args = {"-t", pid, "-n", "/usr/sbin/ip"};
            args.insert(args.end(), command.begin(), command.end());
            if (platform::runProcess("/usr/bin/nsenter", args).exitStatus != 0) return;
        }
        files_ = platform::systemRoot() / "peer";
        fs::create_directories(files_);
        std::vector<std::string> argv = {"/usr/bin/nsenter", "-t", pid, "-n", "/usr/sbin/dnsmasq", "--keep-in-foreground",
                                         "--conf-file=/dev/null", "--port=0", "--no-resolv", "--no-hosts", "--interface=uplink1",
                                         "--bind-interfaces", "--dhcp-range=10.77.0.50,10.77.0.60,12h",
                                         "--dhcp-leasefile=" + (files_ / "leases").string(),
                                         "--pid-file=" + (files_ / "pid").string(), "--log-facility=" + (files_ / "log").string()};
        if (vlan) {
            argv.push_back("--interface=uplink1.42");
            argv.push_back("--dhcp-range=10.42.0.50,10.42.0.60,12h");
        }
        server_ = platform::spawnChild(argv.front(), argv, quiet);
        ready_ = static_cast<bool>(server_);
    }
    ~BridgePeer()
    {
        if (server_.pid > 0) {
            ::kill(server_.pid, SIGTERM);
            ::waitpid(server_.pid, nullptr, 0);
        }
        if (peer_.pid > 0) {
            ::kill(peer_.pid, SIGKILL);
            ::waitpid(peer_.pid, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    std::string log() const { return platform::tryReadFile(files_ / "log", 1 << 16).value_or("(no log)"); }

    // The address the peer's server offers to a DHCP discover written into
    // the tap (asked again while the server binds its sockets).
    static std::string offerThrough(int tap, const std::array<std::uint8_t, 6>& mac, std::uint32_t xid)
    {
        for (std::uint32_t attempt = 0; attempt < 10; ++attempt) {
            const auto discover = dhcpFrame(mac, 1, xid + attempt);
            if (::write(tap, discover.data(), discover.size()) != static_cast<ssize_t>(discover.size())) return "(write failed)";
            if (auto answer = dhcpAnswer(tap, xid + attempt, std::chrono::seconds(2)); answer && answer->first == 2) return answer->second;
        }
        return "(no offer)";
    }

private:
    platform::SpawnResult peer_, server_;
    fs::path files_;
    bool ready_ = false;
};

// A VM port bridged to a host interface (one end of a veth pair, the other
// in a peer's namespace serving DHCP): a DHCP discover through the tap
// crosses the veth and the peer answers. Interfaces that may not be bridged
// are refused, each with what to do; everything made for the ports goes with
// the last of them and the interface is left as it was, out of any bridge.
TEST_F(Fabric, ABridgedPortReachesAPeerThroughTheVethAndRefusesWhatMayNotBeBridged)
{
    FABRIC_TEST_PRELUDE();
    if (::access("/usr/bin/nsenter", X_OK) != 0) GTEST_SKIP() << "nsenter puts the peer's DHCP server in its namespace";
    BridgePeer peer(false);
    ASSERT_TRUE(peer.ready());

    auto opening = vmnet::openBridgedPortTap("uplink0", "5e:00:00:00:00:21");
    ASSERT_TRUE(opening.tap) << opening.reason;
    const std::string bridge = opening.tap->bridge();
    EXPECT_EQ(link("uplink0")->master, bridge);
    EXPECT_EQ(link(opening.tap->name())->master, bridge);
    const std::string offered = BridgePeer::offerThrough(opening.tap->fd(), {0x5e, 0, 0, 0, 0, 0x21}, 0x2100);
    EXPECT_THAT(offered, ::testing::StartsWith("10.77.0.")) << peer.log();

    // A second port joins the same bridge.
    auto second = vmnet::openBridgedPortTap("uplink0", "5e:00:00:00:00:22");
    ASSERT_TRUE(second.tap) << second.reason;
    EXPECT_EQ(second.tap->bridge(), bridge);
    EXPECT_NE(second.tap->name(), opening.tap->name());

    // The daemon killed with -9: the bridge and its ports stay; the ports'
    // holder (this process) starts a daemon again at once, which takes the
    // bridge over, and holds its ports there again (the last one's end, below,
    // removes the bridge).
    const auto killed = daemonPID();
    ASSERT_TRUE(killed);
    ::kill(*killed, SIGKILL);
    waitGone(*killed);
    EXPECT_TRUE(eventually([&] {
        const auto restarted = daemonPID();
        return restarted && *restarted != *killed && fs::exists(vmnet::fabric::socketPath());
    })) << "no daemon was started again";
    EXPECT_TRUE(eventually([&] {
        const std::string state = platform::tryReadFile(vmnet::fabric::daemonFolder() / "state.json", 1 << 16).value_or("");
        return state.find("\"" + opening.tap->name() + "\"") != std::string::npos &&
               state.find("\"" + second.tap->name() + "\"") != std::string::npos;
    })) << platform::tryReadFile(vmnet::fabric::daemonFolder() / "state.json", 1 << 16).value_or("(no state)")
        << platform::tryReadFile(vmnet::fabric::daemonFolder() / "vmnetd.log", 1 << 20).value_or("(no log)");
    EXPECT_EQ(link("uplink0")->master, bridge);
    EXPECT_EQ(link(opening.tap->name())->master, bridge);
    EXPECT_EQ(link(second.tap->name())->master, bridge);
    EXPECT_THAT(BridgePeer::offerThrough(opening.tap->fd(), {0x5e, 0, 0, 0, 0, 0x21}, 0x2180), ::testing::StartsWith("10.77.0."))
        << peer.log();

    // What may not be bridged, each refused with what to do, nothing changed.
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "add", "addressed0", "type", "veth", "peer", "name", "addressed1"}).exitStatus, 0);
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"addr", "add", "10.99.0.1/24", "dev", "addressed0"}).exitStatus, 0);
    const std::string linksBefore = outputOf({"/usr/sbin/ip", "-o", "link", "show"});
    for (const auto& [interface, expected] : std::vector<std::pair<std::string, std::string>>{
             {"uplink9", "There is no interface uplink9 on this machine: pick another one in the VM's network settings."},
             {"addressed0", "The interface addressed0 carries this machine's own addresses, which a bridge would cut off: "
                            "put it on a bridge of its own and pick that bridge in the VM's network settings."},
             {bridge, "The interface " + bridge + " is one of the network fabric's own: pick a host interface in the VM's network settings."},
             {opening.tap->name(), "The interface " + opening.tap->name() + " is one of the network fabric's own: pick a host interface in the VM's network settings."},
             {"lo", "The loopback interface can't be bridged: pick another one in the VM's network settings."}}) {
        auto refused = vmnet::openBridgedPortTap(interface, "5e:00:00:00:00:23");
        EXPECT_FALSE(refused.tap) << interface;
        EXPECT_EQ(refused.reason, expected);
    }
    EXPECT_EQ(outputOf({"/usr/sbin/ip", "-o", "link", "show"}), linksBefore) << "a refused port changed the interfaces";

    // A bridge the administrator made takes the port itself and stays; an
    // interface on it is refused, naming the bridge to pick.
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "add", "lab0", "type", "bridge"}).exitStatus, 0);
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "add", "member0", "type", "veth", "peer", "name", "member1"}).exitStatus, 0);
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "set", "member0", "master", "lab0"}).exitStatus, 0);
    {
        auto member = vmnet::openBridgedPortTap("member0", "5e:00:00:00:00:26");
        EXPECT_FALSE(member.tap);
        EXPECT_EQ(member.reason, "The interface member0 is already part of lab0: pick lab0 in the VM's network settings.");
        auto onLab = vmnet::openBridgedPortTap("lab0", "5e:00:00:00:00:27");
        ASSERT_TRUE(onLab.tap) << onLab.reason;
        EXPECT_EQ(onLab.tap->bridge(), "lab0");
        EXPECT_EQ(link(onLab.tap->name())->master, "lab0");
        const std::string labTap = onLab.tap->name();
        onLab.tap.reset();
        EXPECT_TRUE(eventually([&] { return !link(labTap); }));
        EXPECT_TRUE(link("lab0")) << "a bridge the fabric didn't make went with its port";
        EXPECT_EQ(link("member0")->master, "lab0");
    }

    // The ports go with their holders; the bridge with the last; the
    // interface stays, out of any bridge.
    second.tap.reset();
    EXPECT_TRUE(eventually([&] { return link(bridge) && link(opening.tap->name()); }));
    const std::string tap = opening.tap->name();
    opening.tap.reset();
    EXPECT_TRUE(eventually([&] { return !link(bridge) && !link(tap); }));
    ASSERT_TRUE(link("uplink0"));
    EXPECT_EQ(link("uplink0")->master, "");
}

// A port bridged to a VLAN the network preferences configure (tag 42 on
// uplink0): the VLAN is made for it, and its DHCP discover is answered by
// the peer's VLAN 42 interface, so its frames crossed the veth tagged. The
// VLAN goes with the last port. Skipped where the kernel makes no VLANs.
TEST_F(Fabric, AVLANPortsFramesCarryItsTagAcrossTheVeth)
{
    if (::geteuid() == 0 && !std::getenv(kInside)) {
        if (auto why = whyNoVLANs()) GTEST_SKIP() << *why;
    }
    FABRIC_TEST_PRELUDE();
    if (::access("/usr/bin/nsenter", X_OK) != 0) GTEST_SKIP() << "nsenter puts the peer's DHCP server in its namespace";
    BridgePeer peer(true);
    ASSERT_TRUE(peer.ready());
    fs::create_directories(netconfig::stateDirectory());
    platform::writeFileAtomically(netconfig::stateDirectory() / "preferences.json",
                                  R"({"vlans": [{"bsdName": "vlan0", "tag": 42, "parent": "uplink0", "displayName": "Lab"},)"
                                  R"( {"bsdName": "vlan1", "tag": 43, "parent": "uplink7", "displayName": "Gone"}]})",
                                  0644);
    auto opening = vmnet::openBridgedPortTap("vlan0", "5e:00:00:00:00:24");
    ASSERT_TRUE(opening.tap) << opening.reason;
    auto vlan = link("vlan0");
    ASSERT_TRUE(vlan);
    EXPECT_EQ(vlan->kind, "vlan");
    EXPECT_EQ(vlan->master, opening.tap->bridge());
    EXPECT_THAT(outputOf({"/usr/sbin/ip", "-d", "link", "show", "vlan0"}), HasSubstr("vlan protocol 802.1Q id 42"));
    const std::string offered = BridgePeer::offerThrough(opening.tap->fd(), {0x5e, 0, 0, 0, 0, 0x24}, 0x2400);
    EXPECT_THAT(offered, ::testing::StartsWith("10.42.0.")) << peer.log();
    auto refused = vmnet::openBridgedPortTap("vlan1", "5e:00:00:00:00:25");
    EXPECT_FALSE(refused.tap);
    EXPECT_EQ(refused.reason, "The VLAN vlan1 is on uplink7, which isn't on this machine: pick another interface in the VM's network settings.");
    const std::string bridge = opening.tap->bridge();
    opening.tap.reset();
    EXPECT_TRUE(eventually([&] { return !link(bridge) && !link("vlan0"); })) << "the VLAN outlived its last port";
    EXPECT_TRUE(link("uplink0"));
}

// Where the kernel makes no VLANs, a port bridged to a configured VLAN is
// refused with that reason and nothing is left made.
TEST_F(Fabric, AVLANTheKernelCantMakeIsRefusedSayingSo)
{
    if (::geteuid() == 0 && !std::getenv(kInside)) {
        if (!whyNoVLANs()) GTEST_SKIP() << "this kernel makes VLANs (the tagged test runs instead)";
    }
    FABRIC_TEST_PRELUDE();
    ASSERT_EQ(platform::runProcess("/usr/sbin/ip", {"link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1"}).exitStatus, 0);
    fs::create_directories(netconfig::stateDirectory());
    platform::writeFileAtomically(netconfig::stateDirectory() / "preferences.json",
                                  R"({"vlans": [{"bsdName": "vlan0", "tag": 42, "parent": "uplink0", "displayName": "Lab"}]})", 0644);
    const std::string linksBefore = outputOf({"/usr/sbin/ip", "-o", "link", "show"});
    auto refused = vmnet::openBridgedPortTap("vlan0", "5e:00:00:00:00:24");
    EXPECT_FALSE(refused.tap);
    EXPECT_EQ(refused.reason, "The VLAN vlan0 can't be made: this machine's kernel has no 802.1Q VLAN support, "
                              "so pick another interface in the VM's network settings.");
    EXPECT_EQ(outputOf({"/usr/sbin/ip", "-o", "link", "show"}), linksBefore);
}

// A daemon that refuses at its start (here a stand-in saying what the real
// one says without a tun device) is reported as soon as it ended, with its
// reason and what to do, not after the client's last-guard wait; so is one
// whose socket is left behind refusing connections.
TEST_F(Fabric, ADaemonThatEndsAtItsStartIsReportedAtOnceWithItsReason)
{
    FABRIC_TEST_PRELUDE();
    const fs::path refusing = platform::systemRoot() / "refusing-vmnetd";
    platform::writeFileAtomically(refusing,
                                  "#!/bin/sh\necho 'vmnetd: There is no usable /dev/net/tun here, so no tap can be made.' >&2\nexit 1\n",
                                  0755);
    platform::setToolOverride(vmnet::fabric::kDaemonTool, refusing);
    // A socket a killed daemon left: connections to it are refused.
    fs::create_directories(vmnet::fabric::daemonFolder());
    {
        platform::UniqueFd left(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, vmnet::fabric::socketPath().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(left.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const auto why = vmnet::fabric::ensureNetwork("6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A11", "0B2E5A8C-7F0D-4D0A-8D6B-7C3C7B1E9F22");
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(why);
        EXPECT_EQ(*why, "The network fabric's daemon ended as it started (there is no usable /dev/net/tun here, so no tap "
                        "can be made): fix that, then try again.");
        // The client's last guard is 20 s; a start that failed is known in
        // well under a second even on a busy machine.
        EXPECT_LT(took, std::chrono::seconds(8)) << "round " << round;
        // The second round: no socket at all.
        std::error_code error;
        fs::remove(vmnet::fabric::socketPath(), error);
    }
}

TEST_F(Fabric, DHCPOffIsHonouredAndAChangedReservationRestartsTheServerWithIt)
{
    FABRIC_TEST_PRELUDE();
    vmnet::Status status = 0;
    auto quiet = vmnet::networkConfigurationCreate(vmnet::Mode::shared, &status);
    ASSERT_EQ(quiet->disableDHCP(), vmnet::kSuccess);
    auto withoutDHCP = vmnet::networkCreate(*quiet, &status);
    ASSERT_EQ(status, vmnet::kSuccess);
    ASSERT_TRUE(link("bridge100"));
    EXPECT_FALSE(pidIn(vmnet::registryFolder() / "dhcp" / "bridge100.pid")) << "a DHCP server runs on a network without DHCP";

    auto network = create(false);
    ASSERT_TRUE(link("bridge101"));
    const fs::path pidFile = vmnet::registryFolder() / "dhcp" / "bridge101.pid";
    // dnsmasq writes its pid file once it runs, after the network's answer.
    std::optional<pid_t> first;
    EXPECT_TRUE(eventually([&] { return (first = pidIn(pidFile)).has_value(); }));
    ASSERT_TRUE(first);
    // The record's reservations change (as a configuration written anew
    // would): the server is started again with them.
    const fs::path record = vmnet::registryFolder() / (network->id() + ".json");
    auto document = nlohmann::json::parse(platform::tryReadFile(record, 1 << 20).value_or("{}"));
    document["configuration"]["dhcpReservations"] = nlohmann::json::array({{{"macAddress", "5e:00:00:00:00:0b"}, {"ipAddress", "192.168.65.11"}}});
    platform::writeFileAtomically(record, document.dump(2) + "\n", 0644);
    std::optional<pid_t> second;
    EXPECT_TRUE(eventually([&] {
        second = pidIn(pidFile);
        return second && *second != *first;
    }));
    ASSERT_TRUE(second);
    const std::string commandLine = platform::tryReadFile("/proc/" + std::to_string(*second) + "/cmdline", 1 << 16).value_or("");
    EXPECT_NE(commandLine.find(std::string("--dhcp-host=5e:00:00:00:00:0b,192.168.65.11\0", 44)), std::string::npos);
    EXPECT_NE(::kill(*first, 0), 0) << "the old server outlived its restart";
}

}  // namespace
}  // namespace corvane::vmnetd

namespace corvane::vmnetd {
namespace {

// A socket listening where clients look, as the init system makes a
// socket unit's before any daemon runs (any user may connect).
platform::UniqueFd initSystemSocket()
{
    fs::create_directories(vmnet::fabric::daemonFolder());
    platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, vmnet::fabric::socketPath().c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(socket.get(), 16), 0);
    ::chmod(vmnet::fabric::socketPath().c_str(), 0666);
    return socket;
}

// Starts the built daemon as systemd starts a socket unit's service: the
// socket at descriptor 3, LISTEN_FDS=1 and LISTEN_PID its own pid.
pid_t startBySocket(int socket, const std::string& idleExitMs)
{
    const std::string program = (corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/vmnetd").string();
    const pid_t child = ::fork();
    if (child == 0) {
        // (dup2 onto itself would keep its close-on-exec flag)
        if (socket == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(socket, 3) < 0) ::_exit(120);
        const std::string pid = "LISTEN_PID=" + std::to_string(::getpid());
        std::vector<std::string> environment = {pid, "LISTEN_FDS=1", "LISTEN_FDNAMES=corvane-vmnetd.socket"};
        for (char** variable = environ; *variable; ++variable)
            if (std::strncmp(*variable, "LISTEN_", 7) != 0) environment.emplace_back(*variable);
        std::vector<char*> envp;
        for (auto& v : environment) envp.push_back(v.data());
        envp.push_back(nullptr);
        const char* argv[] = {program.c_str(), "--idle-exit-ms", idleExitMs.c_str(), nullptr};
        ::execve(program.c_str(), const_cast<char* const*>(argv), envp.data());
        ::_exit(127);
    }
    return child;
}

// The exit status of a child that ends by itself (-1: it didn't).
int exitOf(pid_t child)
{
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string statusAs(uid_t uid)
{
    int pipeFDs[2];
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) return "pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(3);
        const std::string reply = askRaw("{\"request\":\"status\"}\n");
        (void)!::write(pipeFDs[1], reply.data(), reply.size());
        ::_exit(0);
    }
    ::close(pipeFDs[1]);
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFDs[0], buffer, sizeof buffer)) > 0) reply.append(buffer, n);
    ::close(pipeFDs[0]);
    ::waitpid(child, nullptr, 0);
    return reply;
}

TEST_F(Fabric, ADaemonStartedByItsSocketServesItChecksPeersAndLeavesItToTheInitSystem)
{
    FABRIC_TEST_PRELUDE();
    openSystemRootToOthers();
    platform::UniqueFd socket = initSystemSocket();
    struct stat made {};
    ASSERT_EQ(::stat(vmnet::fabric::socketPath().c_str(), &made), 0);

    // A client that comes before any daemon runs waits in the socket's
    // queue, and the daemon started for it answers.
    platform::UniqueFd early(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, vmnet::fabric::socketPath().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(early.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::write(early.get(), "{\"request\":\"status\"}\n", 21), 21);
    }
    const pid_t first = startBySocket(socket.get(), "60000");
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while (reply.find('\n') == std::string::npos && (n = ::read(early.get(), buffer, sizeof buffer)) > 0)
        reply.append(buffer, n);
    EXPECT_THAT(reply, HasSubstr("\"ok\":true"));
    // Its peer checks stand: status is root's alone.
    EXPECT_THAT(statusAs(65534), HasSubstr("\"ok\":false"));
    EXPECT_THAT(statusAs(0), HasSubstr("\"ok\":true"));
    // One daemon at a time: a second started by hand (not by the socket)
    // finds the lock held and ends at once, leaving the socket alone.
    const auto second = platform::runProcess(
        (corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/vmnetd").string(), {});
    EXPECT_EQ(second.exitStatus, 0) << second.standardError;
    ::kill(first, SIGTERM);
    EXPECT_EQ(exitOf(first), 0);

    // Ended (here by SIGTERM, below for being idle), it leaves the socket
    // file to the init system, which still listens on it.
    struct stat after {};
    ASSERT_EQ(::stat(vmnet::fabric::socketPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, made.st_ino);
    const pid_t idle = startBySocket(socket.get(), "200");
    EXPECT_THAT(statusAs(0), HasSubstr("\"ok\":true"));
    EXPECT_EQ(exitOf(idle), 0) << "the daemon didn't end when idle";
    ASSERT_EQ(::stat(vmnet::fabric::socketPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, made.st_ino);
    EXPECT_FALSE(fs::exists(vmnet::fabric::daemonFolder() / "vmnetd.pid"));

    // A socket of the wrong kind passed is refused, saying so.
    platform::UniqueFd datagram(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const pid_t wrong = startBySocket(datagram.get(), "200");
    EXPECT_EQ(exitOf(wrong), 1);
}

}  // namespace
}  // namespace corvane::vmnetd

namespace corvane::vmnetd {
namespace {

// ----- What one user may hold --------------------------------------------

// For the other users a test starts through setpriv: "<what> <system root>".
// "hog": makes networks until no subnet is left to it, then ports on its
// first until one is refused; "one": one network and one port. Each says
// what it got and waits to be killed.
constexpr const char* kUser = "CORVANE_VMNETD_TEST_USER";

TEST(FabricUser, MakesNetworksAndPortsAsAskedThenWaits)
{
    const char* asked = std::getenv(kUser);
    if (!asked) GTEST_SKIP() << "runs only as the other user another test starts";
    std::istringstream words{std::string(asked)};
    std::string what, root;
    words >> what >> root;
    // "forge <pid> <root>": the pid of another user's process comes first.
    pid_t foreign = 0;
    if (what == "forge") {
        foreign = std::stoi(root);
        words >> root;
    }
    ::setenv("CORVANE_SYSTEM_ROOT", root.c_str(), 1);
    const auto say = [](const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(STDOUT_FILENO, text.data(), text.size());
    };
    if (what == "forge") {
        // A network of this user's whose record, rewritten by this user,
        // also names another user's process among its holders.
        vmnet::Status status = 0;
        auto configuration = vmnet::networkConfigurationCreate(vmnet::Mode::shared, &status);
        configuration->disableDHCP();
        auto network = vmnet::networkCreate(*configuration, &status);
        if (!network) return say("forged none");
        const fs::path file = vmnet::registryFolder() / (network->id() + ".json");
        auto record = nlohmann::json::parse(platform::readFile(file));
        record["holders"].push_back({{"pid", foreign}, {"handle", "0B2E5A8C-7F0D-4D0A-8D6B-7C3C7B1E9F22"}});
        platform::writeFileAtomically(file, record.dump(2) + "\n", 0644);
        const auto why = vmnet::fabric::ensureNetwork(network->id(), network->generation());
        say("forged " + (why ? *why : network->id()));
        char byte;
        (void)!::read(STDIN_FILENO, &byte, 1);  // until killed
        return;
    }
    const bool hog = what == "hog";
    std::vector<std::shared_ptr<vmnet::Network>> networks;
    std::size_t served = 0;
    std::string refused = "-";
    while (networks.size() < (hog ? 1000u : 1u)) {
        vmnet::Status status = 0;
        auto configuration = vmnet::networkConfigurationCreate(vmnet::Mode::shared, &status);
        if (hog) configuration->disableDHCP();  // lighter: no DHCP server for each
        auto network = vmnet::networkCreate(*configuration, &status);
        if (!network) break;
        if (auto why = vmnet::fabric::ensureNetwork(network->id(), network->generation())) {
            if (refused == "-") refused = *why;
        } else {
            ++served;
        }
        networks.push_back(std::move(network));
    }
    in_addr subnet{}, mask{};
    if (!networks.empty()) vmnet::networkGetIPv4Subnet(*networks.front(), &subnet, &mask);
    char address[INET_ADDRSTRLEN] = "-";
    if (!networks.empty()) ::inet_ntop(AF_INET, &subnet, address, sizeof address);
    say(fmt::format("networks {} served {} subnet {}", networks.size(), served, address));
    say("refused " + refused);
    std::vector<std::shared_ptr<vmnet::PortTap>> ports;
    std::string portRefused = "-";
    while (!networks.empty() && ports.size() < (hog ? 1000u : 1u)) {
        auto opening = networks.front()->openPortTap(fmt::format("5e:00:00:00:{:02x}:{:02x}", ports.size() / 256, ports.size() % 256));
        if (!opening.tap) {
            portRefused = opening.reason;
            break;
        }
        ports.push_back(std::move(opening.tap));
    }
    say(fmt::format("ports {}", ports.size()));
    say("port refused " + portRefused);
    char byte;
    (void)!::read(STDIN_FILENO, &byte, 1);  // until killed
}

// Another user, run as FabricUser.* through setpriv with no capability; its
// lines go to `lines` as they come.
struct OtherUser {
    platform::SpawnResult child;
    platform::UniqueFd said, keep;
    std::string lines;

    OtherUser(int uid, const std::string& what)
    {
        char self[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        int out[2], in[2];
        if (n <= 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
        said.reset(out[0]);
        platform::UniqueFd saying(out[1]), listening(in[0]);
        keep.reset(in[1]);
        ::setenv(kUser, (what + " " + platform::systemRoot().string()).c_str(), 1);
        platform::SpawnOptions options;
        options.descriptors = {platform::ChildDescriptor::handed(STDIN_FILENO, listening.get()),
                               platform::ChildDescriptor::handed(STDOUT_FILENO, saying.get()),
                               platform::ChildDescriptor::nullDevice(STDERR_FILENO)};
        const std::string id = std::to_string(uid);
        child = platform::spawnChild("/usr/bin/setpriv",
                                     {"/usr/bin/setpriv", "--reuid", id, "--regid", id, "--clear-groups", "--inh-caps=-all",
                                      std::string(self, n), "--gtest_filter=FabricUser.*"},
                                     options);
        ::unsetenv(kUser);
    }
    ~OtherUser()
    {
        if (!child) return;
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
    }
    // The line starting with `prefix` (without it), once said. The hog's
    // first line comes after some two hundred networks, each made after
    // reading every record before it: about 40 s of the sanitized build's
    // processor time, so on a busy machine of two cores it may take longer
    // than a minute.
    std::optional<std::string> line(const std::string& prefix)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
        for (;;) {
            for (std::size_t at = 0; at < lines.size();) {
                const auto end = lines.find('\n', at);
                if (end == std::string::npos) break;
                if (lines.compare(at, prefix.size(), prefix) == 0) return lines.substr(at + prefix.size(), end - at - prefix.size());
                at = end + 1;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            pollfd ready{said.get(), POLLIN, 0};
            if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            char buffer[1024];
            const ssize_t got = ::read(said.get(), buffer, sizeof buffer);
            if (got <= 0) return std::nullopt;
            lines.append(buffer, static_cast<std::size_t>(got));
        }
    }
};

// Lets other users write their own records, as the installed registry
// folder does (sticky, open to all).
void openRegistryToOthers()
{
    openSystemRootToOthers();
    fs::create_directories(vmnet::registryFolder());
    ::chmod(vmnet::registryFolder().c_str(), 01777);
}

// One user (uid 65534, the real client through setpriv) makes networks in a
// loop until no subnet is left to it: the fabric serves 16 of them and
// refuses the rest saying what to do, and that user's ports stop at 64.
// Another user (65533) and root still get a network with a subnet of their
// own, and a port on it.
TEST_F(Fabric, OneUserCantTakeEveryNetworkSubnetOrPortFromTheOthers)
{
    FABRIC_TEST_PRELUDE();
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv plays the other users here";
    // A network of root's keeps the daemon serving (the other users can't
    // start it).
    auto keeper = create(false);
    ASSERT_TRUE(keeper && link("bridge100"));
    openRegistryToOthers();

    OtherUser hog(65534, "hog");
    ASSERT_TRUE(hog.child);
    const auto made = hog.line("networks ");
    ASSERT_TRUE(made) << hog.lines;
    // Every automatic subnet but root's first is in its records...
    EXPECT_EQ(*made, "191 served 16 subnet 192.168.65.0") << hog.lines;
    EXPECT_EQ(hog.line("refused "), "This user has more networks than the network fabric serves one user (16): stop or delete "
                                    "some of your networks, then try again.");
    EXPECT_EQ(hog.line("ports "), "64");
    EXPECT_EQ(hog.line("port refused "), "This user has as many VM ports at the network fabric as one user may hold (64): stop "
                                         "some of your VMs, then try again.");
    std::size_t bridges = 0;
    for (const auto& l : listLinks())
        if (l.kind == "bridge") ++bridges;
    EXPECT_EQ(bridges, 17u) << "root's and the 16 the first user may have";

    // ...but those the fabric doesn't serve hold no subnet against others.
    OtherUser other(65533, "one");
    ASSERT_TRUE(other.child);
    const auto got = other.line("networks ");
    ASSERT_TRUE(got) << other.lines;
    // The first subnet none of root's, nor of the 16 the fabric serves the
    // first user, holds.
    EXPECT_EQ(*got, "1 served 1 subnet 192.168.81.0") << other.lines;
    EXPECT_EQ(other.line("refused "), "-");
    EXPECT_EQ(other.line("ports "), "1") << other.lines;
    auto rootsAgain = create(false);
    ASSERT_TRUE(rootsAgain);
    auto port = rootsAgain->openPortTap("5e:00:00:00:00:51");
    EXPECT_TRUE(port.tap) << port.reason;

    // No two of the bridges share a subnet.
    std::set<std::string> subnets;
    std::size_t addressed = 0;
    for (const auto& l : listLinks()) {
        if (l.kind != "bridge") continue;
        const std::string shown = outputOf({"/usr/sbin/ip", "-o", "-4", "addr", "show", "dev", l.name});
        const auto at = shown.find("inet ");
        if (at == std::string::npos) continue;
        ++addressed;
        subnets.insert(shown.substr(at + 5, shown.find(' ', at + 5) - at - 5));
    }
    EXPECT_EQ(addressed, 19u);
    EXPECT_EQ(subnets.size(), addressed);
}

// A user's record naming another user's process among its holders (here
// root's: this test's own) doesn't make the daemon watch that process: the
// network's fabric goes with the last of its owner's own holders.
TEST_F(Fabric, AUsersRecordHoldsItsFabricOnlyThroughThatUsersOwnProcesses)
{
    FABRIC_TEST_PRELUDE();
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv plays the other users here";
    auto keeper = create(false);
    ASSERT_TRUE(keeper && link("bridge100"));
    openRegistryToOthers();

    auto user = std::make_unique<OtherUser>(65534, "forge " + std::to_string(::getpid()));
    ASSERT_TRUE(user->child);
    const auto forged = user->line("forged ");
    ASSERT_TRUE(forged) << user->lines;
    const std::string id = *forged;
    ASSERT_TRUE(link("bridge101")) << id;
    const auto record = nlohmann::json::parse(platform::readFile(vmnet::registryFolder() / (id + ".json")));
    ASSERT_EQ(record["holders"].size(), 2u);
    EXPECT_EQ(record["holders"][1]["pid"], ::getpid());

    // Its owner's own holder ends; root's process named there lives on.
    const pid_t holder = user->child.pid;
    user.reset();
    EXPECT_NE(::kill(holder, 0), 0);
    EXPECT_TRUE(eventually([] { return !link("bridge101"); })) << "another user's process held the user's network's fabric";
    EXPECT_TRUE(link("bridge100")) << "root's own network stays";
    std::string why;
    const auto state = vmnet::fabric::daemonStatus(&why);
    ASSERT_TRUE(state) << why;
    ASSERT_EQ(state->networks->size(), 1u);
    EXPECT_EQ(state->networks->front().network, keeper->id());
}

// A network whose subnet overlaps another of the fabric's (another user's,
// or root's automatic one) is refused, root's own included; the network
// itself made again (a new generation) is not; a served network whose
// record's subnet is changed in place goes instead of carrying its tables
// to a subnet never checked.
TEST_F(Fabric, ANetworksSubnetMayNotOverlapAnotherOfTheFabrics)
{
    FABRIC_TEST_PRELUDE();
    auto automatic = create(false);
    ASSERT_TRUE(automatic && link("bridge100"));
    const fs::path base = vmnet::registryFolder() / (automatic->id() + ".json");
    const auto document = nlohmann::json::parse(platform::tryReadFile(base, 1 << 20).value_or("{}"));
    ASSERT_TRUE(document.is_object());
    int serial = 0;
    const auto record = [&](const std::string& subnet, const std::string& mask, uid_t owner, std::string id = {}) {
        nlohmann::json written = document;
        if (id.empty()) id = fmt::format("6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6B{:02X}", ++serial);
        written["id"] = id;
        written["generation"] = "0B2E5A8C-7F0D-4D0A-8D6B-7C3C7B1E9F22";
        written["subnet"] = subnet;
        written["mask"] = mask;
        written["holders"] = nlohmann::json::array();
        const fs::path file = vmnet::registryFolder() / (id + ".json");
        platform::writeFileAtomically(file, written.dump(2) + "\n", 0644);
        EXPECT_EQ(::chown(file.c_str(), owner, owner), 0);
        return std::make_pair(id, "{\"request\":\"network\",\"network\":\"" + id +
                                      "\",\"generation\":\"0B2E5A8C-7F0D-4D0A-8D6B-7C3C7B1E9F22\"}\n");
    };
    const auto refusal = [](const std::string& reply) {
        auto read = vmnet::fabric::decodeReply(reply.substr(0, reply.find('\n')));
        return read && !read->ok && read->error ? *read->error : "(no refusal: " + reply + ")";
    };
    const std::string tables = outputOf({"/usr/sbin/nft", "list", "tables"});
    EXPECT_EQ(refusal(askRaw(record("192.168.64.0", "255.255.255.0", 65534).second)),
              "The network's subnet 192.168.64.0/24 overlaps the subnet 192.168.64.0/24 of another network of this machine's "
              "network fabric (bridge100): give the network another subnet in its settings.");
    EXPECT_THAT(refusal(askRaw(record("192.168.64.128", "255.255.255.128", 0).second)),
                HasSubstr("The network's subnet 192.168.64.128/25 overlaps the subnet 192.168.64.0/24 of another network"));
    // A user's network wider than a /24 would hold many automatic subnets.
    EXPECT_EQ(refusal(askRaw(record("10.64.0.0", "255.255.0.0", 65534).second)),
              "The network's subnet 10.64.0.0/16 is wider than a /24, the most a network of a user other than root may take: "
              "give the network a smaller subnet in its settings.");
    EXPECT_FALSE(link("bridge101"));
    EXPECT_EQ(outputOf({"/usr/sbin/nft", "list", "tables"}), tables);

    // A user's network on a subnet of its own is made; another overlapping
    // it, of root's, is refused naming it.
    const auto [users, asked] = record("10.99.0.0", "255.255.255.0", 65534);
    EXPECT_THAT(askRaw(asked), HasSubstr("\"ok\":true"));
    ASSERT_TRUE(link("bridge101"));
    EXPECT_THAT(refusal(askRaw(record("10.99.0.0", "255.255.0.0", 0).second)),
                HasSubstr("overlaps the subnet 10.99.0.0/24 of another network of this machine's network fabric (bridge101)"));
    // Its own new generation isn't refused for overlapping the old.
    EXPECT_FALSE(vmnet::fabric::ensureNetwork(automatic->id(), automatic->generation()));

    // Its record's subnet changed in place, onto the automatic network's:
    // the bridge goes, and asking again is refused for the overlap.
    record("192.168.64.0", "255.255.255.0", 65534, users);
    EXPECT_TRUE(eventually([&] { return !link("bridge101"); })) << "the network kept its bridge on a changed subnet";
    EXPECT_THAT(refusal(askRaw(asked)), HasSubstr("overlaps the subnet 192.168.64.0/24"));
    EXPECT_TRUE(link("bridge100"));
}

// Links and tables in the form daemons used before their names carried a
// tag: removed by the sweep when their form is exactly that; anything
// merely like it stays.
TEST(FabricTexts, TheFormOfBeforeTagsIsKnownExactly)
{
    struct Case {
        const char* name;
        const char* alias;
        const char* kind;
        bool untagged;
    };
    const Case cases[] = {
        {"bridge100", "corvane-vmnet:6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A11", "bridge", true},
        {"vmtap100p0", "corvane-vmnet:bridge100", "tun", true},
        {"vmtap12p31", "corvane-vmnet:bridge12", "", true},
        {"bridge101", "corvane-vmnet:bridged:eth1", "bridge", true},
        {"vlan42", "corvane-vmnet:vlan", "vlan", true},
        // Today's form, with a tag.
        {"bridge100", "corvane-vmnet:1a2b3c4d:6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A11", "bridge", false},
        {"vmtap100p0", "corvane-vmnet:1a2b3c4d:bridge100", "tun", false},
        {"bridge101", "corvane-vmnet:1a2b3c4d:bridged:eth1", "bridge", false},
        {"vlan42", "corvane-vmnet:1a2b3c4d:vlan", "vlan", false},
        // Near copies.
        {"bridge100", "corvane-vmnet:6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A1", "bridge", false},
        {"bridge100", "corvane-vmnet:6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A11x", "bridge", false},
        {"bridge100", "corvane-vmnetx:6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A11", "bridge", false},
        {"bridge100", "corvane-vmnet:6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A11", "dummy", false},
        {"br-lan", "corvane-vmnet:6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A11", "bridge", false},
        {"eth0", "corvane-vmnet:bridge100", "", false},
        {"vmtap100", "corvane-vmnet:bridge100", "tun", false},
        {"vmtap100p0", "corvane-vmnet:bridge100x", "tun", false},
        {"vmtap100p0", "corvane-vmnet:bridge", "tun", false},
        {"bridge101", "corvane-vmnet:bridged:-all", "bridge", false},
        {"bridge101", "corvane-vmnet:bridged:", "bridge", false},
        {"eth1", "corvane-vmnet:bridged:eth1", "veth", false},
        {"vlan42", "corvane-vmnet:vlan2", "vlan", false},
        {"vlan42", "corvane-vmnet:vlan", "bridge", false},
        {"bridge100", "", "bridge", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hasUntaggedAlias(c.name, c.alias, c.kind), c.untagged) << c.name << " " << c.alias << " " << c.kind;
}

// A daemon's sweep removes what daemons left in the form of before tags
// (a network's bridge, a port's tap, a bridged ports' bridge, a table
// without a comment) and leaves what is only like it, and another system
// root's fabric.
TEST_F(Fabric, TheSweepRemovesLeftoversOfTheFormBeforeTagsOnly)
{
    FABRIC_TEST_PRELUDE();
    const auto ip = [](std::vector<std::string> arguments) {
        return platform::runProcess("/usr/sbin/ip", arguments).exitStatus == 0;
    };
    ASSERT_TRUE(ip({"link", "add", "bridge150", "type", "bridge"}));
    ASSERT_TRUE(ip({"link", "set", "bridge150", "alias", "corvane-vmnet:6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A11"}));
    ASSERT_TRUE(ip({"tuntap", "add", "dev", "vmtap150p0", "mode", "tap"}));
    ASSERT_TRUE(ip({"link", "set", "vmtap150p0", "alias", "corvane-vmnet:bridge150", "master", "bridge150"}));
    ASSERT_TRUE(ip({"link", "add", "bridge151", "type", "bridge"}));
    ASSERT_TRUE(ip({"link", "set", "bridge151", "alias", "corvane-vmnet:bridged:eth7"}));
    // Only like it: a veth with a network's alias, a bridge with
    // more after the id, a bridge of another system root's.
    ASSERT_TRUE(ip({"link", "add", "stray0", "type", "veth", "peer", "name", "stray1"}));
    ASSERT_TRUE(ip({"link", "set", "stray0", "alias", "corvane-vmnet:6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A12"}));
    ASSERT_TRUE(ip({"link", "add", "bridge152", "type", "bridge"}));
    ASSERT_TRUE(ip({"link", "set", "bridge152", "alias", "corvane-vmnet:6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A13 (mine)"}));
    ASSERT_TRUE(ip({"link", "add", "bridge153", "type", "bridge"}));
    ASSERT_TRUE(ip({"link", "set", "bridge153", "alias", "corvane-vmnet:0badc0de:6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6A14"}));
    ASSERT_EQ(platform::runProcess("/usr/sbin/nft", {"add table ip corvane_vmnet_150"}).exitStatus, 0);
    ASSERT_EQ(platform::runProcess("/usr/sbin/nft", {"add table ip corvane_vmnet_153 { comment \"corvane-vmnet:0badc0de:\"; }"}).exitStatus, 0);
    ASSERT_EQ(platform::runProcess("/usr/sbin/nft", {"add table ip corvane_vmnet_lab"}).exitStatus, 0);

    // A network's request starts the daemon, which sweeps first.
    auto network = create(false);
    ASSERT_TRUE(network);
    EXPECT_FALSE(link("bridge150")) << "a network's bridge of before stayed";
    EXPECT_FALSE(link("vmtap150p0")) << "a port's tap of before stayed";
    EXPECT_FALSE(link("bridge151")) << "a bridged ports' bridge of before stayed";
    EXPECT_FALSE(hasTable("ip corvane_vmnet_150")) << "a table of before stayed";
    EXPECT_TRUE(link("stray0"));
    EXPECT_TRUE(link("bridge152"));
    EXPECT_TRUE(link("bridge153"));
    EXPECT_TRUE(hasTable("ip corvane_vmnet_153"));
    EXPECT_TRUE(hasTable("ip corvane_vmnet_lab"));
    EXPECT_TRUE(link("bridge100"));
}

// A user's forward reaches that user's own network's guests only, and a
// user's record can't make the daemon load forwards or reservations
// without end; root's are as written.
TEST(FabricTexts, AUsersForwardReachesOnlyItsOwnNetwork)
{
    vmnet::fabric::PlannedNetwork planned;
    planned.plan = sharedPlan();
    planned.plan.forwards = {{6, 8080, 80, "192.168.64.7"},
                             {6, 8081, 80, "192.168.65.7"},  // another network's guest
                             {6, 8082, 80, "127.0.0.1"},
                             {17, 8083, 53, "10.0.0.1"},
                             {6, 8084, 22, "192.168.64.254"}};
    planned.owner = 0;
    EXPECT_EQ(effectivePlan(planned), planned.plan);
    planned.owner = 1000;
    auto plan = effectivePlan(planned);
    ASSERT_EQ(plan.forwards.size(), 2u);
    EXPECT_EQ(plan.forwards[0].externalPort, 8080);
    EXPECT_EQ(plan.forwards[1].externalPort, 8084);

    planned.plan.forwards.clear();
    for (int i = 0; i < 400; ++i) {
        planned.plan.forwards.push_back({6, static_cast<std::uint16_t>(10000 + i), 22, "192.168.64.7"});
        planned.plan.reservations.push_back({fmt::format("5e:00:00:00:{:02x}:{:02x}", i / 256, i % 256), "192.168.64.7"});
    }
    plan = effectivePlan(planned);
    EXPECT_EQ(plan.forwards.size(), 256u);
    EXPECT_EQ(plan.reservations.size(), 256u);
    planned.owner = 0;
    EXPECT_EQ(effectivePlan(planned).forwards.size(), 400u);
}


// A FIFO a user put under a record's name in the registry (open to every
// user) never holds the daemon: asked for it, the daemon answers at once
// that there is no such network, and serves the others meanwhile; nor is a
// link to another's record a record.
TEST_F(Fabric, ARecordThatIsntARegularFileNeverHoldsTheDaemon)
{
    FABRIC_TEST_PRELUDE();
    auto network = create(false);
    ASSERT_TRUE(network && link("bridge100"));
    const std::string id = "6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6D01";
    const fs::path fifo = vmnet::registryFolder() / (id + ".json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::chown(fifo.c_str(), 65534, 65534), 0);
    const std::string linked = "6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6D02";
    fs::create_symlink(vmnet::registryFolder() / (network->id() + ".json"), vmnet::registryFolder() / (linked + ".json"));
    const auto ask = [&](const std::string& line) {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, vmnet::fabric::socketPath().c_str(), sizeof address.sun_path - 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::string("(no connection)");
        (void)!::write(fd.get(), line.data(), line.size());
        std::string reply;
        char buffer[4096];
        for (;;) {
            pollfd ready{fd.get(), POLLIN, 0};
            if (::poll(&ready, 1, 15'000) <= 0) return reply + "(no answer within 15 s)";
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n <= 0) return reply;
            reply.append(buffer, static_cast<std::size_t>(n));
            if (reply.find('\n') != std::string::npos) return reply;
        }
    };
    const std::string generation = "0B2E5A8C-7F0D-4D0A-8D6B-7C3C7B1E9F22";
    const std::string answer = ask("{\"request\":\"network\",\"network\":\"" + id + "\",\"generation\":\"" + generation + "\"}\n");
    if (answer.find("no answer") != std::string::npos) {
        // Lets the blocked daemon go, so that the test ends.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_THAT(answer, HasSubstr("\"error\":\"The network " + id + " isn't in the registry.\""));
    EXPECT_THAT(ask("{\"request\":\"network\",\"network\":\"" + linked + "\",\"generation\":\"" + network->generation() + "\"}\n"),
                HasSubstr("isn't in the registry."));
    EXPECT_THAT(ask("{\"request\":\"status\"}\n"), HasSubstr("\"ok\":true"));
    // The client's choice of a subnet passes it by too.
    auto another = create(false);
    ASSERT_TRUE(another);
    EXPECT_TRUE(link("bridge101"));
}


// The registry's folder is open to every user, who may make its "dhcp"
// folder before the daemon first does, with links in it to files of
// root's: the daemon sets that folder aside and makes its own, and no file
// the links name is written, appended to or read into a lease file.
TEST_F(Fabric, AUsersFolderInPlaceOfTheDHCPServersGetsNoFileOfRootsWritten)
{
    FABRIC_TEST_PRELUDE();
    const fs::path folder = vmnet::registryFolder() / "dhcp";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ::chmod(folder.c_str(), 0777);
    corvane::testing::TempDir roots;
    std::map<std::string, fs::path> targets;
    for (const char* name : {"bridge100.log", "bridge100.pid", "bridge100.leases"}) {
        const fs::path target = roots.path() / (std::string(name) + ".root");
        platform::writeFileAtomically(target, "root's own\n", 0600);
        fs::create_symlink(target, folder / name);
        ASSERT_EQ(::lchown((folder / name).c_str(), 65534, 65534), 0);
        targets[name] = target;
    }
    auto network = create(false);
    ASSERT_TRUE(network && link("bridge100"));
    std::optional<pid_t> dhcp;
    ASSERT_TRUE(eventually([&] { return (dhcp = pidIn(folder / "bridge100.pid")).has_value(); })) << "no DHCP server started";
    struct stat info{};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    for (const auto& [name, target] : targets) {
        EXPECT_EQ(platform::tryReadFile(target, 1 << 20), "root's own\n") << name << " was written through the user's link";
        ASSERT_EQ(::lstat((folder / name).c_str(), &info), 0) << name;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
    }
}


// A guest sending DHCP messages without end (here 400 discovers of as many
// MAC addresses) is answered, and its messages leave no line each in the
// DHCP server's log, whose file system is memory.
TEST_F(Fabric, AGuestsDHCPFloodDoesntGrowTheLog)
{
    FABRIC_TEST_PRELUDE();
    auto network = create(false);
    ASSERT_TRUE(network);
    auto port = network->openPortTap("5e:00:00:00:00:07");
    ASSERT_TRUE(port.tap) << port.reason;
    const fs::path log = vmnet::registryFolder() / "dhcp" / "bridge100.log";
    std::array<std::uint8_t, 6> mac = {0x5e, 0, 0, 0, 0, 0};
    // The server is up once it answers one.
    auto first = dhcpFrame(mac, 1, 0x3000);
    std::optional<std::pair<int, std::string>> answered;
    for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
        ASSERT_EQ(::write(port.tap->fd(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
        answered = dhcpAnswer(port.tap->fd(), 0x3000, std::chrono::seconds(2));
    }
    ASSERT_TRUE(answered) << "no DHCP server answered";
    const auto before = fs::file_size(log);
    for (std::uint32_t i = 1; i <= 400; ++i) {
        mac[4] = static_cast<std::uint8_t>(i >> 8), mac[5] = static_cast<std::uint8_t>(i);
        auto discover = dhcpFrame(mac, 1, 0x3000 + i);
        ASSERT_EQ(::write(port.tap->fd(), discover.data(), discover.size()), static_cast<ssize_t>(discover.size()));
        if (i % 50 == 0) {
            ASSERT_TRUE(dhcpAnswer(port.tap->fd(), 0x3000 + i)) << i;  // paced by its answers
        }
    }
    EXPECT_LT(fs::file_size(log), before + 1024) << platform::tryReadFile(log, 1 << 20).value_or("");
}


// The daemon's CPU time so far, in clock ticks (user and system).
long long cpuTicksOf(pid_t pid)
{
    const std::string stat = platform::tryReadFile(fmt::format("/proc/{}/stat", pid), 4096).value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

// With its descriptors all taken (its limit lowered to a few more than it
// has open, then silent connections), the daemon doesn't turn in its loop
// for the connections it can't take: it closes them unanswered, which
// tells their clients to ask again, and it serves again once it has room.
TEST_F(Fabric, ADaemonOutOfDescriptorsClosesNewConnectionsInsteadOfSpinning)
{
    FABRIC_TEST_PRELUDE();
    auto network = create(false);
    ASSERT_TRUE(network);
    const auto daemon = daemonPID();
    ASSERT_TRUE(daemon);
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", *daemon))) ++open;
    rlimit limit{open + 4, open + 4};
    ASSERT_EQ(::prlimit(*daemon, RLIMIT_NOFILE, &limit, nullptr), 0);
    const auto connect = [] {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, vmnet::fabric::socketPath().c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    // Silent connections take what room there is; the rest can't be taken.
    std::vector<platform::UniqueFd> silent;
    for (int i = 0; i < 10; ++i) silent.push_back(connect());
    const long long before = cpuTicksOf(*daemon);
    auto extra = connect();
    pollfd ready{extra.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 2'000), 1) << "a connection the daemon had no room for was left waiting";
    char byte;
    EXPECT_EQ(::read(extra.get(), &byte, 1), 0) << "it wasn't closed unanswered";
    const long long spent = cpuTicksOf(*daemon) - before;
    EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 2) << "the daemon spent " << spent << " ticks while it had no descriptor left";
    silent.clear();
    // With room again, it serves.
    EXPECT_TRUE(eventually([&] { return askRaw("{\"request\":\"status\"}\n").find("\"ok\":true") != std::string::npos; }));
}

}  // namespace
}  // namespace corvane::vmnetd
