// The login session's dictionary, standing in for the platform's
// CGSessionCopyCurrentDictionary: whether this user's session is the one at
// the screen, and whether the screen is locked.
//
// Linux has no such dictionary. The stand-in reports a usable session (on the
// console, unlocked) unless a test chooses another state or hands in a
// dictionary of its own.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::platform {

// Boolean: this session is the one on the console.
inline constexpr std::string_view kSessionOnConsoleKey = "kCGSSessionOnConsoleKey";
// Boolean: the screen is locked.
inline constexpr std::string_view kSessionScreenIsLockedKey = "CGSSessionScreenIsLocked";

// The current session's dictionary (a JSON object with text keys and values
// of any kind), or none when nobody is logged in. Callable from any thread.
std::optional<nlohmann::json> currentSessionDictionary();

// ----- Test hooks --------------------------------------------------------------

enum class ConsoleSessionState {
    usable,        // on the console, screen unlocked (the default)
    noSession,     // no dictionary at all
    locked,        // on the console, screen locked
    notOnConsole,  // another user has the screen; this session's is unlocked
};

// Makes the stand-in report one of the states above.
void setConsoleSessionState(ConsoleSessionState state);
// Makes the stand-in report exactly this dictionary (none: nobody logged in),
// for the shapes the states above don't cover, such as a key that is no
// Boolean or a value that is no object.
void setSessionDictionary(std::optional<nlohmann::json> dictionary);
// Back to the default, usable session.
void resetConsoleSession();

// Sets a state for the life of a test and restores the default afterwards.
class ScopedConsoleSession {
public:
    explicit ScopedConsoleSession(ConsoleSessionState state) { setConsoleSessionState(state); }
    explicit ScopedConsoleSession(std::optional<nlohmann::json> dictionary) {
        setSessionDictionary(std::move(dictionary));
    }
    ~ScopedConsoleSession() { resetConsoleSession(); }
    ScopedConsoleSession(const ScopedConsoleSession&) = delete;
    ScopedConsoleSession& operator=(const ScopedConsoleSession&) = delete;
};

}  // namespace corvane::platform
