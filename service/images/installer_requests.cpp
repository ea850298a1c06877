/*
 * Serves the requests that fetch, import and delete cached macOS installers, and records their
 * progress and outcome. A fetch resolves a word to a catalogue entry, then joins a download of the
 * same address or runs one under a record of its own. An import checks a local file, copies it
 * under a hidden name and renames it into place. In both, the running record is stored first, an
 * OperationScope covers the work under its id, and the scope is closed before the final state is
 * written. A new download or copy is followed by the sweep of superseded installers, which adds
 * finished records.
 */
#include "service/images/installer_requests.h"

#include <system_error>
#include <utility>

#include "base/uuid.h"
#include "platform/foundation/error.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/trash.h"
#include "platform/foundation/unicode.h"
#include "platform/http/url.h"
#include "service/core/cancelled_operations.h"
#include "service/core/request_origin.h"
#include "service/core/service_error.h"
#include "service/dispatch/operation_updates.h"
#include "service/images/catalogue.h"
#include "service/images/image_fetch.h"
#include "service/images/image_import_error.h"
#include "service/images/image_operation_records.h"
#include "service/images/installer_cache.h"
#include "service/images/runtime_bundle.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

using State = DurableOperationState;
using Kind = DurableOperationKind;

// Work with no origin bound to it, such as a direct call in the tests, is put down to the GUI.
TaskOrigin boundOrigin() { return currentTaskOrigin.get().value_or(TaskOrigin::gui); }

// An address as records and logs may show it: without its user-info.
std::string shownAddress(const std::string& text) {
    // Download records use this form as their subject, and hasActiveOperation compares it as plain
    // text. Storing and looking up must both go through here, or a second request no longer finds
    // the running download.
    const auto url = platform::URL::parse(text);
    return url ? url->displayString() : text;
}

// Builds a record for something already over. It has no running phase and needs no scope; its
// three times are equal.
DurableOperationRecord finishedActivity(Kind kind, std::string title, std::optional<std::string> detail) {
    DurableOperationRecord record;
    record.id = UUID::random();
    record.kind = kind;
    record.state = State::completed;
    record.title = std::move(title);
    record.detail = std::move(detail);
    record.isInstantaneous = true;
    record.createdAt = Date::now();
    record.updatedAt = record.createdAt;
    record.completedAt = record.createdAt;
    record.origin = boundOrigin();
    return record;
}

FetchProgress progressOf(const InstallerRequestContext& context, const UUID& id) {
    auto report = reportOperationProgress(context.updates, id);
    // The reporter is captured by value, so the returned function can outlive this call.
    return [report](const std::string& text, double fraction) { report(text, fraction); };
}

// The extension includes its dot and its case is ignored: "Custom.IPSW" passes.
bool isIPSW(const fs::path& file) { return platform::lowercased(file.extension().string()) == ".ipsw"; }

// A loader that is unset or throws gives the empty catalogue, so a request goes on without entries
// instead of failing here.
CloudImageCatalog catalogueOf(const InstallerRequestContext& context) {
    try {
        if (context.catalogue) return context.catalogue();
    } catch (const std::exception&) {
    }
    return emptyCatalog();
}

}  // namespace

bool hasActiveOperation(OperationUpdates& updates, const std::string& subject) {
    // Goes through active records alone, so a finished download of the address doesn't count, nor
    // does a record without a subject.
    for (const DurableOperationRecord& record : updates.store().activeRecords())
        if (record.kind == Kind::imagePull && record.subject && *record.subject == subject) return true;
    return false;
}

MacOSInstallerPayload handleFetchMacOSInstaller(const InstallerRequestContext& context, const std::string& catalogID) {
    // Throws for a word that names no installer, which is before a record exists. The catalogue
    // goes in as a function, so it's loaded when the resolver asks for it.
    const CloudImageCatalogEntry entry = resolveCatalogInstaller(
        catalogID, [&context] { return catalogueOf(context); }, context.latestRestoreImage,
        [](std::string_view query, const CloudImageCatalog& catalogue) {
            return findCatalogEntry(query, catalogue, true);
        });
    return runInstallerDownload(context, entry);
}

MacOSInstallerPayload runInstallerDownload(const InstallerRequestContext& context,
                                           const CloudImageCatalogEntry& entry) {
    const std::string subject = shownAddress(entry.url);
    // Another request already has the record, so this one reports no progress and stores nothing.
    // It still calls fetchInstaller itself to get the file, and an error goes straight to the
    // caller.
    if (hasActiveOperation(*context.updates, subject)) {
        const fs::path file = fetchInstaller(entry, [](const std::string&, double) {});
        setInstallerPinned(file);
        return {entry.id, file.string()};
    }

    const DurableOperationRecord record = runningImageRecord("Get " + entry.name, subject, subject);
    storeIgnoringFailure(*context.updates, record);
    // Optional so that reset() can end the scope before the final record is written; left to the
    // end of the function, it would close after it.
    std::optional<OperationScope> scope(std::in_place, record.id);
    fs::path file;
    try {
        file = fetchInstaller(entry, progressOf(context, record.id));
    } catch (const std::exception& failure) {
        scope.reset();
        // A cancellation ends the record without an error text, while a failure stores its
        // description. The exception goes on to the caller either way.
        if (isImageImportCancellation(failure))
            finishImageRecord(*context.updates, record.id, State::cancelled, subject);
        else
            finishImageRecord(*context.updates, record.id, State::failed, subject, platform::describeError(failure));
        throw;
    }
    setInstallerPinned(file);
    // The new file is passed as the one to keep, so the sweep can't move what this request is
    // about to return.
    trashSupersededInstallers(context, file);
    scope.reset();
    finishImageRecord(*context.updates, record.id, State::completed, subject);
    return {entry.id, file.string()};
}

// Refusals up to the running record (no such file, wrong extension) leave no trace in the history;
// from there on an exception ends the record as failed. A file that already is the cached one
// returns early, also without a record.
MacOSInstallerPayload handleImportMacOSInstaller(const InstallerRequestContext& context, const std::string& path) {
    // The standardized form matters again below, where it's compared with the destination to
    // recognise the cache's own file.
    const fs::path source = platform::standardizedPath(platform::expandingTilde(path));
    const std::string fileName = source.filename().string();
    if (!platform::itemExists(source)) throw ServiceError::notFound("No file at " + source.string() + ".");
    if (!isIPSW(source))
        throw ServiceError::usage(fileName + " isn't a macOS installer; those are .ipsw restore images.");

    const CloudImageCatalog catalogue = catalogueOf(context);
    std::optional<CloudImageCatalogEntry> match;
    for (const CloudImageCatalogEntry& entry : catalogue.images) {
        if (!entry.isMacOSInstaller()) continue;
        const auto url = platform::URL::parse(entry.url);
        // The file name alone picks the entry, and its case counts. The first macOS entry that
        // fits wins; entries whose address doesn't parse are passed over.
        if (url && url->lastPathComponent() == fileName) {
            match = entry;
            break;
        }
    }
    const fs::path folder = defaultInstallerDirectory();
    // An installer already cached under this name gives its own path; otherwise the default folder
    // is used.
    const fs::path destination = cachedInstallerURL(fileName).value_or(folder / fileName);
    const std::string displayName = match ? match->name : fileName;
    const std::string catalogID = match ? match->id : fileName;

    if (platform::standardizedPath(destination) == source) {
        setInstallerPinned(destination);
        return {catalogID, destination.string()};
    }

    const DurableOperationRecord record = runningImageRecord("Add " + displayName, source.string(), source.string());
    storeIgnoringFailure(*context.updates, record);
    std::optional<OperationScope> scope(std::in_place, record.id);
    const FetchProgress progress = progressOf(context, record.id);
    try {
        progress("Checking " + fileName, 0);
        inspectRestoreImage(source);
        const bool cachedCopy = platform::itemExists(destination);
        // Filled either by the catalogue check or by the comparison with a cached copy, so the
        // source is hashed once at most.
        std::optional<FileDigests> digests;
        if (match && match->digest) {
            digests = digestFile(source, progress, fileName);
            // The published value is lowercased as a whole, prefix included, so "SHA256:AB12"
            // equals a computed "sha256:ab12".
            if (platform::lowercased(*match->digest) != "sha256:" + digests->sha256)
                throw ServiceError::usage(fileName + " isn't the " + match->name +
                                          " installer Apple publishes (its SHA-256 differs). Rename the file if "
                                          "it's a different build.");
        }
        // An existing folder is no error. The error_code form lets a real failure be reported as a
        // FileError that names the folder.
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) throw platform::FileError::fromErrno(error.value(), folder, "create the folder");

        // A cached copy of that name is kept only when it is the file just
        // checked; another build under the same name is replaced, unless an
        // installation reads it now.
        bool keepCached = cachedCopy;
        if (cachedCopy) {
            if (!digests) digests = digestFile(source, progress, fileName);
            std::optional<std::string> cachedDigest;
            // A cached copy that can't be read leaves the digest empty, which counts as different:
            // it's replaced unless it's in use.
            try {
                cachedDigest = digestFileQuietly(destination).sha256;
            } catch (const std::exception&) {
            }
            const bool inUse = context.isInstallerInUse && context.isInstallerInUse(destination);
            keepCached = (cachedDigest && *cachedDigest == digests->sha256) || inUse;
        }
        // A different build that an installation reads also ends up here: it stays, gets the pin,
        // and the operation completes without copying.
        if (keepCached) {
            setInstallerPinned(destination);
        } else {
            const fs::path target = cachedCopy ? destination : folder / fileName;
            progress("Copying " + fileName, 0.5);
            // Beside the file it becomes, so that the last step is a rename.
            const fs::path temporary = target.parent_path() / (".adding-" + UUID::random().string().substr(0, 8) + "-" + fileName);
            try {
                platform::copyFile(source, temporary);
                // Pinned before the rename, so the installer doesn't appear under its final name
                // without its pin.
                setInstallerPinned(temporary);
                fs::rename(temporary, target, error);
                if (error) throw platform::FileError::fromErrno(error.value(), target, "move the installer to");
            } catch (...) {
                // Removes the hidden copy, then lets the outer handler finish the record. Until
                // the rename succeeds, an older file at the target is untouched.
                removeItemQuietly(temporary);
                throw;
            }
            trashSupersededInstallers(context, target);
            // A second record, for the change in storage, made only when something was copied. A
            // new import thus leaves two records and one that kept the cached copy leaves one.
            storeIgnoringFailure(*context.updates,
                                 finishedActivity(Kind::storageChange, "Added installer " + fileName, source.string()));
        }
    } catch (const std::exception& failure) {
        scope.reset();
        finishImageRecord(*context.updates, record.id, State::failed, source.string(), platform::describeError(failure));
        throw;
    }
    scope.reset();
    finishImageRecord(*context.updates, record.id, State::completed, source.string());
    return {catalogID, destination.string()};
}

AckPayload handleDeleteMacOSInstaller(const InstallerRequestContext& context, const std::string& fileName) {
    // The lookup decides which names count as cached installers; a name it doesn't accept, such as
    // "x/A.ipsw", ends here and doesn't reach the Trash call.
    const auto file = cachedInstallerURL(fileName);
    if (!file) throw ServiceError::notFound("No downloaded installer " + fileName + ".");
    if (context.isInstallerInUse && context.isInstallerInUse(*file))
        throw ServiceError::usage("A VM is installing from " + fileName + ". Try again once it finishes.");
    platform::trashItem(*file);
    AckPayload ack;
    ack.state = "trashed";
    return ack;
}

void trashSupersededInstallers(const InstallerRequestContext& context, const std::optional<fs::path>& keep) {
    std::set<std::string> inUse = context.installersInUse ? context.installersInUse() : std::set<std::string>{};
    // The set holds paths as text, so `keep` has to be spelled the way the prune spells the
    // cache's paths.
    if (keep) inUse.insert(keep->string());
    for (const std::string& name : pruneInstallerCache(inUse))
        if (context.updates)
            storeIgnoringFailure(*context.updates,
                                 finishedActivity(Kind::storageChange, "Moved installer " + name + " to the Trash",
                                                  "A newer build of that macOS version is downloaded"));
    // Runs even when no installer was moved.
    pruneRuntimeCache();
}

}  // namespace corvane::service
