// The storage locations that start-up work may read now. A location on a
// hung mount never answers its listing: work that reads it would wait for
// ever, so each location is probed first and read only once cleared.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/storage_root_access.h"

namespace corvane::service {

// The roots whose probe clears them, in the given order. The probes run side
// by side, so the whole answer takes at most one probe's wait however many
// roots hang. A root whose probe hasn't answered is named to `log` and left
// out (its probe goes on, and `status` lists it as pending); one that fails
// (missing, unreadable) is left out quietly, as its listing would fail too.
std::vector<std::filesystem::path> clearedStorageRoots(
    const std::vector<std::filesystem::path>& roots, const std::function<void(const std::string&)>& log,
    platform::StorageRootAccess& access = platform::StorageRootAccess::shared());

}  // namespace corvane::service
