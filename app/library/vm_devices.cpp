// Devices of a running VM through its runner (the memory balloon, USB), the
// NVRAM of a macOS VM, whether each network adapter is connected, and when
// the host's network inventory is captured again.
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::app {

namespace {

using K = RequestKind;

constexpr double kDeviceTimeout = 30;
constexpr double kAttachmentTimeout = 10;
constexpr double kNVRAMTimeout = 30;
// In seconds. An age of exactly 60 already counts as old.
constexpr double kSnapshotMaximumAge = 60.0;

// The runner's answer inside a reply that passed a command on.
const JSONValue* runnerResult(const LifecyclePayload& payload)
{
    // The pointer reaches into the payload, so callers keep the payload in a local for as long as
    // they use it. Null covers both a reply without a runner's part and a runner's part without a
    // result.
    if (!payload.runnerResponse || !payload.runnerResponse->result) return nullptr;
    return &*payload.runnerResponse->result;
}

// "balloon" → "targetMemoryMB", an integer of at least 1.
std::optional<std::int64_t> balloonTarget(const LifecyclePayload& payload)
{
    const JSONValue* result = runnerResult(payload);
    if (!result) return std::nullopt;
    const JSONValue* balloon = result->member("balloon");
    if (!balloon) return std::nullopt;
    const JSONValue* target = balloon->member("targetMemoryMB");
    // 2048 is read; 0, -5, 2048.5 and the text "2048" are not: asInt gives nothing for the
    // fraction and the text, and the bound drops the other two.
    if (!target || !target->asInt() || *target->asInt() < 1) return std::nullopt;
    return *target->asInt();
}

// A reply the client can't give or the service refused: none, quietly.
asio::awaitable<std::optional<LifecyclePayload>> quietLifecycleReply(const CorvaneServiceClient& client,
                                                                     CorvaneRequest request, double timeout)
{
    // The decoding is inside the try as well, so an ok reply with an unreadable payload also gives
    // none. The client is held by reference across the wait and must outlive it.
    try {
        const CorvaneResponse response = co_await client.send(std::move(request), timeout);
        if (!response.ok) co_return std::nullopt;
        co_return response.decodeResult<LifecyclePayload>();
    } catch (const std::system_error& error) {
        // Cancellation must still stop the caller. Other system errors fall through to the return
        // of none below.
        if (dispatch::isCancellation(error)) throw;
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

}  // namespace

// ---- Memory balloon and USB -----------------------------------------------------

asio::awaitable<std::optional<std::int64_t>> VMLibrary::memoryBalloonStatus(UUID vmID)
{
    // A VM the library doesn't list gets no request at all; the same check opens the other balloon
    // and USB calls.
    if (!record(vmID)) co_return std::nullopt;
    auto request = CorvaneRequest::make<K::memoryBalloonStatus>({vmID.string()});
    const auto payload =
        co_await quietLifecycleReply(service_->client_, std::move(request),
                                     kDeviceTimeout);
    if (!payload) co_return std::nullopt;
    co_return balloonTarget(*payload);
}

// Returns the target the runner reports, not the one asked for: a request for 2048 answered with 1
// gives 1. Unlike in the status query, a refusal or an unreadable payload is shown.
asio::awaitable<std::optional<std::int64_t>> VMLibrary::setMemoryBalloonTarget(UUID vmID, std::uint64_t targetMemoryMB)
{
    if (!record(vmID)) co_return std::nullopt;
    auto request = CorvaneRequest::make<K::setMemoryBalloonTarget>({.selector = vmID.string(), .targetMemoryMB = targetMemoryMB});
    const ActionReply reply = co_await sendAction(
        std::move(request),
        kDeviceTimeout, "CorvaneService memory balloon update failed.");
    if (reply.failure) {
        presentError(*reply.failure);
        co_return std::nullopt;
    }
    LifecyclePayload payload;
    try {
        payload = reply.response->decodeResult<LifecyclePayload>();
    } catch (const std::exception& error) {
        presentError(std::string(error.what()));
        co_return std::nullopt;
    }
    // A reply without the runner's figure is no failure to show.
    co_return balloonTarget(payload);
}

// An empty list stands for no devices, no record and a failed or unreadable reply alike, and no
// message tells them apart.
asio::awaitable<std::vector<VMLibrary::USBDevice>> VMLibrary::listUSB(UUID vmID)
{
    std::vector<USBDevice> devices;
    if (!record(vmID)) co_return devices;
    auto request = CorvaneRequest::make<K::listUSB>({vmID.string()});
    const auto payload =
        co_await quietLifecycleReply(service_->client_, std::move(request), kDeviceTimeout);
    if (!payload) co_return devices;
    const JSONValue* result = runnerResult(*payload);
    const JSONValue* list = result ? result->member("usbDevices") : nullptr;
    if (!list || !list->asArray()) co_return devices;
    // Elements that aren't objects are skipped one by one and the rest keep their order, so an odd
    // entry doesn't cost the whole list.
    for (const JSONValue& element : *list->asArray())
        if (const auto* object = element.asObject()) devices.push_back(*object);
    co_return devices;
}

// The payload of a successful reply isn't read and the library isn't reloaded; what is attached
// afterwards is learned through listUSB.
asio::awaitable<void> VMLibrary::attachUSBMassStorage(UUID vmID, std::string path)
{
    if (!record(vmID)) co_return;
    auto request = CorvaneRequest::make<K::attachUSBMassStorage>({.selector = vmID.string(), .path = std::move(path)});
    const ActionReply reply = co_await sendAction(
        std::move(request),
        kDeviceTimeout, "CorvaneService USB attach failed.");
    if (reply.failure) presentError(*reply.failure);
}

asio::awaitable<void> VMLibrary::detachUSB(UUID vmID, std::string uuid)
{
    if (!record(vmID)) co_return;
    auto request = CorvaneRequest::make<K::detachUSB>({.selector = vmID.string(), .uuid = std::move(uuid)});
    const ActionReply reply =
        co_await sendAction(std::move(request),
                            kDeviceTimeout, "CorvaneService USB detach failed.");
    if (reply.failure) presentError(*reply.failure);
}

// ---- Network snapshot and attachment states ------------------------------------

asio::awaitable<void> VMLibrary::refreshNetworkSnapshotIfStale()
{
    // lastNetworkSnapshotAt is read but not set in this function. As long as it is empty, the
    // snapshot counts as old and each pass captures.
    if (!environment_->refreshNetworkSnapshot) co_return;
    const Date now = environment_->now ? environment_->now() : Date::now();
    const bool old = !lastNetworkSnapshotAt ||
                     now.secondsSince1970() - lastNetworkSnapshotAt->secondsSince1970() >= kSnapshotMaximumAge;
    const bool anyLive = std::any_of(records_.begin(), records_.end(),
                                     [](const LibraryRecord& record) { return isLiveRunState(record.state); });
    if (anyLive || sidebarCategory_ == SidebarCategory::networks) {
        // The inventory's tools start several processes: a pass runs them
        // again only when what they read changed, or a VM went live or
        // stopped since, and at least once a minute for what no stamp sees
        // (a network whose last holder died).
        std::optional<std::string> stamp =
            environment_->networkChangeStamp ? environment_->networkChangeStamp() : std::nullopt;
        if (stamp) {
            // The ids of the live VMs are joined to the host's stamp in record order, so a VM
            // going live or stopping changes the text even when the host's part stays the same.
            for (const auto& record : records_)
                if (isLiveRunState(record.state)) *stamp += record.id().string();
            // Skipped only when the snapshot is young and the stamp equals the last one. Without a
            // readable stamp this test isn't reached, so such a pass captures.
            if (!old && stamp == lastNetworkChangeStamp_) co_return;
        }
        // Stored on each capture in this branch, also one made for age. Storing none for an
        // unreadable stamp makes the next readable one count as changed.
        lastNetworkChangeStamp_ = std::move(stamp);
        environment_->refreshNetworkSnapshot();
        co_return;
    }
    // With no VM live and another section shown, age alone decides, and the stamp is neither read
    // nor updated.
    if (old) environment_->refreshNetworkSnapshot();
}

asio::awaitable<std::vector<bool>> VMLibrary::networkAttachmentStates(UUID vmID)
{
    std::vector<bool> states;
    const auto found = record(vmID);
    // A VM that isn't live is answered here with an empty list, without a request.
    if (!found || !isLiveRunState(found->state)) co_return states;
    auto request = CorvaneRequest::make<K::networkAttachmentStates>({vmID.string()});
    const auto payload = co_await quietLifecycleReply(
        service_->client_, std::move(request), kAttachmentTimeout);
    if (!payload) co_return states;
    const JSONValue* result = runnerResult(*payload);
    const JSONValue* connected = result ? result->member("connected") : nullptr;
    if (!connected || !connected->asArray()) co_return states;
    // Entries stand by position, so one that is neither a boolean nor a number voids the whole
    // list: leaving it out would move the later ones up a place. Numbers are true unless zero, so
    // 1, 0, 2 gives true, false, true.
    for (const JSONValue& element : *connected->asArray()) {
        if (const bool* flag = element.asBool()) states.push_back(*flag);
        else if (const auto* integer = element.asInt()) states.push_back(*integer != 0);
        else if (const double* number = element.asDouble()) states.push_back(*number != 0.0);
        else co_return std::vector<bool>{};
    }
    co_return states;
}

// ---- NVRAM ------------------------------------------------------------------------

asio::awaitable<VMLibrary::NVRAMVariablesResult> VMLibrary::nvramVariables(UUID vmID)
{
    // Needs no record, and puts a failure into result.error for the caller, not into the library's
    // messages.
    NVRAMVariablesResult result;
    try {
        auto request = CorvaneRequest::make<K::nvramVariables>({vmID.string()});
        const CorvaneResponse response =
            co_await service_->client_.send(std::move(request), kNVRAMTimeout);
        if (!response.ok) {
            // An empty error text counts as missing, so a refusal still leaves something to read.
            result.error =
                response.error && !response.error->empty() ? *response.error : std::string("Couldn't read NVRAM.");
            co_return result;
        }
        result.variables = response.decodeResult<NVRAMVariablesPayload>().variables;
    } catch (const std::system_error& error) {
        if (dispatch::isCancellation(error)) throw;
        result.error = error.what();
    } catch (const std::exception& error) {
        result.error = error.what();
    }
    co_return result;
}

// A value of none goes out as a request without the value key. On success the reply's variables
// are returned; a refusal or an unreadable payload is shown and gives none. No record is needed
// and the library isn't reloaded.
asio::awaitable<std::optional<std::vector<NVRAMVariable>>> VMLibrary::setNVRAMVariable(UUID vmID, std::string name,
                                                                                        std::optional<std::string> value)
{
    auto request = CorvaneRequest::make<K::setNVRAMVariable>(
        {.vmID = vmID.string(), .name = std::move(name), .value = std::move(value)});
    const ActionReply reply = co_await sendAction(std::move(request), kNVRAMTimeout, "Couldn't change NVRAM.");
    if (reply.failure) {
        presentError(*reply.failure);
        co_return std::nullopt;
    }
    try {
        co_return reply.response->decodeResult<NVRAMVariablesPayload>().variables;
    } catch (const std::exception& error) {
        presentError(std::string(error.what()));
    }
    co_return std::nullopt;
}

}  // namespace corvane::app
