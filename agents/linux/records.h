// The records only the Linux agent reads: the session configuration the
// runner leaves for it. What it sends is the shared wire records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "protocol/agentwire/agent_payloads.h"

namespace corvane::agent {

struct SessionMount {
    std::string tag;
    std::string path;
    bool readOnly = false;
    CORVANE_RECORD(SessionMount)
};

struct SessionConfig {
    std::vector<SessionMount> mounts;
    std::string rosettaTag;
    CORVANE_RECORD(SessionConfig)
};

}  // namespace corvane::agent
