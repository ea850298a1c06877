// VM port forwards.
#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "models/config/port_forward_config.h"

namespace corvane {
namespace {

Json minimalForward() {
    return Json::parse(R"({"id":"0f8e6a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b","hostAddress":"127.0.0.1",
        "hostPort":8080,"guestPort":80,"enabled":true,"source":"manual"})");
}

TEST(PortForwardConfigCoding, MinimalForwardHasNoNameAndNoProtocol) {
    const auto forward = fromJSON<PortForwardConfig>(minimalForward());
    EXPECT_EQ(forward.name, std::nullopt);
    EXPECT_EQ(forward.proto, std::nullopt);
    EXPECT_EQ(forward.effectiveProtocol(), PortForwardConfig::PortProtocol::tcp);
    EXPECT_EQ(forward.source, PortForwardConfig::Source::manual);

    const Json written = forward.toJSON();
    EXPECT_FALSE(written.contains("proto"));
    EXPECT_FALSE(written.contains("name"));
    EXPECT_EQ(written.at("id"), "0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B");
    EXPECT_EQ(fromJSON<PortForwardConfig>(written), forward);
}

TEST(PortForwardConfigCoding, FullForwardRoundTrips) {
    const PortForwardConfig forward{UUID::random(), "dns", "0.0.0.0", 5353, 53, false,
                                    PortForwardConfig::Source::automatic,
                                    PortForwardConfig::PortProtocol::udp};
    const Json written = forward.toJSON();
    EXPECT_EQ(written.at("proto"), "udp");
    EXPECT_EQ(written.at("source"), "automatic");
    EXPECT_EQ(fromJSON<PortForwardConfig>(written), forward);
}

TEST(PortForwardConfigCoding, RejectsBadValues) {
    struct Case {
        const char* what;
        const char* key;
        Json value;  // null erases the key
        bool erase;
    };
    const Case cases[] = {
        {"no source", "source", nullptr, true},
        {"null source", "source", nullptr, false},
        {"unknown source", "source", "Manual", false},
        {"host port beyond 16 bits", "hostPort", 65536, false},
        {"negative guest port", "guestPort", -1, false},
        {"protocol in upper case", "proto", "TCP", false},
        {"protocol as number", "proto", 6, false},
        {"enabled as text", "enabled", "yes", false},
        {"name as number", "name", 3, false},
        {"no host address", "hostAddress", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json json = minimalForward();
        if (c.erase) {
            json.erase(c.key);
        } else {
            json[c.key] = c.value;
        }
        try {
            fromJSON<PortForwardConfig>(json);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.path().text(), c.key);
        }
    }
}

TEST(PortForwardConfigCoding, PortLimitsReadUnchanged) {
    for (const int port : {0, 65535}) {
        Json json = minimalForward();
        json["hostPort"] = port;
        EXPECT_EQ(fromJSON<PortForwardConfig>(json).hostPort, port);
    }
}

TEST(PortForwardConfigCoding, AbsentProtocolIsNotEqualToTCP) {
    const auto implicitTCP = fromJSON<PortForwardConfig>(minimalForward());
    PortForwardConfig explicitTCP = implicitTCP;
    explicitTCP.proto = PortForwardConfig::PortProtocol::tcp;
    EXPECT_EQ(implicitTCP.effectiveProtocol(), explicitTCP.effectiveProtocol());
    EXPECT_NE(implicitTCP, explicitTCP);

    PortForwardConfig other = implicitTCP;
    other.id = UUID::random();
    EXPECT_NE((std::vector<PortForwardConfig>{implicitTCP, other}),
              (std::vector<PortForwardConfig>{other, implicitTCP}));
}

TEST(PortForwardEnumerations, CaseOrderAndExactTexts) {
    EXPECT_EQ(PortForwardConfig::allPortProtocols.front(), PortForwardConfig::PortProtocol::tcp);
    EXPECT_EQ(PortForwardConfig::allSources.front(), PortForwardConfig::Source::manual);
    EXPECT_EQ(enumFromName<PortForwardConfig::PortProtocol>("udp"),
              PortForwardConfig::PortProtocol::udp);
    EXPECT_EQ(enumFromName<PortForwardConfig::Source>("auto"), std::nullopt);
}

}  // namespace
}  // namespace corvane
