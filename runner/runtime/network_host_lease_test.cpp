#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/testsupport/temp_home.h"
#include "runner/runtime/network_host_lease.h"
#include "runner/runtime/test_support.h"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;
const UUID kNetwork = *UUID::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
const std::string kGoodReply =
    R"J({"ok":true,"result":{"serialization":"AAEC","pid":4242,"generation":"5B3E2C1A-0F4D-4E7A-9C2B-1D3E5F708192"}})J";

std::string decodeFailure(std::string_view line) {
    try {
        decodeLeaseReply(kNetwork, line);
    } catch (const platform::Error& error) {
        return error.localizedDescription();
    }
    return "(decoded)";
}

TEST(LeaseReply, DecodesAGoodReply) {
    const auto lease = decodeLeaseReply(kNetwork, kGoodReply);
    EXPECT_EQ(lease.networkID, kNetwork);
    EXPECT_EQ(lease.serialization, std::string("\x00\x01\x02", 3));
    EXPECT_EQ(lease.hostPID, 4242);
    EXPECT_EQ(lease.generation, *UUID::parse("5B3E2C1A-0F4D-4E7A-9C2B-1D3E5F708192"));
    EXPECT_EQ(acquireRequestLine(kNetwork),
              R"J({"arguments":["7C9E6679-7425-40DE-944B-E07FC1F90AE7"],"command":"acquire"})J" "\n");
}

TEST(LeaseReply, RefusesEverythingElse) {
    const std::string invalid = "CorvaneNetworkHost returned an invalid response.";
    const std::pair<const char*, std::string> cases[] = {
        {R"J({"ok":true,"result":{"serialization":"AAEC","pid":1,"generation":"x"}})J", invalid},
        {R"J({"ok":true,"result":{"serialization":"AA=C","pid":1,"generation":"5B3E2C1A-0F4D-4E7A-9C2B-1D3E5F708192"}})J", invalid},
        {R"J({"ok":true,"result":{"serialization":"AAEC","pid":4294967296,"generation":"5B3E2C1A-0F4D-4E7A-9C2B-1D3E5F708192"}})J", invalid},
        {R"J({"ok":true,"result":{"serialization":"AAEC","pid":"1","generation":"5B3E2C1A-0F4D-4E7A-9C2B-1D3E5F708192"}})J", invalid},
        {R"J({"ok":true,"result":[]})J", invalid},
        {"not json", invalid},
        {R"J({"ok":false,"error":"No network with that id."})J", "No network with that id."},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(decodeFailure(line), expected);
    }
}

TEST(NetworkHostSession, OneConnectionForGoodLeasesClosedAfterABadOne) {
    corvane::testing::TempDir folder;
    const auto socket = folder.path() / "nh.sock";
    const UUID second = UUID::random();
    std::string badGeneration = kGoodReply;
    badGeneration.replace(badGeneration.find("5B3E"), 4, "ZZZZ");
    testing::FakeNetworkHost host(socket, {kGoodReply, kGoodReply, badGeneration, kGoodReply});
    NetworkHostSession session(socket);
    EXPECT_EQ(acquireHostedNetwork(kNetwork, session, 2000ms).hostPID, 4242);
    EXPECT_EQ(acquireHostedNetwork(second, session, 2000ms).networkID, second);
    EXPECT_TRUE(session.isOpen());
    try {
        acquireHostedNetwork(kNetwork, session, 2000ms);
        ADD_FAILURE() << "a bad generation was accepted";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(NetworkHostClientErrorCode::invalidResponse));
        EXPECT_EQ(error.localizedDescription(), "CorvaneNetworkHost returned an invalid response.");
    }
    EXPECT_FALSE(session.isOpen());
    EXPECT_EQ(acquireHostedNetwork(kNetwork, session, 2000ms).hostPID, 4242);
    EXPECT_EQ(host.connections, 2);
    EXPECT_EQ(host.requests.at(1),
              R"J({"arguments":[")J" + second.string() + R"J("],"command":"acquire"})J");
}

TEST(BridgedNICs, IndexesAndNames) {
    VMConfig config = testing::sampleConfig();
    config.primaryNetworkMode = NICConfig::Mode::bridged;
    config.additionalNICs.resize(3);
    config.additionalNICs[0].mode = NICConfig::Mode::nat;
    config.additionalNICs[1].mode = NICConfig::Mode::bridged;
    config.additionalNICs[1].bridgedInterface = "en1";
    config.additionalNICs[2].mode = NICConfig::Mode::vmnet;
    const std::vector<std::pair<int, std::optional<std::string>>> expected{{0, std::nullopt}, {2, "en1"}};
    EXPECT_EQ(bridgedInterfacesByNIC(config), expected);
}

}  // namespace
}  // namespace corvane::runtime
