// Layered boot disks of linked clones: read-only base layers (which may lie in
// other VMs' bundles) under one writable overlay in the VM's own bundle, and
// the seals that tell whether a frozen base was written after it was frozen.
//
// Everything here is a pure function over the records except
// LayerSeal::initFromFile, which reads one file's attributes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/coding_fwd.h"
#include "models/disks/disk_attachment.h"

namespace corvane {

// The fingerprint of a frozen layer file.
struct LayerSeal {
    std::uint64_t bytes = 0;  // file size
    double modified = 0;      // content modification time, seconds since 1970

    // The seal of the file as it is now; none when the file system gives no
    // size or no modification date for it.
    static std::optional<LayerSeal> initFromFile(const std::filesystem::path& file);

    CORVANE_RECORD(LayerSeal)
};

struct DiskLayerStack;

// One read-only base layer of a stack.
struct DiskLayerRef {
    // Owner of the file; absent means the VM whose configuration holds the
    // stack. The file lies in its owner's bundle.
    std::optional<UUID> vmID;
    std::string fileName;
    // Taken when the layer was frozen; absent when the file system gave no
    // size or date then.
    std::optional<LayerSeal> seal;

    enum class SealCheck {
        isOwnersWritableDisk,  // the owner writes this file again
        changed,               // the file differs from its seal
        unchanged,
    };

    // True when the owner id is absent or equals `vm`.
    bool isOwnedBy(const UUID& vm) const;

    // "<OWNER-UUID>:<file>", or "self:<file>" without an owner id.
    std::string identity() const;

    // Compares this layer (as a clone holds it) with what its owner has now:
    // the owner's id, its current stack, and the file it writes now.
    SealCheck checkSeal(const UUID& ownerVMID, const std::optional<DiskLayerStack>& ownerStack,
                        const std::optional<std::string>& ownerWritableFile) const;

    // Two references to the same file of the same owner are the same layer,
    // whatever their seals: equality and the hash leave the seal out.
    CORVANE_RECORD(DiskLayerRef)
};

// A layered boot disk (the configuration's "bootDiskLayers").
struct DiskLayerStack {
    std::vector<DiskLayerRef> bases;  // bottom first; the last lies under the overlay
    std::string overlayFileName;      // the writable file in the VM's own bundle
    UUID parentVMID;                  // the VM this disk was forked from
    // True while the overlay holds no writes since a fork created it.
    std::optional<bool> overlayUntouched;

    struct Seal;
    struct Collapse;

    // Bases compare as layers, so stacks that differ only in seals are equal.
    CORVANE_RECORD(DiskLayerStack)

    // "overlay-" + the first eight characters of a fresh UUID in lower case + ".asif".
    static std::string newOverlayFileName();

    // The single-file boot disk's name: "disk.asif" or "disk.img".
    static std::string plainBootDiskFileName(DiskFormat format);

    // The file a VM writes now: its stack's overlay, else its plain boot disk.
    static std::string writableFileName(const std::optional<DiskLayerStack>& stack,
                                        DiskFormat format);

    // What forking a linked clone from a source VM decides before any file
    // is written. `writableFile` is the source's current writable file and
    // `writableSeal` that file's seal now (none when unreadable); the source's
    // new overlay, when it needs one, is named `newSourceOverlayFileName`.
    static Seal seal(const std::optional<DiskLayerStack>& sourceStack, const UUID& sourceVMID,
                     const std::string& writableFile,
                     const std::optional<LayerSeal>& writableSeal,
                     const std::string& newSourceOverlayFileName = newOverlayFileName());

    // What the layer collection does to the stack of VM `vmID`: the top base
    // goes back to being written. `stillRead` holds the VM's layer files that
    // other VMs or the VM's own snapshots still read. Only a stack whose
    // overlay is untouched collapses, so the overlay deleted holds no writes.
    std::optional<Collapse> collapse(const UUID& vmID, DiskFormat diskFormat,
                                     const std::set<std::string>& stillRead) const;

    // The file names of the bases owned by `vmID` that are not in
    // `readByClones`, in base order.
    std::vector<std::string> reclaimableLayerFiles(const UUID& vmID,
                                                   const std::set<std::string>& readByClones) const;

    // The file names that the stacks of the other VMs read as bases owned by
    // `vmID` (one pair per visible VM; the VM's own entry is skipped, and a
    // base without owner id means the other VM itself, so it never counts).
    static std::set<std::string> layersReadByClones(
        const UUID& vmID,
        const std::vector<std::pair<UUID, std::optional<DiskLayerStack>>>& stacks);

    // The file names of every base owned by `vmID` over all `stacks` (stacks
    // that belong to that VM itself, such as its snapshots' captured stacks).
    static std::set<std::string> layerFilesReadBy(const std::vector<DiskLayerStack>& stacks,
                                                  const UUID& vmID);

    // The captured bases, in order, that the current stack no longer has.
    static std::vector<DiskLayerRef> findMissingBases(const std::optional<DiskLayerStack>& captured,
                                                      const std::optional<DiskLayerStack>& current,
                                                      const UUID& vmID);
};

struct DiskLayerStack::Seal {
    // The bases the clone's stack gets.
    std::vector<DiskLayerRef> cloneBases;
    // The source's new stack when its writable file was frozen into a base;
    // absent when the source keeps its stack unchanged.
    std::optional<DiskLayerStack> sourceStack;

    // The clone's own stack: the clone bases under its own new overlay.
    DiskLayerStack cloneStack(const UUID& sourceVMID, const std::string& cloneOverlayFileName) const;

    friend bool operator==(const Seal&, const Seal&) = default;
};

struct DiskLayerStack::Collapse {
    enum class Kind {
        // The only base goes back to being the plain boot disk; the
        // configuration loses its stack and the old overlay is deleted.
        backToSingleFile,
        // The top base becomes the writable overlay; `stack` replaces the
        // configuration's stack and the old overlay is deleted.
        overlayBecomes,
    };

    Kind kind = Kind::backToSingleFile;
    DiskLayerRef reclaimed;
    std::optional<DiskLayerStack> stack;  // present for overlayBecomes only

    static Collapse backToSingleFile(DiskLayerRef reclaimed);
    static Collapse overlayBecomes(DiskLayerRef reclaimed, DiskLayerStack stack);

    friend bool operator==(const Collapse&, const Collapse&) = default;
};

}  // namespace corvane
