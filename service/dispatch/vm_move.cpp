/*
 * Moves a VM's bundle to another storage location in two stages. The first resolves the VM and the
 * destination, prepares the folder and gathers the sizes; the second decides on admission, files a
 * task record, awaits the mover and closes the record with the result. Refusals come before the
 * record is filed, so they leave none. Trouble with the record is swallowed, while the mover's own
 * error reaches the caller.
 */
#include "service/dispatch/vm_move.h"

#include <nlohmann/json.hpp>

#include "models/storage/storage_location.h"
#include "models/storage/storage_location_store.h"
#include "base/json_coding.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "protocol/payloads/vm_payloads.h"
#include "platform/foundation/format_bytes.h"
#include "platform/foundation/volume_capacity.h"
#include "service/core/control_server.h"
#include "protocol/records/console_check.h"
#include "protocol/records/durable_operation.h"
#include "service/core/request_origin.h"
#include "service/core/runner_registry.h"
#include "service/core/service_error.h"
#include "service/dispatch/guest_info.h"
#include "service/dispatch/operation_updates.h"

namespace corvane::service {

std::filesystem::path moveDestinationFolder(const VMMoveRequest& request) {
    return request.vm.config.isTemplate ? request.destination / "Templates" : request.destination;
}

// The context is held by reference across the co_await, so it must outlive the move; the request
// is the coroutine's own.
asio::awaitable<Json> admitAndMoveVM(const VMMoveContext& context, VMMoveRequest request) {
    const std::string vmID = request.vm.config.id.string();
    // Needs both numbers; if either is missing the check is skipped. Exactly as many free bytes as
    // the bundle needs is enough.
    if (request.availableBytes && request.bundleBytes && *request.availableBytes < *request.bundleBytes)
        throw ServiceError::usage("Not enough free space at the destination (" +
                                  platform::formatByteCount(*request.bundleBytes) + " needed).");
    const bool running =
        context.isRunning ? context.isRunning(vmID) : RunnerRegistry().record(vmID).has_value();
    if (running && !request.warm) throw ServiceError::usage("Stop the VM before moving it, or use warm migration.");
    // A stopped VM has no session to restore, so a warm request for one skips the console check
    // and goes on.
    if (running && request.warm) {
        const std::optional<std::string> reason = context.consoleSession ? context.consoleSession()
                                                                         : checkConsoleSession();
        if (reason)
            throw ServiceError::usage(*reason + ", and a warm move ends by restoring the VM's session, which macOS "
                                                "only allows while you're logged in at the Mac and it's unlocked. "
                                                "Unlock it and try again, or stop the VM and move it cold.");
    }

    const std::string detail = "To " + request.destination.filename().string();
    // Stays empty when there is no updates object or the record couldn't be written. The close
    // step below then does nothing and the move runs without a record.
    std::optional<UUID> recordID;
    if (context.updates) {
        DurableOperationRecord record;
        record.id = UUID::random();
        record.vmID = vmID;
        record.kind = DurableOperationKind::migrate;
        record.state = DurableOperationState::running;
        record.title = request.warm ? "Move VM (warm)" : "Move VM";
        record.detail = detail;
        record.createdAt = record.updatedAt = Date::now();
        record.origin = currentTaskOrigin.get().value_or(TaskOrigin::gui);
        record.vmName = request.vm.config.name;
        try {
            recordID = context.updates->update(record).id;
        } catch (const std::exception&) {
        }
    }
    // Swallows its errors, so a record that can't be changed neither fails a finished move nor
    // hides the mover's error.
    const auto close = [&](const OperationStore::Change& change) {
        if (!recordID) return;
        try {
            context.updates->mutate(*recordID, change);
        } catch (const std::exception&) {
        }
    };

    Json payload;
    // Keeps the exception so that the record can be closed first and the same exception, with its
    // type, thrown on afterwards.
    std::exception_ptr failure;
    try {
        payload = co_await context.moveBundle(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        std::string text;
        // Rethrown just to get a message out of it. The platform's error is tried first for its
        // localized text; a type that neither handler knows leaves the text empty.
        try {
            std::rethrow_exception(failure);
        } catch (const platform::Error& error) {
            text = error.localizedDescription();
        } catch (const std::exception& error) {
            text = error.what();
        } catch (...) {
        }
        close([&](DurableOperationRecord& record) {
            record.state = DurableOperationState::failed;
            record.detail = "Failed";
            record.errorMessage = text;
        });
        std::rethrow_exception(failure);
    }
    close([&](DurableOperationRecord& record) {
        record.state = DurableOperationState::completed;
        record.detail = detail;
        record.fractionCompleted = 1.0;
    });
    co_return payload;
}

// The link's own status is tested, so files of 3 and 5 bytes beside a link to a big file give 8.
std::int64_t bundleSizeBytes(const std::filesystem::path& bundle) {
    namespace fs = std::filesystem;
    std::int64_t total = 0;
    for (fs::recursive_directory_iterator it(bundle), end; it != end; ++it) {
        // Each entry as it is: a link counts as nothing and isn't followed.
        if (fs::is_regular_file(it->symlink_status())) total += static_cast<std::int64_t>(it->file_size());
    }
    return total;
}

asio::awaitable<Json> handleMigrateVM(const VMMigrateContext& context, std::string vmID,
                                      std::string destinationLocationID, bool warm) {
    if (!context.move.moveBundle) throw ServiceError::usage(notAvailableYetMessage("migrateVM"));
    VMMoveRequest request;
    request.vm = resolveScannedVM(vmID, context.scan);
    request.warm = warm;

    // The destination pointer below points into this registry, which therefore has to stay in
    // place until the end of the coroutine.
    const StorageLocationRegistry registry =
        context.locations ? context.locations() : StorageLocationStore::loadRegistry();
    const std::optional<UUID> destinationID = UUID::parse(destinationLocationID);
    const StorageLocation* destination = nullptr;
    // An id that isn't a UUID matches no location and ends in the same refusal as an unknown one.
    for (const StorageLocation& location : registry.locations)
        if (destinationID && location.id == *destinationID) destination = &location;
    if (!destination) throw ServiceError::usage("Unknown destination storage location.");
    request.destination = destination->url;

    // Already there (a template in the location's Templates folder too):
    // nothing to move and nothing to record.
    const std::optional<StorageLocation> current = StorageLocationStore::locationOfBundle(request.vm.bundle, registry);
    if (current && current->id == destination->id) {
        VMMutationPayload unchanged;
        unchanged.state = "migrated";
        unchanged.vmID = request.vm.config.id.string();
        unchanged.bundlePath = request.vm.bundle.string();
        co_return toJSON(unchanged);
    }

    // From here on the folder may differ from the location's own: a template for /Volumes/Disk
    // goes to /Volumes/Disk/Templates. It is created before the capacity is asked for, since that
    // question is about this folder.
    const std::filesystem::path folder = moveDestinationFolder(request);
    std::error_code made;
    // A folder that already exists is no error here; a real failure is thrown below with the
    // folder's path.
    std::filesystem::create_directories(folder, made);
    if (made) throw platform::FileError::fromErrno(made.value(), folder, "create the folder");

    request.availableBytes = context.availableCapacity ? context.availableCapacity(folder)
                                                       : platform::availableCapacityForImportantUsage(folder);
    // Without a known capacity there is nothing to compare with, so the walk over the bundle is
    // spared and the admission skips its space check.
    if (request.availableBytes) {
        const std::filesystem::path bundle = request.vm.bundle;
        // The closure owns its copy of the path, so the measuring doesn't depend on the request.
        auto measure = [bundle] { return bundleSizeBytes(bundle); };
        request.bundleBytes = co_await offPool(std::move(measure));
    }
    Json payload = co_await admitAndMoveVM(context.move, std::move(request));
    co_return payload;
}

}  // namespace corvane::service
