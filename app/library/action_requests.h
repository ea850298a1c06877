// What the library's snapshot and task-history actions share: one request
// whose transport failure becomes a text instead of an exception, a library
// reload whose failure does the same, and the snapshot requests' reply. A cancellation of the task
// still comes out as the cancellation error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/foundation/service_client.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::app {

class VMLibrary;

// A snapshot taken for the user and one taken before a revert alike.
inline constexpr double kSnapshotTakeTimeout = 300;
inline constexpr std::string_view kSnapshotFailedText = "CorvaneService snapshot failed.";

struct SentAction {
    std::optional<CorvaneResponse> response;  // none when the send threw
    std::string error;                        // the thrown error's description

    // None for an ok reply; otherwise the thrown error's description, the
    // reply's `error`, or `fallback` when the refusal carries none or an
    // empty one.
    std::optional<std::string> failure(std::string_view fallback) const;
};

// The client is a copy held by the request itself, so a library that goes
// away meanwhile leaves it intact.
asio::awaitable<SentAction> sendActionRequest(CorvaneServiceClient client, CorvaneRequest request, double timeout);

// The reply of a take or revert; none when it doesn't decode.
std::optional<SnapshotMutationPayload> snapshotMutation(const CorvaneResponse& response);

// None when the reload succeeded, else its error's description.
asio::awaitable<std::optional<std::string>> reloadCatching(VMLibrary& library, bool includeSnapshots);

}  // namespace corvane::app
