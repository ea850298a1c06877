// What a saved machine state depends on: written beside state.vzsave (and
// into memory snapshots), and compared with the present host, build,
// machine and disks once a restore has failed, to word the failure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"

namespace corvane::runtime {

struct SavedStateManifest {
    struct File {
        std::string name;  // inside the VM's bundle folder
        std::uint64_t size = 0;

        CORVANE_RECORD(File)
    };

    Date savedAt;
    std::string hostBuild;
    std::int64_t cpuCount = 0;
    std::uint64_t memoryMB = 0;
    std::vector<File> files;
    std::optional<std::string> corvaneBuild;

    // The current size of a bundle file by name; none when it is missing.
    using SizeLookup = std::function<std::optional<std::uint64_t>(const std::string& name)>;

    // The reason the saved state must not be restored, or none when it may.
    // A manifest without a product build is never compatible: nothing says
    // which build wrote the state.
    std::optional<std::string> incompatibilityReason(const std::string& currentHostBuild,
                                                     const std::string& currentCorvaneBuild,
                                                     std::int64_t currentCPUCount,
                                                     std::uint64_t currentMemoryMB,
                                                     const SizeLookup& sizeOf) const;

    CORVANE_RECORD(SavedStateManifest)
};

}  // namespace corvane::runtime
