// A volume's available capacity "for important usage".
//
// On Linux: statvfs's f_bavail × f_frsize of the file system holding the
// folder. A run started from outside sets it with
// <system root>/var/db/corvane-volumes.json, {"<folder>": <bytes> | null},
// read at every query: the longest folder prefix wins, and null makes the
// capacity unknown. Tests override it in-process, which wins over the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvane::platform {

// None when the capacity is unknown (statvfs failed, or an override says so).
std::optional<std::int64_t> availableCapacityForImportantUsage(const std::filesystem::path& folder);

// The total capacity of the file system holding the folder (statvfs's
// f_blocks × f_frsize); none when statvfs fails.
std::optional<std::int64_t> totalCapacity(const std::filesystem::path& folder);

namespace volume_testing {
// Some(value): every query answers `value` (none: unknown); none: no override.
void setCapacityOverride(std::optional<std::optional<std::int64_t>> capacity);
}  // namespace volume_testing

}  // namespace corvane::platform
