// The strip of icon tiles with which the user picks a VM's guest icon, as
// plain values: one tile per icon of the set, in the set's order, the
// selected one, and each tile's help text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/config/vm_config.h"

namespace corvane::app {

struct GuestIconTile {
    std::string name;
    std::string help;   // the name capitalised: "Ubuntu", "Rocky Linux"
    bool selected = false;
};

// A tile is selected when its name is the chosen one exactly, or, with no
// choice made, when it is the default icon of `os`. An empty choice, or one
// no tile carries, selects none.
std::vector<GuestIconTile> guestIconTiles(const std::vector<std::string>& names,
                                          const std::optional<std::string>& iconName, OSKind os);
// The first letter of each word upper case, the rest lower case.
std::string capitalizedIconName(std::string_view name);

}  // namespace corvane::app
