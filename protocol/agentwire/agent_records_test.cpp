#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "protocol/agentwire/agent_payloads.h"
#include "protocol/agentwire/sentinel.h"

namespace corvane::agent {
namespace {

std::string encoded(const auto& value) { return writeJSON(toJSON(value)); }

TEST(SyncSentinel, MarkerThenTheIdMostSignificantByteFirst) {
    EXPECT_EQ(syncSentinel(0x01020304u), std::string("\xFF\x01\x02\x03\x04", 5));
    EXPECT_EQ(syncSentinel(0), std::string("\xFF\0\0\0\0", 5));
}

TEST(SyncSentinel, IdIsEightLowerCaseHexDigits) {
    struct Case {
        unsigned char bytes[4];
        const char* id;
    };
    const Case cases[] = {
        {{0xDE, 0xAD, 0xBE, 0xEF}, "deadbeef"},
        {{0x00, 0x00, 0x00, 0x01}, "00000001"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "ffffffff"},
    };
    for (const auto& c : cases) EXPECT_EQ(sentinelSessionID(c.bytes), c.id);
    const std::string wire = syncSentinel(0xCAFE0042u);
    unsigned char id[4];
    for (int i = 0; i < 4; ++i) id[i] = static_cast<unsigned char>(wire[1 + i]);
    EXPECT_EQ(sentinelSessionID(id), "cafe0042");
}

TEST(EnvironmentRecords, OptionalMembersAreLeftOutAndListsAlwaysWritten) {
    AgentNICPayload bare;
    bare.name = "en0";
    EXPECT_EQ(encoded(bare), R"({"ipv4":[],"ipv6":[],"name":"en0"})");

    AgentIPAddressPayload noPrefix{"fe80::1", std::nullopt};
    EXPECT_EQ(encoded(noPrefix), R"({"address":"fe80::1"})");

    AgentEnvironmentPayload environment;
    environment.osName = "macOS";
    environment.osVersion = "15.1";
    EXPECT_EQ(encoded(environment), R"({"nics":[],"osName":"macOS","osVersion":"15.1"})");

    environment.userName = "alice";
    environment.nics.push_back({"en0", "aa:bb:cc:dd:ee:ff", {{"192.168.64.5", 24}}, {}, true});
    EXPECT_EQ(encoded(environment),
              R"({"nics":[{"ipv4":[{"address":"192.168.64.5","prefixLength":24}],"ipv6":[],"isUp":true,)"
              R"("macAddress":"aa:bb:cc:dd:ee:ff","name":"en0"}],"osName":"macOS",)"
              R"("osVersion":"15.1","userName":"alice"})");
}

TEST(EnvironmentRecords, MissingListsFailTheWholeRecord) {
    EXPECT_THROW(decodeJSON<AgentEnvironmentPayload>(R"({"osName":"macOS","osVersion":"15"})"), DecodingError);
    EXPECT_THROW(decodeJSON<AgentEnvironmentPayload>(
                     R"({"osName":"macOS","osVersion":"15","nics":[{"name":"en0","ipv6":[]}]})"),
                 DecodingError);
    const auto decoded = decodeJSON<AgentEnvironmentPayload>(
        R"({"osName":"macOS","osVersion":"15","nics":[{"name":"en0","ipv4":[],"ipv6":[]}],"extra":1})");
    ASSERT_EQ(decoded.nics.size(), 1u);
    EXPECT_FALSE(decoded.nics[0].isUp);
    EXPECT_FALSE(decoded.kernelVersion);
}

TEST(UploadAcknowledgement, PathAndSizeEvenForAnEmptyFile) {
    EXPECT_EQ(encoded(AgentFileUploadAckPayload{"/Users/alice/Desktop/empty.txt", 0}),
              R"({"path":"\/Users\/alice\/Desktop\/empty.txt","size":0})");
    EXPECT_THROW(decodeJSON<AgentFileUploadAckPayload>(R"({"path":"/x","size":1.5})"), DecodingError);
    EXPECT_THROW(decodeJSON<AgentFileUploadAckPayload>(R"({"path":"/x"})"), DecodingError);
}

TEST(PushEnvelope, PortsAndProvisioningAreOptionalAndLeftOutWhenUnset) {
    AgentPushEnvelope hello;
    hello.type = "hello";
    hello.sequence = 1;
    hello.timestamp = 1700000000;
    EXPECT_EQ(encoded(hello), R"({"sequence":1,"timestamp":1700000000,"type":"hello"})");
    const auto decoded = decodePushLine(
        R"({"type":"portsListening","sequence":2,"ports":[{"port":22,"address":"0.0.0.0"}],)"
        R"("provisioning":{"state":"done"}})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type, "portsListening");
    ASSERT_TRUE(decoded->provisioning);
    EXPECT_EQ(decoded->provisioning->state, "done");
}

}  // namespace
}  // namespace corvane::agent
