// The Login Items page of this system's settings, as data and actions: what
// opens at login (the application's own item) and what Corvane runs in the
// background (its user agent and its two root daemons), each with its
// registration status and the switch the user turns.
//
// Switching an item is what the user's approval is here:
// - the application's item registers or removes its autostart entry;
// - the agent's switch is the user's choice in login-items.json ("allow" on,
//   "approval" off, which holds the registration; a running job is stopped);
// - a daemon's switch, where systemd manages the daemons, enables or
//   disables its socket unit (an administrator's password asked through
//   pkexec), elsewhere creates or removes its approval file.
// Nothing is cached: every call reads the state afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/launchd/launchd.h"
#include "platform/launchd/login_items.h"

namespace corvane::launchd {

struct LoginItemRow {
    enum class Section { openAtLogin, background };
    enum class Kind { application, agent, daemon };

    Section section = Section::background;
    Kind kind = Kind::agent;
    // The plist name the item is known by ("com.halvorn.corvane.mainapp" for
    // the application's own item).
    std::string identifier;
    std::string title;
    std::string detail;
    ServiceStatus status = ServiceStatus::notRegistered;

    bool isOn() const { return status == ServiceStatus::enabled; }
    // Whether the user may turn its switch: a background item only once it
    // is registered (there is nothing to approve before), the application's
    // own item whenever this copy is an application bundle.
    bool canSwitch() const;
};

// The status as the page words it ("On", "Needs your approval", ...).
std::string loginItemStatusText(const LoginItemRow& row);

// The plist names of the page's items.
inline constexpr std::string_view kServiceAgentPlist = "com.halvorn.corvane.service.plist";
inline constexpr std::string_view kAdminHelperPlist = "com.halvorn.corvane.adminhelper.plist";
inline constexpr std::string_view kNetworkDaemonPlist = "com.halvorn.corvane.vmnetd.plist";

class LoginItemsPage {
public:
    // `appBundle`: the application bundle (default: locateAppBundle()).
    explicit LoginItemsPage(std::optional<std::filesystem::path> appBundle = std::nullopt);

    // The items in the page's order: the application's own, then the
    // agent, the admin helper and the network fabric's daemon.
    std::vector<LoginItemRow> rows() const;
    std::optional<LoginItemRow> row(std::string_view identifier) const;

    // Turns the item on or off as the user's switch does. May block (an
    // administrator's password asked for): not on a thread that draws.
    // Throws platform::Error, whose sentences the page shows: jobNotFound
    // for an item that isn't there to switch, launchDeniedByUser when the
    // administrator's password was refused, others as the facility's.
    void setOn(std::string_view identifier, bool on) const;

private:
    std::optional<std::filesystem::path> appBundle_;
};

// The user's choice for a plist name in login-items.json, written in place
// of the one there ("allow" is the same as none: the entry goes). Throws
// platform::Error when the file can't be written.
void setLoginItemChoice(std::string_view plistName, LoginItemChoice::Kind kind);

}  // namespace corvane::launchd
