/*
 * Answers with the override when one is set and otherwise looks the bundle up anew at each call;
 * one mutex guards the override, and the lookup runs after it is released.
 */
#include "app/foundation/app_bundle.h"

#include <mutex>

#include "platform/foundation/bundle_info.h"

namespace corvane::app {

namespace {

std::mutex overrideLock;
std::optional<std::filesystem::path> overridePath;

}  // namespace

std::optional<std::filesystem::path> mainBundlePath() {
    {
        std::lock_guard guard(overrideLock);
        if (overridePath) return overridePath;
    }
    return platform::locateAppBundle();
}

namespace app_bundle_testing {

void setMainBundlePath(std::optional<std::filesystem::path> bundle) {
    std::lock_guard guard(overrideLock);
    overridePath = std::move(bundle);
}

}  // namespace app_bundle_testing

}  // namespace corvane::app
