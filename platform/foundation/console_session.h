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

#include <nlohmann/json_fwd.hpp>

namespace corvane::platform {

// Boolean: this session is the one on the console.
inline constexpr std::string_view kSessionOnConsoleKey = "kCGSSessionOnConsoleKey";
// Boolean: the screen is locked.
inline constexpr std::string_view kSessionScreenIsLockedKey = "CGSSessionScreenIsLocked";

enum class ConsoleSessionState {
    usable,        // on the console, screen unlocked (the default)
    noSession,     // nobody is logged in, or the session has no dictionary
    locked,        // the screen is locked, also when on the console
    notOnConsole,  // another user has the screen; this session's is unlocked
};

// The current session's dictionary (a JSON object with text keys and values
// of any kind), or none when nobody is logged in. Callable from any thread.
std::optional<nlohmann::json> currentSessionDictionary();

// What a session dictionary says, the first rule that applies deciding: no
// dictionary, or one that is no object, is noSession; a screen-locked value
// of true is locked; an on-console value of false is notOnConsole; anything
// else (a key missing, a value that is no Boolean) is usable.
ConsoleSessionState consoleSessionState(const std::optional<nlohmann::json>& dictionary);

// The state of the current session: consoleSessionState(currentSessionDictionary()).
// Callable from any thread.
ConsoleSessionState consoleSessionState();

// ----- Test hooks --------------------------------------------------------------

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
    explicit ScopedConsoleSession(ConsoleSessionState state);
    explicit ScopedConsoleSession(std::optional<nlohmann::json> dictionary);
    ~ScopedConsoleSession();
    ScopedConsoleSession(const ScopedConsoleSession&) = delete;
    ScopedConsoleSession& operator=(const ScopedConsoleSession&) = delete;
};

}  // namespace corvane::platform
