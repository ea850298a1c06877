/*
 * Decides whether an action on a VM may go ahead, given that linked clones read disk layers that
 * belong to other VMs. Ownership is read from the base layers in each config: a base owned by the
 * VM itself may serve clones, and one owned by another VM makes this VM a clone. What the rest of
 * the library holds comes from the scan seam, called anew when needed and not cached. The require
 * methods throw usage errors that say what the user can do or why the feature is unavailable,
 * while the others return their findings.
 */
#include "service/core/vm_state_guards.h"

#include <sys/stat.h>

#include <algorithm>

#include "service/core/service_error.h"

namespace corvane::service {
namespace {

bool hasOwnBase(const VMConfig& config) {
    if (!config.bootDiskLayers) return false;
    const auto& bases = config.bootDiskLayers->bases;
    return std::any_of(bases.begin(), bases.end(), [&](const DiskLayerRef& b) { return b.isOwnedBy(config.id); });
}

// Not the opposite of hasOwnBase: a stack can hold bases of both kinds, and a VM without layers
// has neither.
bool hasForeignBase(const VMConfig& config) {
    if (!config.bootDiskLayers) return false;
    const auto& bases = config.bootDiskLayers->bases;
    return std::any_of(bases.begin(), bases.end(), [&](const DiskLayerRef& b) { return !b.isOwnedBy(config.id); });
}

std::string quotedName(const VMConfig& config) { return "\"" + config.name + "\""; }

std::int64_t allocatedBytes(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return 0;
    // st_blocks counts units of 512 bytes, so a sparse file counts for the space it occupies and
    // not for its length: 8 blocks give 4096 bytes. A file that can't be read counts as 0.
    const auto bytes = static_cast<std::int64_t>(info.st_blocks) * 512;
    return bytes < 0 ? 0 : bytes;
}

}  // namespace

VMStateGuards::VMStateGuards(GuardSeams seams) : seams_(std::move(seams)) {}

// Finds the VMs with at least one base that names vmID as its owner. The VM itself is left out,
// and each clone is listed once however many such bases it has. A failed scan gives an empty list,
// the same as having no clones.
std::vector<LibraryItem> VMStateGuards::linkedClones(const std::string& vmID) const {
    std::vector<LibraryItem> clones;
    const auto items = seams_.scan();
    if (!items) return clones;
    for (const auto& item : *items) {
        if (item.config.id.string() == vmID || !item.config.bootDiskLayers) continue;
        const auto& bases = item.config.bootDiskLayers->bases;
        if (std::any_of(bases.begin(), bases.end(),
                        [&](const DiskLayerRef& b) { return b.vmID && b.vmID->string() == vmID; }))
            clones.push_back(item);
    }
    return clones;
}

std::vector<LibraryItem> VMStateGuards::requireStorageAvailable(const LibraryItem& vm,
                                                                 const std::string& action) const {
    const auto& config = vm.config;
    // A VM that is no template and owns no base is not held up by missing storage. For the others,
    // a clone on a disconnected drive may depend on their layers, so the library has to be fully
    // visible first.
    if (!config.isTemplate && !hasOwnBase(config)) return linkedClones(config.id.string());
    std::string reason;
    if (const auto items = seams_.scan()) {
        // The seam is optional; when it is unset, a successful scan is enough.
        const auto warning = seams_.unseenStorageWarning ? seams_.unseenStorageWarning(*items) : std::nullopt;
        if (!warning) return linkedClones(config.id.string());
        reason = *warning;
    } else {
        reason = "Corvane couldn't read its library";
    }
    // The action opens the sentence, so callers pass it capitalised: "Deleting" gives: Deleting
    // "dev" has to wait.
    throw ServiceError::usage(action + " " + quotedName(config) + " has to wait: " + reason +
                              ". Connect the storage (or remove it in Settings → Storage) and try again.");
}

// Looks for the state file directly in the bundle, so saved states inside snapshots don't count.
// The action ends the sentence here, unlike in requireStorageAvailable.
void VMStateGuards::requireNoSavedSession(const LibraryItem& vm, const std::string& action) {
    std::error_code ignored;
    if (std::filesystem::exists(vm.bundle / "state.vzsave", ignored))
        throw ServiceError::usage(quotedName(vm.config) +
                                  " has a suspended session. Resume and shut it down, or discard the saved state, "
                                  "before " +
                                  action + ".");
}

void VMStateGuards::requireNotLinkedClone(const LibraryItem& vm, const std::string& feature) const {
    if (!hasForeignBase(vm.config)) return;
    // Clones whose foreign bases all belong to templates may use the feature, except for
    // exporting, which is refused to every linked clone. The comparison is exact, so the caller's
    // spelling of "Exporting" matters.
    if (feature != "Exporting" && basesComeFromTemplates(vm.config)) return;
    throw ServiceError::usage(feature + " isn't available for " + quotedName(vm.config) +
                              " because it's a linked clone — part of its disk lives in the VM it was forked from.");
}

// True also for a VM without layers or with bases of its own alone, and then no scan is made. A
// failed scan, an owner missing from the library or an owner that is not a template gives false,
// so doubt leads to a refusal.
bool VMStateGuards::basesComeFromTemplates(const VMConfig& config) const {
    if (!config.bootDiskLayers) return true;
    for (const auto& base : config.bootDiskLayers->bases) {
        if (base.isOwnedBy(config.id)) continue;
        const auto items = seams_.scan();
        if (!items) return false;
        const auto owner = std::find_if(items->begin(), items->end(),
                                        [&](const LibraryItem& item) { return item.config.id == *base.vmID; });
        if (owner == items->end() || !owner->config.isTemplate) return false;
    }
    return true;
}

std::vector<std::pair<UUID, std::optional<DiskLayerStack>>> VMStateGuards::layerStacksOfLibrary(
    const std::optional<std::vector<LibraryItem>>& items) const {
    // A caller that already holds a scan passes it to avoid another one.
    const auto list = items ? items : seams_.scan();
    std::vector<std::pair<UUID, std::optional<DiskLayerStack>>> stacks;
    if (!list) return stacks;
    // VMs without layers are kept, with an empty stack beside their id.
    for (const auto& item : *list) stacks.emplace_back(item.config.id, item.config.bootDiskLayers);
    return stacks;
}

// Returns the number of the VM's layer files that can be reclaimed and the bytes they occupy: two
// files of 4096 and 8192 bytes give (2, 12288). None is returned instead of a zero count. Unseen
// storage also gives none, because a clone there could still read a layer that looks unused.
std::optional<std::pair<std::size_t, std::int64_t>> VMStateGuards::reclaimableLayerUsage(
    const LibraryItem& vm, const std::optional<std::vector<LibraryItem>>& items, bool storageUnseen) const {
    const auto& config = vm.config;
    if (!config.bootDiskLayers || !hasOwnBase(config) || storageUnseen) return std::nullopt;
    const auto read = DiskLayerStack::layersReadByClones(config.id, layerStacksOfLibrary(items));
    const auto files = config.bootDiskLayers->reclaimableLayerFiles(config.id, read);
    if (files.empty()) return std::nullopt;
    std::int64_t total = 0;
    for (const auto& file : files) total += allocatedBytes(vm.bundle / file);
    return std::pair(files.size(), total);
}

}  // namespace corvane::service
