// One host folder shared into the guest.
#pragma once

#include <optional>
#include <string>

#include "base/coding_fwd.h"

namespace corvane {

// Whether the folder exists is decided when the VM starts, not here.
struct SharedFolder {
    UUID id;
    // The name under which the guest sees the share (the file-system device tag).
    std::string tag;
    // Absolute path of the folder on the host.
    std::string hostPath;
    bool readOnly = false;
    // Where the guest is to mount the share; none when not given.
    std::optional<std::string> guestPath;

    CORVANE_RECORD(SharedFolder)
};

}  // namespace corvane
