// What the user chose for the service-management facility's login items,
// where its registrations are kept, and the Login Items page of System
// Settings.
//
// Registrations made through the facility are kept in the stand-in's own
// state, "$HOME/.corvane/launchd/agents/<plist name>", never as files in
// "$HOME/Library/LaunchAgents": that folder holds only plain files that
// programs write themselves, and a plain file named like a registration must
// not be taken for it (removing one must leave the other).
//
// The user's choices come from
// "<system root>/var/db/corvane-launchd/login-items.json",
// {plist name: "allow" | "approval" | "off" | {"error": text}}, read at each
// call; "allow" is the default. A key "<plist name>.unregister" holding
// {"error": text} makes unregistering fail.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::launchd {

// "$HOME/.corvane/launchd/agents": the facility's registrations.
std::filesystem::path registrationsDirectory();
// "<system root>/var/db/corvane-launchd/login-items.json": the machine's
// choices (an administrator's, or a test's).
std::filesystem::path loginItemsFile();
// "$HOME/.corvane/launchd/login-items.json": this user's own choices, which
// the Login Items window writes. They override the machine's, except where
// the machine's turn an item off or refuse it.
std::filesystem::path userLoginItemsFile();

struct LoginItemChoice {
    enum class Kind { allow, approval, off, error };
    Kind kind = Kind::allow;
    std::string errorText;  // for `error`
};

// The choice for a plist name (the in-process approval hook counts as "approval").
LoginItemChoice loginItemChoice(std::string_view plistName);
// The refusal text for unregistering, when the user's file sets one.
std::optional<std::string> unregisterRefusal(std::string_view plistName);

// Opens the Login Items page of System Settings. A program of a UI session
// records it as a "settings" event (platform/uisession sets the recorder); a
// program with a window layer opens the page's window (platform/ui sets the
// opener when it makes its application); with neither it is logged.
void openSystemSettingsLoginItems();
void setSettingsRecorder(std::function<void(const std::string& page)> recorder);
// Who shows the page in this program; empty: nobody.
void setLoginItemsWindowOpener(std::function<void()> opener);

}  // namespace corvane::launchd
