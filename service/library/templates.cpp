/*
 * Flips the isTemplate flag of a VM that isn't running and then lets the bundle's folder follow.
 * The request is resolved and checked first, and the refusals throw before anything is written;
 * after that the config is edited, the bundle moved, a durable record filed and the reply built. A
 * move that can't be made is told through the log and the returned path instead of an exception,
 * so the conversion still succeeds.
 */
#include "service/library/templates.h"

#include <cerrno>
#include <system_error>

#include "base/json_coding.h"

#include "models/storage/storage_location_store.h"
#include "platform/foundation/exclusive_rename.h"
#include "platform/foundation/files.h"
#include "service/core/config_store.h"
#include "service/core/service_error.h"
#include "service/library/library_context.h"
#include "service/library/placement.h"

namespace corvane::service {
namespace fs = std::filesystem;
namespace {

// The file the VM writes its boot disk to.
std::string bootDiskFile(const VMConfig& config) {
    // With layers, writes go to the overlay and the bases beneath it are only read; the disk
    // format decides the name only for a VM without layers.
    if (config.bootDiskLayers) return config.bootDiskLayers->overlayFileName;
    return config.diskFormat == DiskFormat::asif ? "disk.asif" : "disk.img";
}

void refuseWhileClonesReadDisk(const LibraryContext& context, const VMItem& vm) {
    const auto readers = stateGuards(context).requireStorageAvailable(vm.libraryItem(), "Converting");
    const std::string file = bootDiskFile(vm.config);
    std::vector<std::string> dependents;
    for (const auto& reader : readers) {
        if (!reader.config.bootDiskLayers) continue;
        for (const auto& base : reader.config.bootDiskLayers->bases) {
            // Only the file the VM writes now counts, since as a VM it would change that file
            // under the clone. A clone resting on "layer-1.asif" doesn't match while the VM writes
            // "disk.asif". The break lists a clone once even if several of its bases match.
            if (base.vmID && *base.vmID == vm.config.id && base.fileName == file) {
                dependents.push_back(reader.config.name);
                break;
            }
        }
    }
    if (dependents.empty()) return;
    throw ServiceError::usage(readerNamesPhrase(dependents) + " made from " + inQuotes(vm.config.name) +
                              ", so it has to stay a template. Flatten or delete " +
                              (dependents.size() == 1 ? "it" : "them") + " first.");
}

}  // namespace

std::string readerNamesPhrase(const std::vector<std::string>& names) {
    std::string phrase;
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
        if (i > 0) phrase += ", ";
        phrase += inQuotes(names[i]);
    }
    // The verb below goes by the full count: four names give three quoted ones, then "and 1 more
    // were".
    if (names.size() > 3) phrase += " and " + std::to_string(names.size() - 3) + " more";
    phrase += names.size() == 1 ? " was" : " were";
    return phrase;
}

fs::path moveTemplateBundle(const LibraryContext& context, const fs::path& bundle, bool isTemplate) {
    const auto location = StorageLocationStore::locationOfBundle(bundle);
    if (!location) return bundle;
    const fs::path target = isTemplate ? location->url / "Templates" : location->url;
    // Without this check a bundle already in place would find its own name taken and move to a
    // suffixed one.
    if (platform::standardizedPath(bundle.parent_path()) == platform::standardizedPath(target)) return bundle;
    std::string failure;
    std::error_code error;
    fs::create_directories(target, error);
    if (error) {
        failure = error.message();
    } else {
        // A name taken between the choice and the move gets the next one.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path destination = uniqueBundleURL(target, bundle.filename().string());
            const int code = platform::renameExclusive(bundle, destination);
            if (code == 0) return destination;
            // Only a taken name is worth another attempt; other errors end the loop.
            if (code != EEXIST && code != ENOTEMPTY) {
                failure = std::error_code(code, std::generic_category()).message();
                break;
            }
        }
        // No message yet means that a hundred attempts all met a taken name.
        if (failure.empty()) failure = std::error_code(EEXIST, std::generic_category()).message();
    }
    context.writeLog("Could not move " + bundle.filename().string() + " to " + target.string() + ": " + failure +
                     ". The bundle stays in place; its isTemplate flag is still authoritative.");
    return bundle;
}

VMMutationPayload handleSetIsTemplate(const LibraryContext& context, const std::string& vmID, bool value) {
    const VMItem vm = context.resolve(vmID);
    if (value) stateGuards(context).requireNotLinkedClone(vm.libraryItem(), "Creating a template");
    // liveRunner may be unset, in which case the VM counts as not running.
    if (context.liveRunner && context.liveRunner(vmIDOf(vm.config)))
        throw ServiceError::usage(value ? "Stop the VM before converting it to a template."
                                        : "Stop the VM before converting it to a VM.");
    if (!value) refuseWhileClonesReadDisk(context, vm);
    if (value) requireNoSavedSession(vm, "making it a template");

    // This has to come before the move, because configURL points into the bundle's old place. If
    // the move then fails, the flag already holds.
    ConfigStore::shared().editDocument(vm.configURL, [value](Json& document) { document["isTemplate"] = value; });
    const fs::path bundle = moveTemplateBundle(context, vm.bundleURL, value);

    auto record = instantaneousRecord(context, DurableOperationKind::templateChange,
                                      "Converted " + inQuotes(vm.config.name) + (value ? " to a template" : " to a VM"));
    record.vmID = vmIDOf(vm.config);
    record.vmName = vm.config.name;
    context.file(std::move(record));

    VMMutationPayload payload;
    payload.state = value ? "templated" : "untemplated";
    payload.vmID = vmIDOf(vm.config);
    payload.bundlePath = bundle.string();
    return payload;
}

}  // namespace corvane::service
