/*
 * Checks both readers of the client without a running helper. Command lines are compared by the
 * selector, arguments, reply shape and file they produce, or by being refused; answers are given
 * as literal JSON and compared with the whole printed object, so a value in the wrong place fails
 * as well as a missing one.
 */
#include "adminhelper/helper_client_calls.h"

#include <gtest/gtest.h>

namespace corvane::adminhelper {
namespace {

using nlohmann::json;
using Reply = HelperClientCall::Reply;

TEST(HelperClientCalls, EachOperationNamesItsSelectorArgumentsAndReply)
{
    const auto vlan = readHelperClientArguments({"createVLAN", "vlan0", "42", "en0"});
    ASSERT_TRUE(vlan);
    EXPECT_EQ(vlan->selector, "createVLANWithName:tag:parentBSD:withReply:");
    // The tag must arrive as the number 42; the text "42" would compare unequal.
    EXPECT_EQ(vlan->arguments, json::array({"vlan0", 42, "en0"}));
    EXPECT_EQ(vlan->reply, Reply::resultAndError);
    const auto apply = readHelperClientArguments({"applyFirewall", "/tmp/p.json"});
    ASSERT_TRUE(apply);
    EXPECT_EQ(apply->fileUse, HelperClientCall::File::policyData);
    EXPECT_EQ(apply->file, "/tmp/p.json");
    const auto resolver = readHelperClientArguments({"setCorvaneResolver", "false"});
    ASSERT_TRUE(resolver);
    // The word on the command line becomes a JSON flag, not a text.
    EXPECT_EQ(resolver->arguments, json::array({false}));
    // Usage errors: a tag that isn't a whole number, a wrong count, an unknown operation.
    EXPECT_FALSE(readHelperClientArguments({"createVLAN", "vlan0", "4x", "en0"}));
    // A known operation with the wrong count falls through to the same refusal as an unknown one.
    EXPECT_FALSE(readHelperClientArguments({"deleteVLAN"}));
    EXPECT_FALSE(readHelperClientArguments({"setCorvaneResolver", "yes"}));
    // Covers the guard that must run before the first element is read.
    EXPECT_FALSE(readHelperClientArguments({}));
}

TEST(HelperClientCalls, AVLANNameThatIsNotUTF8IsRefusedNotSentBroken)
{
    // Its encoding as the call's JSON arguments threw, ending the driver.
    EXPECT_FALSE(readHelperClientArguments({"createVLAN", "vlan0\x80", "42", "en0"}));
    // The byte 0xff never occurs in UTF-8, so this name can't be sent as JSON.
    EXPECT_FALSE(readHelperClientArguments({"deleteVLAN", "\xff"}));
    // A raw call's file and selector are never JSON.
    EXPECT_TRUE(readHelperClientArguments({"raw", "helperVersionWithReply:", "/tmp/\xff"}));
}

TEST(HelperClientCalls, TheAnswerIsPrintedInTheCallsPlaces)
{
    EXPECT_EQ(helperClientAnswer(Reply::version, R"(["7"])"), json({{"result", "7"}, {"error", nullptr}}));
    EXPECT_EQ(helperClientAnswer(Reply::resultAndError, R"(["vlan0",null])"),
              json({{"result", "vlan0"}, {"error", nullptr}}));
    // Not both values: neither is printed.
    EXPECT_EQ(helperClientAnswer(Reply::resultAndError, R"(["vlan0"])"), json({{"result", nullptr}, {"error", nullptr}}));
    EXPECT_EQ(helperClientAnswer(Reply::error, R"(["refused"])"), json({{"result", nullptr}, {"error", "refused"}}));
    // The answer has a value, but this reply shape prints none of it.
    EXPECT_EQ(helperClientAnswer(Reply::none, R"(["x"])"), json({{"result", nullptr}, {"error", nullptr}}));
    // Valid JSON with a fitting key is still refused, because places are read from an array only.
    EXPECT_FALSE(helperClientAnswer(Reply::error, R"({"error":"x"})"));
    // Unreadable text gives none rather than an exception.
    EXPECT_FALSE(helperClientAnswer(Reply::error, "not json"));
}

}  // namespace
}  // namespace corvane::adminhelper
