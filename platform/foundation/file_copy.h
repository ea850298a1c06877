// Copies and moves of files and folder trees, and the sizes a copy is judged
// by. A file is cloned where the file system shares extents (FICLONE); else
// only its data extents are copied (SEEK_DATA/SEEK_HOLE with
// copy_file_range), so the holes of a sparse disk stay holes. Modification
// times and modes are kept, symbolic links are copied as links, and a copy
// never lands on an existing path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/foundation/files.h"

namespace corvane::platform {

// Copies the file, link or folder tree at `from` to `to`, which must not
// exist (EEXIST otherwise, nothing touched), and never into itself (a
// folder into a path inside it: EINVAL). A failed copy removes what it
// made, so `to` is either a whole copy or absent. Throws FileError naming the
// path that failed (ENOSPC when the volume fills up).
void copyItem(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies one regular file (following a link at `from`) to `to`, which must
// not exist; the same guarantees as copyItem.
void copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `to`, which must not exist: a rename, or across file
// systems a copy followed by the removal of `from`. When the copy fails,
// `from` is left whole and nothing is left at `to`. Throws FileError.
void moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

// The bytes the file system has allocated for everything at `item` (a file,
// or a folder's files and links counted once each); 0 when it can't be read.
std::uint64_t allocatedSize(const std::filesystem::path& item);

// The bytes of a regular file that no other file shares: the length of its
// extents that FIEMAP doesn't mark shared. None when FIEMAP fails or `file`
// is no regular file.
std::optional<std::uint64_t> privateFileSize(const std::filesystem::path& file);
// The same for an open descriptor of the file.
std::optional<std::uint64_t> privateFileSize(int descriptor);

// The private bytes of a file, or of every regular file below a folder;
// none as soon as one of them has no private size.
std::optional<std::uint64_t> privateSize(const std::filesystem::path& item);

namespace file_copy_testing {
// Makes copies fail with ENOSPC once `bytes` more bytes have been written by
// them (counted over all copies from this call on); none: normal copies.
// While it is set, files are copied extent by extent, never cloned, so the
// count is exact. Process-wide; callable from any thread.
void failCopiesAfterBytes(std::optional<std::uint64_t> bytes);
// Makes moveItem take the way of a move across file systems (a copy and a
// removal) also on one file system; false: normal moves.
void setMovesCrossVolume(bool crossVolume);
// Bytes the copies have written since the process started (clones count
// nothing), for tests that check a copy wrote only data extents.
std::uint64_t bytesWritten();
}  // namespace file_copy_testing

}  // namespace corvane::platform
