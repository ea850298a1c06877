// The library model's side of the service's durable operations: the task
// history query and its purge, the cancellation of one operation, the
// seeding of the task center, and whether an operation is running that
// replacing the application would cut short.
#include <exception>
#include <string>
#include <system_error>

#include "app/foundation/control_plane_log.h"
#include "app/library/action_requests.h"
#include "app/library/task_center.h"
#include "app/library/task_record.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "platform/dispatch/task.h"
#include "protocol/records/operation_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::app {

namespace {

// Each request has its own limit; the check for running operations waits the shortest, 10 against
// 30 for the same list when seeding.
constexpr double kHistoryTimeout = 60;
constexpr double kPurgeTimeout = 30;
constexpr double kCancelTimeout = 30;
constexpr double kSeedListTimeout = 30;
constexpr double kRunningListTimeout = 10;
// Bounds the finished past taken into the pane; the operations list is fetched separately and
// isn't cut by it.
constexpr std::int64_t kSeedHistoryLimit = 100;

constexpr std::string_view kNotRunning = "The control plane isn't running.";
constexpr std::string_view kPurgePrefix = "Could not purge task history: ";
constexpr std::string_view kPurgeFailed = "Purge failed.";
constexpr std::string_view kCancelFailed = "Cancel failed.";

// The request carries filter values by name, not as enum numbers.
template <class Value>
std::vector<std::string> namesOf(const std::vector<Value>& values)
{
    std::vector<std::string> names;
    names.reserve(values.size());
    for (const Value value : values) names.emplace_back(enumName(value));
    return names;
}

// The records the task list can show, in the reply's order.
std::vector<TaskRecord> taskRecordsOf(const std::vector<DurableOperationPayload>& operations)
{
    std::vector<TaskRecord> records;
    for (const auto& operation : operations)
        if (auto record = TaskRecord::initFromOperation(operation)) records.push_back(std::move(*record));
    return records;
}

// The reply decoded as `Payload`; the failure's description otherwise.
template <class Payload>
std::optional<Payload> decodedReply(const SentAction& sent, std::string& failure)
{
    // `failure` is written only when nothing is returned, so callers read it only then.
    if (!sent.response) {
        failure = sent.error;
        return std::nullopt;
    }
    // A reply that can't be decoded ends as a description like a failed request, instead of an
    // exception leaving the awaiting coroutine.
    try {
        return sent.response->decodeResult<Payload>();
    } catch (const std::exception& error) {
        failure = error.what();
        return std::nullopt;
    }
}

// The client is taken by value, so the coroutine holds its own copy while suspended. `failure` is
// a reference and must live until the call completes; the callers await it at once with a local.
asio::awaitable<std::optional<OperationListPayload>> listOperations(CorvaneServiceClient client,
                                                                     double timeout, std::string& failure)
{
    CorvaneRequest request(requests::ListOperations{});
    const auto sent = co_await sendActionRequest(client, std::move(request), timeout);
    co_return decodedReply<OperationListPayload>(sent, failure);
}

}  // namespace

asio::awaitable<VMLibrary::ActivityHistoryResult> VMLibrary::activityHistory(
    std::optional<std::string> query, std::optional<Date> since, std::optional<Date> until,
    std::optional<std::vector<DurableOperationKind>> kinds, std::optional<std::vector<DurableOperationState>> states,
    std::int64_t limit)
{
    ActivityHistoryResult result;
    // Without a reachable service nothing is sent, and the caller gets the message right away.
    if (!service_->serviceStatus_.isReachable) {
        result.error = std::string(kNotRunning);
        co_return result;
    }
    requests::ActivityHistory arguments;
    arguments.query = std::move(query);
    arguments.since = since;
    arguments.until = until;
    // An absent filter stays unset in the request, while a given but empty one is passed on as an
    // empty list.
    if (kinds) arguments.kinds = namesOf(*kinds);
    if (states) arguments.states = namesOf(*states);
    arguments.limit = limit;
    const auto sent = co_await sendActionRequest(service_->client_, CorvaneRequest(std::move(arguments)), kHistoryTimeout);
    std::string failure;
    const auto payload = decodedReply<TaskHistoryPayload>(sent, failure);
    // From the reply on, only locals are used, which is why this method, unlike those below, needs
    // no check that the library still exists.
    if (!payload) {
        controlPlaneLog("Task history query failed: " + failure);
        result.error = std::move(failure);
        co_return result;
    }
    result.tasks = taskRecordsOf(payload->tasks);
    result.hasMore = payload->hasMore;
    co_return result;
}

asio::awaitable<bool> VMLibrary::purgeTaskHistory()
{
    // Taken before the first suspension: it expires with the library, while the coroutine's own
    // frame can live longer.
    const std::weak_ptr<int> alive = lifetime_;
    auto request = CorvaneRequest::make<RequestKind::purgeTaskHistory>({});
    const auto sent =
        co_await sendActionRequest(service_->client_, std::move(request), kPurgeTimeout);
    // Has to come before any use of a member, since the library may have gone during the request.
    if (alive.expired()) co_return false;
    if (const auto failure = sent.failure(kPurgeFailed)) {
        presentError(std::string(kPurgePrefix) + *failure);
        co_return false;
    }
    // Cleared only after the service has confirmed, so a failed purge leaves the pane as it was.
    // This also sets the clearing time that keeps replayed versions out.
    taskCenter_->clearFinished();
    co_return true;
}

asio::awaitable<void> VMLibrary::cancelOperation(UUID operationID)
{
    const std::weak_ptr<int> alive = lifetime_;
    auto request = CorvaneRequest::make<RequestKind::cancelOperation>({operationID.string()});
    const auto sent = co_await sendActionRequest(service_->client_, std::move(request), kCancelTimeout);
    if (alive.expired()) co_return;
    // Success changes nothing here; the task's new state has to reach the task center as a record.
    if (const auto failure = sent.failure(kCancelFailed)) presentError(*failure);
}

asio::awaitable<void> VMLibrary::seedActiveOperations()
{
    if (!service_->serviceStatus_.isReachable) co_return;
    const std::weak_ptr<int> alive = lifetime_;
    // History and active operations go into the center as one seed. Seeded alone, the history
    // would drop running tasks older than 15 s that it doesn't list.
    auto records = (co_await activityHistory(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                             kSeedHistoryLimit))
                       .tasks;
    if (alive.expired()) co_return;
    std::string failure;
    const auto list = co_await listOperations(service_->client_, kSeedListTimeout, failure);
    // Checked again because the second request suspended once more.
    if (alive.expired()) co_return;
    if (list) {
        // An operation found in both replies is now in `records` twice; the center's merge keeps
        // one version.
        for (auto& record : taskRecordsOf(list->operations)) records.push_back(std::move(record));
    } else {
        // The history fetched before is still seeded.
        controlPlaneLog("Could not seed active operations: " + failure);
    }
    taskCenter_->seedActiveOperations(records);
}

// Gives the title of the first running operation that counts. None means that nothing such runs or
// that the list couldn't be had; the caller can't tell the two apart.
asio::awaitable<std::optional<std::string>> VMLibrary::runningOperations()
{
    std::string failure;
    const auto list = co_await listOperations(service_->client_, kRunningListTimeout, failure);
    if (!list) co_return std::nullopt;
    for (const auto& record : taskRecordsOf(list->operations)) {
        using Kind = DurableOperationKind;
        // These three kinds don't count as cut short: with an image pull running first and an
        // operation of another kind running second, the second one's title is returned.
        const bool spared = record.kind == Kind::imagePull || record.kind == Kind::snapshot ||
                            record.kind == Kind::fileTransfer;
        if (record.isActive() && !spared) co_return record.title;
    }
    co_return std::nullopt;
}

}  // namespace corvane::app
