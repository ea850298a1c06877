// The VM list shows the address a VM leased on the network fabric, end to
// end: inside a network namespace of the test's own (the test runs itself
// again under `unshare -n`; the machine's own interfaces are compared before
// and after), the built CorvaneService, network host and fabric daemon run
// from a copy of the installed tree under a temporary HOME and system root,
// with the fake runner in the runner's place, and the library model as the
// program's assembly makes it drives them from this program run again as the
// copy's Contents/MacOS/Corvane. A VM on a custom network with a DHCP
// reservation is started; its port on the network's bridge (the tap the
// daemon hands over, taken here with the runner's own code as its adapter
// does) asks the network's DHCP server for an address the way a guest's
// client does, with DHCP frames through the tap; the server leases the
// reservation, and the library's row of the VM then reads that address.
//
// The guest's side is frames through the tap rather than a booted guest: the
// fake runner, which every application end to end uses, boots none, and the
// service's own fabric end to end already boots real guests on these
// networks; what is tried here is the way from a real lease to the row.
// Skipped, saying why, without root, namespaces, /dev/net/tun, ip, nft or
// dnsmasq.
#include "app/main/app_assembly.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/controlplane/control_plane.h"
#include "app/detail/vm_row.h"
#include "app/foundation/service_client.h"
#include "app/library/task_center.h"
#include "app/library/task_record.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/main/service_refresh.h"
#include "app/networks/custom_network_editor.h"
#include "app/testsupport/fake_admin_helper.h"
#include "app/testsupport/installed_copy.h"
#include "base/json_coding.h"
#include "models/config/config_mutation_impact.h"
#include "models/networks/custom_network_library.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vmnet/fabric_protocol.h"
#include "platform/vmnet/vmnet.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/control_interface.h"
#include "runner/runtime/custom_network_attach.h"
#include "service/networking/testing/network_host_cleanup.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;
using runtime::VMRuntimeState;

const char* const kVM = "D0D0D0D0-0000-4000-8000-0000000000C1";
const char* const kMAC = "5e:00:00:00:00:c1";
const std::array<std::uint8_t, 6> kMACBytes = {0x5e, 0, 0, 0, 0, 0xc1};
// The reservation's address on the first free subnet (no other network is up
// in the test's namespace).
const char* const kReserved = "192.168.64.9";
constexpr const char* kInside = "CORVANE_APP_FABRIC_END_TO_END_INSIDE";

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
    if (::geteuid() != 0) return "the fabric needs root to make a network namespace, bridges and taps";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun can't be opened here";
    for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/nft", "/usr/sbin/dnsmasq", "/usr/bin/unshare"})
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing (scripts/install-deps.sh installs it)";
    if (platform::runProcess("/usr/bin/unshare", {"-n", "true"}).exitStatus != 0) return "unshare -n is not allowed here";
    return std::nullopt;
}

// Runs this test again inside `unshare -n`; true inside (the test goes on),
// false outside, where the inner run's outcome became this one's.
bool insideOwnNamespace()
{
    if (std::getenv(kInside)) {
        (void)platform::runProcess("/usr/sbin/ip", {"link", "set", "lo", "up"});
        return true;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        ADD_FAILURE() << "this test program can't be found: " << error.message();
        return false;
    }
    const std::string before = machineNetworking();
    struct stat own{};
    ::stat("/proc/self/ns/net", &own);
    ::setenv(kInside, "1", 1);
    // The one test runs inside whatever shard this run is.
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    // The fabric's guard takes this namespace for the machine's.
    ::setenv(vmnet::fabric::kMachineNamespaceVariable.data(), std::to_string(own.st_ino).c_str(), 1);
    const auto result = platform::runProcess("/usr/bin/unshare", {"-n", self.string(), filter});
    ::unsetenv(kInside);
    ::unsetenv(vmnet::fabric::kMachineNamespaceVariable.data());
    std::cout << result.standardOutput << result.standardError;
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(result.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << "the run inside the test's namespace failed (above)";
    EXPECT_EQ(machineNetworking(), before) << "the machine's own interfaces or tables changed";
    return false;
}

std::optional<pid_t> pidIn(const fs::path& file)
{
    const auto text = platform::tryReadFile(file, 64);
    if (!text) return std::nullopt;
    try {
        const pid_t pid = std::stoi(*text);
        if (pid > 1 && ::kill(pid, 0) == 0) return pid;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Ends a process that isn't this one's child by its pid.
void endByPID(pid_t pid)
{
    ::kill(pid, SIGTERM);
    if (!waitUntil([&] { return ::kill(pid, 0) != 0; }, 20s)) ::kill(pid, SIGKILL);
}

// ---- A guest's DHCP client, as frames through the port's tap ------------------

// A tap carries a virtio-net header before each frame.
constexpr std::size_t kVnetHeader = 10;

std::uint16_t checksum(const std::uint8_t* data, std::size_t length)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += (data[i] << 8) | data[i + 1];
    if (length & 1) sum += data[length - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// A DHCP message (1 DISCOVER, 3 REQUEST) from `mac`, broadcast.
std::vector<std::uint8_t> dhcpFrame(std::uint8_t type, std::uint32_t xid, const std::string& requested = {},
                                    const std::string& server = {})
{
    std::vector<std::uint8_t> bootp(240, 0);
    bootp[0] = 1, bootp[1] = 1, bootp[2] = 6;
    bootp[4] = xid >> 24, bootp[5] = xid >> 16, bootp[6] = xid >> 8, bootp[7] = xid;
    bootp[10] = 0x80;  // broadcast the answer
    std::copy(kMACBytes.begin(), kMACBytes.end(), bootp.begin() + 28);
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
    frame.insert(frame.end(), kMACBytes.begin(), kMACBytes.end());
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

struct DHCPAnswer {
    int type = 0;
    std::string address;
    std::string server;
};

// The next answer to `xid` through the tap within `limit`.
std::optional<DHCPAnswer> dhcpAnswer(int tap, std::uint32_t xid, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    std::uint8_t buffer[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd ready{tap, POLLIN, 0};
        if (::poll(&ready, 1, 500) <= 0) continue;
        const ssize_t n = ::read(tap, buffer, sizeof buffer);
        if (n < static_cast<ssize_t>(kVnetHeader + 14 + 20 + 8 + 240)) continue;
        const std::uint8_t* eth = buffer + kVnetHeader;
        if (eth[12] != 0x08 || eth[13] != 0x00) continue;
        const std::uint8_t* ip = eth + 14;
        if (ip[9] != 17) continue;
        const std::uint8_t* udp = ip + (ip[0] & 0x0f) * 4;
        if (((udp[2] << 8) | udp[3]) != 68) continue;
        const std::uint8_t* bootp = udp + 8;
        const std::uint32_t answerXid = (bootp[4] << 24) | (bootp[5] << 16) | (bootp[6] << 8) | bootp[7];
        if (bootp[0] != 2 || answerXid != xid) continue;
        DHCPAnswer answer;
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, bootp + 16, address, sizeof address);
        answer.address = address;
        for (const std::uint8_t* o = bootp + 240; o + 1 < buffer + n && *o != 255;) {
            if (*o == 0) {
                ++o;
                continue;
            }
            if (o[0] == 53) answer.type = o[2];
            if (o[0] == 54 && o[1] == 4) {
                char server[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, o + 2, server, sizeof server);
                answer.server = server;
            }
            o += 2 + o[1];
        }
        return answer;
    }
    return std::nullopt;
}

// DISCOVER, OFFER, REQUEST, ACK through the tap; the address acknowledged.
std::optional<std::string> leaseThrough(int tap)
{
    for (std::uint32_t attempt = 0; attempt < 20; ++attempt) {
        const std::uint32_t xid = 0xc1000 + attempt;
        const auto discover = dhcpFrame(1, xid);
        if (::write(tap, discover.data(), discover.size()) != static_cast<ssize_t>(discover.size())) return std::nullopt;
        const auto offer = dhcpAnswer(tap, xid, 3s);
        if (!offer || offer->type != 2) continue;  // the server may still be starting
        const auto request = dhcpFrame(3, xid, offer->address, offer->server);
        if (::write(tap, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return std::nullopt;
        const auto ack = dhcpAnswer(tap, xid, 5s);
        if (ack && ack->type == 5) return ack->address;
    }
    return std::nullopt;
}

// ---- The service's side: the namespace, the tree, the service, this program again ----

TEST(NetworkFabricVMListEndToEnd, TheVMListShowsTheAddressTheVMLeasedOnItsNetwork)
{
    if (runsInsideCopy()) GTEST_SKIP() << "the run from the installed tree";
    if (auto why = whyNoFabric()) GTEST_SKIP() << *why;
    if (!insideOwnNamespace()) return;
    corvane::testing::TempHome home;
    corvane::testing::TempDir tree;
    const InstalledCopy copy = InstalledCopy(tree.path() / "Corvane.app")
                                   .withService()
                                   .withTools()
                                   .withApplication()
                                   .withRunner(CORVANE_FAKE_RUNNER);
    const fs::path host = "Contents/Helpers/CorvaneNetworkHost.app";
    std::error_code linked;
    fs::copy(corvane::testing::builtAppBundle() / host, copy.bundle() / host,
             fs::copy_options::recursive | fs::copy_options::create_hard_links, linked);
    if (linked) fs::copy(corvane::testing::builtAppBundle() / host, copy.bundle() / host, fs::copy_options::recursive);
    const fs::path bundle = StorageLocationStore::defaultLocationURL() / "leaser.corvane";
    writeVMBundle(bundle, "Leaser", Json{{"macAddress", kMAC}}, *UUID::parse(kVM));
    platform::writeFileAtomically(bundle / "disk.img", "boot disk");
    platform::writeFileAtomically(bundle / "fake-runner.json", R"({"state": "running"})");
    // The service's firewall goes to a stand-in of the root helper.
    testing::FakeAdminHelper helper;

    SpawnedProcess service(copy.serviceProgram());
    ASSERT_TRUE(service.started());
    const fs::path serviceLog = CorvaneServiceClient::serviceLogPath();
    const bool serving = waitUntil(
        [&] {
            return fs::exists(xpc::serviceSocketPath(kControlServiceName)) &&
                   platform::tryReadFile(serviceLog).value_or("").find("Startup housekeeping finished.") != std::string::npos;
        },
        60s);
    InsideRun inside;
    if (serving)
        inside = runInsideCopy(copy.applicationProgram(), "NetworkFabricVMListEndToEndChild.*", home.home() / "library-run.txt");
    for (const pid_t runner : runnersUnder(home.home())) {
        ::kill(runner, SIGKILL);
        ::waitpid(runner, nullptr, 0);
    }
    service.kill();
    networking::testing::endNetworkHostOfThisHome();
    // The fabric's daemon (which removes what it made) and any DHCP server
    // left, by their pids.
    if (auto daemon = pidIn(vmnet::fabric::daemonFolder() / "vmnetd.pid")) endByPID(*daemon);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(vmnet::registryFolder() / "dhcp", error))
        if (entry.path().extension() == ".pid")
            if (auto dhcp = pidIn(entry.path())) endByPID(*dhcp);

    ASSERT_TRUE(serving) << platform::tryReadFile(serviceLog).value_or("(no service log)");
    ASSERT_TRUE(inside.started);
    EXPECT_TRUE(inside.ended) << inside.output << "\nIts threads when it was ended:\n" << inside.stacks;
    EXPECT_TRUE(WIFEXITED(inside.status) && WEXITSTATUS(inside.status) == 0) << inside.output;
    EXPECT_NE(inside.output.find("[  PASSED  ] 1 test."), std::string::npos) << inside.output;
}

// ---- The library's side, run from the tree ---------------------------------------

struct LibraryRun {
    std::shared_ptr<LibraryCell> cell = std::make_shared<LibraryCell>();
    std::shared_ptr<ControlPlane> plane;
    std::unique_ptr<VMLibrary> library;

    LibraryRun()
    {
        plane = makeControlPlane(cell);
        library = makeLibrary(plane, cell);
    }
    ~LibraryRun()
    {
        cell->library = nullptr;
        plane->detach();
    }
    template <class T>
    T run(asio::awaitable<T> body)
    {
        return dispatch::runUntilReady(std::move(body), 120s);
    }
    bool reaches(const UUID& vm, VMRuntimeState state)
    {
        return waitUntil(
            [&] {
                run(library->refreshVMStates());
                return library->record(vm) && library->record(vm)->state == state;
            },
            60s);
    }
};

TEST(NetworkFabricVMListEndToEndChild, TheRowOfAVMReadsItsLease)
{
    if (!runsInsideCopy()) GTEST_SKIP() << "run by NetworkFabricVMListEndToEnd from the installed tree";
    adoptOuterHome();
    LibraryRun app;
    VMLibrary& library = *app.library;
    library.setServiceStatus(app.run(library.client().status(30)));
    ASSERT_TRUE(library.serviceStatus().isReachable) << library.serviceStatus().lastError.value_or("");
    app.run(library.reloadLibrary(true));
    const UUID vm = *UUID::parse(kVM);
    ASSERT_TRUE(library.record(vm));

    // A network made in the editor, with the VM's fixed address.
    library.createCustomNetwork();
    const UUID id = library.customNetworks().back().id;
    {
        CustomNetworkEditor editor(library);
        editor.load(id);
        editor.edit([](CustomNetworkConfig& network) {
            network.name = "Leases";
            addReservation(network, kMAC, kReserved);
        });
        editor.flushAutoSave();
        ASSERT_EQ(editor.saveStatus(), CustomNetworkEditor::SaveStatus::saved);
    }
    VMConfig edited = library.record(vm)->config;
    edited.primaryNetworkMode = NICConfig::Mode::vmnet;
    edited.primaryNetworkID = id;
    app.run(library.updateConfig(edited));
    ASSERT_EQ(library.currentError(), std::nullopt);

    app.run(library.start(vm));
    ASSERT_EQ(library.currentError(), std::nullopt);
    ASSERT_TRUE(app.reaches(vm, VMRuntimeState::running));
    // Running without an address yet: the row says it is acquiring one.
    EXPECT_EQ(library.guestIPAddress(*library.record(vm)), std::nullopt);

    // The VM's adapter joins the network the network host lends and takes
    // its port on the network's bridge, as the runner's does.
    ASSERT_TRUE(vmnet::fabricAvailable()) << vmnet::fabricUnavailableReason();
    std::shared_ptr<vmnet::Network> joined = runtime::attachCustomNetwork(*library.customNetwork(id));
    ASSERT_TRUE(joined);
    auto port = joined->openPortTap(kMAC);
    ASSERT_TRUE(port.tap) << port.reason;
    const auto leased = leaseThrough(port.tap->fd());
    ASSERT_EQ(leased, std::optional<std::string>(kReserved));
    // The daemon writes the lease where the system's lease file is.
    ASSERT_TRUE(waitUntil(
        [&] {
            return platform::tryReadFile(platform::systemPath("/var/db/dhcpd_leases"), 1 << 20)
                       .value_or("")
                       .find(std::string("ip_address=") + kReserved) != std::string::npos;
        },
        30s));

    // The list's refresh asks the service of the running VM; its row then
    // reads the leased address.
    std::optional<std::string> shown;
    EXPECT_TRUE(waitUntil(
        [&] {
            app.run(library.refreshNetworkSnapshot());
            shown = library.guestIPAddress(*library.record(vm));
            return shown == std::optional<std::string>(kReserved);
        },
        60s))
        << shown.value_or("(no address)");
    EXPECT_EQ(vmRowContent(library, *library.record(vm)).stateText, kReserved);

    // Stopped, the row shows no address.
    app.run(library.stop(vm));
    ASSERT_TRUE(app.reaches(vm, VMRuntimeState::stopped)) << library.currentError().value_or("");
    EXPECT_EQ(vmRowContent(library, *library.record(vm)).stateText, "Stopped");
    port.tap.reset();
    joined.reset();
    runtime::testing::resetCustomNetworks();
}

}  // namespace
}  // namespace corvane::app
