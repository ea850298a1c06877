/*
 * Turns finished operation records into user notifications. A record enters through
 * notifyFinished, which filters it and marks its id as notified. The first one asks for permission
 * and leaves the posting to post once the answer comes; later ones go straight to the
 * environment's add hook. Both ways build the request with requestOf, around a text from bodyOf.
 * The marked ids and the flag for having asked live in memory only, so a new process starts
 * afresh.
 */
#include "app/shell/task_notifier.h"

#include <array>
#include <algorithm>

namespace corvane::app {

namespace {

using Kind = DurableOperationKind;
using State = DurableOperationState;

constexpr std::array kNotifiableKinds{
    Kind::clone,    Kind::linkedClone,    Kind::cloneFromSnapshot, Kind::exportVM,     Kind::importVM,
    Kind::migrate,  Kind::snapshot,       Kind::snapshotRevert,    Kind::installMacOS, Kind::guestToolsBuild,
};

// Listed kinds count whatever their end, so a cancelled clone is announced while a cancelled
// lifecycle action isn't. Whether the state is final isn't checked here; notifyFinished does that
// first.
bool notifiable(const DurableOperationRecord& record)
{
    if (std::find(kNotifiableKinds.begin(), kNotifiableKinds.end(), record.kind) != kNotifiableKinds.end())
        return true;
    // A lifecycle action is worth a word only when it failed.
    return record.kind == Kind::lifecycle && record.state == State::failed;
}

std::string bodyOf(const DurableOperationRecord& record)
{
    switch (record.state) {
    case State::failed:
        return record.errorMessage.value_or("Failed");
    case State::cancelled:
        return "Cancelled";
    // Unfinished states are turned away by notifyFinished before they get here, so this branch
    // words a successful end.
    default:
        return record.vmName ? "Finished · " + *record.vmName : "Finished";
    }
}

notifications::NotificationRequest requestOf(const std::string& title, const std::string& body,
                                             const std::optional<std::string>& vmID, bool critical,
                                             const std::string& identifier)
{
    notifications::NotificationRequest request;
    request.identifier = identifier;
    request.title = title;
    request.body = body;
    request.sound = critical ? "critical" : "default";
    if (vmID) request.userInfo["vmID"] = *vmID;
    return request;
}

}  // namespace

TaskNotifier::Environment TaskNotifier::Environment::standard()
{
    // isApplicationActive and isCleared stay empty here. Until the setters fill them, the
    // application counts as inactive and no record as cleared.
    Environment environment;
    environment.requestAuthorization = [](std::function<void(bool)> answer) {
        notifications::requestAuthorization(answer);
    };
    environment.add = &notifications::addNotificationRequest;
    environment.runStartedAt = Date::now();
    return environment;
}

TaskNotifier::TaskNotifier(Environment environment) : environment_(std::move(environment)) {}

TaskNotifier& TaskNotifier::shared()
{
    static auto* instance = new TaskNotifier(Environment::standard());
    return *instance;
}

void TaskNotifier::notifyFinished(const DurableOperationRecord& record)
{
    if (!isFinished(record.state) || notified_.contains(record.id)) return;
    if (!notifiable(record)) return;
    // A replayed end of an earlier run (the record's end time is the
    // service's, on this machine's clock), or one the user cleared.
    if (environment_.runStartedAt && record.completedAt.value_or(record.updatedAt) < *environment_.runStartedAt) return;
    if (environment_.isCleared && environment_.isCleared(record)) return;
    if (environment_.isApplicationActive && environment_.isApplicationActive()) return;
    // Marked only once every filter has passed: an end met while the application is active stays
    // unmarked and can be announced if the record comes again. A refused permission doesn't undo
    // the mark.
    notified_.insert(record.id);
    const std::string body = bodyOf(record);
    const bool critical = record.state == State::failed;
    const std::string identifier = record.id.string();
    if (!authorizationRequested_) {
        // Set before asking, so neither an answer given within the call nor a second end arriving
        // before the answer asks again. That second end goes straight to add.
        authorizationRequested_ = true;
        if (!environment_.requestAuthorization) return;
        // The notifier outlives the answer: the shared one lives as long as
        // the process.
        environment_.requestAuthorization(
            [this, title = record.title, body, vmID = record.vmID, critical, identifier](bool granted) {
                post(granted, title, body, vmID, critical, identifier);
            });
        return;
    }
    if (environment_.add) environment_.add(requestOf(record.title, body, record.vmID, critical, identifier));
}

void TaskNotifier::post(bool granted, const std::string& title, const std::string& body,
                        const std::optional<std::string>& vmID, bool critical, const std::string& identifier)
{
    if (granted && environment_.add) environment_.add(requestOf(title, body, vmID, critical, identifier));
}

}  // namespace corvane::app
