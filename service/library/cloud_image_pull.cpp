/*
 * Turns a reference typed by the user into a cloud-image template, by one of three routes: a
 * template already in the library, a disk image at an absolute path, or a download address given
 * directly or through the catalogue. The entry points choose the route from the shape of the text,
 * and the seams do the actual conversion, download or relocation. The local route keeps an
 * operation record up to date around its seam call, while the download route holds a lock keyed by
 * address and folder.
 */
#include "service/library/cloud_image_pull.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/unicode.h"
#include "service/core/cancelled_operations.h"
#include "service/core/control_server.h"
#include "service/core/service_error.h"
#include "service/dispatch/control_handlers.h"
#include "service/dispatch/operation_updates.h"
#include "service/images/catalogue.h"
#include "service/images/cloud_image_converter.h"
#include "service/images/image_fetch.h"
#include "service/images/image_import_error.h"
#include "service/images/image_operation_records.h"
#include "service/images/qcow2_image.h"
#include "service/library/library_context.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

using State = DurableOperationState;

// Searching backwards from position 0 can match only at the start, so the rest of the text is
// never scanned.
bool startsWith(std::string_view text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Whether the bundle lies in the location: in its root or in its Templates folder.
bool liesIn(const VMItem& item, const fs::path& storageFolder) {
    // Both sides are standardized so that two spellings of one folder compare equal. With storage
    // at /vms, /vms/a and /vms/Templates/a match, but /vms/Other/a does not, as deeper folders are
    // not searched.
    const fs::path parent = platform::standardizedPath(item.bundleURL).parent_path();
    const fs::path root = platform::standardizedPath(storageFolder);
    return parent == root || parent == root / "Templates";
}

// A qcow2 image, or a raw disk with a partition table.
bool isDiskImageFile(const fs::path& file) {
    if (QCOW2Image::isQCOW2File(file)) return true;
    try {
        (void)CloudImageConverter::isRawDiskImage(file);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The match is case-sensitive and needs something before the suffix: "disk.raw.xz" becomes
// "disk.raw", while a bare ".xz" stays whole.
std::string withoutXZ(std::string name) {
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".xz") == 0) name.resize(name.size() - 3);
    return name;
}

// The cloud-image template the selector names, when it names one.
std::optional<VMItem> libraryTemplate(const LibraryContext& context, const std::string& selector) {
    // A selector that fails to resolve is no error here: the empty result lets the caller go on to
    // try the text as a catalogue name or address. An item that resolves but is not a cloud-image
    // template ends the same way.
    try {
        VMItem item = context.resolve(selector);
        if (item.config.isTemplate && item.config.cloudImage) return item;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Both checks come before the record is stored, so a rejected file leaves no operation behind.
// updates may be null, in which case the import runs without records or progress reports.
VMItem importLocalFile(const std::shared_ptr<OperationUpdates>& updates, const BoundCloudImageSeams& seams,
                       const std::string& trimmed, const fs::path& file, const fs::path& storageFolder) {
    if (!platform::itemExists(file)) throw ImageImportError::unknownImage(trimmed);
    const std::string fileName = file.filename().string();
    if (!isDiskImageFile(file)) throw ImageImportError::notDiskImage(fileName);

    const DurableOperationRecord record = runningImageRecord("Add " + withoutXZ(fileName), fileName, file.string());
    if (updates) storeIgnoringFailure(*updates, record);
    // Held in an optional outside the try so that success and failure can both end the scope
    // before the final state is written, rather than at function exit.
    std::optional<OperationScope> scope(std::in_place, record.id);
    const ImageProgressStep progress = updates ? ImageProgressStep(reportOperationProgress(updates, record.id))
                                               : ImageProgressStep([](const std::string&, double) {});
    try {
        VMItem made = seams.templateFromImageFile(file, storageFolder, progress);
        scope.reset();
        if (updates) finishImageRecord(*updates, record.id, State::completed, fileName);
        return made;
    } catch (const std::exception& failure) {
        scope.reset();
        if (updates) {
            // A cancellation gets its own state and no error text; other failures store their
            // description.
            if (isImageImportCancellation(failure))
                finishImageRecord(*updates, record.id, State::cancelled, fileName);
            else
                finishImageRecord(*updates, record.id, State::failed, fileName, platform::describeError(failure));
        }
        // Rethrows the original exception with its type intact, so recording the outcome does not
        // hide the failure from the caller.
        throw;
    }
}

VMItem pullFromAddress(const BoundCloudImageSeams& seams, const std::string& trimmed, const fs::path& storageFolder,
                       bool forNewVM) {
    // An unavailable catalogue counts as empty, so a full https address still works without one.
    const CloudImageCatalog catalogue = loadCatalog().value_or(emptyCatalog());
    const std::optional<CloudImageCatalogEntry> entry = findCatalogEntry(trimmed, catalogue, false);
    // A catalogue entry supplies its own address; otherwise the text itself must parse as one.
    const std::string text = entry ? entry->url : trimmed;
    const std::optional<platform::URL> url = platform::URL::parse(text);
    if (!url) throw ImageImportError::unknownImage(trimmed);
    const std::string scheme = platform::lowercased(url->scheme());
    // Plain http only where the catalogue pins what the download must be.
    const bool acceptable = scheme == "https" || (scheme == "http" && entry && entry->digest);
    if (!acceptable) throw ImageImportError::unknownImage(trimmed);

    // The key joins address and folder, so pulls of one address into two folders use different
    // keys. The lock stays held until the seam returns, and since std::mutex is not recursive, the
    // seam must not take the same key again on this thread.
    std::mutex& keyLock =
        CloudImageImporter::shared().keyLock("url:" + url->absoluteString() + "@" + storageFolder.string());
    std::lock_guard held(keyLock);
    return seams.runCloudImagePull(*url, entry, forNewVM, storageFolder);
}

}  // namespace

// With these seams a download or file import ends in a usage error, but a template already in the
// requested location is still returned.
CloudImageSeams CloudImageSeams::waiting() {
    CloudImageSeams seams;
    seams.runCloudImagePull = [](ControlServer&, const platform::URL&, const std::optional<CloudImageCatalogEntry>&,
                                 bool, const fs::path&) -> VMItem {
        throw ServiceError::usage(kCloudImagePullNotBuilt);
    };
    seams.templateFromImageFile = [](ControlServer&, const fs::path&, const fs::path&,
                                     const ImageProgressStep&) -> VMItem {
        throw ServiceError::usage(kCloudImagePullNotBuilt);
    };
    seams.templateInLocation = [](ControlServer&, const VMItem& cloudTemplate, const fs::path& storageFolder) {
        if (liesIn(cloudTemplate, storageFolder)) return cloudTemplate;
        throw ServiceError::usage(kCloudImagePullNotBuilt);
    };
    return seams;
}

// Each function is copied, so the given seams may be destroyed afterwards. The server is captured
// by reference and must outlive the bound result.
BoundCloudImageSeams BoundCloudImageSeams::bind(const CloudImageSeams& seams, ControlServer& server) {
    BoundCloudImageSeams bound;
    bound.runCloudImagePull = [pull = seams.runCloudImagePull, &server](
                                  const platform::URL& url, const std::optional<CloudImageCatalogEntry>& entry,
                                  bool forNewVM, const fs::path& folder) { return pull(server, url, entry, forNewVM, folder); };
    bound.templateFromImageFile = [fromFile = seams.templateFromImageFile, &server](
                                      const fs::path& file, const fs::path& folder, const ImageProgressStep& progress) {
        return fromFile(server, file, folder, progress);
    };
    bound.templateInLocation = [inLocation = seams.templateInLocation, &server](const VMItem& item,
                                                                               const fs::path& folder) {
        return inLocation(server, item, folder);
    };
    return bound;
}

VMItem addCloudImage(const LibraryContext& context, const std::shared_ptr<OperationUpdates>& updates,
                     const BoundCloudImageSeams& seams, const std::string& reference, const fs::path& storageFolder,
                     bool forNewVM) {
    const std::string trimmed = platform::trimmedWhitespace(reference);
    // The error carries the untrimmed reference, because the trimmed one is empty here.
    if (trimmed.empty()) throw ImageImportError::unknownImage(reference);
    const std::string expanded = platform::expandingTilde(trimmed);

    // Only text that is neither an address nor an absolute path is looked up in the library, and a
    // match there wins over a catalogue entry of the same name. A relative path such as
    // images/a.img counts as a name too.
    if (!startsWith(trimmed, "https://") && !startsWith(trimmed, "http://") && !startsWith(expanded, "/")) {
        if (auto found = libraryTemplate(context, trimmed)) return seams.templateInLocation(*found, storageFolder);
    }
    if (startsWith(expanded, "/")) return importLocalFile(updates, seams, trimmed, fs::path(expanded), storageFolder);
    return pullFromAddress(seams, trimmed, storageFolder, forNewVM);
}

// The bound seams are a temporary that lives until the call returns, which is long enough because
// the work runs synchronously inside it.
VMItem addCloudImageFor(DispatchTable& table, ControlServer& server, const CloudImageSeams& seams,
                        const std::string& reference, const fs::path& storageFolder, bool forNewVM) {
    const LibraryContext context = LibraryContext::standard(&server.operationStore());
    return addCloudImage(context, operationUpdatesOf(table, server), BoundCloudImageSeams::bind(seams, server),
                         reference, storageFolder, forNewVM);
}

}  // namespace corvane::service
