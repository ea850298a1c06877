// Whether this user's login session is the one at the screen, unlocked. The
// platform restores a saved memory state only then, so the paths about to
// restore one ask first and put the reason into their own message.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

// None when the session is on the console and unlocked as far as the platform
// tells; otherwise the reason, without a full stop, for the caller to build a
// sentence around:
//   "Nobody is logged in at this Mac"
//   "This Mac's screen is locked"
//   "Your login session isn't the one on this Mac's screen (another user is using it)"
// Callable from any thread.
std::optional<std::string> checkConsoleSession();

// The same decision over a given session dictionary (none: no session).
std::optional<std::string> consoleSessionReason(const std::optional<nlohmann::json>& dictionary);

}  // namespace corvane
