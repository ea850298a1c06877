// The runner's command line:
//   run --vm-id <uuid> [--bundle-path <path>] [--show-window 0|1] [--recovery]
//   install --vm-id <uuid> --bundle-path <path> --ipsw <path> [--unattended]
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"

namespace corvane::runner {

inline constexpr const char* kRunUsage = "Usage: CorvaneVMRunner run --vm-id <uuid> [--show-window 0|1] [--recovery]";
inline constexpr const char* kInstallUsage = "Usage: CorvaneVMRunner install --vm-id <uuid> --ipsw <path>";

struct RunnerOptions {
    enum class Mode { run, install };

    Mode mode = Mode::run;
    UUID vmID;
    bool showWindow = true;
    bool recovery = false;
    std::optional<std::string> ipswPath;
    std::optional<std::string> bundlePath;

    // The process arguments without the program name. Throws RunnerError
    // (usage) with the text of the first problem found.
    static RunnerOptions parse(const std::vector<std::string>& arguments);

    friend bool operator==(const RunnerOptions&, const RunnerOptions&) = default;
};

}  // namespace corvane::runner
