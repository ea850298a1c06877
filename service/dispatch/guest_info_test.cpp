#include "service/dispatch/guest_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"
#include "models/networks/guest_address_lookup.h"

namespace corvane::service {
namespace {

std::string hex(std::uint64_t value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

std::uint64_t nowPlus(double seconds)
{
    return static_cast<std::uint64_t>(Date::now().secondsSince1970() + seconds);
}

std::string lease(const std::string& name, const std::string& ip, const std::string& hw, std::uint64_t expiry)
{
    return "{\n\tname=" + name + "\n\tip_address=" + ip + "\n\thw_address=" + hw +
           "\n\tidentifier=1,x\n\tlease=" + hex(expiry) + "\n}\n";
}

// A temporary system root with a lease file, and an arp stand-in that
// prints a fixed listing, for the whole test.
class HostView : public ::testing::Test {
protected:
    HostView()
    {
        std::filesystem::create_directories(dhcpLeaseFile().parent_path());
        setARPListing("");
    }
    ~HostView() override { platform::setToolOverride(kARPTool, {}); }

    void setLeases(const std::string& text) { platform::writeFileAtomically(dhcpLeaseFile(), text, 0644); }
    void setARPListing(const std::string& listing)
    {
        const auto listingFile = tools_.path() / "listing.txt";
        platform::writeFileAtomically(listingFile, listing, 0644);
        const auto script = tools_.path() / "arp";
        platform::writeFileAtomically(script,
                                      "#!/bin/sh\n[ \"$1\" = \"-an\" ] || exit 64\ncat '" + listingFile.string() +
                                          "'\necho noise >&2\nexit 1\n",
                                      0755);
        platform::setToolOverride(kARPTool, script);
    }

    testing::TempHome home_;
    testing::TempDir tools_;
};

TEST(GuestAddresses, CanonicalAndNormalizedMACForms)
{
    EXPECT_EQ(canonicalMACAddress("2:0:A:b:c:d"), "02:00:0a:0b:0c:0d");
    EXPECT_EQ(canonicalMACAddress("aa:bb:cc"), "aa:bb:cc");
    EXPECT_EQ(canonicalMACAddress("AA-BB-CC-DD-EE-FF"), "aa-bb-cc-dd-ee-ff");
    EXPECT_EQ(canonicalMACAddress("52::54:0:12:34:56"), "52:54:00:12:34:56");
    EXPECT_EQ(normalizeMACAddress("52:54:0:A:BC:D"), "52:54:00:0a:bc:0d");
    EXPECT_EQ(normalizeMACAddress("aa:bb:cc:dd:ee:ff"), "aa:bb:cc:dd:ee:ff");
}

TEST_F(HostView, LeasesPickTheLatestUnexpiredGrant)
{
    const std::string mac = "52:54:00:12:34:56";
    setLeases(lease("a", "10.0.0.1", "1,52:54:0:12:34:56", nowPlus(100)) +
              lease("b", "10.0.0.2", "1,52:54:0:12:34:56", nowPlus(3000)) +
              lease("c", "10.0.0.3", "1,52:54:0:12:34:56", nowPlus(-10)));
    EXPECT_EQ(lookupLeaseAddressesByMAC(dhcpLeaseFile(), std::nullopt, mac), "10.0.0.2");
    setLeases(lease("b", "10.0.0.2", "1,52:54:0:12:34:56", nowPlus(3000)) +
              lease("a", "10.0.0.1", "1,52:54:0:12:34:56", nowPlus(100)));
    EXPECT_EQ(lookupLeaseAddressesByMAC(dhcpLeaseFile(), std::nullopt, mac), "10.0.0.2");
    // Equal expiries: the first in the file.
    setLeases(lease("a", "10.0.0.7", "1,52:54:0:12:34:56", nowPlus(900)) +
              lease("b", "10.0.0.8", "1,52:54:0:12:34:56", nowPlus(900)));
    EXPECT_EQ(lookupLeaseAddressesByMAC(dhcpLeaseFile(), std::nullopt, mac), "10.0.0.7");

    // Granted before `since` (expiry - 1 h earlier than it): passed over.
    setLeases(lease("a", "10.0.0.1", "1,52:54:0:12:34:56", nowPlus(3000)));
    EXPECT_EQ(lookupLeaseAddressesByMAC(dhcpLeaseFile(), Date::now(), mac), std::nullopt);
    EXPECT_EQ(lookupLeaseAddressesByMAC(dhcpLeaseFile(), std::nullopt, mac), "10.0.0.1");

    // By name, exactly.
    setLeases(lease("devbox", "10.0.0.9", "1,aa:bb:cc:dd:ee:ff", nowPlus(600)));
    EXPECT_EQ(lookupLeaseAddressesByName(dhcpLeaseFile(), std::nullopt, "devbox"), "10.0.0.9");
    EXPECT_EQ(lookupLeaseAddressesByName(dhcpLeaseFile(), std::nullopt, "Devbox"), std::nullopt);

    // Entries that can't be read are skipped; a missing file gives nothing.
    setLeases("{\n\tip_address=10.0.0.4\n\thw_address=1,52:54:0:12:34:56\n\tlease=0xZZ\n}\n" +
              lease("a", "10.0.0.5", "1,52:54:0:12:34:56", nowPlus(60)));
    EXPECT_EQ(lookupLeaseAddressesByMAC(dhcpLeaseFile(), std::nullopt, mac), "10.0.0.5");
    std::filesystem::remove(dhcpLeaseFile());
    EXPECT_EQ(lookupLeaseAddressesByMAC(dhcpLeaseFile(), std::nullopt, mac), std::nullopt);
}

TEST_F(HostView, ARPListsEachAddressOnceForTheMAC)
{
    setARPListing("? (192.168.64.5) at 52:54:0:12:34:56 on bridge100 ifscope [ethernet]\n"
                  "? (192.168.64.9) at (incomplete) on bridge100 ifscope [ethernet]\n"
                  "? (192.168.64.5) at 52:54:00:12:34:56 on bridge100 ifscope [ethernet]\n"
                  "? (192.168.64.6) at 52:54:0:12:34:56 on bridge101\n"
                  "? (10.1.1.1) at aa:bb:cc:dd:ee:ff on en0\n");
    EXPECT_EQ(lookupARPAddresses("52:54:00:12:34:56"), (std::vector<std::string>{"192.168.64.5", "192.168.64.6"}));
    platform::setToolOverride(kARPTool, tools_.path() / "no-such-tool");
    EXPECT_TRUE(lookupARPAddresses("52:54:00:12:34:56").empty());
}

VMConfig twoNICVM(const UUID& networkID)
{
    VMConfig config;
    config.id = UUID::random();
    config.name = "Build";
    config.macAddress = "52:54:0:12:34:56";
    NICConfig second;
    second.macAddress = "52:54:00:AA:BB:CC";
    second.mode = NICConfig::Mode::vmnet;
    second.networkID = networkID;
    config.additionalNICs.push_back(second);
    NICConfig third;
    third.macAddress = "52:54:00:00:00:03";
    config.additionalNICs.push_back(third);
    return config;
}

GuestNICPayload guestNIC(std::string name, std::optional<std::string> mac, std::vector<std::string> ipv4)
{
    GuestNICPayload nic;
    nic.name = std::move(name);
    nic.macAddress = std::move(mac);
    for (auto& address : ipv4) nic.ipv4.push_back(GuestIPAddressPayload{address, 24});
    nic.isUp = true;
    return nic;
}

TEST_F(HostView, AStoppedVMListsItsConfiguredNICsWithoutAddresses)
{
    setARPListing("? (192.168.64.5) at 52:54:0:12:34:56 on bridge100\n");
    const VMConfig config = twoNICVM(UUID::random());
    const auto payload = assembleGuestNetworkPayload(config, "suspended", {}, std::nullopt, {});
    EXPECT_EQ(payload.state, "suspended");
    EXPECT_FALSE(payload.live);
    EXPECT_FALSE(payload.environment);
    ASSERT_EQ(payload.nics.size(), 3U);
    EXPECT_EQ(payload.nics[0].name, "Primary NIC");
    EXPECT_EQ(payload.nics[1].name, "NIC 2");
    EXPECT_EQ(payload.nics[2].name, "NIC 3");
    EXPECT_EQ(payload.nics[0].macAddress, "52:54:00:12:34:56");
    EXPECT_EQ(payload.nics[1].macAddress, "52:54:00:aa:bb:cc");
    for (const auto& nic : payload.nics) {
        EXPECT_TRUE(nic.ipv4.empty());
        EXPECT_FALSE(nic.isUp);
    }
}

TEST_F(HostView, ARunningVMWithoutAnAgentGetsARPLeaseAndReservedAddresses)
{
    const UUID networkID = UUID::random();
    CustomNetworkConfig network;
    network.id = networkID;
    network.dhcpReservations.push_back(DHCPReservation{UUID::random(), "52:54:0:aa:bb:cc", "192.168.70.20"});
    setARPListing("? (192.168.64.5) at 52:54:0:12:34:56 on bridge100\n");
    RunnerRecord runner;
    runner.startedAt = Date::now();
    // An old lease of the third NIC, granted long before the runner started.
    setLeases(lease("x", "10.9.9.9", "1,52:54:0:0:0:3", nowPlus(600)));

    const auto payload = assembleGuestNetworkPayload(twoNICVM(networkID), "running", {}, runner, {network});
    ASSERT_EQ(payload.nics.size(), 3U);
    ASSERT_EQ(payload.nics[0].ipv4.size(), 1U);
    EXPECT_EQ(payload.nics[0].ipv4[0].address, "192.168.64.5");
    EXPECT_FALSE(payload.nics[0].ipv4[0].prefixLength);
    ASSERT_EQ(payload.nics[1].ipv4.size(), 1U);
    EXPECT_EQ(payload.nics[1].ipv4[0].address, "192.168.70.20");
    EXPECT_TRUE(payload.nics[2].ipv4.empty());
    EXPECT_FALSE(payload.live);
    EXPECT_FALSE(payload.toolsConnected);

    // Without a runner record there is no time limit.
    const auto unlimited = assembleGuestNetworkPayload(twoNICVM(networkID), "running", {}, std::nullopt, {network});
    ASSERT_EQ(unlimited.nics[2].ipv4.size(), 1U);
    EXPECT_EQ(unlimited.nics[2].ipv4[0].address, "10.9.9.9");
}

TEST_F(HostView, GuestInterfacesMatchByMACThenByAddress)
{
    VMConfig config = twoNICVM(UUID::random());
    GuestEnvironmentPayload environment;
    environment.osName = "Linux";
    environment.osVersion = "6.8";
    environment.nics = {guestNIC("docker0", std::nullopt, {"172.17.0.1"}), guestNIC("UTUN3", std::nullopt, {"10.8.0.2"}),
                        guestNIC("enp0s2", "52:54:00:AA:BB:CC", {"192.168.70.20"}),
                        guestNIC("enp0s1", "02:00:00:00:00:00", {"192.168.64.5"})};
    setARPListing("? (192.168.64.5) at 52:54:0:12:34:56 on bridge100\n");
    GuestRunnerReport report;
    report.environment = environment;
    report.toolsConnected = true;

    const auto payload = assembleGuestNetworkPayload(config, "running", report, std::nullopt, {});
    EXPECT_TRUE(payload.live);
    EXPECT_EQ(payload.toolsConnected, true);
    ASSERT_EQ(payload.nics.size(), 3U);
    EXPECT_EQ(payload.nics[0].name, "enp0s1");
    EXPECT_EQ(payload.nics[0].macAddress, "52:54:00:12:34:56");
    EXPECT_EQ(payload.nics[0].isUp, true);
    EXPECT_EQ(payload.nics[1].name, "enp0s2");
    EXPECT_EQ(payload.nics[1].ipv4.at(0).prefixLength, 24);
    EXPECT_EQ(payload.nics[2].name, "NIC 3");
}

TEST_F(HostView, ASinglePlaceholderInterfaceIsTheOnlyNIC)
{
    VMConfig config;
    config.id = UUID::random();
    config.name = "Solo";
    config.macAddress = "52:54:00:00:00:01";
    GuestRunnerReport report;
    report.environment = GuestEnvironmentPayload{"Linux", "6.8", std::nullopt, std::nullopt,
                                                 {guestNIC("eth0", "02:00:00:00:00:00", {"10.0.0.8"}),
                                                  guestNIC("docker0", std::nullopt, {"172.17.0.1"})},
                                                 std::nullopt};
    const auto payload = assembleGuestNetworkPayload(config, "running", report, std::nullopt, {});
    ASSERT_EQ(payload.nics.size(), 1U);
    EXPECT_EQ(payload.nics[0].name, "eth0");
    EXPECT_EQ(payload.nics[0].macAddress, "52:54:00:00:00:01");
}

TEST(GuestAddresses, ReservedAddressNeedsEveryStep)
{
    const UUID networkID = UUID::random();
    CustomNetworkConfig network;
    network.id = networkID;
    network.dhcpReservations = {DHCPReservation{UUID::random(), "52:54:00:00:00:09", "10.0.0.9"},
                                DHCPReservation{UUID::random(), "52:54:0:0:0:1", "10.0.0.1"},
                                DHCPReservation{UUID::random(), "52:54:00:00:00:01", "10.0.0.2"}};
    const std::vector<std::optional<UUID>> ids{networkID, std::nullopt};
    EXPECT_EQ(reservedAddressOfNIC(0, "52:54:00:00:00:01", ids, {network}), "10.0.0.1");
    EXPECT_EQ(reservedAddressOfNIC(1, "52:54:00:00:00:01", ids, {network}), std::nullopt);
    EXPECT_EQ(reservedAddressOfNIC(2, "52:54:00:00:00:01", ids, {network}), std::nullopt);
    EXPECT_EQ(reservedAddressOfNIC(0, "52:54:00:00:00:01", ids, {}), std::nullopt);
    EXPECT_EQ(reservedAddressOfNIC(0, "52:54:00:00:00:07", ids, {network}), std::nullopt);
}

TEST(GuestAddresses, RunnerReportCountsOnlyAnOkObjectResult)
{
    const auto report = guestRunnerReport(Json::parse(
        R"({"ok":true,"result":{"toolsConnected":true,"agentBuild":"42","agentOutdated":"no",
            "environment":{"osName":"Linux","osVersion":"6.8","nics":[]}}})"));
    EXPECT_EQ(report.toolsConnected, true);
    EXPECT_EQ(report.agentBuild, "42");
    EXPECT_FALSE(report.agentOutdated);
    ASSERT_TRUE(report.environment);
    EXPECT_EQ(report.environment->osName, "Linux");

    EXPECT_FALSE(guestRunnerReport(Json::parse(R"({"ok":false,"result":{"toolsConnected":true}})")).toolsConnected);
    EXPECT_FALSE(guestRunnerReport(Json::parse(R"({"ok":true,"result":[1]})")).toolsConnected);
    const auto badEnvironment =
        guestRunnerReport(Json::parse(R"({"ok":true,"result":{"toolsConnected":false,"environment":{"osName":1}}})"));
    EXPECT_EQ(badEnvironment.toolsConnected, false);
    EXPECT_FALSE(badEnvironment.environment);
}

}  // namespace
}  // namespace corvane::service
