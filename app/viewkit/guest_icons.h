// The guest icons that ship as SVG files in the bundle's "Icons" folder: the
// list of their names, built once per process, and the icon a VM shows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/config/vm_config.h"

namespace corvane::app {

// The names (file names less their last ".svg") of the bundle's guest icons
// (the folder's symbols left out), in ascending order of their composed
// forms; empty without the folder. Built on first use, then never changes.
const std::vector<std::string>& guestIconNames();
// The same list for one folder, built afresh.
std::vector<std::string> guestIconNamesIn(const std::filesystem::path& folder);
// Whether an icon name is a guest's: a guest OS default ("linux", "macos")
// or a guest family the image-name rule gives. The bundle's folder also
// holds the interface's symbols (trash, gearshape, ...), which no VM wears.
bool isGuestIconName(std::string_view name);
// The guest icons of `names`, in their order.
std::vector<std::string> guestIconsAmong(const std::vector<std::string>& names);
// The bundle's "Contents/Resources/Icons" (none outside a bundle).
std::filesystem::path guestIconsFolder();

// The VM's icon when it is one of `names`, else "macos" or "linux" by its
// guest.
std::string resolvedIconName(const VMConfig& config, const std::vector<std::string>& names);
std::string resolvedIconName(const VMConfig& config);

// The default icon of a guest: "macos" for macOS, "linux" for any other.
std::string_view defaultGuestIconName(OSKind os);
// The icon to preselect for an installer or image: the guest family its
// file name (the last path component) names when `names` has that icon,
// else the default of `os`.
std::string resolvedGuestIconName(const std::optional<std::string>& name, OSKind os,
                                  const std::vector<std::string>& names);
std::string resolvedGuestIconName(const std::optional<std::string>& name, OSKind os);
// What stands in when the icon's image doesn't load: "apple.logo" for a
// macOS guest, "terminal.fill" for any other; and the icon's spoken label.
std::string_view guestFallbackSymbol(OSKind os);
std::string_view guestAccessibilityLabel(OSKind os);

}  // namespace corvane::app
