// Additional network adapters: the lenient mode inside the record and the
// strict mode on its own.
#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "models/config/nic_config.h"

namespace corvane {
namespace {

Json adapterWithMode(const Json* mode) {
    Json json = Json::parse(
        R"({"id":"0f8e6a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b","macAddress":"6a:1f:03:9c:e2:41"})");
    if (mode != nullptr) json["mode"] = *mode;
    return json;
}

TEST(NICConfigCoding, ModeInsideTheRecordIsLenient) {
    struct Case {
        Json text;
        NICConfig::Mode mode;
        const char* written;
    };
    const Case cases[] = {
        {"bridged", NICConfig::Mode::bridged, "bridged"},
        {"BRIDGED", NICConfig::Mode::bridged, "bridged"},
        {"Bridged", NICConfig::Mode::bridged, "bridged"},
        {"vmnet", NICConfig::Mode::vmnet, "vmnet"},
        {"VmNet", NICConfig::Mode::vmnet, "vmnet"},
        {"logical", NICConfig::Mode::vmnet, "vmnet"},
        {"LOGICAL", NICConfig::Mode::vmnet, "vmnet"},
        {"NAT", NICConfig::Mode::nat, "nat"},
        {"shared", NICConfig::Mode::nat, "nat"},
        {"", NICConfig::Mode::nat, "nat"},
        {" bridged", NICConfig::Mode::nat, "nat"},
        {nullptr, NICConfig::Mode::nat, "nat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.dump());
        const auto adapter = fromJSON<NICConfig>(adapterWithMode(&c.text));
        EXPECT_EQ(adapter.mode, c.mode);
        EXPECT_EQ(adapter.toJSON().at("mode"), c.written);
    }
    EXPECT_EQ(fromJSON<NICConfig>(adapterWithMode(nullptr)).mode, NICConfig::Mode::nat);
}

TEST(NICConfigCoding, ModeOfTheWrongKindFails) {
    const Json number = 1;
    EXPECT_THROW(fromJSON<NICConfig>(adapterWithMode(&number)), DecodingError);
}

TEST(NICConfigCoding, ModeOnItsOwnIsStrict) {
    EXPECT_EQ(fromJSON<NICConfig::Mode>(Json("vmnet")), NICConfig::Mode::vmnet);
    for (const char* text : {"logical", "NAT", "Bridged", ""}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(fromJSON<NICConfig::Mode>(Json(text)), DecodingError);
        EXPECT_EQ(enumFromName<NICConfig::Mode>(text), std::nullopt);
    }
    EXPECT_EQ(NICConfig::allModes.front(), NICConfig::Mode::nat);
}

TEST(NICConfigCoding, KeepsInterfaceAndNetworkWhateverTheMode) {
    const NICConfig adapter{UUID::random(), "6a:1f:03:9c:e2:41", NICConfig::Mode::nat, "en0",
                            UUID::random()};
    const Json written = adapter.toJSON();
    EXPECT_EQ(written.at("bridgedInterface"), "en0");
    EXPECT_EQ(written.at("networkID"), adapter.networkID->string());
    EXPECT_EQ(fromJSON<NICConfig>(written), adapter);

    const NICConfig plain{UUID::random(), "6a:1f:03:9c:e2:41", NICConfig::Mode::nat,
                          std::nullopt, std::nullopt};
    const Json plainJSON = plain.toJSON();
    EXPECT_FALSE(plainJSON.contains("networkID"));
    EXPECT_FALSE(plainJSON.contains("bridgedInterface"));
    EXPECT_EQ(plainJSON.size(), 3u);
}

TEST(NICConfigCoding, RejectsMissingOrMalformedFields) {
    struct Case {
        const char* what;
        const char* json;
    };
    const Case cases[] = {
        {"no id", R"({"macAddress":"a"})"},
        {"bad id", R"({"id":"nope","macAddress":"a"})"},
        {"no mac", R"({"id":"0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B"})"},
        {"mac as number", R"({"id":"0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","macAddress":1})"},
        {"network not a UUID",
         R"({"id":"0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","macAddress":"a","networkID":"default"})"},
        {"interface as number",
         R"({"id":"0F8E6A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","macAddress":"a","bridgedInterface":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(decodeJSON<NICConfig>(c.json), DecodingError);
    }
}

TEST(NICConfigCoding, MacAddressIsComparedExactly) {
    const NICConfig lower{UUID(), "6a:1f:03:9c:e2:41", NICConfig::Mode::nat, {}, {}};
    NICConfig upper = lower;
    upper.macAddress = "6A:1F:03:9C:E2:41";
    EXPECT_NE(lower, upper);
    EXPECT_EQ(fromJSON<NICConfig>(upper.toJSON()).macAddress, "6A:1F:03:9C:E2:41");
}

TEST(NICConfigLenientMode, MatchesTheRecordRule) {
    EXPECT_EQ(NICConfig::lenientMode("Logical"), NICConfig::Mode::vmnet);
    EXPECT_EQ(NICConfig::lenientMode("bRiDgEd"), NICConfig::Mode::bridged);
    EXPECT_EQ(NICConfig::lenientMode("hostOnly"), NICConfig::Mode::nat);
}

}  // namespace
}  // namespace corvane
