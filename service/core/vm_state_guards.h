// The checks that request handlers make before they change a VM's disks or
// move its bundle, refusing with a full sentence when the change would be
// unsafe: a VM that lends disk layers while part of the library can't be
// seen, a VM whose suspended session would no longer match its disks, a VM
// that is a linked clone. Also the linked-clone bookkeeping behind them.
//
// Every routine scans the library afresh; nothing is cached. They run on
// the request handler's thread and take no lock of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/core/library_item.h"

namespace corvane::service {

struct GuardSeams {
    LibraryScan scan;
    // The warning that some storage location can't be read, so linked
    // clones there may read this VM's layers; none when the library was
    // seen whole.
    std::function<std::optional<std::string>(const std::vector<LibraryItem>&)> unseenStorageWarning;
};

class VMStateGuards {
public:
    explicit VMStateGuards(GuardSeams seams);

    // The other VMs whose stacks hold a base owned by `vmID`, in scan
    // order; empty when the scan fails.
    std::vector<LibraryItem> linkedClones(const std::string& vmID) const;

    // Refuses (ServiceError usage) "<action> "<name>" has to wait: <reason>.
    // Connect the storage (or remove it in Settings → Storage) and try
    // again." when the VM lends layers and the library can't be seen whole;
    // otherwise gives the VM's linked clones.
    std::vector<LibraryItem> requireStorageAvailable(const LibraryItem& vm, const std::string& action) const;

    // Refuses when the bundle holds "state.vzsave".
    static void requireNoSavedSession(const LibraryItem& vm, const std::string& action);

    // Refuses a linked clone, except one linked to templates only for any
    // feature but "Exporting".
    void requireNotLinkedClone(const LibraryItem& vm, const std::string& feature) const;

    // Whether every foreign base belongs to a VM of the library that is a template.
    bool basesComeFromTemplates(const VMConfig& config) const;

    // One pair per VM of `items`, or of a fresh scan when absent (a failed
    // scan counts as an empty library).
    std::vector<std::pair<UUID, std::optional<DiskLayerStack>>> layerStacksOfLibrary(
        const std::optional<std::vector<LibraryItem>>& items) const;

    // The VM's own base files that no clone reads, and their allocated bytes
    // in its bundle; none without a complete view of the library.
    std::optional<std::pair<std::size_t, std::int64_t>> reclaimableLayerUsage(
        const LibraryItem& vm, const std::optional<std::vector<LibraryItem>>& items, bool storageUnseen) const;

private:
    GuardSeams seams_;
};

}  // namespace corvane::service
