/*
 * Checks the console session reasons at two levels. One test passes states straight to
 * consoleSessionReason, while the others install a ScopedConsoleSession and go through
 * checkConsoleSession, which takes no argument and so can only be steered by that override. An
 * override is given either as a finished state or as a JSON session dictionary, from which the
 * state must first be worked out.
 */
#include "protocol/records/console_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/console_session.h"

namespace corvane {
namespace {

using platform::ConsoleSessionState;
using platform::ScopedConsoleSession;

// Comparing an optional string with one of these compares the characters, not pointers, and an
// empty optional equals none of them.
constexpr const char* kNobody = "Nobody is logged in at this Mac";
constexpr const char* kLocked = "This Mac's screen is locked";
constexpr const char* kOtherUser =
    "Your login session isn't the one on this Mac's screen (another user is using it)";

TEST(ConsoleCheckTest, TheStandInStates) {
    EXPECT_EQ(checkConsoleSession(), std::nullopt);  // usable by default
    {
        ScopedConsoleSession session(ConsoleSessionState::noSession);
        EXPECT_EQ(checkConsoleSession(), kNobody);
    }
    {
        ScopedConsoleSession session(ConsoleSessionState::locked);
        EXPECT_EQ(checkConsoleSession(), kLocked);
    }
    {
        ScopedConsoleSession session(ConsoleSessionState::notOnConsole);
        EXPECT_EQ(checkConsoleSession(), kOtherUser);
    }
    // The last override has gone out of scope, so the default must be back; one left in place
    // would still give kOtherUser.
    EXPECT_EQ(checkConsoleSession(), std::nullopt);
}

TEST(ConsoleCheckTest, EachStateHasItsReason) {
    const std::pair<ConsoleSessionState, std::optional<std::string>> cases[] = {
        {ConsoleSessionState::usable, std::nullopt},
        {ConsoleSessionState::noSession, kNobody},
        {ConsoleSessionState::locked, kLocked},
        {ConsoleSessionState::notOnConsole, kOtherUser},
    };
    for (const auto& [state, reason] : cases) {
        // A failure inside the loop then names the state by its number, since the expectation line
        // is the same for all rows.
        SCOPED_TRACE(static_cast<int>(state));
        EXPECT_EQ(consoleSessionReason(state), reason);
    }
}

TEST(ConsoleCheckTest, FirstRuleThatAppliesDecides) {
    struct Case {
        // Differs from "{}": without a dictionary the reason is kNobody, while an empty object has
        // no key to object to and gives none.
        const char* dictionary;  // nullptr: no session dictionary
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {nullptr, kNobody},
        {R"([1,2])", kNobody},
        {R"("session")", kNobody},
        {R"({})", std::nullopt},
        {R"({"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":false})", std::nullopt},
        // Locked wins even on the console, and over the other-user reason.
        {R"({"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":true})", kLocked},
        {R"({"kCGSSessionOnConsoleKey":false,"CGSSessionScreenIsLocked":true})", kLocked},
        {R"({"kCGSSessionOnConsoleKey":false,"CGSSessionScreenIsLocked":false})", kOtherUser},
        {R"({"kCGSSessionOnConsoleKey":false})", kOtherUser},
        // Values that are not Booleans decide nothing.
        {R"({"kCGSSessionOnConsoleKey":0,"CGSSessionScreenIsLocked":1})", std::nullopt},
        {R"({"kCGSSessionOnConsoleKey":"false","CGSSessionScreenIsLocked":"true"})", std::nullopt},
        {R"({"CGSSessionScreenIsLocked":null})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dictionary ? c.dictionary : "no dictionary");
        std::optional<nlohmann::json> dictionary;
        // Stays empty for nullptr, which is how the override is told that there is no dictionary
        // at all.
        if (c.dictionary) dictionary = nlohmann::json::parse(c.dictionary);
        ScopedConsoleSession session(dictionary);
        EXPECT_EQ(checkConsoleSession(), c.reason);
    }
}

}  // namespace
}  // namespace corvane
