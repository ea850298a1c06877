// The Trash: the freedesktop.org trash of the user's home
// ("$HOME/.local/share/Trash/{files,info}"), or the volume's
// "$topdir/.Trash-<uid>" for items on another file system. Items are moved,
// never copied.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/foundation/error.h"

namespace corvane::platform {

// Moves `item` to the Trash and answers where it now lies. Throws
// platform::Error (POSIX domain) when no trash can take it; the item is then
// left where it was.
std::filesystem::path trashItem(const std::filesystem::path& item);

namespace trash_testing {
// Makes every trashItem call fail with errno `errnoValue` (none: normal).
void setTrashFailure(std::optional<int> errnoValue);
}  // namespace trash_testing

}  // namespace corvane::platform
