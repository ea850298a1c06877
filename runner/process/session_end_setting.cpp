/*
 * Reads one text setting from the application's defaults suite.
 */
#include "runner/process/session_end_setting.h"

#include "platform/foundation/user_defaults.h"

namespace corvane::runner {

namespace {
platform::UserDefaults& applicationDefaults() { return platform::UserDefaults::suite("com.halvorn.corvane"); }
}  // namespace

std::filesystem::path applicationPreferencesFile() { return applicationDefaults().file(); }

bool sessionEndActionIsSuspend() {
    // Comparing with an engaged optional makes an absent value unequal, so no setting means
    // shutdown.
    return applicationDefaults().stringForKey("sessionEnd.vmAction") == std::optional<std::string>("suspend");
}

}  // namespace corvane::runner
