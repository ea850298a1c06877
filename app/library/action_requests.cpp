/*
 * Turns what a service request or a library reload throws into text that a caller can show. A sent
 * request leaves either a response or an error text, from which one message is worked out, and a
 * snapshot response can be decoded further. Cancellation stays an exception throughout.
 */
#include "app/library/action_requests.h"

#include <exception>
#include <system_error>

#include "app/library/vm_library.h"
#include "base/json_coding.h"
#include "platform/dispatch/task.h"

namespace corvane::app {

std::optional<std::string> SentAction::failure(std::string_view fallback) const
{
    // No response means that the send threw, so `error` was filled in.
    if (!response) return error;
    if (response->ok) return std::nullopt;
    // A refusal with an empty text says nothing: the fallback does.
    if (response->error && !response->error->empty()) return *response->error;
    return std::string(fallback);
}

asio::awaitable<SentAction> sendActionRequest(CorvaneServiceClient client, CorvaneRequest request, double timeout)
{
    SentAction sent;
    try {
        sent.response = co_await client.send(std::move(request), timeout);
    } catch (const std::system_error& error) {
        // Tested before the error becomes text; otherwise the caller would take a cancelled task
        // for a failed request and carry on.
        if (dispatch::isCancellation(error)) throw;
        sent.error = error.what();
    } catch (const std::exception& error) {
        sent.error = error.what();
    }
    co_return sent;
}

std::optional<SnapshotMutationPayload> snapshotMutation(const CorvaneResponse& response)
{
    if (!response.resultData) return std::nullopt;
    try {
        return decodeJSON<SnapshotMutationPayload>(response.resultData->data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

asio::awaitable<std::optional<std::string>> reloadCatching(VMLibrary& library, bool includeSnapshots)
{
    try {
        co_await library.reloadLibrary(includeSnapshots);
    } catch (const std::system_error& error) {
        if (dispatch::isCancellation(error)) throw;
        co_return std::string(error.what());
    } catch (const std::exception& error) {
        co_return std::string(error.what());
    }
    co_return std::nullopt;
}

}  // namespace corvane::app
