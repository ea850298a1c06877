// The Login Items window: this system's page of what opens at login and
// what runs in the background (launchd::LoginItemsPage), each item with its
// status and a switch. launchd::openSystemSettingsLoginItems opens it in a
// program with a Qt application (ensureApplication installs the opener),
// raising the window when it is open already.
//
// A switch turned runs the item's change off the main thread (a daemon's
// may wait for an administrator's password in the desktop's polkit dialog),
// then reads every row again; a refusal shows the error's sentences under
// the rows. The rows are read again whenever the window is raised or
// becomes active: nothing polls.
#pragma once

#include <filesystem>
#include <optional>

class QWidget;

namespace corvane::ui {

// Shows the window (made on the first call), raised and its rows read
// afresh. Main thread.
QWidget* showLoginItemsWindow();
// The window while it exists; null otherwise.
QWidget* loginItemsWindow();
// Whether a switch's change is still under way.
bool loginItemsWindowBusy();

// The application bundle whose items the window shows (default: none, the
// running program's bundle).
void setLoginItemsBundle(std::optional<std::filesystem::path> bundle);

// Makes launchd::openSystemSettingsLoginItems show the window, from any
// thread (it is shown on the main queue); removed again by the second.
void installLoginItemsWindowOpener();
void removeLoginItemsWindowOpener();

}  // namespace corvane::ui
