// The machine's storage: the boot disk (a linked clone's stack of layers),
// the additional disks and images, and the installer, guest-tools and
// cloud-init discs.
#include <algorithm>
#include <map>

#include "base/json_coding.h"
#include "models/disks/disk_image_service.h"
#include "models/storage/storage_location_store.h"
#include "platform/diskimages/disk_image.h"
#include "platform/foundation/files.h"
#include "platform/vz/errors.h"
#include "runner/provisioning/cloudinit/seed_image.h"
#include "runner/provisioning/guesttools/guest_tools_image.h"
#include "runner/runtime/configuration_builder.h"
#include "runner/runtime/configuration_builder_storage.h"
#include "runner/runtime/vm_error.h"

namespace corvane::runtime {

namespace fs = std::filesystem;

namespace {

// Values other than cached and uncached, even one outside the named enumerators, become automatic,
// so the function can't run off its end without a result.
vz::DiskImageCachingMode cachingMode(DiskCachingPolicy policy) {
    switch (policy) {
    case DiskCachingPolicy::cached: return vz::DiskImageCachingMode::cached;
    case DiskCachingPolicy::uncached: return vz::DiskImageCachingMode::uncached;
    default: return vz::DiskImageCachingMode::automatic;
    }
}
// The fallback is full, the strictest of the three: a policy this switch doesn't name costs speed
// rather than durability. Weaker flushing has to be asked for by name.
vz::DiskImageSynchronizationMode syncMode(DiskSynchronizationPolicy policy) {
    switch (policy) {
    case DiskSynchronizationPolicy::fsync: return vz::DiskImageSynchronizationMode::fsync;
    case DiskSynchronizationPolicy::none: return vz::DiskImageSynchronizationMode::none;
    default: return vz::DiskImageSynchronizationMode::full;
    }
}
// The boot disk's bus is stored as text and compared exactly, case included. "nvme" gives the NVMe
// controller; "NVME", "usb" and an empty text all give virtio block, without an error.
vz::StorageDeviceConfiguration::Kind busKind(const std::string& bus) {
    return bus == "nvme" ? vz::StorageDeviceConfiguration::Kind::nvmeController
                         : vz::StorageDeviceConfiguration::Kind::virtioBlock;
}

// The overload for storage images, whose bus is an enumerator. Unlike the text overload it can
// answer USB mass storage.
vz::StorageDeviceConfiguration::Kind busKind(StorageBus bus) {
    switch (bus) {
    case StorageBus::nvme: return vz::StorageDeviceConfiguration::Kind::nvmeController;
    case StorageBus::usb: return vz::StorageDeviceConfiguration::Kind::usbMassStorage;
    default: return vz::StorageDeviceConfiguration::Kind::virtioBlock;
    }
}

// Looks at the entry itself and doesn't follow a symbolic link, so a link whose target is gone
// still counts as present and fails later, when the image is opened. A lookup error doesn't throw;
// it reads as absent.
bool existsAt(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// A read-only disc: caching automatic, synchronization full.
vz::StorageDeviceConfiguration disc(vz::StorageDeviceConfiguration::Kind kind, const fs::path& path) {
    return {kind, vz::DiskImageStorageDeviceAttachment::fromFile(path, true)};
}

}  // namespace

// Devices are appended in a fixed order and a refusal throws at once, so after an exception
// `machine` may hold some of them and must not be used. Adding a device in the middle moves the
// ones behind it.
void buildStorage(vz::VirtualMachineConfiguration& machine, const VMConfig& config, const VMStore& store,
                  const BuildOptions& options) {
    using Kind = vz::StorageDeviceConfiguration::Kind;
    const fs::path bundle = store.bundleDirectory(config);
    // The boot disk goes in first and opens here. Its errors pass through unchanged, whereas a
    // failing cloud-init seed is reworded below.
    machine.storageDevices.push_back({busKind(config.bootDiskBus), makeBootDiskAttachment(config, store)});

    for (const DiskAttachment& disk : config.additionalDisks) {
        const std::string quoted = "\"" + disk.fileName + "\"";
        // The name has to be checked before it is joined to the bundle. "../x.img" would climb out
        // of the folder, and joining an absolute path drops the left side altogether, so
        // "/tmp/x.img" would ignore the bundle.
        if (!isPlainFileName(disk.fileName))
            throw VMError::invalidConfig("Additional disk " + quoted +
                                         " isn't a file inside the VM's bundle; Corvane won't attach it. Remove it "
                                         "in VM Settings \u2192 Storage.");
        const fs::path file = bundle / disk.fileName;
        if (!existsAt(file))
            throw VMError::invalidConfig("Additional disk " + quoted +
                                         " is missing from the VM's bundle. Remove it in VM Settings \u2192 Storage "
                                         "or restore the file.");
        // Additional disks sit on virtio block whatever the boot disk's bus is, and carry their
        // own caching and synchronization policies. The storage images below pass neither and get
        // the defaults of fromFile.
        machine.storageDevices.push_back(
            {Kind::virtioBlock, vz::DiskImageStorageDeviceAttachment::fromFile(
                                    file, disk.readOnly, cachingMode(disk.cachingPolicy),
                                    syncMode(disk.synchronizationPolicy))});
    }

    // These images are named by full path and may lie outside the bundle, so there is no name
    // check here, just one for existence.
    for (const StorageImageAttachment& image : config.storageImages) {
        if (!existsAt(image.path)) throw VMError::invalidConfig("Disk image not found at " + image.path);
        machine.storageDevices.push_back(
            {busKind(image.bus), vz::DiskImageStorageDeviceAttachment::fromFile(image.path, image.readOnly)});
    }

    const bool macOS = config.os == OSKind::macOS;
    if (config.installerPath) {
        if (!existsAt(*config.installerPath))
            throw VMError::invalidConfig("Installer disk image not found at " + *config.installerPath);
        // The installer is a read-only USB disc for both guest systems, unlike the tools disc,
        // whose bus depends on the guest.
        machine.storageDevices.push_back(disc(Kind::usbMassStorage, *config.installerPath));
    }

    // The first boot from an installer sees no tools disc.
    const bool toolsWanted = config.guestTools.enabled && config.guestTools.attachInstallerOnBoot &&
                             (macOS || !config.installerPath || config.hasBootedOnce);
    // The runner prepares the tools image before the start; the build only
    // takes the cached file, when there is one.
    auto toolsImage = [&]() -> std::optional<fs::path> {
        // A hook that is set has the last word: when it answers none there is no tools disc, and
        // the shared manager's cache isn't asked.
        if (options.guestToolsImage) return options.guestToolsImage();
        return provisioning::GuestToolsImageManager::shared().imageURL();
    };
    // A missing tools image is no error; the VM gets no disc. The path comparison keeps one image
    // from being attached twice: with "/a/tools.iso" as both installer and tools image, the
    // installer disc above is the single one.
    if (toolsWanted)
        if (auto image = toolsImage())
            if (!config.installerPath || *config.installerPath != image->string())
                machine.storageDevices.push_back(disc(macOS ? Kind::usbMassStorage : Kind::virtioBlock, *image));

    if (!macOS && config.cloudInit) {
        // The primary NIC's address comes first, then the additional ones in their configured
        // order. Two additional NICs give three addresses. Keep this order, since the seed builder
        // gets a plain list with no other sign of which NIC is which.
        std::vector<std::string> macs{config.macAddress};
        for (const NICConfig& nic : config.additionalNICs) macs.push_back(nic.macAddress);
        fs::path seed;
        try {
            // Rebuilt at every start, so the guest sees the current settings.
            seed = options.buildSeedImage ? options.buildSeedImage(*config.cloudInit, macs, bundle)
                                          : provisioning::seed_image::build(*config.cloudInit, macs, bundle);
        } catch (const std::exception& error) {
            // An error of the platform layer has a sentence meant for the user, others have just
            // what(). Either way the build stops: a VM with cloud-init settings isn't started
            // without its seed.
            const auto* platformError = dynamic_cast<const platform::Error*>(&error);
            throw VMError::invalidConfig("Couldn't prepare the cloud-init seed: " +
                                         (platformError ? platformError->localizedDescription()
                                                        : std::string(error.what())));
        }
        machine.storageDevices.push_back(disc(Kind::virtioBlock, seed));
    }
}

// Answers the first match, looking in each location's root before its Templates folder. Every
// candidate's config.json is read and parsed until one matches, so a lookup costs more as the
// library grows; resolveLayerURLs therefore keeps its finds.
std::optional<fs::path> findVMBundle(const UUID& id) {
    for (const fs::path& root : StorageLocationStore::rootURLs())
        for (const fs::path& folder : {root, root / "Templates"}) {
            // With the error code, a location that is offline or has no Templates folder is
            // skipped instead of ending the search with an exception.
            std::error_code error;
            fs::directory_iterator entries(folder, error);
            if (error) continue;
            for (const auto& entry : entries) {
                if (entry.path().extension() != ".corvane") continue;
                auto bytes = platform::tryReadFile(entry.path() / "config.json", 64 * 1024 * 1024);
                if (!bytes) continue;
                try {
                    // The try block lies inside the loop, so a configuration that can't be parsed
                    // ends its own entry and the search goes on to the next bundle.
                    if (readVMConfigJSON(*bytes).id == id) return entry.path();
                } catch (const std::exception&) {
                    // A damaged bundle is no parent.
                }
            }
        }
    return std::nullopt;
}

// Picks the folder, checks the name, then checks the file, in that order. A layer with both a
// missing parent and a bad name is therefore reported as having a missing parent. `cache` belongs
// to the caller and lasts for one stack.
static fs::path resolveLayerURL(const DiskLayerRef& layer, const VMConfig& config, const fs::path& ownBundle,
                         std::map<UUID, fs::path>& cache) {
    fs::path folder = ownBundle;
    if (layer.vmID) {
        // Several layers often share a parent, and this spares a second walk through the library.
        // Misses needn't be stored, because the first one throws.
        if (auto cached = cache.find(*layer.vmID); cached != cache.end()) {
            folder = cached->second;
        } else if (auto found = findVMBundle(*layer.vmID)) {
            folder = cache[*layer.vmID] = *found;
        } else {
            throw VMError::invalidConfig("\u201c" + config.name +
                                         "\u201d is a linked clone whose parent VM is missing from the library. "
                                         "Restore it, or delete this clone.");
        }
    }
    if (!isPlainFileName(layer.fileName))
        throw VMError::invalidConfig("A disk layer of \u201c" + config.name + "\u201d names a file outside its bundle (" +
                                     layer.fileName + "); Corvane won't attach it.");
    // Joined after the name check above, for the same reason as with the additional disks.
    const fs::path file = folder / layer.fileName;
    if (!existsAt(file))
        throw VMError::invalidConfig("A disk layer for \u201c" + config.name + "\u201d is missing: " + file.string() +
                                     ". Its parent VM's disk may have been deleted or modified.");
    return file;
}

// The order of the result is a contract with openLayerStack: bases from the bottom up, then the
// overlay, which becomes the writable one. Bases {base-1, base-2} give {base-1, base-2, overlay}.
// Without bases the overlay stands alone, so the result is never empty.
std::vector<fs::path> resolveLayerURLs(const DiskLayerStack& stack, const VMConfig& config, const VMStore& store) {
    const fs::path bundle = store.bundleDirectory(config);
    std::map<UUID, fs::path> cache;
    std::vector<fs::path> files;
    for (const DiskLayerRef& base : stack.bases) files.push_back(resolveLayerURL(base, config, bundle, cache));
    // No VM id is set, so the overlay resolves in the clone's own bundle and passes the same name
    // and existence checks as a base.
    DiskLayerRef overlay;
    overlay.fileName = stack.overlayFileName;
    files.push_back(resolveLayerURL(overlay, config, bundle, cache));
    return files;
}

std::shared_ptr<platform::DiskImageStack> openLayerStack(const std::vector<fs::path>& files) {
    // resolveLayerURLs can't produce an empty list, so this guards direct callers.
    if (files.empty()) throw DiskImageError::createFailed("A layered disk needs at least one layer.");
    try {
        return std::make_shared<platform::DiskImageStack>(platform::DiskImageStack::open(files, true));
    } catch (const platform::Error& error) {
        // A layer that is damaged, or isn't an image of ours, is told as such.
        if (error.is(platform::DiskImageErrorCode::damaged) || error.is(platform::DiskImageErrorCode::notAnImage))
            throw vz::diskImageOpenError("", error);
        // Exhausted resources are thrown as a type of their own, so a caller can tell them from an
        // image that failed to open. The check has to come before the general createFailed below.
        if (auto exhausted = DiskImageService::describeError(error)) throw DiskImageResourcesExhausted(*exhausted);
        throw DiskImageError::createFailed("Could not open the linked-clone disk stack: " + error.localizedDescription());
    } catch (const std::exception& error) {
        if (auto exhausted = DiskImageService::describeError(error)) throw DiskImageResourcesExhausted(*exhausted);
        const auto* platformError = dynamic_cast<const platform::Error*>(&error);
        throw DiskImageError::createFailed("Could not open the linked-clone disk stack: " +
                                           (platformError ? platformError->localizedDescription()
                                                          : std::string(error.what())));
    }
}

// Opens nothing for writing and leaves no state behind. A boot disk that is neither layered nor
// "asif" leaves the list empty, so the loop has nothing to do.
void checkBootDiskImages(const VMConfig& config, const VMStore& store) {
    std::vector<fs::path> files;
    try {
        if (config.bootDiskLayers) files = resolveLayerURLs(*config.bootDiskLayers, config, store);
        else if (config.diskFormat == DiskFormat::asif) files = {store.diskURL(config)};
    } catch (const std::exception&) {
        return;  // the start names what is missing
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Layer paths were checked while they were resolved, but the single "asif" path wasn't. A
        // missing file is passed over here and left to the start.
        if (!existsAt(files[i])) continue;
        try {
            // True for the lowest file of a stack of two or more. Of {base-1, base-2, overlay}
            // that is base-1; a lone overlay is opened like the other images.
            const bool rawBottom = config.bootDiskLayers && i == 0 && files.size() > 1;
            const auto image = rawBottom ? platform::DiskImage::openLayer(files[i], platform::DiskImageAccess::readOnly, true)
                                         : platform::DiskImage::open(files[i], platform::DiskImageAccess::readOnly);
            image->verifyBlockMap();
        } catch (const platform::Error& error) {
            // Other platform errors end in this handler without a word, and the loop goes on with
            // the next file.
            if (error.is(platform::DiskImageErrorCode::damaged) || error.is(platform::DiskImageErrorCode::notAnImage))
                throw vz::diskImageOpenError(files[i].filename().string(), error);
        }
    }
}

// Layers take precedence over diskFormat: a clone with layers is opened as a stack whatever its
// format says. In all three branches the guest can write to the disk.
std::shared_ptr<vz::DiskImageStorageDeviceAttachment> makeBootDiskAttachment(const VMConfig& config,
                                                                             const VMStore& store) {
    const auto caching = cachingMode(config.bootDiskCachingPolicy);
    const auto sync = syncMode(config.bootDiskSynchronizationPolicy);
    // An image of ours by the configuration is never given to the guest raw,
    // whatever its first bytes say.
    if (!config.bootDiskLayers && config.diskFormat == DiskFormat::asif)
        return vz::DiskImageStorageDeviceAttachment::fromDiskImageFile(store.diskURL(config), false, caching, sync);
    if (!config.bootDiskLayers)
        return vz::DiskImageStorageDeviceAttachment::fromFile(store.diskURL(config), false, caching, sync);
    // There is no read-only flag to pass here, because which layers are writable was settled when
    // the stack was opened.
    auto stack = openLayerStack(resolveLayerURLs(*config.bootDiskLayers, config, store));
    return vz::DiskImageStorageDeviceAttachment::fromStack(std::move(stack), caching, sync);
}

}  // namespace corvane::runtime
