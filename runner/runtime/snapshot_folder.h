// The last step of a snapshot: the staging folder gets its picture and its
// meta.json and takes its final name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runner/runtime/snapshot.h"
#include "runner/runtime/vm_store.h"

namespace corvane::runtime {

// Writes screenshot.png (when given), measures the folder (so sizeBytes
// counts the picture but not meta.json), writes meta.json and moves the
// staging folder to snapshots/<ID>. An older folder of that id is moved
// aside first and only deleted once the new one is in place, so a failed
// rename never loses it. On failure the staging folder is removed and the
// error rethrown. Returns the record written.
Snapshot finishSnapshotFolder(const VMStore& store, const VMConfig& config, Snapshot snapshot,
                              const std::optional<std::string>& screenshotPNG);

}  // namespace corvane::runtime
