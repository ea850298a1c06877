#include "service/dispatch/vm_move.h"

#include <nlohmann/json.hpp>

#include "platform/foundation/error.h"
#include "platform/foundation/format_bytes.h"
#include "protocol/records/console_check.h"
#include "protocol/records/durable_operation.h"
#include "service/core/request_origin.h"
#include "service/core/runner_registry.h"
#include "service/core/service_error.h"
#include "service/dispatch/operation_updates.h"

namespace corvane::service {

asio::awaitable<Json> admitAndMoveVM(const VMMoveContext& context, VMMoveRequest request) {
    const std::string vmID = request.vm.config.id.string();
    if (request.availableBytes && request.bundleBytes && *request.availableBytes < *request.bundleBytes)
        throw ServiceError::usage("Not enough free space at the destination (" +
                                  platform::formatByteCount(*request.bundleBytes) + " needed).");
    const bool running =
        context.isRunning ? context.isRunning(vmID) : RunnerRegistry().record(vmID).has_value();
    if (running && !request.warm) throw ServiceError::usage("Stop the VM before moving it, or use warm migration.");
    if (running && request.warm) {
        const std::optional<std::string> reason = context.consoleSession ? context.consoleSession()
                                                                         : checkConsoleSession();
        if (reason)
            throw ServiceError::usage(*reason + ", and a warm move ends by restoring the VM's session, which macOS "
                                                "only allows while you're logged in at the Mac and it's unlocked. "
                                                "Unlock it and try again, or stop the VM and move it cold.");
    }

    const std::string detail = "To " + request.destination.filename().string();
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
    const auto close = [&](const OperationStore::Change& change) {
        if (!recordID) return;
        try {
            context.updates->mutate(*recordID, change);
        } catch (const std::exception&) {
        }
    };

    Json payload;
    std::exception_ptr failure;
    try {
        payload = co_await context.moveBundle(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        std::string text;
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

}  // namespace corvane::service
