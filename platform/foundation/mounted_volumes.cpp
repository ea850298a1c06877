/*
 * Lists the mounted volumes, from /proc/self/mounts or from the simulated machine's JSON file, and
 * builds path lookup and syncing on that. The environment variable read by simulated() picks the
 * source anew on each call, and syncVolume uses the same test to decide whether a mount point must
 * first be mapped through systemPath. A table without volumes always carries an error.
 */
#include "platform/foundation/mounted_volumes.h"

#include <fcntl.h>
#include <mntent.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"

namespace corvane::platform {

namespace {

bool simulated()
{
    // Unset, empty and "/" all mean the real machine.
    const char* root = std::getenv("CORVANE_SYSTEM_ROOT");
    return root != nullptr && *root != '\0' && std::string_view(root) != "/";
}

constexpr std::array<std::pair<std::string_view, int>, 14> kErrnoNames{{
    {"EPERM", EPERM}, {"ENOENT", ENOENT}, {"EIO", EIO}, {"EACCES", EACCES}, {"EBUSY", EBUSY},
    {"EINVAL", EINVAL}, {"ENOSPC", ENOSPC}, {"EROFS", EROFS}, {"ENOTSUP", ENOTSUP}, {"ETIMEDOUT", ETIMEDOUT},
    {"ENXIO", ENXIO}, {"ENODEV", ENODEV}, {"EAGAIN", EAGAIN}, {"EDQUOT", EDQUOT},
}};

bool isRemoteType(std::string_view type)
{
    return type == "nfs" || type == "nfs4" || type == "cifs" || type == "smbfs" || type == "sshfs" || type == "9p";
}

}  // namespace

std::optional<int> errnoNamed(std::string_view name)
{
    for (const auto& [text, value] : kErrnoNames)
        if (text == name) return value;
    return std::nullopt;
}

MountTable mountedVolumes()
{
    MountTable table;
    if (!simulated()) {
        FILE* mounts = ::setmntent("/proc/self/mounts", "r");
        if (mounts == nullptr) {
            table.error = errno;
            return table;
        }
        while (const mntent* entry = ::getmntent(mounts)) {
            MountedVolume volume;
            volume.mountPoint = entry->mnt_dir;
            volume.type = entry->mnt_type;
            volume.local = !isRemoteType(volume.type);
            // hasmntopt compares whole options, so "errors=remount-ro" doesn't count as "ro".
            volume.readOnly = ::hasmntopt(entry, "ro") != nullptr;
            table.volumes.push_back(std::move(volume));
        }
        ::endmntent(mounts);
        if (table.volumes.empty()) table.error = EIO;
        return table;
    }
    const auto file = systemPath("/.simulated/volumes.json");
    if (!itemExists(file)) {
        table.volumes.push_back({"/", "apfs", true, false, std::nullopt});
        return table;
    }
    const auto text = tryReadFile(file, 1 << 20);
    // With exceptions off, malformed text gives a discarded value, and a file that couldn't be
    // read gives null. Neither is an array, so both end in EIO below.
    const auto json = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    if (!json.is_array() || json.empty()) {
        table.error = EIO;
        return table;
    }
    for (const auto& item : json) {
        if (!item.is_object() || !item.contains("mountPoint") || !item["mountPoint"].is_string()) continue;
        MountedVolume volume;
        volume.mountPoint = item["mountPoint"].get<std::string>();
        // Here and below, a field of the wrong type counts as missing and leaves the struct's
        // default in place.
        if (item.contains("type") && item["type"].is_string()) volume.type = item["type"].get<std::string>();
        if (item.contains("local") && item["local"].is_boolean()) volume.local = item["local"].get<bool>();
        if (item.contains("readOnly") && item["readOnly"].is_boolean()) volume.readOnly = item["readOnly"].get<bool>();
        // A name that errnoNamed doesn't know still makes the sync fail, with EIO.
        if (item.contains("syncErrno") && item["syncErrno"].is_string())
            volume.syncErrno = errnoNamed(item["syncErrno"].get<std::string>()).value_or(EIO);
        table.volumes.push_back(std::move(volume));
    }
    // Reached when the list had entries but each was skipped for lacking a usable mount point.
    if (table.volumes.empty()) table.error = EIO;
    return table;
}

int syncVolume(const MountedVolume& volume)
{
    // Answered before anything is opened, so the mount point needn't exist.
    if (volume.syncErrno) return *volume.syncErrno;
    const auto path = simulated() ? systemPath(volume.mountPoint) : std::filesystem::path(volume.mountPoint);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // errno is taken before the close, which may change it.
    const int result = ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

std::optional<MountedVolume> volumeContaining(std::string_view path)
{
    std::optional<MountedVolume> best;
    // After a failed read the list is empty, so the caller gets no volume and doesn't see the
    // error.
    for (auto& volume : mountedVolumes().volumes) {
        const std::string_view mount = volume.mountPoint;
        bool holds = false;
        // The root needs its own case: the rule below would look for a second slash, at path[1],
        // and "/Users" has none.
        if (mount == "/") {
            holds = path.starts_with("/");
        } else {
            std::string_view trimmed = mount;
            while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
            // The character after the prefix must be a slash: "/Volumes/Data" holds
            // "/Volumes/Data/x" but not "/Volumes/Database", where path[13] is 'b'.
            holds = path == trimmed || (path.starts_with(trimmed) && path.size() > trimmed.size() && path[trimmed.size()] == '/');
        }
        if (holds && (!best || volume.mountPoint.size() > best->mountPoint.size())) best = std::move(volume);
    }
    return best;
}

}  // namespace corvane::platform
