// Which macOS installer an id names (a catalogue entry, or the newest release
// this Mac runs as a VM), and whether a file is a restore image for virtual
// Macs. All of it blocks: the handlers call it on the blocking queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/foundation/error.h"
#include "protocol/payloads/cloud_image_payloads.h"
#include "service/core/library_item.h"

namespace corvane::service {

// What the platform reports of the newest supported restore image.
struct LatestRestoreImage {
    std::string url;
    int major = 0, minor = 0, patch = 0;
    std::string buildVersion;
};

// The platform's query: calls `done` once, on any thread, with the image or its error.
using LatestRestoreImageQuery =
    std::function<void(std::function<void(std::variant<LatestRestoreImage, platform::Error>)> done)>;

// The verified catalogue, or the empty one (version 1, no images) when it is
// missing, unreadable or badly signed.
using CatalogueLoader = std::function<CloudImageCatalog()>;

// The catalogue's macOS entry that a word names (the images library's
// look-up by id, then alias).
using CatalogueEntryFinder =
    std::function<std::optional<CloudImageCatalogEntry>(std::string_view query, const CloudImageCatalog& catalogue)>;

// "macos-latest" and "latest" (any letter case) name the newest release;
// anything else is what `find` gives for the lower-cased word. Throws
// ServiceError notFound "\"<id>\" isn't a macOS installer in the catalogue
// (see: tarn images)." and the latest query's errors.
CloudImageCatalogEntry resolveCatalogInstaller(const std::string& installerID, const CatalogueLoader& catalogue,
                                               const LatestRestoreImageQuery& latest,
                                               const CatalogueEntryFinder& find);

// The catalogue's macOS entry for the newest image's file, else one made up
// from the image. Waits up to `limit` for the query; throws ServiceError
// socket "Apple's software update service didn't answer." after it.
CloudImageCatalogEntry resolveLatestMacOSInstaller(const CloudImageCatalog& catalogue,
                                                   const LatestRestoreImageQuery& latest,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// The entry made up from an image: "macos-15.3.1", "macOS 15.3.1 (24D70)";
// a patch of 0 leaves the version at two parts.
CloudImageCatalogEntry entryForRestoreImage(const LatestRestoreImage& image);

// Reads Restore.plist out of the file (`unzip -p`): returns when it lists
// "VirtualMac2,1" (and logs what it is), throws ServiceError usage otherwise.
void inspectRestoreImage(const std::filesystem::path& file);

// The cloudImages reply's summary of one cloud-image template: its source,
// its bundle's allocated size, its storage location (the bundle's folder when
// no location holds it) and the names of the VMs whose boot disk reads one
// of its layers, sorted. Never fails.
CloudImageTemplatePayload cloudImageTemplatePayload(const LibraryItem& templateItem,
                                                    const std::vector<LibraryItem>& library);

// Made from an Oracle Linux image: by its catalogue id, else its image's file
// name, else the VM's name, and also by the VM's name.
bool isOracleLinuxImage(const LibraryItem& vm);

// The bytes allocated for every file below the folder; 0 when it can't be
// walked.
std::uint64_t allocatedSizeOfDirectory(const std::filesystem::path& folder);

}  // namespace corvane::service
