#include "protocol/records/console_check.h"

#include "platform/foundation/console_session.h"

namespace corvane {

namespace {

// True only for a present key holding the Boolean `expected`; a missing key
// or a value of another kind decides nothing.
bool holdsBoolean(const nlohmann::json& dictionary, std::string_view key, bool expected) {
    auto it = dictionary.find(std::string(key));
    return it != dictionary.end() && it->is_boolean() && it->get<bool>() == expected;
}

}  // namespace

std::optional<std::string> consoleSessionReason(const std::optional<nlohmann::json>& dictionary) {
    if (!dictionary || !dictionary->is_object()) return "Nobody is logged in at this Mac";
    if (holdsBoolean(*dictionary, platform::kSessionScreenIsLockedKey, true))
        return "This Mac's screen is locked";
    if (holdsBoolean(*dictionary, platform::kSessionOnConsoleKey, false))
        return "Your login session isn't the one on this Mac's screen (another user is using it)";
    return std::nullopt;
}

std::optional<std::string> checkConsoleSession() {
    return consoleSessionReason(platform::currentSessionDictionary());
}

}  // namespace corvane
