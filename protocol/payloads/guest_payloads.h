// What is known about a running guest's operating system and interfaces:
// the reply of guestInfo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "protocol/agentwire/guest_records.h"

namespace corvane {

// Reply of guestInfo.
struct VMGuestNetworkPayload {
    std::string vmID;
    std::string vmName;
    std::string state;
    bool live = false;  // true exactly when state is "running"
    std::optional<bool> toolsConnected;
    std::optional<GuestEnvironmentPayload> environment;
    std::vector<GuestNICPayload> nics;
    std::optional<std::string> agentBuild;
    std::optional<bool> agentOutdated;

    CORVANE_RECORD(VMGuestNetworkPayload)
};

}  // namespace corvane
