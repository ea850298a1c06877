// One VM of a library scan as the service core sees it, and the scan itself
// as a seam: the scanner of the library lands later, so callers hand in
// the routine that lists the VMs.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "models/config/vm_config.h"

namespace corvane::service {

struct LibraryItem {
    VMConfig config;
    std::filesystem::path bundle;
};

// Every VM of every storage location, in scan order; none when the library
// can't be scanned.
using LibraryScan = std::function<std::optional<std::vector<LibraryItem>>()>;

}  // namespace corvane::service
