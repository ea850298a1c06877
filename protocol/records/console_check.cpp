/*
 * Maps the platform's session state to a message fragment; no state is kept here, so each
 * checkConsoleSession call asks the platform again.
 */
#include "protocol/records/console_check.h"

namespace corvane {

std::optional<std::string> consoleSessionReason(platform::ConsoleSessionState state) {
    using State = platform::ConsoleSessionState;
    switch (state) {
    case State::usable: return std::nullopt;
    case State::noSession: return "Nobody is logged in at this Mac";
    case State::locked: return "This Mac's screen is locked";
    case State::notOnConsole:
        return "Your login session isn't the one on this Mac's screen (another user is using it)";
    }
    // Only a value outside the four enumerators gets here, and it counts as usable.
    return std::nullopt;
}

std::optional<std::string> checkConsoleSession() {
    return consoleSessionReason(platform::consoleSessionState());
}

}  // namespace corvane
