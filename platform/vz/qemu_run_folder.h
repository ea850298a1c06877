// Private to the layer: the run folder of a machine's qemu runs,
// `$TMPDIR/corvane-qemu-XXXXXX` (the NBD exports' sockets, the share daemon's
// socket), with the record of the process that made it, and the sweep of the
// folders that a process which is gone left behind (a runner killed while
// qemu started never removes its own).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace corvane::vz {

// The folders' names: this, then mkdtemp's six letters and digits.
inline constexpr std::string_view kRunFolderPrefix = "corvane-qemu-";
// The record of the folder's owner inside it: "boot <boot id>\npid <pid>\n
// start <its start in clock ticks after boot>\n".
inline constexpr std::string_view kRunFolderOwnerFile = "owner";

// Where run folders are made: TMPDIR, else /tmp.
std::filesystem::path runFoldersParent();

// Sweeps the parent's abandoned run folders, then makes a new one (0700)
// with this process's record in it. Throws a platform::FileError when the
// folder can't be made.
std::filesystem::path makeQEMURunFolder();

// Removes the run folders in `parent` whose owner is provably gone: a folder
// (not a link) of this naming and this user whose record names another boot,
// a pid that no longer runs, or a pid that runs with another start (the pid
// was reused). Anything else is kept: a folder without a readable record
// (its owner may be writing it, or made it before folders had one), another
// user's, one whose owner's start can't be read. Returns how many went.
std::size_t sweepAbandonedQEMURunFolders(const std::filesystem::path& parent);

}  // namespace corvane::vz
