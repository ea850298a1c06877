#include "app/main/control_plane_restart.h"

#include <chrono>
#include <exception>
#include <string>

#include "app/library/vm_library.h"
#include "platform/dispatch/task.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "runner/runtime/vm_error.h"

namespace corvane::app {

namespace {

constexpr auto kSettle = std::chrono::milliseconds(500);

std::string drainingMessage(std::int64_t count)
{
    return "It is finishing " + std::to_string(count) + " operation" + (count == 1 ? "" : "s") +
           " (a clone, export or similar) first, then restarts by itself. Running VMs are unaffected.";
}

}  // namespace

bool restartOrLaunchControlService(const RestartHooks& hooks)
{
    if (hooks.restart && hooks.restart()) return true;
    return hooks.launchIfNeeded && hooks.launchIfNeeded(true);
}

asio::awaitable<void> restartControlPlane(VMLibrary& library, RestartHooks hooks)
{
    std::optional<ServiceInfoPayload> reply;
    try {
        auto request = CorvaneRequest::make<RequestKind::shutdown>({});
        const auto response =
            co_await library.client().send(std::move(request), 30);
        if (response.ok) reply = response.decodeResult<ServiceInfoPayload>();
    } catch (const std::system_error& error) {
        if (dispatch::isCancellation(error)) throw;
    } catch (const std::exception&) {
    }
    if (reply && reply->state == "draining") {
        library.setLastNotice(LibraryNotice{"The background service restarts when its current work is done",
                                            drainingMessage(reply->activeRequests.value_or(1))});
        co_return;
    }

    co_await dispatch::sleepFor(kSettle);
    auto work = [hooks] { return restartOrLaunchControlService(hooks); };
    const bool restarted = co_await dispatch::runBlocking(std::move(work));
    if (restarted) {
        co_await dispatch::sleepFor(kSettle);
        if (hooks.refreshServiceStatus) co_await hooks.refreshServiceStatus(30);
        try {
            co_await library.reloadLibrary(true);
        } catch (const std::system_error& error) {
            if (dispatch::isCancellation(error)) throw;
        } catch (const std::exception&) {
        }
        co_return;
    }
    const auto failure = runtime::VMError::serviceFailed(kServiceRestartFailed);
    library.setServiceStatus(library.client().localStatus(failure.localizedDescription()));
    library.presentError(failure.localizedDescription());
}

}  // namespace corvane::app
