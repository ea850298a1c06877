// The stand-in for a stored macOS set-up password in the service's replies.
#pragma once

#include <string_view>

namespace corvane {

// What the service's replies carry in place of a stored password, so that
// the secret stays in config.json and the application still knows there is
// one; a configuration written back with it keeps the stored password.
inline constexpr std::string_view kStoredPasswordStandIn = "\x1b" "stored";

}  // namespace corvane
