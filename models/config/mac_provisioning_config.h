// The account for the automatic first set-up of a macOS guest.
#pragma once

#include <string>

#include "base/coding_fwd.h"

namespace corvane {

// The password is a secret: it is kept only until the VM has booted once
// (then emptied), and is never to be logged or shown. This record therefore
// offers no text form of itself.
struct MacProvisioningConfig {
    std::string fullName;
    std::string username;
    std::string password;
    bool logsInAutomatically = false;
    // Remote login (SSH) is turned on in the guest.
    bool enablesRemoteLogin = false;

    CORVANE_RECORD(MacProvisioningConfig)
};

}  // namespace corvane
