#include "runner/window/window_defaults.h"

#include "platform/foundation/user_defaults.h"

namespace corvane::runner {

namespace {
constexpr const char* kHideWindowExplained = "HideWindowExplained";
platform::UserDefaults& runnerDefaults() { return platform::UserDefaults::suite("com.halvorn.corvane.runner"); }
}  // namespace

std::filesystem::path runnerPreferencesFile() { return runnerDefaults().file(); }

bool hideWindowExplained() { return runnerDefaults().boolForKey(kHideWindowExplained).value_or(false); }

void setHideWindowExplained(bool explained) {
    try {
        runnerDefaults().setBool(kHideWindowExplained, explained);
    } catch (const std::exception&) {
    }
}

}  // namespace corvane::runner
