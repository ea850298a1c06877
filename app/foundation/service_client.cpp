#include "app/foundation/service_client.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <set>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "app/foundation/control_plane_log.h"
#include "app/foundation/service_launcher.h"
#include "app/foundation/signing_identity.h"
#include "app/foundation/vm_states_reader.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/error.h"
#include "platform/foundation/folders.h"
#include "platform/xpc/xpc.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/control_interface.h"
#include "protocol/requests/protocol_coder.h"

namespace corvane::app {

namespace {

using namespace std::chrono_literals;

// Time-outs beyond a century are refused: no caller means them, and the
// dispatch clock's count would overflow.
constexpr double kLongestTimeout = 100.0 * 365 * 24 * 3600;

const std::set<std::string_view, std::less<>>& repeatSafeKinds() {
    static const std::set<std::string_view, std::less<>> kinds{
        "library", "show", "checkStart", "start", "stop", "powerOff", "suspend", "pause", "resume",
        "showWindow", "hideWindow", "captureFrame", "guestInfo", "cancelTransfer", "listUSB",
        "networkAttachmentStates", "memoryBalloonStatus", "setMemoryBalloonTarget", "trimDisk",
        "listOperations", "activityHistory", "operationStatus", "cancelOperation", "listSnapshots",
        "cancelSnapshot", "nvramVariables", "markBootedOnce", "setIsTemplate", "setAutoStart",
        "installStatus", "ping", "status", "agentStatus", "xpcServiceName", "list", "cloudImages"};
    return kinds;
}

// The first of the outcomes of one exchange; later ones find the box empty.
struct ContinuationBox {
    std::mutex lock;
    std::function<void(std::exception_ptr, xpc::Data)> continuation;
    // The exchange's time-out, withdrawn by the first outcome so that an
    // answered request leaves no timer to wake the program later.
    dispatch::ScheduledWork timeout;
    bool resolved = false;

    void resolve(std::exception_ptr error, xpc::Data data = {}) {
        std::function<void(std::exception_ptr, xpc::Data)> taken;
        dispatch::ScheduledWork withdrawn;
        {
            std::lock_guard guard(lock);
            taken = std::exchange(continuation, nullptr);
            resolved = true;
            withdrawn = std::exchange(timeout, {});
        }
        withdrawn.cancel();
        if (taken) taken(std::move(error), std::move(data));
    }
    void setTimeout(dispatch::ScheduledWork work) {
        {
            std::lock_guard guard(lock);
            if (!resolved) {
                timeout = std::move(work);
                return;
            }
        }
        work.cancel();
    }
};

bool isCocoaError(const std::exception_ptr& error, long code) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::Error& failure) {
        return failure.domain() == xpc::kCocoaErrorDomain && failure.code() == code;
    } catch (...) {
        return false;
    }
}

bool isTimeout(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const XPCConnectionError& failure) {
        return failure.kind() == XPCConnectionError::Kind::timedOut;
    } catch (...) {
        return false;
    }
}

constexpr long kInterrupted = static_cast<long>(xpc::XPCErrorCode::connectionInterrupted);
constexpr long kInvalid = static_cast<long>(xpc::XPCErrorCode::connectionInvalid);

void checkTimeout(double timeout) {
    if (!std::isfinite(timeout) || timeout < 0 || timeout > kLongestTimeout)
        throw std::invalid_argument(
            "A request to CorvaneService needs a time-out of a finite number of seconds, at most a century; "
            "choose a shorter wait and try again.");
}

// Waits for the reply of one exchange on `connection` (not yet resumed).
asio::awaitable<xpc::Data> sendTypedXPC(std::shared_ptr<xpc::Connection> connection, xpc::Data envelope,
                                        std::string name, double timeout) {
    auto initiation = [connection, envelope = std::move(envelope), name, timeout](auto handler) mutable {
        auto box = std::make_shared<ContinuationBox>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        box->continuation = [shared](std::exception_ptr error, xpc::Data data) {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, error = std::move(error), data = std::move(data)]() mutable {
                auto cancellation = asio::get_associated_cancellation_slot(*shared);
                if (cancellation.is_connected()) cancellation.clear();
                (*shared)(std::move(error), std::move(data));
            });
        };
        // Cancelling the calling task ends the exchange: the invalidation
        // handler then answers the wait.
        if (slot.is_connected()) {
            std::weak_ptr<xpc::Connection> weak = connection;
            slot.assign([weak](asio::cancellation_type) {
                if (auto alive = weak.lock()) alive->invalidate();
            });
        }
        std::weak_ptr<ContinuationBox> weakBox = box;
        // A connection that ends without ever having reached its peer was
        // refused outright (nobody serves the name and no job advertises it):
        // that is the platform's own error for an invalid connection, which
        // the retry loop tells apart from a connection lost on the way.
        std::weak_ptr<xpc::Connection> weakConnection = connection;
        connection->setInvalidationHandler([box, name, weakConnection] {
            const auto alive = weakConnection.lock();
            if (alive && !alive->peer()) {
                box->resolve(std::make_exception_ptr(
                    xpc::connectionError(xpc::XPCErrorCode::connectionInvalid, alive->serviceName())));
                return;
            }
            box->resolve(std::make_exception_ptr(XPCConnectionError(
                XPCConnectionError::Kind::invalidated, "XPC connection invalidated for '" + name + "'.")));
        });
        connection->setInterruptionHandler([weakBox, name] {
            if (auto alive = weakBox.lock())
                alive->resolve(std::make_exception_ptr(XPCConnectionError(
                    XPCConnectionError::Kind::interrupted, "XPC connection interrupted for '" + name + "'.")));
        });
        // Asked for before the connection starts, so that its start and the
        // call reach the connection's queue as one piece of work. The
        // connection ends as soon as the one reply is in, on its own queue:
        // ended later from the caller's queue, it would cost another wake-up.
        connection->call(
            std::string(kSendRequestMethod), std::move(envelope),
            [box, weakConnection](xpc::Data reply) {
                box->resolve(nullptr, std::move(reply));
                if (const auto alive = weakConnection.lock()) alive->invalidate();
            },
            [box](const platform::Error& error) { box->resolve(std::make_exception_ptr(error)); });
        connection->resume();
        const auto delay = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(timeout));
        box->setTimeout(dispatch::asyncAfter(dispatch::Queue::global(), delay, [weakBox, name, timeout] {
            if (auto alive = weakBox.lock())
                alive->resolve(std::make_exception_ptr(XPCConnectionError(
                    XPCConnectionError::Kind::timedOut,
                    "CorvaneService XPC request '" + name + "' timed out after " +
                        std::to_string(static_cast<long long>(timeout)) + "s.")));
        }));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, xpc::Data)>(
        std::move(initiation), asio::use_awaitable);
}

// The pause between two sends; a cut-short one ends the loop with `error`.
asio::awaitable<bool> pause(dispatch::Duration delay) {
    try {
        co_await dispatch::sleepFor(delay);
        co_return !dispatch::isCancelled();
    } catch (const std::system_error&) {
        co_return false;
    }
}

// A blocking launcher check, on a task of its own that the caller's
// cancellation doesn't end.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> detached(F fn) {
    auto body = [](F work) -> asio::awaitable<std::invoke_result_t<F&>> {
        co_return co_await dispatch::runBlocking(std::move(work));
    };
    auto task = dispatch::spawn(dispatch::Queue::global(), body(std::move(fn)));
    co_return co_await task.value();
}

}  // namespace

CorvaneServiceClient::CorvaneServiceClient()
    : CorvaneServiceClient(Launcher{[](bool settle) { return ControlServiceLauncher::launchIfNeeded(settle); },
                                    [] { return ControlServiceLauncher::isAgentInstalled(); },
                                    [] { return ControlServiceLauncher::agentStatus(); }}) {}

CorvaneServiceClient::CorvaneServiceClient(Launcher launcher) : launcher_(std::move(launcher)) {}

std::string CorvaneServiceClient::requestName(const CorvaneRequest& request) {
    return std::string(request.caseName());
}

bool CorvaneServiceClient::isRepeatSafe(const CorvaneRequest& request) {
    return repeatSafeKinds().contains(request.caseName());
}

bool CorvaneServiceClient::isConnectionError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const XPCConnectionError&) {
        return true;
    } catch (...) {
    }
    return isCocoaError(error, kInterrupted) || isCocoaError(error, kInvalid);
}

bool CorvaneServiceClient::isLostConnection(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const XPCConnectionError& failure) {
        return failure.kind() != XPCConnectionError::Kind::timedOut;
    } catch (...) {
    }
    return isCocoaError(error, kInterrupted) || isCocoaError(error, kInvalid);
}

std::string CorvaneServiceClient::serviceLogPath() {
    return (platform::corvaneSupportDirectory() / "logs" / "CorvaneService.log").string();
}

namespace {

CorvaneServiceStatus reachableStatus(const ServiceInfoPayload& info, const CorvaneServiceClient::Launcher& launcher) {
    CorvaneServiceStatus status;
    status.isReachable = true;
    status.service = info.service;
    status.pid = info.pid;
    status.executablePath = info.executablePath;
    status.vmRoot = info.vmRoot;
    status.startedAt = info.startedAt;
    status.protocolVersion = info.protocolVersion;
    status.buildVersion = info.buildVersion;
    status.pendingStorageRoots = info.pendingStorageRoots.value_or(std::vector<std::string>{});
    status.logPath = info.logPath.value_or(CorvaneServiceClient::serviceLogPath());
    status.guiLogPath = guiLogPath().string();
    status.vmCount = info.vmCount.value_or(0);
    status.runnerCount = info.runnerCount.value_or(0);
    status.launchAgentInstalled = info.launchAgentInstalled.value_or(false);
    status.launchAgentStatus = info.launchAgentStatus ? *info.launchAgentStatus
                                                      : (launcher.agentStatus ? launcher.agentStatus()
                                                                               : std::string("unknown"));
    status.xpcServiceName = info.xpcServiceName.value_or(std::string(kControlServiceName));
    return status;
}

}  // namespace

// The coroutines take the launcher by value: a client is a value that may be
// gone before the exchange it started ends.
namespace {

asio::awaitable<CorvaneResponse> sendEnvelopeWith(CorvaneRequest request, double timeout) {
    const std::string name = CorvaneServiceClient::requestName(request);
    checkTimeout(timeout);
    const std::string bytes = CorvaneProtocolCoder::encodeRequest(request, timeout);
    auto connection = xpc::Connection::toService(std::string(kControlServiceName));
    // A socket queue: the thread that the reply wakes reads it and hands it
    // on, where the pool would first wake a second thread to wait for the
    // next socket event in its place.
    connection->setQueue(dispatch::Queue::socketSerial("com.halvorn.corvane.request"));
    // A copy signed by the maker takes replies only from the maker's service.
    if (isSignedByMakerTeam()) connection->setCodeSigningRequirement(serviceRequirement());
    std::exception_ptr failure;
    CorvaneResponse response;
    try {
        const xpc::Data reply =
            co_await sendTypedXPC(connection, xpc::Data(bytes.begin(), bytes.end()), name, timeout);
        response = decodeResponse(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
    } catch (...) {
        failure = std::current_exception();
    }
    // Usually ended already, when its reply came.
    if (!connection->isInvalidated()) connection->invalidate();
    if (failure) std::rethrow_exception(failure);
    co_return response;
}

asio::awaitable<CorvaneResponse> sendRetryingWith(CorvaneServiceClient::Launcher launcher, CorvaneRequest request,
                                                  double timeout) {
    using Client = CorvaneServiceClient;
    const std::string name = Client::requestName(request);
    const bool repeatSafe = Client::isRepeatSafe(request);
    checkTimeout(timeout);
    std::exception_ptr error;
    try {
        co_return co_await sendEnvelopeWith(request, timeout);
    } catch (...) {
        error = std::current_exception();
    }
    if (isTimeout(error)) std::rethrow_exception(error);
    if (!repeatSafe && !isCocoaError(error, kInvalid)) std::rethrow_exception(error);
    if (dispatch::isCancelled()) std::rethrow_exception(error);

    auto launch = launcher.launchIfNeeded;
    auto work = [launch] { return launch ? launch(true) : false; };
    (void)co_await detached(std::move(work));

    static constexpr std::array<dispatch::Duration, 3> kDelays{1s, 2s, 3s};
    for (std::size_t counter = 0;; ++counter) {
        try {
            co_return co_await sendEnvelopeWith(request, timeout);
        } catch (...) {
            error = std::current_exception();
        }
        if (!Client::isLostConnection(error)) std::rethrow_exception(error);
        if (repeatSafe ? counter >= 3 : (!isCocoaError(error, kInvalid) || counter >= 3))
            std::rethrow_exception(error);
        const auto delay = kDelays[counter];
        auto installed = launcher.isAgentInstalled;
        auto work = [installed] { return installed ? installed() : false; };
        if (!co_await detached(std::move(work)))
            std::rethrow_exception(error);
        controlPlaneLog("'" + name + "' lost its connection while the service is starting or restarting; trying again in " +
                        durationText(std::chrono::duration<double>(delay).count()) + ".");
        if (!co_await pause(delay)) std::rethrow_exception(error);
    }
}

asio::awaitable<CorvaneResponse> sendWith(CorvaneServiceClient::Launcher launcher, CorvaneRequest request,
                                          double timeout) {
    CorvaneResponse response = co_await sendRetryingWith(std::move(launcher), std::move(request), timeout);
    if (response.ok || response.error != kUntypedEnvelopeReply) co_return response;
    std::optional<std::string> build;
    try {
        auto request = CorvaneRequest::make<RequestKind::ping>({});
        const CorvaneResponse probe = co_await sendEnvelopeWith(std::move(request), 5);
        build = probe.decodeResult<ServiceInfoPayload>().buildVersion;
    } catch (const std::exception&) {
        build.reset();
    }
    co_return CorvaneResponse::failure(CorvaneProtocolCoder::staleServiceMessage(build));
}

// One exchange; a service that can't read the request gets the stale-service
// text as `send` gives it.
asio::awaitable<CorvaneResponse> sendOnceWith(CorvaneServiceClient::Launcher launcher, CorvaneRequest request,
                                              double timeout) {
    CorvaneResponse response = co_await sendEnvelopeWith(request, timeout);
    if (response.ok || response.error != kUntypedEnvelopeReply) co_return response;
    co_return co_await sendWith(std::move(launcher), std::move(request), timeout);
}

asio::awaitable<CorvaneServiceStatus> statusWith(CorvaneServiceClient::Launcher launcher, double timeout,
                                                 bool once) {
    ServiceInfoPayload info;
    try {
        auto request = CorvaneRequest::make<RequestKind::status>({});
        // Not one conditional expression of two awaits: GCC 12 destroys a
        // temporary of it twice (a double free at the first status).
        CorvaneResponse response;
        if (once) response = co_await sendOnceWith(launcher, std::move(request), timeout);
        else response = co_await sendWith(launcher, std::move(request), timeout);
        info = response.decodeResult<ServiceInfoPayload>();
    } catch (const std::exception& error) {
        const std::string description = error.what();
        controlPlaneLog("Status refresh failed: " + description);
        co_return CorvaneServiceClient(launcher).localStatus(description);
    }
    co_return reachableStatus(info, launcher);
}

asio::awaitable<std::map<UUID, runtime::VMRuntimeState>> vmStatesWith(CorvaneServiceClient::Launcher launcher,
                                                                       std::shared_ptr<VMStatesReader> reader,
                                                                       bool once) {
    auto request = CorvaneRequest::make<RequestKind::list>({});
    CorvaneResponse response;
    if (once) response = co_await sendOnceWith(std::move(launcher), std::move(request), 30);
    else response = co_await sendWith(std::move(launcher), std::move(request), 30);
    co_return reader->read(resultBytesOrThrow(response));
}

}  // namespace

asio::awaitable<CorvaneResponse> CorvaneServiceClient::send(CorvaneRequest request, double timeout) const {
    return sendWith(launcher_, std::move(request), timeout);
}

asio::awaitable<CorvaneResponse> CorvaneServiceClient::sendRetrying(CorvaneRequest request, double timeout) const {
    return sendRetryingWith(launcher_, std::move(request), timeout);
}

asio::awaitable<CorvaneResponse> CorvaneServiceClient::sendEnvelope(CorvaneRequest request, double timeout) const {
    return sendEnvelopeWith(std::move(request), timeout);
}

asio::awaitable<CorvaneServiceStatus> CorvaneServiceClient::status(double timeout) const {
    return statusWith(launcher_, timeout, false);
}

asio::awaitable<CorvaneServiceStatus> CorvaneServiceClient::statusOnce(double timeout) const {
    return statusWith(launcher_, timeout, true);
}

asio::awaitable<std::map<UUID, runtime::VMRuntimeState>> CorvaneServiceClient::vmStates() const {
    return vmStatesWith(launcher_, std::make_shared<VMStatesReader>(), false);
}

// The reply resumes the caller on its own queue, where the reader is read:
// a reader shared by several callers is read by one of them at a time when
// they all run on one serial queue (the library's on the main queue).
asio::awaitable<std::map<UUID, runtime::VMRuntimeState>> CorvaneServiceClient::vmStates(
    std::shared_ptr<VMStatesReader> reader) const {
    return vmStatesWith(launcher_, std::move(reader), false);
}

asio::awaitable<std::map<UUID, runtime::VMRuntimeState>> CorvaneServiceClient::vmStatesOnce(
    std::shared_ptr<VMStatesReader> reader) const {
    return vmStatesWith(launcher_, std::move(reader), true);
}

CorvaneServiceStatus CorvaneServiceClient::localStatus(std::optional<std::string> lastError) const {
    CorvaneServiceStatus status;
    status.isReachable = false;
    status.service = "CorvaneService";
    status.logPath = serviceLogPath();
    status.guiLogPath = guiLogPath().string();
    status.lastError = std::move(lastError);
    status.launchAgentInstalled = launcher_.isAgentInstalled ? launcher_.isAgentInstalled() : false;
    status.launchAgentStatus = launcher_.agentStatus ? launcher_.agentStatus() : std::string("unknown");
    status.xpcServiceName = std::string(kControlServiceName);
    return status;
}

}  // namespace corvane::app
