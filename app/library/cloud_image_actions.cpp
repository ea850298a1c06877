/*
 * Runs the cloud-image, installer and disk actions as coroutines that send a request to the
 * service, then update the library or show an error through it. Every request passes through one
 * helper that catches exceptions and reports a library gone during the wait as a cancellation. The
 * layers above rethrow cancellations before they touch the library again and present other
 * failures. Actions that change images or installers end by fetching the image list afresh, after
 * any library reload they need.
 */
#include "app/library/cloud_image_actions.h"

#include <exception>
#include <set>

#include "app/foundation/control_plane_log.h"
#include "app/foundation/service_client.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "protocol/payloads/install_payloads.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "runner/runtime/vm_error.h"

namespace corvane::app {

namespace {

// The fixed texts of refusals that carry no error of their own.
constexpr std::string_view kFlattenRefused = "Couldn't flatten the disk.";
constexpr std::string_view kPullRefused = "Couldn't get the image.";
constexpr std::string_view kFetchRefused = "Couldn't get the installer.";
constexpr std::string_view kAddRefused = "Couldn't add the installer.";
constexpr std::string_view kDeleteRefused = "Couldn't delete the installer.";
// A trim the runner didn't confirm with a byte count: nothing can be said to
// have been released.
constexpr std::string_view kTrimUnconfirmed =
    "The VM didn't report how much disk space it released, so the trim may not have run; try again while the VM "
    "is running.";

std::string describe(const std::exception_ptr& failure) { return describeFailure(failure); }

// A cancelled task ends as a cancellation; anything else is for the user.
void rethrowIfCancelled(const std::exception_ptr& failure)
{
    if (dispatch::isCancellation(failure)) std::rethrow_exception(failure);
}

// Once sendCatching returns, exactly one member is set, so a caller that finds no `failure` may
// dereference `response` unchecked.
struct Outcome {
    std::optional<CorvaneResponse> response;
    std::exception_ptr failure;
};

// The request goes out on a copy of the library's client; a library gone
// by the time the reply comes ends the action as a cancellation, so nothing
// after the send touches it.
asio::awaitable<Outcome> sendCatching(VMLibrary& library, CorvaneRequest request, double timeout)
{
    Outcome outcome;
    // Taken before the send, because afterwards the reference may dangle and only this handle can
    // tell.
    const auto alive = library.lifetime();
    const CorvaneServiceClient client = library.client();
    try {
        outcome.response = co_await client.send(std::move(request), timeout);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    if (alive.expired()) {
        outcome.response.reset();
        outcome.failure = std::make_exception_ptr(dispatch::cancellationError());
    }
    co_return outcome;
}

// Sends the request of an action that reads no payload: true when the
// service took it; a refusal (its own text, else `refused`) or a failed send
// is shown.
asio::awaitable<bool> sendAction(VMLibrary& library, CorvaneRequest request, double timeout,
                                 std::string_view refused)
{
    const Outcome outcome = co_await sendCatching(library, std::move(request), timeout);
    if (outcome.failure) {
        // Comes before presentError, since a cancellation can mean that the library is gone.
        rethrowIfCancelled(outcome.failure);
        library.presentError(describe(outcome.failure));
        co_return false;
    }
    if (!outcome.response->ok) {
        const auto& error = outcome.response->error;
        library.presentError(
            runtime::VMError::serviceFailed(error ? *error : std::string(refused)).localizedDescription());
        co_return false;
    }
    co_return true;
}

// Sends a request whose reply is decoded as `Payload`; a failure of either
// is shown and gives none.
template <class Payload>
asio::awaitable<std::optional<Payload>> sendDecoding(VMLibrary& library, CorvaneRequest request, double timeout)
{
    Outcome outcome = co_await sendCatching(library, std::move(request), timeout);
    if (!outcome.failure) {
        try {
            co_return outcome.response->template decodeResult<Payload>();
        } catch (...) {
            outcome.failure = std::current_exception();
        }
    }
    // `failure` is set on every path that gets here, whether the send or the decoding threw,
    // because a decoded reply has already returned.
    rethrowIfCancelled(outcome.failure);
    library.presentError(describe(outcome.failure));
    co_return std::nullopt;
}

// The library load after an action; its failure is shown.
asio::awaitable<bool> reloadShowingFailure(VMLibrary& library)
{
    std::exception_ptr failure;
    const auto alive = library.lifetime();
    try {
        co_await library.reloadLibrary(false);
    } catch (...) {
        failure = std::current_exception();
    }
    // Checked before the reload's own result: with the library gone there is nothing to show a
    // failure on, and the caller must not go on to use it.
    if (alive.expired()) throw dispatch::cancellationError();
    if (!failure) co_return true;
    rethrowIfCancelled(failure);
    library.presentError(describe(failure));
    co_return false;
}

// Holds a key in `pullingCloudImages` for the whole of a keyed action.
asio::awaitable<void> keyed(VMLibrary& library, std::string key, asio::awaitable<void> work)
{
    // An asio awaitable doesn't start until it is awaited, so the key is in place before `work`
    // sends anything.
    library.insertPullingCloudImage(key);
    std::exception_ptr failure;
    const auto alive = library.lifetime();
    try {
        co_await std::move(work);
    } catch (...) {
        // Held back until the key is removed, so a failure or a cancellation doesn't leave the key
        // behind in a living library.
        failure = std::current_exception();
    }
    if (!alive.expired()) library.removePullingCloudImage(key);
    if (failure) std::rethrow_exception(failure);
}

// An installer action: the request, then the list whatever came of it.
asio::awaitable<void> sendThenList(VMLibrary& library, CorvaneRequest request, double timeout,
                                   std::string_view refused)
{
    (void)co_await sendAction(library, std::move(request), timeout, refused);
    // Also reached after a refusal or a failed send, which sendAction reports by returning false;
    // a cancellation throws past it.
    co_await refreshCloudImages(library);
}

// Selects a new VM at the top of the VMs when `vmID` reads as one.
void showCreated(VMLibrary& library, const std::optional<std::string>& vmID)
{
    const auto id = vmID ? UUID::parse(*vmID) : std::nullopt;
    // A missing id and one that doesn't parse both stop here, leaving order, category and
    // selection as they were.
    if (!id) return;
    library.moveInVMOrder(*id);
    library.setSidebarCategory(SidebarCategory::vms);
    library.setSelectedVMID(*id);
}

// `Payload` needs a `vmID` that showCreated can take. The VM is selected only after the reply
// decoded and the reload succeeded, so the selection doesn't move to a VM that the library failed
// to load. The image list is refreshed in either case, unless a cancellation is thrown first.
template <class Payload>
asio::awaitable<void> createAndShow(VMLibrary& library, CorvaneRequest request, double timeout)
{
    const auto reply = co_await sendDecoding<Payload>(library, std::move(request), timeout);
    if (reply && co_await reloadShowingFailure(library)) showCreated(library, reply->vmID);
    // A template or a download made on the way shows in the list now.
    co_await refreshCloudImages(library);
}

}  // namespace

// Rethrows to get at the exception's type, which an exception_ptr doesn't expose. `failure` must
// not be null, as rethrowing a null pointer is undefined. A thrown value that isn't a
// std::exception has no text to read and gets the fixed sentence.
std::string describeFailure(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

RecordList linkedCloneDependents(const VMLibrary& library, const UUID& vmID)
{
    return library.records().filtered([&](const LibraryRecord& record) {
        // With `vmID` B, a record whose bases name A and then B is kept, one whose bases name only
        // A is dropped, and B's own record is dropped whatever its layers.
        if (record.config.id == vmID || !record.config.bootDiskLayers) return false;
        for (const auto& base : record.config.bootDiskLayers->bases)
            if (base.vmID && *base.vmID == vmID) return true;
        return false;
    });
}

asio::awaitable<std::optional<std::int64_t>> trimDisk(VMLibrary& library, UUID vmID)
{
    auto request = CorvaneRequest::make<RequestKind::trimDisk>({vmID.string()});
    const auto reply = co_await sendDecoding<LifecyclePayload>(
        library, std::move(request), CloudImageTimeouts::trim);
    if (!reply) co_return std::nullopt;
    // Only a runner that answered ok with a whole byte count trimmed; any
    // other reply would read as "released nothing" while nothing ran.
    const auto& runner = reply->runnerResponse;
    // Only a refusal with a text is shown in the runner's words. One without falls through:
    // `bytes` stays null below and the fixed message is shown.
    if (runner && !runner->ok && runner->error) {
        library.presentError(runtime::VMError::serviceFailed(*runner->error).localizedDescription());
        co_return std::nullopt;
    }
    // Each link is tested before the next is dereferenced, so a missing runner answer, a refusal,
    // a missing result and a missing member all end as null.
    const JSONValue* bytes = runner && runner->ok && runner->result ? runner->result->member("trimmedBytes") : nullptr;
    if (!bytes || !bytes->asInt()) {
        library.presentError(std::string(kTrimUnconfirmed));
        co_return std::nullopt;
    }
    // Zero is a valid answer: it is returned as 0, distinct from the none of a failure.
    co_return *bytes->asInt();
}

asio::awaitable<void> flattenDisk(VMLibrary& library, UUID vmID)
{
    auto request = CorvaneRequest::make<RequestKind::flattenDisk>({vmID.string()});
    if (co_await sendAction(library, std::move(request),
                            CloudImageTimeouts::flatten, kFlattenRefused))
        co_await reloadShowingFailure(library);
}

asio::awaitable<void> refreshCloudImages(VMLibrary& library)
{
    const auto quiet = [&library] { return library.serviceIsStarting() || !library.serviceStatus().isReachable; };
    // Sampled before the send and again after a failure, because the service can change state in
    // between. If it was starting at the send but is reachable when the connection error arrives,
    // the failure is still deferred.
    const bool quietBefore = quiet();
    auto request = CorvaneRequest::make<RequestKind::cloudImages>({});
    Outcome outcome =
        co_await sendCatching(library, std::move(request), CloudImageTimeouts::list);
    if (!outcome.failure) {
        try {
            library.setCloudImages(outcome.response->decodeResult<CloudImagesPayload>());
            co_return;
        } catch (...) {
            outcome.failure = std::current_exception();
        }
    }
    // Must precede the quiet() call below, which reads the library: a library that is gone leaves
    // here as a cancellation.
    rethrowIfCancelled(outcome.failure);
    const std::string description = describe(outcome.failure);
    // Both parts are needed. A connection error with the service up at both moments is shown, and
    // so is another kind of failure even while the service starts.
    if (CorvaneServiceClient::isConnectionError(outcome.failure) && (quietBefore || quiet())) {
        library.cloudImagesRefreshDeferred = true;
        controlPlaneLog("Cloud image list not available yet (" + description +
                        "); asking again once the service answers.");
        co_return;
    }
    library.presentError(description);
}

void refreshCloudImagesIfTemplatesChanged(VMLibrary& library)
{
    const auto& list = library.cloudImages();
    if (!list) return;
    std::set<UUID> held;
    for (const auto& record : library.records())
        if (record.config.isTemplate && record.config.cloudImage) held.insert(record.config.id);
    std::set<UUID> listed;
    for (const auto& entry : list->templates)
        if (const auto id = UUID::parse(entry.id)) listed.insert(*id);
    // Sets make order and duplicates irrelevant. With templates A and B held but only A listed,
    // they differ and the list is fetched again; a listed id that doesn't parse was left out
    // above.
    if (held == listed) return;
    dispatch::spawn(dispatch::Queue::main(), refreshCloudImages(library));
}

asio::awaitable<void> pullCloudImage(VMLibrary& library, std::string source, std::optional<UUID> locationID)
{
    // `source` is copied here because it is moved into the key below.
    requests::PullCloudImage arguments{source, locationID ? std::optional(locationID->string()) : std::nullopt};
    // Captures nothing on purpose of lifetime: a coroutine keeps its parameters in its own frame,
    // while captures live only as long as the lambda object.
    auto work = [](VMLibrary& library, requests::PullCloudImage arguments) -> asio::awaitable<void> {
        if (co_await sendAction(library, CorvaneRequest(std::move(arguments)), CloudImageTimeouts::pull,
                                kPullRefused))
            co_await reloadShowingFailure(library);
        co_await refreshCloudImages(library);
    };
    co_await keyed(library, std::move(source), work(library, std::move(arguments)));
}

asio::awaitable<void> fetchMacOSInstaller(VMLibrary& library, std::string catalogID)
{
    // `catalogID` is copied, as it also serves as the key that marks this fetch while it runs.
    CorvaneRequest fetch(requests::FetchMacOSInstaller{catalogID});
    co_await keyed(library, catalogID,
                   sendThenList(library, std::move(fetch),
                                CloudImageTimeouts::fetchInstaller, kFetchRefused));
}

asio::awaitable<void> addMacOSInstaller(VMLibrary& library, std::string path)
{
    CorvaneRequest import(requests::ImportMacOSInstaller{path});
    co_await keyed(library, path,
                   sendThenList(library, std::move(import),
                                CloudImageTimeouts::addInstaller, kAddRefused));
}

asio::awaitable<void> deleteMacOSInstaller(VMLibrary& library, std::string fileName)
{
    // A deletion holds no key, so the name can be moved straight into the request.
    CorvaneRequest deletion(requests::DeleteMacOSInstaller{std::move(fileName)});
    co_await sendThenList(library, std::move(deletion),
                          CloudImageTimeouts::deleteInstaller, kDeleteRefused);
}

asio::awaitable<void> createMacOSVM(VMLibrary& library, MacOSVMRequest request)
{
    CorvaneRequest creation(requests::CreateMacOSVM{std::move(request)});
    // The two creations differ in the payload their reply decodes to; createAndShow reads only its
    // `vmID`.
    co_await createAndShow<InstallStartedPayload>(library, std::move(creation), CloudImageTimeouts::createMacOS);
}

asio::awaitable<void> createVMFromCloudImage(VMLibrary& library, CloudImageVMRequest request)
{
    CorvaneRequest creation(requests::CreateVMFromCloudImage{std::move(request)});
    co_await createAndShow<VMMutationPayload>(library,
                                              std::move(creation),
                                              CloudImageTimeouts::createFromCloudImage);
}

}  // namespace corvane::app
