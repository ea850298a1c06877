// What the sources of the application's assembly share. The assembly fills
// its seams in groups, each in a source of its own so that they compile side
// by side: the control plane (control_plane_assembly.cpp), the library model
// (library_assembly.cpp), the main window's hooks (window_hooks_assembly.cpp)
// and the scene windows (scene_windows_assembly.cpp); app_assembly.cpp is the
// one place that calls them all, in the order the program starts.
#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch/task.h"

namespace corvane::app {

struct LibraryCell;

// Runs `work` on the main queue `delay` seconds from now.
void afterOnMain(double delay, std::function<void()> work);
// Asks the application to terminate on the next turn of the main queue and
// ends the process 0.4 s later whatever became of that request.
void quitApplication();
// The helper's registration, with the firewall push that follows its
// enabling; the frame holds its own copy of the cell.
asio::awaitable<void> registerHelperThroughCell(std::shared_ptr<LibraryCell> cell);
// The host network inventory of the library model while there is one; the
// frame holds its own copy of the cell.
asio::awaitable<void> refreshSnapshotThroughCell(std::shared_ptr<LibraryCell> cell);

}  // namespace corvane::app
