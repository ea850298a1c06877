// Who reads which disk layers, across the whole library. A linked clone's
// boot disk may read base layers that lie in another VM's bundle, so before
// the service deletes, collapses or rewrites a layer it needs every VM's
// layer stack, bundles the scan refused included, and it must know when part
// of the library is out of sight: a clone stored there might read the layer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "models/disks/disk_layer_stack.h"
#include "service/core/library_scan.h"

namespace corvane::service {

// One VM's boot disk as a reader of layers: none for a single-file disk.
struct LayerReader {
    UUID id;
    std::optional<DiskLayerStack> stack;

    friend bool operator==(const LayerReader&, const LayerReader&) = default;
};

struct LinkedCloneReaders {
    std::vector<LayerReader> readers;
    // Absent when every location, every bundle's configuration and the
    // storage-location registry could be read. Otherwise "Corvane can't see
    // every VM right now (<paths> isn't available or can't be read), so it
    // can't tell whether linked clones there read this disk", without a
    // final full stop, for callers to embed in their own sentences. A caller
    // that finds one must act as if a VM it can't see reads any layer.
    std::optional<std::string> warning;
};

// From the items and issues of one scan: one reader per item in order, then
// one per refused bundle whose config.json still decodes (a copy refused as
// a duplicate reads layers under the id it shares). Locations that can't be
// reached, bundles whose config.json doesn't read or decode, and an
// unreadable registry file (named last) are the unseen paths of the warning;
// a bundle without config.json is neither. Never fails.
LinkedCloneReaders linkedCloneReaders(const std::vector<VMItem>& items,
                                      const std::vector<VMLibraryLoadIssue>& issues);
// The warning alone, from the issues of one scan (the items never add to
// it): for callers that only ask whether some storage is out of sight.
std::optional<std::string> unseenStorageWarning(const std::vector<VMLibraryLoadIssue>& issues);

}  // namespace corvane::service
