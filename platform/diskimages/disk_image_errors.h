// The failures of this layer that more than one of its sources raises.
// Internal to platform/diskimages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/diskimages/disk_image.h"

namespace corvane::platform::detail {

// A file's name as messages show it: “disk.asif”.
std::string quoted(const std::filesystem::path& path);

// The system text of an errno value.
std::string systemText(int code);

// A failure of the file system while working on the image at `path`, where
// `action` completes "couldn't be ..." ("created", "opened", "read",
// "written", "resized"); the system's text is the failure reason.
DiskImageKitError fileError(int code, const std::filesystem::path& path, std::string_view action);

}  // namespace corvane::platform::detail
