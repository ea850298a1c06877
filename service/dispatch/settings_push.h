// Live settings handed to running runners: port-forward rules and the trust
// policy. Every push of one VM runs on that VM's own serial queue, in the
// order scheduled, each waiting for its reply before the next; callers only
// queue the work. A VM without a live runner gets nothing (config.json
// holds the value for its next runner); a push that fails to reach the
// runner is logged, and what the runner answers is not read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/coding_fwd.h"
#include "platform/dispatch/queue.h"
#include "service/core/runner_registry.h"

namespace corvane {
struct VMTrustPolicy;
}

namespace corvane::service {

inline constexpr double kSettingsPushTimeoutSeconds = 10;
inline constexpr std::string_view kRunnerNotifyQueuePrefix = "com.halvorn.corvane.runner-notify.";

class RunnerSettingsPush : public std::enable_shared_from_this<RunnerSettingsPush> {
public:
    // `liveRunner`: the VM's record while a live runner serves it
    // (RunnerRegistry when empty).
    explicit RunnerSettingsPush(std::function<std::optional<RunnerRecord>(const std::string& vmID)> liveRunner = {});

    // The VM's queue, made on first use and kept.
    dispatch::Queue runnerNotifyQueue(const std::string& vmID);

    // Queues updatePortForwards with the rules (a JSON array as compact text
    // with sorted keys, "[]" when they can't be written).
    void schedulePortForwardPush(const Json& rules, const std::string& vmID);
    // Queues updatePortForwards with rules already written as JSON text.
    void notifyRunnerAsync(const std::string& rulesJSON, const std::string& vmID);
    // Queues updateTrustPolicy with the policy as compact JSON; nothing when
    // it can't be written.
    void pushRunnerSettings(const VMTrustPolicy& policy, const std::string& vmID);

private:
    static void push(const std::weak_ptr<RunnerSettingsPush>& weak, const std::string& vmID,
                     const std::string& command, const std::string& argument, const std::string& what);

    std::function<std::optional<RunnerRecord>(const std::string&)> liveRunner_;
    std::mutex notifyQueuesLock_;
    std::map<std::string, dispatch::Queue> notifyQueues_;
};

}  // namespace corvane::service
