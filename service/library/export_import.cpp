#include "service/library/export_import.h"

#include <system_error>

#include "base/date.h"
#include "base/field_table.h"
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

// What an import in move mode writes before the bundle moves. Outside an
// unnamed namespace: its field table gives it an equality and a hash this
// source never calls, which compilers report as unused for a type of
// internal linkage.
struct ImportJournal {
    std::string source;         // the folder the bundle came from
    std::string configuration;  // the JSON text of the configuration it is given

    CORVANE_RECORD(ImportJournal)
};

}  // namespace corvane::service

namespace corvane {

CORVANE_DEFINE_RECORD(service::ImportJournal,
    field("source", &service::ImportJournal::source),
    field("configuration", &service::ImportJournal::configuration))

}  // namespace corvane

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

constexpr const char* kImportedSavedSessionWarning =
    "Discarded its saved session: an imported VM gets a new identity and starts from its disk.";

// A bundle's configuration document made ready for the library: a new
// identity, networks this Mac has, nothing that reaches outside the bundle.
struct PreparedImport {
    Json document;
    VMConfig config;
    std::vector<std::string> warnings;
};

PreparedImport prepareImport(const LibraryContext& context, const fs::path& source, const Json& document) {
    PreparedImport import{document, {}, {}};
    (void)reidentifyClonedConfig(import.document, std::nullopt);
    repairCopiedDocumentNetworks(context, import.document, "Import");
    import.warnings = sanitizeImportedConfig(import.document);
    if (!import.warnings.empty())
        context.writeLog("Import of " + source.filename().string() + ": " + joinedWithBlanks(import.warnings));
    import.config = readVMConfigJSON(writeJSON(import.document));
    if (const auto problems = baseProblems(context, import.config); !problems.empty())
        throw ServiceError::usage(inQuotes(import.config.name) + " can't be imported. " +
                                  joinedWithBlanks(problems));
    return import;
}

// Beside the folder a moved bundle is prepared in: where it came from and
// the configuration the import gave it, written before the move, so that an
// import a crash cuts short is finished with the same new identity at the
// next start.
fs::path importJournalOf(const fs::path& workFolder) { return workFolder.string() + ".json"; }

fs::path moveWorkFolderOf(const fs::path& bundle) { return bundle.string() + kImportMoveSuffix; }

// The task-history entry of a finished import into the library.
void fileImportRecord(const LibraryContext& context, const VMConfig& config, const fs::path& bundle,
                      const std::vector<std::string>& warnings) {
    DurableOperationRecord record =
        instantaneousRecord(context, DurableOperationKind::importVM, "Imported " + inQuotes(config.name));
    record.vmID = vmIDOf(config);
    record.vmName = config.name;
    std::vector<std::string> detail{bundle.filename().string()};
    detail.insert(detail.end(), warnings.begin(), warnings.end());
    record.detail = joinedWithBlanks(detail);
    (void)context.file(std::move(record));
}

bool isEntryOfKind(const fs::path& path, fs::file_type kind) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == kind;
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

    PreparedImport import = prepareImport(context, source, *document);
    const VMConfig& config = import.config;
    const std::string newID = vmIDOf(config);
    std::vector<std::string>& warnings = import.warnings;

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
        reidentifyBundle(source, import.document,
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
    // next start. A moved bundle is the user's only copy: its journal,
    // written before it moves, lets the next start finish what a crash cut
    // short.
    WorkFolder work;
    fs::path journal;
    if (move) {
        const fs::path destination = uniqueBundleURL(folder, bundleName, [](const fs::path& bundle) {
            return platform::itemExists(moveWorkFolderOf(bundle)) ||
                   platform::itemExists(importJournalOf(moveWorkFolderOf(bundle)));
        });
        work = WorkFolder{moveWorkFolderOf(destination), folder, bundleName};
        journal = importJournalOf(work.folder);
        platform::writeFileAtomically(journal,
                                      writeJSON(toJSON(ImportJournal{source.string(), writeJSON(import.document)})));
        try {
            platform::moveItem(source, work.folder);
        } catch (...) {
            removeQuietly(journal);
            throw;
        }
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
        reidentifyBundle(work.folder, import.document, kImportedSavedSessionWarning, warnings);
        bundle = enterLibrary(work);
    } catch (...) {
        // A copy goes; a moved bundle goes back where it came from, when it can.
        if (!move) discardWorkFolder(work);
        else {
            try {
                platform::moveItem(work.folder, source);
                removeQuietly(journal);
            } catch (const std::exception&) {
                // It stays beside the destination with its journal, and the
                // next start tries again to bring it into the library.
            }
        }
        throw;
    }
    if (move) removeQuietly(journal);
    platform::crashPoint("import enter");

    fileImportRecord(context, config, bundle, warnings);
    return importedReply(newID, bundle, std::move(warnings));
}

int finishInterruptedImports(const LibraryContext& context, const std::vector<fs::path>& roots, Date startedAt) {
    int finished = 0;
    for (const fs::path& root : roots) {
        for (const fs::path& folder : {root, root / "Templates"}) {
            std::error_code error;
            fs::directory_iterator entries(folder, error);
            if (error) continue;
            std::vector<fs::path> workFolders;
            for (const auto& entry : entries) {
                const std::string name = entry.path().filename().string();
                if (name.ends_with(std::string(".corvane") + kImportMoveSuffix) &&
                    isEntryOfKind(entry.path(), fs::file_type::directory))
                    workFolders.push_back(entry.path());
                // A journal without its folder: the move never happened, or
                // the bundle entered the library before the journal went.
                else if (name.ends_with(std::string(".corvane") + kImportMoveSuffix + ".json") &&
                         isEntryOfKind(entry.path(), fs::file_type::regular)) {
                    const fs::path work = entry.path().string().substr(0, entry.path().string().size() - 5);
                    const auto attributes = platform::fileAttributes(entry.path());
                    if (attributes && attributes->modificationDate < startedAt && !platform::itemExists(work))
                        removeQuietly(entry.path());
                }
            }
            for (const fs::path& work : workFolders) {
                const fs::path journal = importJournalOf(work);
                // A journal this run wrote belongs to an import being served now.
                const auto journalAttributes = platform::fileAttributes(journal);
                if (journalAttributes && !(journalAttributes->modificationDate < startedAt)) continue;
                try {
                    PreparedImport import;
                    if (const auto text = journalAttributes ? platform::tryReadFile(journal) : std::nullopt) {
                        const auto entry = fromJSON<ImportJournal>(parseJSON(*text));
                        // Only a move across volumes, a copy and then a removal,
                        // leaves something at both places; which one is whole
                        // nothing here can tell, so both stay.
                        if (platform::itemExists(entry.source)) {
                            context.writeLog("An import an earlier run left unfinished left the VM both at " +
                                             entry.source + " and in " + work.string() +
                                             ". Keep the one that is whole, then import it again.");
                            continue;
                        }
                        import.document = parseJSON(entry.configuration);
                        import.config = readVMConfigJSON(entry.configuration);
                    } else {
                        // Left by a run that wrote no journal: it gets its new identity now.
                        const std::optional<Json> document = bundleDocument(work);
                        if (!document)
                            throw ServiceError::usage("It holds no readable config.json.");
                        import = prepareImport(context, work, *document);
                    }
                    reidentifyBundle(work, import.document, kImportedSavedSessionWarning, import.warnings);
                    const fs::path bundle = enterLibrary(WorkFolder{work, folder, import.config.bundleName()});
                    removeQuietly(journal);
                    fileImportRecord(context, import.config, bundle, import.warnings);
                    context.writeLog("Finished the import of " + inQuotes(import.config.name) +
                                     " that an earlier run left unfinished; the VM is in the library at " +
                                     bundle.string() + ".");
                    ++finished;
                } catch (const std::exception& failure) {
                    context.writeLog("Couldn't finish the import an earlier run left in " + work.string() + ": " +
                                     platform::describeError(failure) +
                                     " Move the folder out of the storage location and import it again.");
                }
            }
        }
    }
    return finished;
}

}  // namespace corvane::service
