/*
 * Answers small questions for several request handlers, with little state of its own: the NVRAM
 * marker lives in a file, and the rest works on what the caller passes. The marker routines
 * swallow their errors, while the disk routines throw a ServiceError rather than return a path
 * outside a bundle. Two routines list the boot disk's files and differ in how they find another
 * VM's bundle: one asks a callback, the other goes through layerFileURL and a library scan.
 */
#include "service/core/shared_handler_routines.h"

#include <signal.h>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_info.h"
#include "service/core/service_error.h"
#include "service/core/start_preflight.h"
#include "service/core/vm_resolution.h"

namespace corvane::service {
namespace fs = std::filesystem;

fs::path nvramMarkerPath() { return platform::applicationSupportFileURL(".nvram-unsupported"); }

// The marker lapses by itself after a system update, since the stored version text no longer
// matches the current one.
bool nvramUnsupported() {
    try {
        // Compared byte for byte: a version text is plain ASCII, and any
        // damaged byte makes the marker differ, as a replaced one would.
        return platform::readFile(nvramMarkerPath()) == platform::operatingSystemVersionText();
    } catch (const std::exception&) {
        return false;
    }
}

void markNVRAMUnsupported() {
    try {
        const auto path = nvramMarkerPath();
        std::error_code ignored;
        // A failure here isn't reported on its own; the write below then fails too and is
        // swallowed by the catch.
        fs::create_directories(path.parent_path(), ignored);
        platform::writeFileAtomically(path, platform::operatingSystemVersionText());
    } catch (const std::exception&) {
    }
}

namespace {
ServiceError layerOutsideBundle(const LibraryItem& vm) {
    return ServiceError::notFound("\"" + vm.config.name + "\" names a disk layer outside its bundle.");
}
}  // namespace

std::vector<fs::path> bootDiskURL(const LibraryItem& vm, const std::function<fs::path(const UUID&)>& ownerBundle) {
    const auto& config = vm.config;
    // Without layers the disk is a single file, and ownerBundle is never called, so it may be
    // empty.
    if (!config.bootDiskLayers) return {vm.bundle / bootDiskFileName(config)};
    std::vector<fs::path> files;
    for (const auto& base : config.bootDiskLayers->bases) {
        if (!isPlainFileName(base.fileName)) throw layerOutsideBundle(vm);
        // The owner's id is read only when the layer isn't the VM's own. A layer without an owner
        // counts as its own, so vmID is set here.
        files.push_back((base.isOwnedBy(config.id) ? vm.bundle : ownerBundle(*base.vmID)) / base.fileName);
    }
    if (!isPlainFileName(config.bootDiskLayers->overlayFileName)) throw layerOutsideBundle(vm);
    files.push_back(vm.bundle / config.bootDiskLayers->overlayFileName);
    return files;
}

std::vector<fs::path> bootDiskLayerURLs(const LibraryItem& vm, const LibraryScan& scan) {
    const auto& config = vm.config;
    if (!config.bootDiskLayers) return {vm.bundle / bootDiskFileName(config)};
    std::vector<fs::path> files;
    for (const auto& base : config.bootDiskLayers->bases) files.push_back(layerFileURL(base, vm, scan));
    // The overlay has no owner field and always lies in the VM's own bundle, but its name comes
    // from the same configuration and gets the same check.
    if (!isPlainFileName(config.bootDiskLayers->overlayFileName)) throw layerOutsideBundle(vm);
    files.push_back(vm.bundle / config.bootDiskLayers->overlayFileName);
    return files;
}

fs::path layerFileURL(const DiskLayerRef& layer, const LibraryItem& vm, const LibraryScan& scan) {
    // A name from config.json (perhaps of an imported bundle) with a "/" or
    // ".." would make the disk read any file of the user.
    if (!isPlainFileName(layer.fileName)) throw layerOutsideBundle(vm);
    if (layer.isOwnedBy(vm.config.id)) return vm.bundle / layer.fileName;
    const std::string owner = layer.vmID->string();
    try {
        // An empty scan function, a scan without a result, a scan that throws and an owner not
        // found all lead to the one error below.
        const auto items = scan ? scan() : std::nullopt;
        if (items) return resolveVM(owner, *items).bundle / layer.fileName;
    } catch (const std::exception&) {
    }
    throw ServiceError::notFound("\"" + vm.config.name + "\" reads a disk layer from VM " + owner.substr(0, 8) +
                                 ", which is missing.");
}

void markBootDiskFlattened(Json& document, std::uint64_t sizeBytes) {
    // Erasing by key is an error on anything but an object, hence the check.
    if (document.is_object()) document.erase("bootDiskLayers");
    document["diskFormat"] = "asif";
    // Rounds down: 68719476736 bytes give 64, and one byte less than a GiB gives 0.
    document["diskSizeGB"] = sizeBytes / (std::uint64_t{1} << 30);
}

std::string portForwardsJSON(const std::vector<PortForwardConfig>& forwards) {
    try {
        Json list = Json::array();
        for (const auto& forward : forwards) list.push_back(toJSON(forward));
        return list.dump();
    } catch (const std::exception&) {
        return "[]";
    }
}

namespace {
// Maps a phase's own fraction into its share of the whole and passes the answer back, so a refusal
// reaches the phase. With offset 0.6 and scale 0.4, half a phase reports 0.8.
PhaseProgress scaled(ImageProgress whole, double offset, double scale, double phase) {
    return [whole = std::move(whole), offset, scale, phase](const std::string& status, double f) {
        return whole(status, offset + scale * f, phase);
    };
}
}  // namespace

PhaseProgress progressAdapterFrom30(ImageProgress whole) { return scaled(std::move(whole), 0.3, 0.7, 0.3); }
PhaseProgress progressAdapterTo60(ImageProgress whole) { return scaled(std::move(whole), 0.0, 0.6, 0.6); }
PhaseProgress progressAdapterFrom60(ImageProgress whole) { return scaled(std::move(whole), 0.6, 0.4, 0.6); }

void killNVRAMChild(pid_t pid) {
    // A pid below 1 would signal a process group or every process.
    if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace corvane::service
