/*
 * Builds the standard wiring of a LibraryContext and the shared steps that run on top of it.
 * Reading the library goes through scanLibrary, which joins the roots and scan seams; nothing is
 * cached, so resolve, ownerBundle and the guard seams each see the disk as it is at the time of
 * the call. The network host is the one piece of process-wide state: useNetworkHost stores it and
 * contexts from standard look it up when asked. The guard functions report a refusal by throwing
 * and change nothing, so a caller runs them before its own changes.
 */
#include "service/library/library_context.h"

#include <mutex>

#include <system_error>

#include "models/storage/storage_location_store.h"
#include "platform/foundation/error.h"
#include "platform/foundation/trash.h"
#include "platform/vz/configuration.h"
#include "service/core/disk_layer_readers.h"
#include "service/core/operation_store.h"
#include "service/core/request_origin.h"
#include "service/core/rotating_file_log.h"
#include "service/core/service_error.h"
#include "service/core/vm_resolution.h"
#include "service/core/vm_state_guards.h"

namespace corvane::service {
namespace fs = std::filesystem;

namespace {

// Guards processNetworkHost, which can be set and read from different threads.
std::mutex networkHostLock;
// Empty until useNetworkHost sets it; an empty value makes the standard seam throw.
std::function<void(const fs::path&)> processNetworkHost;

}  // namespace

void LibraryContext::useNetworkHost(std::function<void(const fs::path& helpers)> ensureNetworkHost) {
    std::lock_guard guard(networkHostLock);
    processNetworkHost = std::move(ensureNetworkHost);
}

LibraryContext LibraryContext::standard(OperationStore* operations) {
    LibraryContext context;
    context.roots = [] { return StorageLocationStore::rootURLs(); };
    // The qualifier is needed: inside the class the plain name finds the member scanLibrary, which
    // takes no roots.
    context.scan = [](const std::vector<fs::path>& roots) { return service::scanLibrary(roots); };
    context.liveRunner = [](const std::string& vmID) { return RunnerRegistry().record(vmID); };
    context.installInProgress = [](const std::string&) { return false; };
    context.operations = operations;
    // The host is looked up at call time, so a context made before useNetworkHost still reaches
    // the host set later.
    context.ensureNetworkHost = [](const fs::path& helpers) {
        std::function<void(const fs::path&)> host;
        {
            // Only the copy is made under the lock. Running the host outside it keeps a slow
            // launch from blocking other callers, and lets the host itself call useNetworkHost
            // without a deadlock.
            std::lock_guard guard(networkHostLock);
            host = processNetworkHost;
        }
        if (!host) throw platform::Error("com.halvorn.corvane.service.NetworkHost", 1, kNetworkHostNotBuilt);
        host(helpers);
    };
    context.bridgeableInterfaces = [] {
        std::set<std::string> identifiers;
        for (const auto& interface : vz::bridgedNetworkInterfaces()) identifiers.insert(interface.identifier);
        return identifiers;
    };
    context.log = [](std::string_view message) { logService(message); };
    return context;
}

LibraryScanResult LibraryContext::scanLibrary() const {
    // A missing roots seam scans an empty list, but scan has no such fallback: calling an empty
    // std::function throws bad_function_call.
    return scan(roots ? roots() : std::vector<fs::path>{});
}

VMItem LibraryContext::resolve(const std::string& selector) const {
    return resolveVM(selector, scanLibrary().items);
}

TaskOrigin LibraryContext::origin() const {
    return currentTaskOrigin.get().value_or(TaskOrigin::gui);
}

DurableOperationRecord LibraryContext::file(DurableOperationRecord record) const {
    if (!operations) return record;
    try {
        return operations->update(std::move(record));
    } catch (const std::exception&) {
        // The task history never decides the outcome of a request.
        return record;
    }
}

void LibraryContext::writeLog(std::string_view message) const {
    if (log) log(message);
}

std::string vmIDOf(const VMConfig& config) { return config.id.string(); }

std::string inQuotes(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
}

DurableOperationRecord instantaneousRecord(const LibraryContext& context, DurableOperationKind kind,
                                           std::string title) {
    DurableOperationRecord record;
    record.id = UUID::random();
    record.kind = kind;
    record.state = DurableOperationState::completed;
    record.title = std::move(title);
    record.createdAt = Date::now();
    // Both later times copy createdAt instead of asking the clock again, so the three stamps are
    // equal and the record shows no duration.
    record.updatedAt = record.createdAt;
    record.completedAt = record.createdAt;
    record.origin = context.origin();
    record.isInstantaneous = true;
    return record;
}

void requireLinkedBasesStopped(const LibraryContext& context, const VMItem& vm, const std::string& action) {
    const std::string id = vmIDOf(vm.config);
    // A seam that isn't set counts as "not running". The runner is checked first, so a VM with
    // both a live runner and an installation gets the shut-down message.
    if (context.liveRunner && context.liveRunner(id))
        throw ServiceError::usage(action + " needs " + inQuotes(vm.config.name) + " to be shut down first.");
    if (context.installInProgress && context.installInProgress(id))
        throw ServiceError::usage(action + " has to wait until macOS finishes installing on " +
                                  inQuotes(vm.config.name) + ".");
}

void requireNoSavedSession(const VMItem& vm, const std::string& action) {
    VMStateGuards::requireNoSavedSession(vm.libraryItem(), action);
}

LibraryScan libraryScanOf(const LibraryContext& context) {
    // The closure holds a reference, so the context has to outlive the returned scan. An empty
    // library gives an empty vector; nullopt is never returned here.
    return [&context]() -> std::optional<std::vector<LibraryItem>> {
        std::vector<LibraryItem> items;
        for (const auto& item : context.scanLibrary().items) items.push_back(item.libraryItem());
        return items;
    };
}

VMStateGuards stateGuards(const LibraryContext& context) {
    GuardSeams seams;
    seams.scan = libraryScanOf(context);
    // The list handed in is ignored because it carries no scan issues; a second scan fetches them.
    // Like libraryScanOf, this closure needs the context to outlive the guards.
    seams.unseenStorageWarning = [&context](const std::vector<LibraryItem>&) {
        const auto scan = context.scanLibrary();
        return unseenStorageWarning(scan.issues);
    };
    return VMStateGuards(std::move(seams));
}

void trashOrDelete(const fs::path& file) {
    try {
        platform::trashItem(file);
        // Leaves only when the Trash took the file; an exception falls through to the deletion
        // below.
        return;
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    // The error_code overload reports file system failures through its argument instead of
    // throwing. A folder goes with its contents, and a path that is already gone is no error.
    fs::remove_all(file, ignored);
}

// The bundle of the VM that owns a base layer of another VM's boot disk.
std::filesystem::path ownerBundle(const LibraryContext& context, const VMItem& vm, const UUID& owner) {
    // Matches on the id, so renaming the owner or moving its bundle within the scanned roots
    // doesn't break the lookup.
    for (const auto& item : context.scanLibrary().items)
        if (item.config.id == owner) return item.bundleURL;
    throw ServiceError::notFound("The boot disk of " + inQuotes(vm.config.name) + " reads a layer of the VM " +
                                 owner.string() + ", which is missing.");
}

}  // namespace corvane::service
