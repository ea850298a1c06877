/*
 * Takes one stamp through three successive changes: a lease file, a registry file and a
 * preferences file are written in turn, and the stamp is read again after each write. The steps
 * build on one another, since each new stamp is compared with the one taken just before the newest
 * write, so their order matters.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/networks/host_network_changes.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/netconfig/netconfig.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vmnet/vmnet.h"

namespace corvane::app {
namespace {

// Each source the inventory's tools read moves the stamp when it changes;
// reading twice with nothing changed gives the same stamp.
TEST(HostNetworkChangeStamp, MovesWithEachSourceOfTheInventoryAndOnlyThen)
{
    corvane::testing::TempHome home;
    const std::string first = hostNetworkChangeStamp();
    // Nothing is written between these two readings, so a stamp that varied by itself would fail
    // here.
    EXPECT_EQ(hostNetworkChangeStamp(), first);

    std::filesystem::create_directories(platform::systemPath("/var/db"));
    platform::writeFileAtomically(platform::systemPath("/var/db/dhcpd_leases"),
                                  "{\n\tname=guest\n\tip_address=192.168.64.7\n\thw_address=1,5e:0:0:0:0:7\n}\n", 0644);
    const std::string leased = hostNetworkChangeStamp();
    EXPECT_NE(leased, first);
    EXPECT_EQ(hostNetworkChangeStamp(), leased);

    std::filesystem::create_directories(vmnet::registryFolder());
    platform::writeFileAtomically(vmnet::registryFolder() / "network.json", "{}", 0644);
    const std::string registered = hostNetworkChangeStamp();
    EXPECT_NE(registered, leased);

    std::filesystem::create_directories(netconfig::stateDirectory());
    platform::writeFileAtomically(netconfig::stateDirectory() / "preferences.json", "{}", 0644);
    // Comparing with the stamp from just before this write, not with the first one, keeps the
    // earlier changes from making this pass.
    EXPECT_NE(hostNetworkChangeStamp(), registered);
}

}  // namespace
}  // namespace corvane::app
