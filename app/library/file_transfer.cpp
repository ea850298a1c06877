// Files sent from the Mac into a running guest. The VM's runner copies them;
// here is the progress entry that stands for the transfer until the
// service's transfer events take it over, and its cancellation.
#include <exception>
#include <string>

#include "app/library/operation_progress.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "platform/dispatch/task.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::app {

namespace {

constexpr double kTransferTimeout = 30;
constexpr double kTransferCancelTimeout = 10;

std::string transferDetail(const std::vector<std::filesystem::path>& files)
{
    if (files.size() == 1) return files.front().filename().string();
    return std::to_string(files.size()) + " items";
}

}  // namespace

asio::awaitable<void> VMLibrary::transferFiles(UUID vmID, std::vector<std::filesystem::path> files)
{
    const auto target = record(vmID);
    if (!target || files.empty()) co_return;
    const UUID operationID = UUID::random();
    const UUID recordID = target->id();
    std::weak_ptr<int> alive = lifetime_;
    // The entry outlives a released library in the views that hold it; its
    // cancel then does nothing.
    auto cancel = [this, alive, recordID, operationID] {
        dispatch::spawn(dispatch::Queue::main(), [](VMLibrary* library, std::weak_ptr<int> alive, UUID vm,
                                                    UUID operation) -> asio::awaitable<void> {
            if (alive.expired()) co_return;
            co_await library->cancelTransfer(vm, operation);
        }(this, alive, recordID, operationID));
    };
    auto progress = std::make_shared<VMOperationProgress>(operationID, recordID, "Sending to VM",
                                                          transferDetail(files), std::nullopt, true, std::nullopt,
                                                          std::move(cancel));
    // Filed before anything is sent, so it shows at once.
    trackOperationProgress(progress);

    RequestArguments<RequestKind::transferFiles> arguments;
    arguments.selector = recordID.string();
    for (const auto& file : files) arguments.paths.push_back(file.string());
    arguments.operationID = operationID.string();
    std::string message;
    transfersAwaitingReply_[operationID] = false;
    try {
        const auto response =
            co_await service_->client_.send(CorvaneRequest::make<RequestKind::transferFiles>(std::move(arguments)),
                                  kTransferTimeout);
        if (alive.expired()) co_return;
        const auto awaiting = transfersAwaitingReply_.extract(operationID);
        if (response.ok) {
            // The reply's text never replaces what an event already said.
            if (awaiting.empty() || !awaiting.mapped()) progress->setDetail("Waiting for transfer progress...");
            co_return;
        }
        message = response.error.value_or("CorvaneService file transfer failed.");
    } catch (const std::exception& failure) {
        message = failure.what();
    }
    if (alive.expired()) co_return;
    transfersAwaitingReply_.erase(operationID);
    progress->fail(message);
    presentError(std::move(message));
}

asio::awaitable<void> VMLibrary::cancelTransfer(UUID vmID, std::optional<UUID> operationID)
{
    std::string message;
    try {
        auto request = CorvaneRequest::make<RequestKind::cancelTransfer>(
            {vmID.string(), operationID ? std::optional(operationID->string()) : std::nullopt});
        const auto response = co_await service_->client_.send(std::move(request), kTransferCancelTimeout);
        // The service's events end the entry.
        if (response.ok) co_return;
        message = response.error.value_or("CorvaneService transfer cancel failed.");
    } catch (const std::exception& failure) {
        message = failure.what();
    }
    if (const auto entry = operationProgress(operationID)) entry->fail(message);
    presentError(std::move(message));
}

}  // namespace corvane::app
