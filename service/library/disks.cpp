/*
 * Carries out four changes to the disks of a VM's bundle: adding, removing, resizing and
 * converting to ASIF. A handler resolves the VM, checks that it is stopped and has no saved
 * session, then changes files in the bundle and edits config.json through ConfigStore. Names,
 * formats and paths come from the VMItem resolved at the start, while the edit callbacks work on
 * the document ConfigStore hands them. Refusals are thrown before an image is touched. Resizing
 * files one finished record; converting files a running record and closes it later under the same
 * id.
 */
#include "service/library/disks.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/json_coding.h"
#include "models/disks/disk_attachment.h"
#include "models/disks/disk_image_service.h"
#include "platform/foundation/error.h"
#include "platform/foundation/exclusive_rename.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format_bytes.h"
#include "platform/foundation/volume_capacity.h"
#include "service/core/config_store.h"
#include "service/core/service_error.h"
#include "service/core/shared_handler_routines.h"
#include "service/library/creation.h"
#include "service/library/document_edits.h"
#include "service/library/library_context.h"
#include "service/library/templates.h"

namespace corvane::service {
namespace fs = std::filesystem;
namespace {

// Requests and config.json count in "GB", but the images are sized in binary units: 2 GB becomes 2
// * 1,073,741,824 = 2,147,483,648 bytes.
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr double kStaleConversionSeconds = 3600;

// Prefers the localized text of a platform::Error and falls back to what() for other exceptions.
// The result goes into error messages and into a failed record's errorMessage.
std::string describe(const std::exception& error) {
    if (const auto* platformError = dynamic_cast<const platform::Error*>(&error))
        return platformError->localizedDescription();
    return error.what();
}

// Derived from the configured format alone, without looking in the bundle, so the file it names
// may be absent.
std::string bootDiskName(const VMConfig& config) {
    return config.diskFormat == DiskFormat::asif ? "disk.asif" : "disk.img";
}

// The returned pointer refers into config.additionalDisks, so it must not outlive that config.
// Null means no entry has this file name; with duplicates the first one wins.
const DiskAttachment* dataDiskNamed(const VMConfig& config, const std::string& fileName) {
    const auto& disks = config.additionalDisks;
    const auto found = std::find_if(disks.begin(), disks.end(),
                                    [&](const DiskAttachment& disk) { return disk.fileName == fileName; });
    return found == disks.end() ? nullptr : &*found;
}

ServiceError diskNotFound(const std::string& fileName) { return ServiceError::notFound("Disk not found: " + fileName); }

// A lookup that fails, for instance on a folder that can't be read, counts as "not there" instead
// of throwing.
bool pathExists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// The VMs whose boot disks read `file` of this template's bundle.
void refuseWhileClonesRead(const LibraryContext& context, const VMItem& vm, const std::string& file) {
    const auto readers = stateGuards(context).requireStorageAvailable(vm.libraryItem(), "Resizing the disk of");
    std::vector<std::string> names;
    for (const auto& reader : readers) {
        // A VM without layers has a boot disk of its own and can't be reading the template's file.
        if (!reader.config.bootDiskLayers) continue;
        const auto& bases = reader.config.bootDiskLayers->bases;
        // Both the owner's id and the file name must match, because file names such as "disk.asif"
        // repeat from bundle to bundle. A base without a vmID is no match here.
        if (std::any_of(bases.begin(), bases.end(), [&](const DiskLayerRef& base) {
                return base.vmID && *base.vmID == vm.config.id && base.fileName == file;
            }))
            names.push_back(reader.config.name);
    }
    if (names.empty()) return;
    throw ServiceError::usage(readerNamesPhrase(names) + " made from " + inQuotes(vm.config.name) +
                              " and read its disk, so it can't be resized. Flatten or delete " +
                              (names.size() == 1 ? "it" : "them") + " first.");
}

// Removes ".converting-" files a conversion left more than an hour ago.
void sweepStaleConversions(const fs::path& bundle) {
    const double cutoff = Date::now().secondsSince1970() - kStaleConversionSeconds;
    std::error_code error;
    fs::directory_iterator entries(bundle, error);
    // Sweeping is housekeeping, so a bundle that can't be listed ends it quietly and the
    // conversion goes on.
    if (error) return;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".converting-", 0) != 0) continue;
        const auto attributes = platform::fileAttributes(entry.path());
        // Recent files stay because another conversion may still be writing them: one changed 59
        // minutes ago is kept, one changed 61 minutes ago is removed. A file whose attributes
        // can't be read is removed too.
        if (attributes && attributes->modificationSeconds >= cutoff) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

}  // namespace

// ----- Adding and removing ---------------------------------------------------------

VMMutationPayload handleAddDisk(const LibraryContext& context, const std::string& vmID, std::uint64_t sizeGB,
                                const std::string& format) {
    // Checked before the VM is looked up. The bound also keeps sizeGB * kGiB from overflowing: the
    // largest size, 16384 GB, is 2^44 bytes.
    requireDiskSizeInRange(sizeGB);
    const VMItem vm = context.resolve(vmID);
    requireLinkedBasesStopped(context, vm, "Adding a disk");
    requireNoSavedSession(vm, "adding a disk");
    // An empty format means the caller asked for nothing in particular, so it isn't logged as
    // ignored.
    if (format != "asif" && !format.empty())
        context.writeLog("addDisk: ignoring requested format '" + format + "'; new disks are ASIF.");

    const std::string id = UUID::random().string();
    const std::string fileName = "disk-" + id + ".asif";
    // The image must exist before the document lists it. If creation throws, config.json still
    // describes the disks the VM really has.
    DiskImageService::createImage(vm.bundleURL / fileName, sizeGB * kGiB, DiskFormat::asif);
    ConfigStore::shared().editDocument(vm.configURL, [&](Json& document) {
        appendAdditionalDiskEntry(document, id, fileName, sizeGB, DiskFormat::asif);
    });

    VMMutationPayload payload;
    payload.state = "diskAdded";
    payload.vmID = vmIDOf(vm.config);
    payload.diskID = id;
    payload.fileName = fileName;
    return payload;
}

VMMutationPayload handleRemoveDisk(const LibraryContext& context, const std::string& vmID, const std::string& diskID) {
    const VMItem vm = context.resolve(vmID);
    requireLinkedBasesStopped(context, vm, "Removing a disk");
    requireNoSavedSession(vm, "removing a disk");
    std::string fileName;
    // The edit looks the disk up by id and hands back its file name, which is needed after the
    // entry is gone. An unknown id throws here, before any file is touched.
    ConfigStore::shared().editDocument(
        vm.configURL, [&](Json& document) { fileName = removeAdditionalDiskEntry(document, diskID); });
    // A name that isn't one plain name of the bundle leaves its file alone.
    if (isPlainFileName(fileName) && pathExists(vm.bundleURL / fileName)) trashOrDelete(vm.bundleURL / fileName);

    VMMutationPayload payload;
    payload.state = "diskRemoved";
    payload.vmID = vmIDOf(vm.config);
    return payload;
}

// ----- Resizing --------------------------------------------------------------------

VMMutationPayload handleExpandDisk(const LibraryContext& context, const std::string& vmID,
                                   const std::string& fileName, std::uint64_t newSizeGB) {
    requireDiskSizeInRange(newSizeGB);
    const VMItem vm = context.resolve(vmID);
    const VMConfig& config = vm.config;
    requireLinkedBasesStopped(context, vm, "Resizing a disk");
    requireNoSavedSession(vm, "resizing its disk");
    // The name is joined to the bundle path further down, so one like "../other/disk.asif" has to
    // be turned away first.
    if (!isPlainFileName(fileName)) throw diskNotFound(fileName);

    // A layered disk answers to two names, the usual boot disk name and the overlay's own file
    // name. Both lead to growing the overlay.
    const bool layered = config.bootDiskLayers &&
                         (fileName == bootDiskName(config) || fileName == config.bootDiskLayers->overlayFileName);
    // "disk.img" counts as the boot disk whatever the format. Where that file is absent, the
    // request ends in "Disk file not found" further down.
    const bool isBoot = layered || fileName == bootDiskName(config) || fileName == "disk.img";
    const DiskAttachment* dataDisk = isBoot ? nullptr : dataDiskNamed(config, fileName);
    // Past this line dataDisk is non-null whenever isBoot is false, which the format lookup below
    // relies on.
    if (!isBoot && !dataDisk) throw diskNotFound(fileName);

    // Clones refer to a template's disk by its real file, so for a layered template the overlay's
    // name is compared, even if the request used the boot disk name.
    if (isBoot && config.isTemplate)
        refuseWhileClonesRead(context, vm, layered ? config.bootDiskLayers->overlayFileName : fileName);

    const std::uint64_t newSizeBytes = newSizeGB * kGiB;
    std::string title;
    if (layered) {
        // Finding the layers and growing the top one share this block, so a failure in either is
        // reported as a usage error that names the VM.
        try {
            const auto files = bootDiskURL(vm.libraryItem(), [&](const UUID& owner) {
                return ownerBundle(context, vm, owner);
            });
            DiskImageService::growLayeredDisk(files, newSizeBytes);
        } catch (const std::exception& error) {
            throw ServiceError::usage("Couldn't resize the disk of " + inQuotes(config.name) + ": " + describe(error));
        }
        // Reached only when growing succeeded, so diskSizeGB doesn't run ahead of the image.
        ConfigStore::shared().editDocument(vm.configURL,
                                           [&](Json& document) { document["diskSizeGB"] = newSizeGB; });
        title = "Resized the disk of " + inQuotes(config.name);
    } else {
        const fs::path image = vm.bundleURL / fileName;
        if (!pathExists(image)) throw ServiceError::notFound("Disk file not found: " + fileName);
        const DiskFormat format = isBoot ? config.diskFormat : dataDisk->format;
        // Passed down for resizeImage to enforce. A raw disk, or any disk of a VM with another
        // system, can only grow: 100 GB to 60 GB is refused there.
        const bool allowShrink = format == DiskFormat::asif && config.os == OSKind::macOS;
        DiskImageService::resizeImage(image, newSizeBytes, format, allowShrink);
        ConfigStore::shared().editDocument(vm.configURL, [&](Json& document) {
            setDiskSizeInDocument(document, isBoot, newSizeGB, fileName);
        });
        title = "Resized " + fileName;
    }

    // Filed after the image and the document have both changed, so a refused resize leaves no
    // record.
    auto record = instantaneousRecord(context, DurableOperationKind::diskResize, title);
    record.vmID = vmIDOf(config);
    record.vmName = config.name;
    record.detail = std::to_string(newSizeGB) + " GB";
    context.file(std::move(record));

    VMMutationPayload payload;
    payload.state = "expanded";
    payload.vmID = vmIDOf(config);
    payload.fileName = fileName;
    payload.newSizeGB = newSizeGB;
    return payload;
}

// ----- Conversion to ASIF ----------------------------------------------------------

VMMutationPayload handleConvertDiskToASIF(const LibraryContext& context, const std::string& vmID,
                                          const std::string& fileName) {
    const VMItem vm = context.resolve(vmID);
    const VMConfig& config = vm.config;
    requireLinkedBasesStopped(context, vm, "Converting a disk");
    if (!isPlainFileName(fileName)) throw diskNotFound(fileName);

    // Narrower than in resizing: "disk.img" is the boot disk only while the VM's format isn't
    // ASIF, and "disk.asif" on a raw VM is not found.
    const bool isBoot = fileName == bootDiskName(config);
    const DiskAttachment* dataDisk = isBoot ? nullptr : dataDiskNamed(config, fileName);
    if (!isBoot && !dataDisk) throw diskNotFound(fileName);
    const DiskFormat format = isBoot ? config.diskFormat : dataDisk->format;
    // Comes before the saved-session check, so a suspended VM whose disk is ASIF already is told
    // that, and isn't asked to discard its session for nothing.
    if (format != DiskFormat::raw) throw ServiceError::usage(fileName + " is already ASIF.");
    requireNoSavedSession(vm, "converting its disk");

    const fs::path source = vm.bundleURL / fileName;
    if (!pathExists(source)) throw ServiceError::notFound("Disk file not found: " + fileName);
    std::error_code sizeError;
    const std::uintmax_t size = fs::file_size(source, sizeError);
    // The space check is skipped when the source is empty or its size can't be read, and likewise
    // when the volume's capacity is unknown.
    if (!sizeError && size > 0) {
        if (const auto available = platform::availableCapacityForImportantUsage(vm.bundleURL)) {
            // Asks for the source's logical size plus 1 GiB of headroom: a 10 GiB disk is refused
            // with 10.5 GiB available and accepted with 11.5 GiB. long double lets the unsigned
            // size and the signed capacity be compared without wrapping.
            if (static_cast<long double>(size) + kGiB > static_cast<long double>(*available))
                throw ServiceError::usage(
                    "Converting " + fileName + " needs " +
                    platform::formatByteCount(static_cast<std::int64_t>(size)) +
                    " of free space (the new image is written in full before the old one is removed), and this "
                    "volume has " +
                    platform::formatByteCount(*available) + ".");
        }
    }
    // A data disk keeps its stem, so "data.raw" becomes "data.asif"; the boot disk takes the name
    // bootDiskName gives once the format is ASIF.
    const std::string newName = isBoot ? "disk.asif" : fs::path(fileName).replace_extension(".asif").string();
    const fs::path destination = vm.bundleURL / newName;
    if (pathExists(destination)) throw ServiceError::usage(newName + " already exists in the VM's folder; move it aside first.");

    sweepStaleConversions(vm.bundleURL);
    // Placed in the bundle itself so that the later rename stays within one folder. The prefix is
    // the one sweepStaleConversions looks for, should this run be cut short.
    const fs::path temporary = vm.bundleURL / (".converting-" + UUID::random().string().substr(0, 8) + ".asif");

    DurableOperationRecord record;
    record.id = UUID::random();
    record.vmID = vmIDOf(config);
    record.vmName = config.name;
    record.kind = DurableOperationKind::diskConvert;
    record.state = DurableOperationState::running;
    record.title = "Convert " + fileName + " to ASIF";
    record.detail = inQuotes(config.name);
    record.createdAt = Date::now();
    record.updatedAt = record.createdAt;
    record.origin = context.origin();
    // Keeps the record as filed, since the completed and failed versions below are copies of it
    // and must carry the same id.
    record = context.file(std::move(record));

    // Removes the partial image and closes the running record as failed. Errors from the removal
    // are ignored so that the record is still filed and the first error is the one reported.
    const auto fail = [&](const std::exception& error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        DurableOperationRecord failed = record;
        failed.state = DurableOperationState::failed;
        failed.detail = "Failed";
        failed.errorMessage = describe(error);
        context.file(std::move(failed));
    };
    try {
        DiskImageService::convertToASIF(source, temporary);
        // The exclusive rename refuses an existing destination, which covers a file that appeared
        // after the check above, during the long conversion.
        if (const int code = platform::renameExclusive(temporary, destination); code != 0)
            throw platform::FileError::fromErrno(code, destination, "move the converted image to");
        // The document is switched once the finished image has its final name, so config.json
        // doesn't point at a partial file.
        ConfigStore::shared().editDocument(vm.configURL, [&](Json& document) {
            setDiskFormatInDocument(document, isBoot, fileName, newName);
        });
    } catch (const std::exception& error) {
        fail(error);
        // A bare throw passes on the original exception with its type, so the caller sees the same
        // error the record describes.
        throw;
    }
    // The raw file goes last: until the document names the new image, it is the disk the VM would
    // start from.
    trashOrDelete(source);

    DurableOperationRecord completed = record;
    completed.state = DurableOperationState::completed;
    completed.fractionCompleted = 1.0;
    context.file(std::move(completed));

    VMMutationPayload payload;
    payload.state = "converted";
    payload.vmID = vmIDOf(config);
    payload.fileName = newName;
    return payload;
}

}  // namespace corvane::service
