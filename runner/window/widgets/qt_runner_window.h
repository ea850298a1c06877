// The runner's VM window on Qt: the window's state drawn by a Qt main window,
// made (with the Qt application) only when the runner first shows a window.
// Built into the runner's window module, which the runner loads then.
#pragma once

#include <memory>

#include "runner/process/runner_window.h"

namespace corvane::runner {

class RunnerVMWindow;
class RunnerWindowPresenter;
class RunnerWindowView;

// The presenter that draws `window` with Qt: what the runner's window module
// hands the runner (window_module.h), which loads it on first use.
std::unique_ptr<RunnerWindowPresenter> makeQtRunnerWindowPresenter(RunnerVMWindow& window);

// A window drawn with Qt from the start (tests, which link the drawing).
std::shared_ptr<RunnerVMWindow> makeQtRunnerWindow();

// The Qt main window of a window made above; null before it is first shown.
RunnerWindowView* qtRunnerWindowView(const RunnerVMWindow& window);

}  // namespace corvane::runner
