#include "service/library/export_import.h"

#include <system_error>

#include "base/date.h"
#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/crash_points.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "service/core/clone_identity.h"
#include "service/core/config_store.h"
#include "service/core/import_sanitizer.h"
#include "service/core/operation_store.h"
#include "service/core/service_error.h"
#include "service/core/small_config_requests.h"
#include "service/core/start_preflight.h"
#include "service/core/vm_resolution.h"
#include "service/library/bundle_steps.h"
#include "service/library/network_choice.h"
#include "service/library/placement.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

void removeQuietly(const fs::path& item) {
    std::error_code ignored;
    fs::remove_all(item, ignored);
}

void createFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw platform::FileError::fromErrno(error.value(), folder, "create the folder");
}

std::string joinedWithBlanks(const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& text : texts) {
        if (!joined.empty()) joined += " ";
        joined += text;
    }
    return joined;
}

// An id text as the library writes it (upper-case) when it is a UUID.
std::string canonicalID(const std::string& text) {
    const auto id = UUID::parse(text);
    return id ? id->string() : text;
}

// The config.json object of a bundle folder; none when it can't be read
// or parsed, or holds something else.
std::optional<Json> bundleDocument(const fs::path& bundle) {
    try {
        const auto bytes = platform::tryReadFile(bundle / "config.json");
        if (!bytes) return std::nullopt;
        Json document = parseJSON(*bytes);
        if (!document.is_object()) return std::nullopt;
        return document;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> textID(const Json& document) {
    const auto found = document.find("id");
    if (found == document.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// ----- Export --------------------------------------------------------------------

void finishExportRecord(const LibraryContext& context, const UUID& id,
                        const std::function<void(DurableOperationRecord&)>& change) {
    if (!context.operations) return;
    try {
        (void)context.operations->mutate(id, change);
    } catch (const std::exception&) {
        // A record that has gone, or can't be written, never turns the outcome.
    }
}

// ----- Import --------------------------------------------------------------------

// The steps that give the bundle at `bundle` its new identity: the files tied
// to this Mac and to the VM it came from go, then the prepared configuration
// is written. Warnings of what went are added to `warnings`.
void reidentifyBundle(const fs::path& bundle, const Json& prepared, const std::string& savedSessionWarning,
                      std::vector<std::string>& warnings) {
    removeIdentityFiles(bundle);
    platform::crashPoint("import identity");
    if (platform::itemExists(bundle / "state.vzsave")) {
        removeSavedSession(bundle);
        warnings.push_back(savedSessionWarning);
    }
    for (std::string& warning : discardSnapshotMemoryOnImport(bundle, prepared, ServiceSnapshotStore::adoptForImport))
        warnings.push_back(std::move(warning));
    platform::crashPoint("import snapshots");
    ConfigStore::shared().write(prepared, bundle / "config.json");
    platform::crashPoint("import config");
}

// The problems of a linked clone's shared bases that lie in the library.
std::vector<std::string> baseProblems(const LibraryContext& context, const VMConfig& config) {
    std::vector<std::string> problems;
    if (!config.bootDiskLayers) return problems;
    std::optional<std::vector<VMItem>> items;
    for (const DiskLayerRef& base : config.bootDiskLayers->bases) {
        if (!base.vmID || *base.vmID == config.id) continue;
        try {
            if (!items) items = context.scanLibrary().items;
            const VMItem owner = resolveVM(base.vmID->string(), *items);
            if (auto problem = StartPreflight::checkLinkedCloneBases(base, owner.libraryItem()))
                problems.push_back(std::move(*problem));
        } catch (const std::exception&) {
            // An owner that isn't in the library, or a scan that failed, adds nothing.
        }
    }
    return problems;
}

VMMutationPayload importedReply(std::string vmID, const fs::path& bundle, std::vector<std::string> warnings) {
    VMMutationPayload reply;
    reply.state = "imported";
    reply.vmID = std::move(vmID);
    reply.bundlePath = bundle.string();
    if (!warnings.empty()) reply.warnings = std::move(warnings);
    return reply;
}

}  // namespace

VMMutationPayload handleExportVM(const LibraryContext& context, const std::string& selector,
                                 const std::string& destinationFolder) {
    const VMItem vm = context.resolve(selector);
    stateGuards(context).requireNotLinkedClone(vm.libraryItem(), "Exporting");
    const std::string id = vmIDOf(vm.config);
    if (context.liveRunner && context.liveRunner(id))
        throw ServiceError::usage("Stop " + inQuotes(vm.config.name) +
                                  " before exporting it; an export of a running VM would copy a disk that is still "
                                  "being written.");

    const fs::path folder(destinationFolder);
    createFolder(folder);
    const fs::path destination = uniqueBundleURL(folder, vm.bundleURL.filename().string());
    const fs::path temporary = destination.string() + ".tmp";
    // A copy a crash left under this name goes; the new one takes its place.
    removeQuietly(temporary);

    DurableOperationRecord running;
    running.id = UUID::random();
    running.vmID = id;
    running.kind = DurableOperationKind::exportVM;
    running.state = DurableOperationState::running;
    running.title = "Export " + inQuotes(vm.config.name);
    running.detail = destination.filename().string();
    running.createdAt = running.updatedAt = Date::now();
    running.origin = context.origin();
    running.vmName = vm.config.name;
    running.isInstantaneous = false;
    const UUID operation = running.id;
    (void)context.file(std::move(running));

    try {
        exportBundleCopy(vm, temporary, destination);
    } catch (const std::exception& failure) {
        const std::string description = platform::describeError(failure);
        finishExportRecord(context, operation, [&description](DurableOperationRecord& record) {
            record.state = DurableOperationState::failed;
            record.detail = "Failed";
            record.errorMessage = description;
        });
        throw;
    }
    const std::string name = destination.filename().string();
    finishExportRecord(context, operation, [&name](DurableOperationRecord& record) {
        record.state = DurableOperationState::completed;
        record.detail = name;
        record.fractionCompleted = 1.0;
    });

    VMMutationPayload reply;
    reply.state = "exported";
    reply.vmID = id;
    reply.bundlePath = destination.string();
    return reply;
}

VMMutationPayload handleImportVM(const LibraryContext& context, const std::string& sourcePath,
                                 const std::optional<std::string>& locationID, bool move) {
    const fs::path source = platform::standardizedPath(fs::path(sourcePath));
    const std::optional<Json> document = bundleDocument(source);
    if (!document) throw ServiceError::usage("Not a Corvane bundle (missing config.json): " + sourcePath);

    const bool inLocation = StorageLocationStore::locationOfBundle(source).has_value();
    const bool inPlace = inLocation && !move;

    if (const auto id = textID(*document); id && context.liveRunner && context.liveRunner(canonicalID(*id)))
        throw ServiceError::usage(
            "This VM is currently running. Stop it before importing or re-identifying its bundle.");

    Json prepared = *document;
    const std::string newID = reidentifyClonedConfig(prepared, std::nullopt);
    repairCopiedDocumentNetworks(context, prepared, "Import");
    std::vector<std::string> warnings = sanitizeImportedConfig(prepared);
    if (!warnings.empty())
        context.writeLog("Import of " + source.filename().string() + ": " + joinedWithBlanks(warnings));

    const VMConfig config = readVMConfigJSON(writeJSON(prepared));
    if (const auto problems = baseProblems(context, config); !problems.empty())
        throw ServiceError::usage(inQuotes(config.name) + " can't be imported. " + joinedWithBlanks(problems));

    if (inPlace) {
        const std::optional<Json> stored = bundleDocument(source);
        const std::optional<std::string> storedID = stored ? textID(*stored) : std::nullopt;
        VMMutationPayload unchanged;
        unchanged.state = "imported";
        unchanged.bundlePath = source.string();
        if (!storedID) return unchanged;
        if (!isVMIDTakenElsewhere(context, canonicalID(*storedID), source)) {
            unchanged.vmID = *storedID;
            return unchanged;
        }
        reidentifyBundle(source, prepared,
                         "Discarded its saved session: the copy gets a new identity and starts from its disk.",
                         warnings);
        return importedReply(newID, source, std::move(warnings));
    }

    fs::path folder = resolveStorageLocation(locationID);
    if (config.isTemplate) folder /= "Templates";
    createFolder(folder);
    const std::string bundleName = config.bundleName();
    // The bundle gets its new identity beside its destination and enters the
    // library by one rename, so the library never holds it with the old one.
    // A copy claims its work folder first, so that two imports of one
    // source never share one; a work folder a crash left is swept at the
    // next start.
    WorkFolder work;
    if (move) {
        const fs::path destination = uniqueBundleURL(folder, bundleName);
        work = WorkFolder{destination.string() + kImportMoveSuffix, folder, bundleName};
        platform::moveItem(source, work.folder);
    } else {
        work = claimWorkFolder(folder, bundleName);
        try {
            for (const auto& entry : fs::directory_iterator(source))
                platform::copyItem(entry.path(), work.folder / entry.path().filename());
        } catch (const fs::filesystem_error& error) {
            discardWorkFolder(work);
            throw platform::FileError::fromErrno(error.code().value(), error.path1(), "copy");
        } catch (...) {
            discardWorkFolder(work);
            throw;
        }
    }
    platform::crashPoint("import copy");

    fs::path bundle;
    try {
        reidentifyBundle(work.folder, prepared,
                         "Discarded its saved session: an imported VM gets a new identity and starts from its disk.",
                         warnings);
        bundle = enterLibrary(work);
    } catch (...) {
        // A copy goes; a moved bundle goes back where it came from, when it can.
        if (!move) discardWorkFolder(work);
        else {
            try {
                platform::moveItem(work.folder, source);
            } catch (const std::exception&) {
                // It stays beside the destination, outside the library, for the user to find.
            }
        }
        throw;
    }
    platform::crashPoint("import enter");

    DurableOperationRecord record =
        instantaneousRecord(context, DurableOperationKind::importVM, "Imported " + inQuotes(config.name));
    record.vmID = newID;
    record.vmName = config.name;
    std::vector<std::string> detail{bundle.filename().string()};
    detail.insert(detail.end(), warnings.begin(), warnings.end());
    record.detail = joinedWithBlanks(detail);
    (void)context.file(std::move(record));

    return importedReply(newID, bundle, std::move(warnings));
}

}  // namespace corvane::service
