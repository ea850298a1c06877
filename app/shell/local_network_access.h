// Whether macOS lets the application and the VM runner reach the local
// network, as the consent check last found it.
#pragma once

namespace corvane::app::LocalNetworkAccess {

enum class State { allowed, denied, unknown };

}  // namespace corvane::app::LocalNetworkAccess
