// The move of the legacy installer folder ("Corvane/Installers" under the
// user's Application Support folder) into the default storage location's
// installer folder, once per start of the service. On one volume it happens
// at once; across volumes it copies in the background, and installer
// fetches wait for it through the relocation gate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvane::service {

// "<Application Support>/Corvane/Installers".
std::filesystem::path legacyInstallerDirectory();

// Moves what the legacy folder holds (nothing when it is gone): inline on
// one volume, else on the global queue, with the relocation gate held
// meanwhile. Returns at once in the second case. Never fails.
void relocateInstallerCache();

// Moves every item of `legacy` (and of its "Downloads" subfolder) into
// `destination`, removes emptied folders and logs a summary. Never fails.
void moveInstallers(const std::filesystem::path& legacy, const std::filesystem::path& destination);

struct InstallerMoveCounts {
    std::int64_t moved = 0;
    std::int64_t stayed = 0;
};

// One item: a copy at the destination of the same size wins and the source
// is dropped uncounted; otherwise the source moves (across volumes a copy
// under a hidden name, then a rename), counted as moved, or stays, counted
// and logged.
void moveInstallerItem(const std::filesystem::path& source, const std::filesystem::path& destination,
                       InstallerMoveCounts& counts);

}  // namespace corvane::service
