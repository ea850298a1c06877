// For the tests that read this machine's interfaces through the listing
// stand-in: the kernel's own list to compare with.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/files.h"

namespace corvane::app::testing {

// The kernel's interface names in index order, as the stand-in lists them.
inline std::vector<std::string> kernelInterfaceNames()
{
    std::vector<std::pair<int, std::string>> indexed;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
        const auto index = platform::tryReadFile(entry.path() / "ifindex").value_or("0");
        indexed.emplace_back(std::stoi(index), entry.path().filename().string());
    }
    std::sort(indexed.begin(), indexed.end());
    std::vector<std::string> names;
    for (auto& [index, name] : indexed) names.push_back(std::move(name));
    return names;
}

}  // namespace corvane::app::testing
