/*
 * Checks the argument readers against literal JSON: good arrays first, then bytes that aren't an
 * array at all, then arrays of the wrong count or element type, and lastly inputs beyond the size
 * and nesting bounds. Results are compared through the argument structs' defaulted equality.
 */
#include "adminhelper/helper_calls.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::adminhelper {
namespace {

TEST(HelperCallsTest, EachCallReadsItsOwnArrayAndNothingElse) {
    EXPECT_EQ(readNoArguments("[]"), NoArguments{});
    // The elements are never looked at; being an array is enough.
    EXPECT_EQ(readNoArguments("[1, \"x\"]"), NoArguments{});
    // "Lab" in base64.
    EXPECT_EQ(readFirewallPolicyArguments(R"(["TGFi"])"), FirewallPolicyArguments{"Lab"});
    // The parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(readVLANCreationArguments(R"(["Lab VLAN", 42, "en0"])"), (VLANCreationArguments{"Lab VLAN", 42, "en0"}));
    EXPECT_EQ(readVLANDeletionArguments(R"(["vlan0"])"), VLANDeletionArguments{"vlan0"});
    EXPECT_EQ(readResolverArguments("[true]"), ResolverArguments{true});
    EXPECT_EQ(readResolverArguments("[false]"), ResolverArguments{false});

    struct Case {
        const char* label;
        std::string bytes;
    };
    // These fail in argumentArray, before a reader's own count and type checks, so the same bytes
    // suit different readers.
    const Case unreadable[] = {
        {"not JSON", "[\"vlan0\""},
        {"an object", R"({"bsdName": "vlan0"})"},
        {"a text", R"("vlan0")"},
        {"empty", ""},
    };
    for (const auto& [label, bytes] : unreadable) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(readNoArguments(bytes));
        EXPECT_FALSE(readFirewallPolicyArguments(bytes));
        EXPECT_FALSE(readVLANCreationArguments(bytes));
        EXPECT_FALSE(readVLANDeletionArguments(bytes));
        EXPECT_FALSE(readResolverArguments(bytes));
    }
    // Arrays of the wrong shape for the call.
    EXPECT_FALSE(readFirewallPolicyArguments(R"(["not base64!"])"));
    EXPECT_FALSE(readFirewallPolicyArguments(R"([42])"));
    EXPECT_FALSE(readFirewallPolicyArguments(R"(["TGFi", "TGFi"])"));
    EXPECT_FALSE(readVLANCreationArguments(R"(["Lab VLAN", "42", "en0"])"));
    // 4.5 is a JSON number but not an integer, so it isn't rounded to a tag.
    EXPECT_FALSE(readVLANCreationArguments(R"(["Lab VLAN", 4.5, "en0"])"));
    EXPECT_FALSE(readVLANCreationArguments(R"(["Lab VLAN", 42])"));
    EXPECT_FALSE(readVLANDeletionArguments("[]"));
    EXPECT_FALSE(readVLANDeletionArguments("[null]"));
    // A number is not taken for a flag, not even 1 for true.
    EXPECT_FALSE(readResolverArguments("[1]"));
    EXPECT_FALSE(readResolverArguments("[true, true]"));
    EXPECT_FALSE(readBridgedInterfacesArguments(R"(["eth1"])"));
    EXPECT_FALSE(readBridgedInterfacesArguments(R"([["eth1", 7]])"));
    EXPECT_FALSE(readBridgedInterfacesArguments(R"([["eth1"], ["lab0"]])"));
    EXPECT_EQ(readBridgedInterfacesArguments(R"([["eth1", "lab0"]])"), (BridgedInterfacesArguments{{"eth1", "lab0"}}));
    // An empty inner array is a value without names, which differs from nullopt.
    EXPECT_EQ(readBridgedInterfacesArguments(R"([[]])"), BridgedInterfacesArguments{});
}

TEST(HelperCallsTest, ArgumentsTooLargeOrTooDeepAreNotRead) {
    // Just over the limit, though a valid array of one text.
    const std::string large = "[\"" + std::string(kMaxArgumentBytes, 'v') + "\"]";
    // Two brackets and two quotes bring the text to 1,048,580 bytes, four over the limit, so the
    // size check refuses it.
    EXPECT_FALSE(readVLANDeletionArguments(large));
    EXPECT_FALSE(readNoArguments(large));
    // At 200,000 bytes this is well within the size limit and its brackets balance, so only the
    // nesting can get it refused.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(readNoArguments(deep));
}

}  // namespace
}  // namespace corvane::adminhelper
