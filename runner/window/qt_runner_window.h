// The runner's VM window on Qt: the window's state drawn by a Qt main window,
// made (with the Qt application) only when the runner first shows a window.
#pragma once

#include <memory>

#include "runner/process/runner_window.h"

namespace corvane::runner {

class RunnerVMWindow;
class RunnerWindowView;

// A window whose presenter draws it with Qt.
std::shared_ptr<RunnerVMWindow> makeQtRunnerWindow();

// Whether Qt has a display to show windows on (a platform plugin chosen, or
// an X11 or Wayland display).
bool displayAvailable();

// The runner's window seam: the Qt window when there is a display (a runner
// started with --show-window 0 still gets it, since the service's `show`
// command can ask for the window later; it creates nothing until then),
// none without a display.
RunnerWindowFactory qtRunnerWindowFactory();

// The Qt main window of a window made above; null before it is first shown.
RunnerWindowView* qtRunnerWindowView(const RunnerVMWindow& window);

}  // namespace corvane::runner
