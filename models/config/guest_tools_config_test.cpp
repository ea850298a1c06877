// Guest tools, trust policy and their enumerations.
#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "models/config/guest_tools_config.h"

namespace corvane {
namespace {

TEST(GuestToolsConfigCoding, DefaultValueIsTheOneForAConfigurationWithoutTheKey) {
    const GuestToolsConfig tools;
    EXPECT_TRUE(tools.enabled);
    EXPECT_TRUE(tools.attachInstallerOnBoot);
    EXPECT_TRUE(tools.allowRuntimeUSBAttach);
    EXPECT_EQ(tools.preferredTransport, GuestTransportKind::automatic);
}

TEST(GuestToolsConfigCoding, RoundTripsEveryTransport) {
    for (const auto transport : allGuestTransportKinds) {
        const GuestToolsConfig tools{false, true, false, transport};
        const Json written = tools.toJSON();
        EXPECT_EQ(written.at("preferredTransport"), std::string(enumName(transport)));
        EXPECT_EQ(fromJSON<GuestToolsConfig>(written), tools);
    }
}

TEST(GuestToolsConfigCoding, PresentObjectNeedsEveryKey) {
    const Json full = GuestToolsConfig{}.toJSON();
    for (const char* key :
         {"enabled", "attachInstallerOnBoot", "allowRuntimeUSBAttach", "preferredTransport"}) {
        SCOPED_TRACE(key);
        Json missing = full;
        missing.erase(key);
        EXPECT_THROW(fromJSON<GuestToolsConfig>(missing), DecodingError);
        Json null = full;
        null[key] = nullptr;
        EXPECT_THROW(fromJSON<GuestToolsConfig>(null), DecodingError);
    }
}

TEST(GuestToolsConfigCoding, TransportTextIsCaseSensitive) {
    Json json = GuestToolsConfig{}.toJSON();
    json["preferredTransport"] = "VSOCK";
    try {
        fromJSON<GuestToolsConfig>(json);
        ADD_FAILURE() << "VSOCK decoded";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(error.path().text(), "preferredTransport");
    }
    json["preferredTransport"] = "vsock";
    EXPECT_EQ(fromJSON<GuestToolsConfig>(json).preferredTransport, GuestTransportKind::vsock);
}

TEST(GuestEnumerations, RawTextsAndCaseOrder) {
    EXPECT_EQ(enumName(GuestTransportKind::virtioSerial), "virtioSerial");
    EXPECT_EQ(enumFromName<GuestTransportKind>("Vsock"), std::nullopt);
    const std::vector<std::string_view> clipboard{"both", "toGuest", "fromGuest", "off"};
    for (std::size_t i = 0; i < allClipboardSharings.size(); ++i) {
        EXPECT_EQ(enumName(allClipboardSharings[i]), clipboard[i]);
        EXPECT_EQ(enumFromName<ClipboardSharing>(clipboard[i]), allClipboardSharings[i]);
    }
    EXPECT_EQ(allGuestTransportKinds.front(), GuestTransportKind::automatic);
}

TEST(VMTrustPolicyTest, EffectiveClipboardSharing) {
    struct Case {
        bool syncByDefault;
        std::optional<ClipboardSharing> explicitSharing;
        ClipboardSharing effective;
    };
    const Case cases[] = {
        {true, std::nullopt, ClipboardSharing::both},
        {false, std::nullopt, ClipboardSharing::off},
        {false, ClipboardSharing::toGuest, ClipboardSharing::toGuest},
        {true, ClipboardSharing::off, ClipboardSharing::off},
        {true, ClipboardSharing::fromGuest, ClipboardSharing::fromGuest},
    };
    for (const auto& c : cases) {
        VMTrustPolicy policy;
        policy.clipboardSyncEnabledByDefault = c.syncByDefault;
        policy.clipboardSharing = c.explicitSharing;
        EXPECT_EQ(policy.effectiveClipboardSharing(), c.effective);
    }
    EXPECT_EQ(VMTrustPolicy{}.effectiveClipboardSharing(), ClipboardSharing::both);
}

TEST(VMTrustPolicyTest, DefaultsAndCoding) {
    const VMTrustPolicy policy;
    EXPECT_TRUE(policy.clipboardSyncEnabledByDefault);
    EXPECT_TRUE(policy.requireApprovalForGuestFiles);
    EXPECT_TRUE(policy.requireApprovalForGuestURLs);
    EXPECT_TRUE(policy.requireApprovalForAutoPortForwarding);
    EXPECT_EQ(policy.clipboardSharing, std::nullopt);

    const Json written = policy.toJSON();
    EXPECT_FALSE(written.contains("clipboardSharing"));
    EXPECT_EQ(written.size(), 4u);
    EXPECT_EQ(fromJSON<VMTrustPolicy>(written), policy);

    Json withNull = written;
    withNull["clipboardSharing"] = nullptr;
    EXPECT_EQ(fromJSON<VMTrustPolicy>(withNull), policy);

    Json withText = written;
    withText["clipboardSyncEnabledByDefault"] = false;
    withText["clipboardSharing"] = "toGuest";
    const auto read = fromJSON<VMTrustPolicy>(withText);
    EXPECT_EQ(read.clipboardSharing, ClipboardSharing::toGuest);
    EXPECT_EQ(read.toJSON(), withText);
}

TEST(VMTrustPolicyTest, RejectsUnknownClipboardTextAndMissingFlags) {
    Json json = VMTrustPolicy{}.toJSON();
    json["clipboardSharing"] = "Both";
    EXPECT_THROW(fromJSON<VMTrustPolicy>(json), DecodingError);
    json["clipboardSharing"] = 1;
    EXPECT_THROW(fromJSON<VMTrustPolicy>(json), DecodingError);

    Json missing = VMTrustPolicy{}.toJSON();
    missing.erase("requireApprovalForGuestURLs");
    EXPECT_THROW(fromJSON<VMTrustPolicy>(missing), DecodingError);
}

TEST(VMTrustPolicyTest, AbsentSharingIsNotEqualToBothAlthoughEffectivelyTheSame) {
    VMTrustPolicy implicitBoth;
    VMTrustPolicy explicitBoth;
    explicitBoth.clipboardSharing = ClipboardSharing::both;
    EXPECT_EQ(implicitBoth.effectiveClipboardSharing(), explicitBoth.effectiveClipboardSharing());
    EXPECT_NE(implicitBoth, explicitBoth);
}

}  // namespace
}  // namespace corvane
