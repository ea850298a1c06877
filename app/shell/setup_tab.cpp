/*
 * Turns service, helper, link and login-item states into the rows of the Setup tab, and runs its
 * actions. The free functions map a state to text and tone without side effects. SetupTabModel
 * keeps the changing values and reaches the system through its hooks; its private setters store a
 * value and then notify observers. Both actions raise a busy flag first and lower it last, with
 * the outcome published in between.
 */
#include "app/shell/setup_tab.h"

#include <sys/stat.h>

namespace corvane::app {

using Tone = SetupStatus::Tone;

SetupStatus backgroundServiceStatus(bool reachable, bool starting)
{
    // Reachable wins over starting, so a service that already answers reads "Running" even while a
    // start is still marked as under way.
    if (reachable) return {"Running", Tone::good};
    if (starting) return {"Starting\xE2\x80\xA6", Tone::attention};
    return {"Not reachable", Tone::attention};
}

SetupStatus networkHelperStatus(launchd::ServiceStatus status, const std::string& description)
{
    if (status == launchd::ServiceStatus::enabled) return {"Installed", Tone::good};
    return {description, Tone::attention};
}

SetupStatus commandLineStatus(bool linked)
{
    if (linked) return {"tarn (and corvane) linked", Tone::good};
    return {"Not linked", Tone::attention};
}

SetupStatus openAtLoginStatus(AppLoginItem::State state)
{
    switch (state) {
    case AppLoginItem::State::on: return {"On", Tone::good};
    case AppLoginItem::State::off: return {"Off", Tone::plain};
    case AppLoginItem::State::needsApproval: return {"Needs approval in Login Items", Tone::attention};
    }
    // Reached only by a value outside the enumerators; it reads as off.
    return {"Off", Tone::plain};
}

AppLoginItem::State loginItemState(launchd::ServiceStatus status)
{
    switch (status) {
    case launchd::ServiceStatus::enabled: return AppLoginItem::State::on;
    case launchd::ServiceStatus::requiresApproval: return AppLoginItem::State::needsApproval;
    default: return AppLoginItem::State::off;
    }
}

std::string_view localNetworkText(LocalNetworkAccess::State state)
{
    switch (state) {
    case LocalNetworkAccess::State::allowed: return "Allowed";
    case LocalNetworkAccess::State::denied: return "Not allowed";
    case LocalNetworkAccess::State::unknown: return "Not checked";
    }
    return "Not checked";
}

bool commandLineLinked(const std::filesystem::path& link)
{
    struct stat info {};
    return ::stat(link.c_str(), &info) == 0;
}

SetupTabModel::SetupTabModel(Hooks hooks) : hooks_(std::move(hooks))
{
    // Assigned directly rather than through setCLILinked, since nobody can be observing during
    // construction.
    cliLinked_ = hooks_.cliLinked ? hooks_.cliLinked() : false;
}

void SetupTabModel::setBusy(bool value)
{
    // An unchanged value returns early, so observers hear only of real changes; the other setters
    // follow the same rule. The field is written before the notification, so an observer reading
    // the model sees the new value.
    if (value == busy_) return;
    busy_ = value;
    observers_.notify(Change::busy);
}

void SetupTabModel::setMessage(std::string value)
{
    if (value == message_) return;
    message_ = std::move(value);
    observers_.notify(Change::message);
}

void SetupTabModel::setCLILinked(bool value)
{
    if (value == cliLinked_) return;
    cliLinked_ = value;
    observers_.notify(Change::cliLinked);
}

void SetupTabModel::setLoginItem(AppLoginItem::State value)
{
    if (value == loginItem_) return;
    loginItem_ = value;
    observers_.notify(Change::loginItem);
}

void SetupTabModel::setLoginItemBusy(bool value)
{
    if (value == loginItemBusy_) return;
    loginItemBusy_ = value;
    observers_.notify(Change::loginItemBusy);
}

asio::awaitable<void> SetupTabModel::perform(std::string label, Action action)
{
    setBusy(true);
    setMessage({});
    // Success is assumed, and a thrown failure replaces the text: "Service check" gives "Service
    // check: done." or "Service check: " and the error.
    std::string result = label + ": done.";
    try {
        co_await action();
    } catch (const std::exception& failure) {
        result = label + ": " + failure.what();
    }
    setMessage(std::move(result));
    // Runs after a failed action too, since it may have changed something before it threw.
    if (hooks_.refreshConnection) co_await hooks_.refreshConnection();
    if (hooks_.cliLinked) setCLILinked(hooks_.cliLinked());
    setBusy(false);
}

asio::awaitable<void> SetupTabModel::setOpenAtLogin(bool on)
{
    setLoginItemBusy(true);
    if (hooks_.recordOpenAtLoginOffered) hooks_.recordOpenAtLoginOffered();
    std::optional<std::string> failure;
    try {
        // The hook's answer is stored, not the requested value: switching on may end in
        // needsApproval, which isn't a failure.
        setLoginItem(co_await hooks_.setLoginItem(on));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        setMessage("Open at login: " + *failure);
        // The change failed, so the state is read back from the system instead of being assumed.
        refreshLoginItem();
    }
    setLoginItemBusy(false);
}

void SetupTabModel::refreshLoginItem()
{
    if (hooks_.loginItemStatus) setLoginItem(loginItemState(hooks_.loginItemStatus()));
}

}  // namespace corvane::app
