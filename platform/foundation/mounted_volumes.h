// The mount table as the platform's getmntinfo and sync_volume_np see it.
//
// With a system root (a simulated machine), "<root>/.simulated/volumes.json"
// stands in for it: a list of {"mountPoint": path inside the machine,
// "type": text, "local": bool (default true), "readOnly": bool (default
// false), "syncErrno": symbolic errno name (optional)}, in file order. A
// missing file means one volume, "/", "apfs", local and writable; an empty
// or unreadable list is a failure with EIO. Without a root it is this
// machine's own mount table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

struct MountedVolume {
    std::string mountPoint;  // as the machine names it ("/", "/Volumes/Data")
    std::string type;
    bool local = true;
    bool readOnly = false;
    std::optional<int> syncErrno;  // what a sync of it answers (simulated only)
};

struct MountTable {
    std::vector<MountedVolume> volumes;
    int error = 0;  // the errno of a failed read; volumes is then empty
};

MountTable mountedVolumes();

// Flushes the volume mounted at `mountPoint` and waits for it: 0, or the
// errno it failed with.
int syncVolume(const MountedVolume& volume);

// The volume holding `path` (a path inside the machine): the entry whose
// mount point is the longest whole-component prefix of it.
std::optional<MountedVolume> volumeContaining(std::string_view path);

// The errno value of a symbolic name ("EPERM"); none for an unknown name.
std::optional<int> errnoNamed(std::string_view name);

}  // namespace corvane::platform
