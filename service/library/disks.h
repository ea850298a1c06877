// The disk requests of a stopped VM: adding and removing data disks,
// resizing a disk, and rewriting a raw disk as ASIF. Each refuses while a
// runner serves the VM, while macOS is being installed on it and while its
// bundle holds a suspended session, and never touches a file outside the
// bundle: a file name must be one plain name of the bundle folder. The image
// work comes before the config.json edit, except for a removal, which edits
// the document first.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/payloads/vm_payloads.h"

namespace corvane::service {

struct LibraryContext;

// addDisk: a new empty ASIF image "disk-<UUID>.asif" (whatever `format`
// asks for) appended to "additionalDisks"; state "diskAdded".
VMMutationPayload handleAddDisk(const LibraryContext& context, const std::string& vmID, std::uint64_t sizeGB,
                                const std::string& format);

// removeDisk: the entry removed, then its file moved to the Trash (deleted
// when that fails); state "diskRemoved".
VMMutationPayload handleRemoveDisk(const LibraryContext& context, const std::string& vmID, const std::string& diskID);

// expandDisk: the boot disk (a single file, or the top layer of a layered
// disk) or a data disk resized and its size recorded; only a single-file
// ASIF disk of a macOS VM may shrink; state "expanded", with a finished
// diskResize record.
VMMutationPayload handleExpandDisk(const LibraryContext& context, const std::string& vmID,
                                   const std::string& fileName, std::uint64_t newSizeGB);

// convertDiskToASIF: a raw disk rewritten as ASIF beside it through a
// ".converting-" file, the configuration switched to it and the old file
// trashed, under a diskConvert durable operation; state "converted".
VMMutationPayload handleConvertDiskToASIF(const LibraryContext& context, const std::string& vmID,
                                          const std::string& fileName);

}  // namespace corvane::service
