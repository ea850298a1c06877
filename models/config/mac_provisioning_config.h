// The account for the automatic first set-up of a macOS guest.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/json_coding.h"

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

    Json toJSON() const;
    static MacProvisioningConfig fromJSON(const Json& json, const CodingPath& path);

    friend bool operator==(const MacProvisioningConfig&, const MacProvisioningConfig&) = default;
};

}  // namespace corvane

template <>
struct std::hash<corvane::MacProvisioningConfig> {
    std::size_t operator()(const corvane::MacProvisioningConfig& value) const noexcept;
};
