// What a change of a VM's configuration does to that VM: whether it applies
// to the running VM at once or only after a restart, whether a saved machine
// state can still be resumed, and which settings fall into each class.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/coding_fwd.h"

namespace corvane {

struct VMConfig;

enum class ConfigMutationApplyMode {
    live,             // every changed setting takes effect on the running VM
    restartRequired,  // at least one changed setting waits for the next start
};

template <>
struct EnumTraits<ConfigMutationApplyMode> {
    static constexpr std::array<std::pair<ConfigMutationApplyMode, std::string_view>, 2> names{{
        {ConfigMutationApplyMode::live, "live"},
        {ConfigMutationApplyMode::restartRequired, "restartRequired"},
    }};
};

struct ConfigMutationImpact {
    ConfigMutationApplyMode applyMode = ConfigMutationApplyMode::live;
    bool invalidatesSavedState = false;
    // User-facing labels of the changed settings, each list sorted.
    std::vector<std::string> liveAppliedFields;
    std::vector<std::string> restartRequiredFields;
    std::vector<std::string> savedStateFields;

    // Compares the configuration before a change with the one after it.
    // Pure: reads nothing else, changes nothing, cannot fail.
    static ConfigMutationImpact classify(const VMConfig& old, const VMConfig& updated);

    CORVANE_RECORD(ConfigMutationImpact)
};

}  // namespace corvane
