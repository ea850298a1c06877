/*
 * Checks the three sources of the session state: the built-in default, the hooks and the state
 * file. The hooks change process-wide state, so the tests set it through ScopedConsoleSession,
 * whose destructor restores the default for the next check.
 */
#include "platform/foundation/console_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

using State = ConsoleSessionState;

TEST(ConsoleSessionTest, UsableUnlessATestChoosesOtherwise) {
    EXPECT_EQ(consoleSessionState(), State::usable);
    for (const State state : {State::noSession, State::locked, State::notOnConsole, State::usable}) {
        SCOPED_TRACE(static_cast<int>(state));
        // Destroyed at the end of each pass, so every state is set from the default and the check
        // after the loop sees usable again.
        ScopedConsoleSession session(state);
        EXPECT_EQ(consoleSessionState(), state);
    }
    EXPECT_EQ(consoleSessionState(), State::usable);
    {
        ScopedConsoleSession session(State::noSession);
        EXPECT_EQ(currentSessionDictionary(), std::nullopt);
    }
    EXPECT_EQ(currentSessionDictionary(),
              nlohmann::json::parse(R"({"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":false})"));
}

// Each row is checked twice: passed straight to the rules, then installed through the hook and
// read back by the query without arguments. In the row with 0 and 1 both values are numbers, so
// neither rule applies and the result is usable.
TEST(ConsoleSessionTest, TheFirstRuleThatAppliesDecides) {
    struct Case {
        const char* dictionary;  // nullptr: no session dictionary
        State state;
    };
    const Case cases[] = {
        {nullptr, State::noSession},
        {R"([1,2])", State::noSession},
        {R"("session")", State::noSession},
        {R"({})", State::usable},
        {R"({"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":false})", State::usable},
        // Locked wins even on the console, and over another user's session.
        {R"({"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":true})", State::locked},
        {R"({"kCGSSessionOnConsoleKey":false,"CGSSessionScreenIsLocked":true})", State::locked},
        {R"({"kCGSSessionOnConsoleKey":false,"CGSSessionScreenIsLocked":false})", State::notOnConsole},
        {R"({"kCGSSessionOnConsoleKey":false})", State::notOnConsole},
        // Values that are not Booleans decide nothing.
        {R"({"kCGSSessionOnConsoleKey":0,"CGSSessionScreenIsLocked":1})", State::usable},
        {R"({"kCGSSessionOnConsoleKey":"false","CGSSessionScreenIsLocked":"true"})", State::usable},
        {R"({"CGSSessionScreenIsLocked":null})", State::usable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dictionary ? c.dictionary : "no dictionary");
        // Stays empty for the nullptr row, which stands for no session and must not reach the
        // parser.
        std::optional<nlohmann::json> dictionary;
        if (c.dictionary) dictionary = nlohmann::json::parse(c.dictionary);
        EXPECT_EQ(consoleSessionState(dictionary), c.state);
        ScopedConsoleSession session(dictionary);
        EXPECT_EQ(consoleSessionState(), c.state);
    }
}

// A child process can't call the hooks, so a state file under the system
// root speaks for it, read again at every query, until a hook chooses.
TEST(ConsoleSessionTest, TheStateFileSpeaksUntilAHookChooses) {
    corvane::testing::TempHome home;
    const auto file = home.systemRoot() / "var/db/corvane-console.json";
    std::filesystem::create_directories(file.parent_path());
    // The last four rows hold an unknown word, a number, an array and text that doesn't parse.
    // Each falls back to the stored default, hence usable.
    const std::pair<const char*, State> cases[] = {
        {R"({"state": "usable"})", State::usable},
        {R"({"state": "noSession"})", State::noSession},
        {R"({"state": "locked"})", State::locked},
        {R"({"state": "notOnConsole"})", State::notOnConsole},
        {R"({"state": "asleep"})", State::usable},
        {R"({"state": 3})", State::usable},
        {R"(["locked"])", State::usable},
        {"not json", State::usable},
    };
    // No scoped session in this loop: it would set the in-process flag, and the file would no
    // longer be read.
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        writeFileAtomically(file, text);
        EXPECT_EQ(consoleSessionState(), expected);
    }
    // locked differs from both the hook's notOnConsole and the default usable, so each expectation
    // below shows which source answered.
    writeFileAtomically(file, R"({"state": "locked"})");
    {
        ScopedConsoleSession session(State::notOnConsole);
        EXPECT_EQ(consoleSessionState(), State::notOnConsole);
    }
    // The file was not rewritten: the scope's end cleared the flag, which lets it speak again.
    EXPECT_EQ(consoleSessionState(), State::locked);
    std::filesystem::remove(file);
    EXPECT_EQ(consoleSessionState(), State::usable);
}

}  // namespace
}  // namespace corvane::platform
