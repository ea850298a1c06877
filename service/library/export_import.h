// exportVM and importVM. An export writes a self-contained copy of a stopped
// VM's bundle into a folder of the user's choice, without the secrets of
// this Mac and, once the VM has booted, without its set-up password; the
// library doesn't change. An import brings a bundle into the library with a
// new identity: copied or moved into a storage location, or re-identified
// where it lies when it is a copy of a library VM. An imported bundle enters
// the library only once it has its new identity, so no crash leaves a
// second bundle of one VM there.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/date.h"

#include "protocol/payloads/vm_payloads.h"
#include "service/library/library_context.h"

namespace corvane::service {

// Copies the VM's bundle to "<destinationFolder>/<bundle name>" (made
// unique with -2, -3, ...) through "<that>.tmp", filing an "exportVM" task
// that ends completed or failed. Answers state "exported" with the VM's id
// and the copy's path. Refuses a linked clone and a running VM before
// writing anything; throws the platform's error when the folder can't be
// made or the copy fails.
VMMutationPayload handleExportVM(const LibraryContext& context, const std::string& selector,
                                 const std::string& destinationFolder);

// Imports the bundle at `sourcePath`: copied (or, with `move`, moved) into
// the storage location `locationID` names (the default one otherwise), its
// Templates folder for a template, when it lies outside every location or
// `move` is set; else re-identified in place when another library bundle
// has its id, and left as it is when none has. Answers state "imported"
// with the VM's id, the bundle's final path and the warnings of what was
// dropped.
VMMutationPayload handleImportVM(const LibraryContext& context, const std::string& sourcePath,
                                 const std::optional<std::string>& locationID, bool move);

// The suffix of the folder a moved bundle is prepared in beside its
// destination. Unlike a copy's ".tmp" work folder, which the start-up sweep
// removes, this one holds the user's only copy after a crash, so the next
// start finishes its import instead. Its journal is "<folder>.json".
inline constexpr const char* kImportMoveSuffix = ".importing";

// Finishes the imports in move mode that an earlier run left in
// "<name>.corvane.importing" folders of the roots and their Templates
// folders: each gets the identity its journal holds (a new one when there is
// no journal), enters the library under a free name and is logged. Journals
// written at or after `startedAt` belong to imports of this run and are left
// alone. Never fails; answers how many VMs entered the library.
int finishInterruptedImports(const LibraryContext& context, const std::vector<std::filesystem::path>& roots,
                             Date startedAt);

}  // namespace corvane::service
