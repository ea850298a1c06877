// Four small steps that the export, import and clone requests run directly on
// bundle folders:
// - the copy an export delivers, without the guest's secrets and, once the
//   VM has booted, without its macOS set-up password (in config.json, in the
//   saved session's configuration and in every snapshot);
// - whether a VM id is already used by another bundle of the library;
// - the configuration a VM made from a snapshot starts with;
// - the undoing of a file a linked clone made before it failed.
// The requests decide when each runs.
#pragma once

#include <filesystem>
#include <string>

#include "models/config/vm_config.h"

namespace corvane::service {

struct LibraryContext;
struct VMItem;

// Copies the source's bundle to `temporaryFolder` (which must not exist)
// without its ".secrets" folder; once the VM has booted (`hasBootedOnce` of
// its document) blanks the set-up password in the copy's config.json (a
// failure there is ignored), in its saved session's configuration and in each
// snapshot folder; then moves the copy to `destination`, which must not
// exist. Throws the copy's, the scrub's or the move's error, after removing
// the temporary folder; the source and the destination are then untouched.
void exportBundleCopy(const VMItem& source, const std::filesystem::path& temporaryFolder,
                      const std::filesystem::path& destination);

// Whether a VM of a fresh scan of the library whose id, as upper-case UUID
// text, is exactly `vmID` lives in another (standardized) bundle folder than
// `bundle`, or whether a bundle the scan hid as a duplicate, other than
// `bundle`, names that id in its config.json. A VM found only at `bundle`
// doesn't count. Never throws: a scan that fails finds nothing.
bool isVMIDTakenElsewhere(const LibraryContext& context, const std::string& vmID,
                          const std::filesystem::path& bundle) noexcept;

// The `capturedConfig` object of the snapshot folder's meta.json, decoded as
// the library decodes config.json; the source's current configuration when
// the file is missing or unreadable, isn't a JSON object, has no captured
// object, or that object doesn't decode. Throws only when the captured object
// can't be written back as JSON.
VMConfig configForCloneFromSnapshot(const std::filesystem::path& snapshotFolder, const VMItem& source);

// Removes the file or folder at `file` when it was made and not committed;
// does nothing otherwise. A failed removal is ignored.
void removeUnfinishedCloneFile(bool made, bool committed, const std::filesystem::path& file) noexcept;

}  // namespace corvane::service
