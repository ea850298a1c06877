// A VM bundle holds the guest's disks and the agent's secrets, so its folder
// is the user's alone.
#pragma once

#include <filesystem>

namespace corvane::service {

// Mode 0700 when lstat shows a folder owned by this user that its group or
// others may reach (any bit of 077); else nothing. Only the folder itself.
void restrictBundlePermissions(const std::filesystem::path& bundle);

}  // namespace corvane::service
