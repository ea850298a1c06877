/*
 * Builds a VM bundle whose boot disk starts as an overlay on a template's layers. overlayStackOn
 * fixes the stack and a new overlay file name first; makeOverlayBundle then uses that name for the
 * disk file and saves it in the configuration, so the two agree.
 */
#include "service/library/overlay_bundle.h"

#include "models/disks/disk_image_service.h"
#include "service/core/config_store.h"
#include "service/core/shared_handler_routines.h"
#include "service/library/library_context.h"
#include "service/library/placement.h"

namespace corvane::service {

namespace fs = std::filesystem;

DiskLayerStack overlayStackOn(const VMItem& cloudTemplate) {
    const VMConfig& source = cloudTemplate.config;
    const std::string topFile = source.bootDiskLayers ? source.bootDiskLayers->overlayFileName
                                                      : DiskLayerStack::plainBootDiskFileName(source.diskFormat);
    DiskLayerRef base;
    base.vmID = source.id;
    base.fileName = topFile;
    base.seal = LayerSeal::initFromFile(cloudTemplate.bundleURL / topFile);

    DiskLayerStack stack;
    if (source.bootDiskLayers) stack.bases = source.bootDiskLayers->bases;
    // The template's top file goes last: bases [A] under an overlay B become [A, B].
    stack.bases.push_back(std::move(base));
    stack.overlayFileName = DiskLayerStack::newOverlayFileName();
    stack.parentVMID = source.id;
    return stack;
}

fs::path makeOverlayBundle(const LibraryContext& context, VMConfig config, const VMItem& cloudTemplate,
                           std::uint64_t diskSizeGB, const fs::path& destination,
                           const std::function<void(const fs::path&)>& prepare) {
    // `config` is a copy, so the caller's configuration keeps its own disk settings.
    config.diskFormat = DiskFormat::asif;
    config.bootDiskLayers = overlayStackOn(cloudTemplate);

    return buildBundle(destination, config.bundleName(), [&](const fs::path& work) {
        // The overlay reads through every layer the template boots from now.
        const auto layers = bootDiskURL(cloudTemplate.libraryItem(), [&](const UUID& owner) {
            return ownerBundle(context, cloudTemplate, owner);
        });
        // The shift turns GiB into bytes: 64 becomes 68719476736.
        DiskImageService::createOverlay(work / config.bootDiskLayers->overlayFileName, layers, diskSizeGB << 30);
        if (prepare) prepare(work);
        // Saved after `prepare`, so an error there ends the build before a config.json is written.
        ConfigStore::shared().save(config, work / "config.json");
    });
}

}  // namespace corvane::service
