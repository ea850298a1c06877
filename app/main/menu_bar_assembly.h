// The menu-bar item of the program: the controller's view of the library
// model in `cell`, its status item on the desktop's tray and what its
// commands do to the application.
#pragma once

#include <memory>

#include "app/library/menu_bar.h"

namespace corvane::app {

class MainWindowHost;
struct LibraryCell;
// Holds the status item while it shows.
struct StatusItemHolder;
std::shared_ptr<StatusItemHolder> makeStatusItemHolder();
void removeStatusItem(StatusItemHolder& holder);

// The library as the menu reads it while `cell` holds one.
MenuBarController::Library menuBarLibrary(const std::shared_ptr<LibraryCell>& cell);
// The status item on the tray and the application's side of the commands
// (the main window brought forward, termination).
MenuBarController::StatusBar menuBarStatusBar(std::shared_ptr<StatusItemHolder> holder, MainWindowHost* window);
// Hides every window of the application.
void hideApplication();

}  // namespace corvane::app
