// Small routines of the snapshot and move handlers: a snapshot summary from
// the loose JSON object a runner answers with, a file-name-safe text for
// exported snapshots, and the byte size of a folder. (The wire form of an
// operation record is `operationPayload` of the protocol records.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/coding_fwd.h"
#include "protocol/payloads/snapshot_payloads.h"

namespace corvane::service {

// None unless `id`, `vmID` and `name` are texts. Missing or mistyped other
// keys take defaults: notes "", createdAt now (from `now`), sizes 0 or
// absent; a negative size counts as missing.
std::optional<SnapshotSummaryPayload> snapshotSummaryPayload(const Json& object,
                                                             const std::function<std::string()>& now);

// Each "/", ":", "\", line break or control character becomes "-"; blanks
// at the ends go; "Snapshot" when nothing is left.
std::string sanitizedFileName(const std::string& text);

// The sizes of all files below the folder; 0 when it can't be listed.
std::int64_t folderByteSize(const std::filesystem::path& folder);

}  // namespace corvane::service
