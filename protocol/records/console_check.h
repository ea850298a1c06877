// Whether this user's login session is the one at the screen, unlocked. The
// platform restores a saved memory state only then, so the paths about to
// restore one ask first and put the reason into their own message.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/console_session.h"

namespace corvane {

// None when the session is on the console and unlocked as far as the platform
// tells; otherwise the reason, without a full stop, for the caller to build a
// sentence around:
//   "Nobody is logged in at this Mac"
//   "This Mac's screen is locked"
//   "Your login session isn't the one on this Mac's screen (another user is using it)"
// Callable from any thread.
std::optional<std::string> checkConsoleSession();

// The reason for a given session state (none for a usable one).
std::optional<std::string> consoleSessionReason(platform::ConsoleSessionState state);

}  // namespace corvane
