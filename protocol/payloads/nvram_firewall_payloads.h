// Replies of nvramVariables and firewallStatus.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/coding_fwd.h"

namespace corvane {

// One firmware variable of a macOS VM's auxiliary storage.
struct NVRAMVariable {
    std::string name;
    // The bytes as UTF-8 text when they are valid UTF-8, otherwise lower-case
    // hexadecimal, two digits per byte.
    std::string value;

    // Builds the variable from its stored bytes by the rule above.
    static NVRAMVariable fromStoredBytes(std::string name, std::string_view bytes);
    static std::string displayValue(std::string_view bytes);

    CORVANE_RECORD(NVRAMVariable)
};

// Reply of nvramVariables (and setNVRAMVariable).
struct NVRAMVariablesPayload {
    std::string vmID;
    std::vector<NVRAMVariable> variables;

    CORVANE_RECORD(NVRAMVariablesPayload)
};

// Whether one custom network's packet-filter rules are being enforced.
struct FirewallNetworkStatus {
    enum class State {
        enforced,     // the rules are loaded and enforced
        waiting,      // no subnet yet; the rules load when a VM starts on it
        notEnforced,  // nothing enforces the rules
    };

    std::string networkID;
    std::string name;
    State state = State::notEnforced;
    std::optional<std::string> subnet;
    std::optional<std::string> detail;
    std::vector<std::string> skippedRules;

    CORVANE_RECORD(FirewallNetworkStatus)
};

// Reply of firewallStatus.
struct FirewallStatusPayload {
    std::vector<FirewallNetworkStatus> networks;

    CORVANE_RECORD(FirewallStatusPayload)
};

template <>
struct EnumTraits<FirewallNetworkStatus::State> {
    static constexpr std::array<std::pair<FirewallNetworkStatus::State, std::string_view>, 3> names{{
        {FirewallNetworkStatus::State::enforced, "enforced"},
        {FirewallNetworkStatus::State::waiting, "waiting"},
        {FirewallNetworkStatus::State::notEnforced, "notEnforced"},
    }};
};

}  // namespace corvane
