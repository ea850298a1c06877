// For tests that run the built service from the installed tree, where the
// network host lies beside it: the service launches that host for the test's
// home, and the host outlives the service. The test ends it by its pid.
#pragma once

#include <filesystem>

namespace corvane::networking::testing {

// When a launch of the network host was started for the home folder (its
// launch log exists), waits until the host answers (at most 15 s), sends it
// SIGTERM by the pid it reports and waits until that process is gone. The
// launch log is removed, so a later call waits only for a later launch.
// Call it after the service has ended, so that no launch follows.
void endNetworkHostOf(const std::filesystem::path& home);
// The same for the current HOME.
void endNetworkHostOfThisHome();

}  // namespace corvane::networking::testing
