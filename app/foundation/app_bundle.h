// The application bundle this copy of Corvane runs from.
#pragma once

#include <filesystem>
#include <optional>

namespace corvane::app {

// The running application's bundle ("…/Corvane.app"): the test override when
// one is set, else the bundle that holds this program; none outside an
// installed tree.
std::optional<std::filesystem::path> mainBundlePath();

namespace app_bundle_testing {
// Makes mainBundlePath() answer `bundle` (none: back to the real one).
// Process-wide.
void setMainBundlePath(std::optional<std::filesystem::path> bundle);
}  // namespace app_bundle_testing

}  // namespace corvane::app
