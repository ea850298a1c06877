/*
 * Answers available capacity from the first source that has a say: the in-process override, the
 * volumes file, then statvfs. In the nested optionals the outer level says whether a source
 * answers at all, the inner one whether the capacity is known. The total comes from statvfs alone,
 * so an overridden available figure can exceed it.
 */
#include "platform/foundation/volume_capacity.h"

#include <mutex>
#include <sys/statvfs.h>

#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"

namespace corvane::platform {

namespace {
// Guards gOverride only; the file and statvfs are read without it.
std::mutex gMutex;
std::optional<std::optional<std::int64_t>> gOverride;

// The longest folder prefix of `folder` named in the volumes file, if any.
std::optional<std::optional<std::int64_t>> fromVolumesFile(const std::filesystem::path& folder)
{
    auto text = tryReadFile(systemPath("/var/db/corvane-volumes.json"));
    if (!text) return std::nullopt;
    // Exceptions are off: malformed text gives a discarded value, which is no object, and the
    // query falls through to statvfs.
    nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    const std::string target = folder.lexically_normal().string();
    std::optional<std::optional<std::int64_t>> best;
    std::size_t bestLength = 0;
    for (auto& [key, value] : document.items()) {
        // A prefix must end at a path separator: "/data" covers "/data/vm" but not "/database".
        bool matches = target == key || (target.size() > key.size() && target.compare(0, key.size(), key) == 0 &&
                                         (key.back() == '/' || target[key.size()] == '/'));
        if (!matches || key.size() < bestLength) continue;
        bestLength = key.size();
        // A longer match replaces a shorter one even with null: {"/data": 100, "/data/vm": null}
        // makes "/data/vm/x" unknown, not 100.
        if (value.is_number_integer()) best = std::optional<std::int64_t>(value.get<std::int64_t>());
        else best = std::optional<std::int64_t>();
    }
    return best;
}
}  // namespace

std::optional<std::int64_t> availableCapacityForImportantUsage(const std::filesystem::path& folder)
{
    {
        std::lock_guard lock(gMutex);
        if (gOverride) return *gOverride;
    }
    if (auto named = fromVolumesFile(folder)) return *named;
    struct statvfs info{};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

std::optional<std::int64_t> totalCapacity(const std::filesystem::path& folder)
{
    struct statvfs info{};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::int64_t>(info.f_blocks) * static_cast<std::int64_t>(info.f_frsize);
}

namespace volume_testing {
void setCapacityOverride(std::optional<std::optional<std::int64_t>> capacity)
{
    std::lock_guard lock(gMutex);
    gOverride = capacity;
}
}  // namespace volume_testing

}  // namespace corvane::platform
