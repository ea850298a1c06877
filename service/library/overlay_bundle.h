// A new VM bundle whose boot disk is a thin ASIF overlay on a template's
// boot disk: the template's layers become shared, read-only bases and no
// disk data is copied. The bundle is built in its "<bundle name>.tmp" work
// folder and enters the library by one rename, so it is complete or absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "models/config/vm_config.h"
#include "service/core/library_scan.h"

namespace corvane::service {

struct LibraryContext;

// The layered boot disk a VM made from `cloudTemplate` gets: the
// template's own bases, then its top file (its overlay, else disk.asif or
// disk.img) sealed as it is now and owned by the template, under a new
// overlay; the template is the parent.
DiskLayerStack overlayStackOn(const VMItem& cloudTemplate);

// Builds the bundle in `destination` for `config` (diskFormat asif, the
// stack above): the overlay of `diskSizeGB` GiB over every layer of the
// template, `prepare` run on the work folder, config.json; then the rename,
// the backup exclusion and mode 0700. Answers the bundle. On a failure the
// work folder goes and the error is passed on; the template is only read.
std::filesystem::path makeOverlayBundle(const LibraryContext& context, VMConfig config, const VMItem& cloudTemplate,
                                        std::uint64_t diskSizeGB, const std::filesystem::path& destination,
                                        const std::function<void(const std::filesystem::path&)>& prepare);

}  // namespace corvane::service
