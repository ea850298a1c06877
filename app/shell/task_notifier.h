// User notifications for long operations that end while the application
// is in the background: one per operation and run, for the kinds worth
// telling about (and any failed lifecycle action), with the permission asked
// for once, at the first one. The service replays its recent events to every
// new subscription, so an end that came before this run started, or that the
// user cleared from the task pane, is old news and posts nothing. Main queue
// only.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/date.h"
#include "base/uuid.h"
#include "platform/notifications/notifications.h"
#include "protocol/records/durable_operation.h"

namespace corvane::app {

class TaskNotifier {
public:
    // What the notifier reaches; the shared instance's is the platform's
    // notification centre, and whether the application is active comes from
    // the program's assembly (none: taken as not active).
    struct Environment {
        std::function<bool()> isApplicationActive;
        std::function<void(std::function<void(bool granted)> answer)> requestAuthorization;
        std::function<void(const notifications::NotificationRequest&)> add;
        // When this run started: a record that ended earlier is passed over
        // (none: every end counts).
        std::optional<Date> runStartedAt;
        // Whether the user cleared the task from the task pane (none: never).
        std::function<bool(const DurableOperationRecord&)> isCleared;
        // The run started now.
        static Environment standard();
    };

    explicit TaskNotifier(Environment environment);
    TaskNotifier(const TaskNotifier&) = delete;
    TaskNotifier& operator=(const TaskNotifier&) = delete;

    // The one instance of the process, made on first use.
    static TaskNotifier& shared();
    void setIsApplicationActive(std::function<bool()> check) { environment_.isApplicationActive = std::move(check); }
    void setIsCleared(std::function<bool(const DurableOperationRecord&)> check)
    {
        environment_.isCleared = std::move(check);
    }

    // Every operation record the application receives; posts only for a
    // final state, a notifiable kind, an operation not announced before, an
    // end within this run that wasn't cleared, and an application that isn't
    // active.
    void notifyFinished(const DurableOperationRecord& record);
    // Adds one notification when `granted`.
    void post(bool granted, const std::string& title, const std::string& body, const std::optional<std::string>& vmID,
              bool critical, const std::string& identifier);

    bool authorizationRequested() const { return authorizationRequested_; }
    const std::set<UUID>& notified() const { return notified_; }

private:
    Environment environment_;
    bool authorizationRequested_ = false;
    std::set<UUID> notified_;
};

}  // namespace corvane::app
