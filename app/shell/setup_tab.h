// The Settings window's Setup tab as plain values: the status rows of the
// background service, the helper, the command-line link, Local Network and
// open at login, and the two actions with their result line (`perform`,
// `setOpenAtLogin`).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/foundation/local_network_access.h"
#include "app/foundation/service_launcher.h"
#include "base/observer_list.h"
#include "platform/launchd/launchd.h"

namespace corvane::app {

struct SetupStatus {
    enum class Tone { good, attention, plain };
    std::string text;
    Tone tone = Tone::plain;
    friend bool operator==(const SetupStatus&, const SetupStatus&) = default;
};

SetupStatus backgroundServiceStatus(bool reachable, bool starting);
// "Installed" when enabled, else the helper's own description.
SetupStatus networkHelperStatus(launchd::ServiceStatus status, const std::string& description);
SetupStatus commandLineStatus(bool linked);
SetupStatus openAtLoginStatus(AppLoginItem::State state);
// enabled → on, requiresApproval → needsApproval, anything else → off.
AppLoginItem::State loginItemState(launchd::ServiceStatus status);
// "Allowed", "Not allowed", "Not checked".
std::string_view localNetworkText(LocalNetworkAccess::State state);
// A file at the path, a link followed (a dangling one counts as absent).
bool commandLineLinked(const std::filesystem::path& link = "/usr/local/bin/corvane");

class SetupTabModel {
public:
    enum class Change { busy, message, cliLinked, loginItem, loginItemBusy };
    using Action = std::function<asio::awaitable<void>()>;

    struct Hooks {
        // VMLibrary.refreshConnection.
        Action refreshConnection;
        std::function<bool()> cliLinked;
        std::function<launchd::ServiceStatus()> loginItemStatus;
        // AppLoginItem.setEnabled off the main queue; throws its failure.
        std::function<asio::awaitable<AppLoginItem::State>(bool on)> setLoginItem;
        // Stores "Corvane.openAtLoginOffered".
        std::function<void()> recordOpenAtLoginOffered;
    };

    explicit SetupTabModel(Hooks hooks);

    bool busy() const { return busy_; }
    const std::string& message() const { return message_; }
    bool cliLinked() const { return cliLinked_; }
    AppLoginItem::State loginItem() const { return loginItem_; }
    bool loginItemBusy() const { return loginItemBusy_; }
    // The toggle reads on while approval is pending too.
    bool openAtLoginToggle() const { return loginItem_ != AppLoginItem::State::off; }
    // Four fixed sections, a fifth while a message is shown.
    int sectionCount() const { return message_.empty() ? 4 : 5; }

    // label + ": done.", or label + ": " + the failure; then the refresh and
    // the link test again, and only then the buttons come back.
    asio::awaitable<void> perform(std::string label, Action action);
    asio::awaitable<void> setOpenAtLogin(bool on);
    void refreshLoginItem();

    ObserverList<Change>& observers() { return observers_; }

private:
    void setBusy(bool value);
    void setMessage(std::string value);
    void setCLILinked(bool value);
    void setLoginItem(AppLoginItem::State value);
    void setLoginItemBusy(bool value);
    Hooks hooks_;
    bool busy_ = false;
    std::string message_;
    bool cliLinked_ = false;
    AppLoginItem::State loginItem_ = AppLoginItem::State::off;
    bool loginItemBusy_ = false;
    ObserverList<Change> observers_;
};

}  // namespace corvane::app
