// Window policy and remote access records.
#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "models/config/window_policy.h"

namespace corvane {
namespace {

// Pins the defaults that a configuration without the policy gets, then the exact JSON, then
// reading back what was written.
TEST(VMWindowPolicyTest, DefaultValueAndRoundTrip) {
    const VMWindowPolicy policy;
    EXPECT_EQ(policy.closeAction, VMWindowPolicy::CloseAction::hide);
    EXPECT_TRUE(policy.openInSeparateWindowByDefault);
    EXPECT_TRUE(policy.captureSystemKeys);
    EXPECT_EQ(policy.releaseInputShortcut, VMWindowPolicy::ReleaseShortcut::controlCommand);
    // Both sides are compared as parsed JSON, so the line break inside the literal doesn't count,
    // while an extra or renamed key does.
    EXPECT_EQ(policy.toJSON(), Json::parse(R"({"closeAction":"hide","openInSeparateWindowByDefault":true,
        "captureSystemKeys":true,"releaseInputShortcut":"controlCommand"})"));

    // Three actions times two shortcuts make six round trips. Both booleans are false, the
    // opposite of their defaults, so a boolean lost in writing or reading would show up as a
    // difference.
    for (const auto action : VMWindowPolicy::allCloseActions) {
        for (const auto shortcut : VMWindowPolicy::allReleaseShortcuts) {
            // The values are taken in member declaration order, so moving or inserting a member in
            // the struct changes what this line sets.
            const VMWindowPolicy value{action, false, false, shortcut};
            EXPECT_EQ(fromJSON<VMWindowPolicy>(value.toJSON()), value);
        }
    }
}

TEST(VMWindowPolicyTest, EnumerationTextsAreExact) {
    struct Case {
        const char* key;
        const char* text;
        bool reads;
    };
    const Case cases[] = {
        {"closeAction", "hide", true},        {"closeAction", "Hide", false},
        {"closeAction", "ask", true},         {"closeAction", "stop", true},
        {"closeAction", "quit", false},       {"releaseInputShortcut", "controlOption", true},
        {"releaseInputShortcut", "ControlOption", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        // Starting from a complete object leaves the replaced text as the only possible cause of a
        // failure.
        Json json = VMWindowPolicy{}.toJSON();
        json[c.key] = c.text;
        if (c.reads) {
            EXPECT_NO_THROW(fromJSON<VMWindowPolicy>(json));
        } else {
            EXPECT_THROW(fromJSON<VMWindowPolicy>(json), DecodingError);
        }
    }
}

// Removes one key at a time from a complete object; the struct's own initializers must not fill
// the gap.
TEST(VMWindowPolicyTest, PresentObjectNeedsEveryKey) {
    for (const char* key : {"closeAction", "openInSeparateWindowByDefault", "captureSystemKeys",
                            "releaseInputShortcut"}) {
        SCOPED_TRACE(key);
        Json json = VMWindowPolicy{}.toJSON();
        json.erase(key);
        EXPECT_THROW(fromJSON<VMWindowPolicy>(json), DecodingError);
    }
}

// An empty port is written as no key at all, not as null, and the missing key reads back as empty.
TEST(RemoteAccessConfigTest, DefaultValueIsWrittenWithoutPort) {
    const RemoteAccessConfig remote;
    EXPECT_TRUE(remote.reserved);
    EXPECT_FALSE(remote.noVNCWebSocketEnabled);
    EXPECT_EQ(remote.bindAddress, "127.0.0.1");
    EXPECT_EQ(remote.port, std::nullopt);
    const Json written = remote.toJSON();
    EXPECT_FALSE(written.contains("port"));
    EXPECT_EQ(fromJSON<RemoteAccessConfig>(written), remote);
}

// The accepted range is 0 to 65535. Plain narrowing would turn 70000 into 4464 and -1 into 65535,
// so both must be rejected rather than wrapped. A string of digits isn't converted, and null reads
// as no port.
TEST(RemoteAccessConfigTest, PortIsAnOptionalSixteenBitNumber) {
    struct Case {
        Json port;
        bool reads;
        std::optional<std::uint16_t> expected;
    };
    const Case cases[] = {
        {5900, true, 5900},     {0, true, 0},         {65535, true, 65535},
        {70000, false, {}},     {-1, false, {}},      {"5900", false, {}},
        {nullptr, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port.dump());
        Json json = RemoteAccessConfig{}.toJSON();
        json["port"] = c.port;
        if (c.reads) {
            EXPECT_EQ(fromJSON<RemoteAccessConfig>(json).port, c.expected);
        } else {
            EXPECT_THROW(fromJSON<RemoteAccessConfig>(json), DecodingError);
        }
    }
}

// Zero is a stored value, distinct from an empty optional: it takes part in comparison and is
// written out.
TEST(RemoteAccessConfigTest, PortZeroDiffersFromNoPort) {
    RemoteAccessConfig withZero;
    withZero.port = 0;
    EXPECT_NE(withZero, RemoteAccessConfig{});
    EXPECT_EQ(withZero.toJSON().at("port"), 0);
}

// The port isn't in this list because its absence is valid.
TEST(RemoteAccessConfigTest, PresentObjectIsReadWithoutDefaults) {
    for (const char* key : {"reserved", "noVNCWebSocketEnabled", "bindAddress"}) {
        SCOPED_TRACE(key);
        Json json = RemoteAccessConfig{}.toJSON();
        json.erase(key);
        EXPECT_THROW(fromJSON<RemoteAccessConfig>(json), DecodingError);
    }
}

}  // namespace
}  // namespace corvane
