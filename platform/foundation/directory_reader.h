// A folder's items with their sizes, read in bulk: the names come in large
// batches (getdents64 into one buffer per open folder) and each item's sizes
// from one fstatat against the open folder, without resolving its path
// again. It stands in for the platform's bulk attribute reads.
//
// Sizes of a regular file: apparent is its length (a sparse file counts in
// full), allocated is st_blocks × 512 (what it holds on disk), private is
// the length of its extents that FIEMAP doesn't mark shared with a clone,
// none where FIEMAP fails. Links are never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/unique_fd.h"

namespace corvane::platform {

struct DirectoryItem {
    enum class Type { regularFile, directory, other };
    std::string name;
    Type type = Type::other;
    std::int64_t apparentBytes = 0;
    std::int64_t allocatedBytes = 0;
    std::optional<std::int64_t> privateBytes;  // regular files only
};

class DirectoryReader {
public:
    // The buffer each open folder reads its names into.
    static constexpr std::size_t kBufferBytes = 256 * 1024;

    // Opens the folder read-only; none when it can't be opened or is no
    // folder.
    static std::optional<DirectoryReader> open(const std::filesystem::path& folder);

    // The next batch of items, "." and ".." left out; an empty list once the
    // folder has been read; none when the read fails (errno set). An item
    // that vanished between the listing and its status is left out.
    std::optional<std::vector<DirectoryItem>> nextBatch();

private:
    explicit DirectoryReader(UniqueFd folder);
    UniqueFd folder_;
    std::vector<char> buffer_;
};

namespace directory_reader_testing {
// While set, every nextBatch fails with EIO, as on a file system that can't
// be read in bulk. Process-wide.
void setBulkReadsFail(bool fail);
}  // namespace directory_reader_testing

}  // namespace corvane::platform
