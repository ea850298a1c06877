/*
 * Turns a settings change into text on the calling thread, then posts the sending to the VM's
 * serial queue, where push finds the runner and sends it one command. Posted work holds copies of
 * its strings and only a weak pointer to the object, so waiting pushes are dropped once the object
 * is gone. The object has to be owned by a shared_ptr: otherwise weak_from_this gives an empty
 * pointer and no push is sent.
 */
#include "service/dispatch/settings_push.h"

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "models/config/guest_tools_config.h"
#include "platform/foundation/error.h"
#include "service/core/rotating_file_log.h"
#include "service/core/runner_client.h"

namespace corvane::service {

RunnerSettingsPush::RunnerSettingsPush(std::function<std::optional<RunnerRecord>(const std::string&)> liveRunner)
    : liveRunner_(std::move(liveRunner)) {
    if (!liveRunner_) liveRunner_ = [](const std::string& vmID) { return RunnerRegistry().record(vmID); };
}

dispatch::Queue RunnerSettingsPush::runnerNotifyQueue(const std::string& vmID) {
    // Held over both the search and the insertion, so two first callers get the same queue. With
    // two queues, pushes for one VM could overtake each other.
    const std::lock_guard guard(notifyQueuesLock_);
    if (auto it = notifyQueues_.find(vmID); it != notifyQueues_.end()) return it->second;
    // A push waits for the runner's answer (up to 10 s).
    dispatch::Queue queue = dispatch::Queue::serialForBlockingWork(std::string(kRunnerNotifyQueuePrefix) + vmID);
    notifyQueues_.emplace(vmID, queue);
    return queue;
}

void RunnerSettingsPush::schedulePortForwardPush(const Json& rules, const std::string& vmID) {
    std::string text = "[]";
    // Strict handling throws on text that isn't valid UTF-8, instead of replacing or dropping the
    // bad bytes.
    try {
        // nlohmann's objects keep their keys sorted, so the text is stable.
        text = rules.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        text = "[]";
    }
    notifyRunnerAsync(text, vmID);
}

void RunnerSettingsPush::notifyRunnerAsync(const std::string& rulesJSON, const std::string& vmID) {
    std::weak_ptr<RunnerSettingsPush> weak = weak_from_this();
    runnerNotifyQueue(vmID).post([weak, vmID, rulesJSON] {
        push(weak, vmID, "updatePortForwards", rulesJSON, "Port-forward");
    });
}

void RunnerSettingsPush::pushRunnerSettings(const VMTrustPolicy& policy, const std::string& vmID) {
    std::string text;
    try {
        text = encodeJSON(policy);
    } catch (const std::exception&) {
        // Unlike the port-forward rules, a policy has no fallback text, so the runner keeps what
        // it has.
        return;
    }
    std::weak_ptr<RunnerSettingsPush> weak = weak_from_this();
    runnerNotifyQueue(vmID).post([weak, vmID, text] { push(weak, vmID, "updateTrustPolicy", text, "Trust-policy"); });
}

void RunnerSettingsPush::push(const std::weak_ptr<RunnerSettingsPush>& weak, const std::string& vmID,
                              const std::string& command, const std::string& argument, const std::string& what) {
    // Keeps the object alive until this push has ended, including the wait for the reply.
    const auto self = weak.lock();
    if (!self) return;
    // Looked up when the push runs, not when it was scheduled, so a runner that started or stopped
    // in between is taken into account.
    const std::optional<RunnerRecord> record = self->liveRunner_(vmID);
    if (!record) return;
    // The reply is not read: a runner that turns a setting down keeps its
    // own, and config.json already holds the new value for its next start.
    try {
        RunnerClient(record->socketPath).send(command, {argument}, kSettingsPushTimeoutSeconds);
    } catch (const std::exception& error) {
        // Platform errors carry a localized description, which is preferred to what(). Catching
        // here keeps a failed push from ending the queue's work with an exception.
        const auto* platformError = dynamic_cast<const platform::Error*>(&error);
        logService(what + " push to runner failed for " + vmID + ": " +
                   (platformError ? platformError->localizedDescription() : std::string(error.what())));
    }
}

}  // namespace corvane::service
