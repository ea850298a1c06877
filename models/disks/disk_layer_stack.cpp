/*
 * Works out which files a linked clone and its source read and write, and which layers can be
 * given up, by building new records from old ones. A fork goes through seal, which may freeze the
 * source's writable file into a base, and then cloneStack; collapse goes the other way and makes
 * the top base writable again. layersReadByClones and layerFilesReadBy build file-name sets in the
 * form that collapse and reclaimableLayerFiles take as layers to keep. checkSeal and
 * findMissingBases compare stored seals to notice a base that is no longer the one recorded.
 */
#include "models/disks/disk_layer_stack.h"

#include <cmath>

#include "base/field_table.h"
#include "platform/foundation/files.h"

namespace corvane {

namespace {

// Seal times come from file systems with different precision (and from
// copies that round them), so two seconds of slack still count as the same.
constexpr double kSealTimeTolerance = 2.0;

bool sameModificationTime(double a, double b) {
    // A difference that cannot be computed (NaN) is not "less than".
    return std::fabs(a - b) < kSealTimeTolerance;
}

}  // namespace

// ----- LayerSeal -------------------------------------------------------------

std::optional<LayerSeal> LayerSeal::initFromFile(const std::filesystem::path& file) {
    const auto attributes = platform::fileAttributes(file);
    // A layer kept without a seal is never reported as changed, because checkSeal and
    // findMissingBases skip the comparison when one side has none.
    if (!attributes) return std::nullopt;
    return LayerSeal{attributes->size, attributes->modificationSeconds};
}

// The quoted names are the keys of the stored form, and both are required when decoding, so
// renaming one makes stored seals unreadable.
CORVANE_DEFINE_RECORD(LayerSeal,
    field("bytes", &LayerSeal::bytes),
    field("modified", &LayerSeal::modified))

// ----- DiskLayerRef ----------------------------------------------------------

bool DiskLayerRef::isOwnedBy(const UUID& vm) const { return !vmID || *vmID == vm; }

// The text follows how the reference is written: a VM's own file can read "self:disk.asif" in one
// stack and carry the VM's id in another.
std::string DiskLayerRef::identity() const {
    return (vmID ? vmID->string() : std::string("self")) + ":" + fileName;
}

DiskLayerRef::SealCheck DiskLayerRef::checkSeal(
    const UUID& ownerVMID, const std::optional<DiskLayerStack>& ownerStack,
    const std::optional<std::string>& ownerWritableFile) const {
    // This comes first because a file being written again no longer has a meaningful seal; it
    // applies even to a layer without one.
    if (ownerWritableFile && *ownerWritableFile == fileName) return SealCheck::isOwnersWritableDisk;
    // With nothing to compare against, the answer is "unchanged", so "changed" means that two
    // seals really disagreed.
    if (!seal || !ownerStack || ownerStack->bases.empty()) return SealCheck::unchanged;

    const DiskLayerRef* ownersBase = nullptr;
    for (const auto& base : ownerStack->bases) {
        // An absent id in the owner's stack means the owner itself, hence isOwnedBy and not a
        // plain id comparison. The first match decides; later bases of the same name are not
        // looked at.
        if (base.isOwnedBy(ownerVMID) && base.fileName == fileName) {
            ownersBase = &base;
            break;
        }
    }
    if (ownersBase == nullptr || !ownersBase->seal) return SealCheck::unchanged;
    // The size must agree to the byte, while the time gets the tolerance.
    if (ownersBase->seal->bytes != seal->bytes) return SealCheck::changed;
    return sameModificationTime(ownersBase->seal->modified, seal->modified) ? SealCheck::unchanged
                                                                            : SealCheck::changed;
}

CORVANE_FIELDS(DiskLayerRef,
    field("vmID", &DiskLayerRef::vmID),
    field("fileName", &DiskLayerRef::fileName),
    field("seal", &DiskLayerRef::seal))

CORVANE_DERIVE_CODING(DiskLayerRef)

// The seal is stored but is no part of the layer's identity (it only tells
// whether the file changed), so equality and the hash take the owner and the
// file name alone.
bool DiskLayerRef::equals(const DiskLayerRef& other) const {
    // An absent id and an explicit one are different here even if both mean the same VM, as no VM
    // is at hand to resolve them. Code that must treat them alike uses isOwnedBy.
    return vmID == other.vmID && fileName == other.fileName;
}

// Takes the same fields as equals; adding the seal would give equal layers different hashes and
// break lookups in hashed containers.
std::size_t DiskLayerRef::hashValue() const noexcept { return hashFields(vmID, fileName); }

// ----- DiskLayerStack --------------------------------------------------------

CORVANE_DEFINE_RECORD(DiskLayerStack,
    field("bases", &DiskLayerStack::bases),
    field("overlayFileName", &DiskLayerStack::overlayFileName),
    field("parentVMID", &DiskLayerStack::parentVMID),
    field("overlayUntouched", &DiskLayerStack::overlayUntouched))

std::string DiskLayerStack::newOverlayFileName() {
    // The first eight characters are the group before the UUID's first dash, so this part of the
    // name holds only hex digits.
    return "overlay-" + UUID::random().lowercaseString().substr(0, 8) + ".asif";
}

std::string DiskLayerStack::plainBootDiskFileName(DiskFormat format) {
    return format == DiskFormat::asif ? "disk.asif" : "disk.img";
}

std::string DiskLayerStack::writableFileName(const std::optional<DiskLayerStack>& stack,
                                             DiskFormat format) {
    // The format matters only without a stack; with one, the stored overlay name wins.
    return stack ? stack->overlayFileName : plainBootDiskFileName(format);
}

DiskLayerStack::Seal DiskLayerStack::seal(const std::optional<DiskLayerStack>& sourceStack,
                                          const UUID& sourceVMID, const std::string& writableFile,
                                          const std::optional<LayerSeal>& writableSeal,
                                          const std::string& newSourceOverlayFileName) {
    // The owner id is spelled out because this reference also goes into the clone's stack, where
    // an absent id would mean the clone.
    const DiskLayerRef frozen{sourceVMID, writableFile, writableSeal};
    Seal result;
    if (!sourceStack) {
        result.cloneBases = {frozen};
        // The source starts reading its old file as a base too, so neither side writes it any
        // more. Without an earlier stack, the source is recorded as its own parent.
        result.sourceStack = DiskLayerStack{{frozen}, newSourceOverlayFileName, sourceVMID, true};
    } else if (sourceStack->overlayUntouched != true) {
        result.cloneBases = sourceStack->bases;
        // The frozen overlay goes last, directly under the new one: base A under a written overlay
        // B becomes A, B for clone and source alike.
        result.cloneBases.push_back(frozen);
        result.sourceStack = DiskLayerStack{result.cloneBases, newSourceOverlayFileName,
                                            sourceStack->parentVMID, true};
    } else {
        // The source's overlay holds no writes yet: the clone can read the
        // source's bases as they are and nothing needs freezing.
        result.cloneBases = sourceStack->bases;
    }
    return result;
}

DiskLayerStack DiskLayerStack::Seal::cloneStack(const UUID& sourceVMID,
                                                const std::string& cloneOverlayFileName) const {
    // The mark stays absent, which seal and collapse both treat as an overlay with writes.
    return DiskLayerStack{cloneBases, cloneOverlayFileName, sourceVMID, std::nullopt};
}

DiskLayerStack::Collapse DiskLayerStack::Collapse::backToSingleFile(DiskLayerRef reclaimed) {
    return Collapse{Kind::backToSingleFile, std::move(reclaimed), std::nullopt};
}

DiskLayerStack::Collapse DiskLayerStack::Collapse::overlayBecomes(DiskLayerRef reclaimed,
                                                                  DiskLayerStack stack) {
    return Collapse{Kind::overlayBecomes, std::move(reclaimed), std::move(stack)};
}

std::optional<DiskLayerStack::Collapse> DiskLayerStack::collapse(
    const UUID& vmID, DiskFormat diskFormat, const std::set<std::string>& stillRead) const {
    // The collapse deletes the overlay; only an overlay without writes may go.
    if (overlayUntouched != true) return std::nullopt;
    // Must precede back(), which is undefined on an empty vector.
    if (bases.empty()) return std::nullopt;
    const DiskLayerRef& top = bases.back();
    // Writing the top base again would change it under its other readers. Lower bases stay
    // read-only, so their names in stillRead don't matter.
    if (!top.isOwnedBy(vmID) || stillRead.contains(top.fileName)) return std::nullopt;

    if (bases.size() == 1) {
        // Without a stack the file name is derived from the format alone, so a base with another
        // name could not be found again.
        if (top.fileName != plainBootDiskFileName(diskFormat)) return std::nullopt;
        return Collapse::backToSingleFile(top);
    }
    // Bases A, B under overlay C become A under B. The mark is false because B already holds data;
    // true would let a later collapse drop it.
    DiskLayerStack reduced{std::vector<DiskLayerRef>(bases.begin(), bases.end() - 1),
                           top.fileName, parentVMID, false};
    return Collapse::overlayBecomes(top, std::move(reduced));
}

std::vector<std::string> DiskLayerStack::reclaimableLayerFiles(
    const UUID& vmID, const std::set<std::string>& readByClones) const {
    std::vector<std::string> files;
    for (const auto& base : bases) {
        if (base.isOwnedBy(vmID) && !readByClones.contains(base.fileName))
            files.push_back(base.fileName);
    }
    return files;
}

std::set<std::string> DiskLayerStack::layersReadByClones(
    const UUID& vmID, const std::vector<std::pair<UUID, std::optional<DiskLayerStack>>>& stacks) {
    std::set<std::string> files;
    for (const auto& [otherID, stack] : stacks) {
        if (otherID == vmID || !stack) continue;
        for (const auto& base : stack->bases) {
            // isOwnedBy would be wrong here: an absent id in another VM's stack means that other
            // VM, not vmID.
            if (base.vmID && *base.vmID == vmID) files.insert(base.fileName);
        }
    }
    return files;
}

std::set<std::string> DiskLayerStack::layerFilesReadBy(const std::vector<DiskLayerStack>& stacks,
                                                       const UUID& vmID) {
    std::set<std::string> files;
    for (const auto& stack : stacks) {
        for (const auto& base : stack.bases) {
            // These stacks belong to vmID itself, so a base without an owner id counts as its
            // file.
            if (base.isOwnedBy(vmID)) files.insert(base.fileName);
        }
    }
    return files;
}

std::vector<DiskLayerRef> DiskLayerStack::findMissingBases(
    const std::optional<DiskLayerStack>& captured, const std::optional<DiskLayerStack>& current,
    const UUID& vmID) {
    std::vector<DiskLayerRef> missing;
    if (!captured) return missing;
    // Gives the reference below something lasting to bind to when there is no current stack,
    // without copying any bases.
    static const std::vector<DiskLayerRef> kNoBases;
    const std::vector<DiskLayerRef>& currentBases = current ? current->bases : kNoBases;

    const auto matches = [&](const DiskLayerRef& c, const DiskLayerRef& k) {
        if (k.fileName != c.fileName) return false;
        // The VM's own files match whether or not the id is spelled out; for files of other VMs
        // the ids must be equal.
        const bool sameOwner = k.vmID == c.vmID || (k.isOwnedBy(vmID) && c.isOwnedBy(vmID));
        if (!sameOwner) return false;
        if (!c.seal || !k.seal) return true;
        return c.seal->bytes == k.seal->bytes &&
               sameModificationTime(c.seal->modified, k.seal->modified);
    };
    for (const auto& c : captured->bases) {
        bool found = false;
        // A base with the right name but a disagreeing seal does not end the search, unlike in
        // checkSeal: a later one may still match.
        for (const auto& k : currentBases) {
            if (matches(c, k)) {
                found = true;
                break;
            }
        }
        if (!found) missing.push_back(c);
    }
    return missing;
}

}  // namespace corvane
