// Waiting for the answer to an alert shown as a sheet: the calling task is
// suspended (not the main thread), so the window keeps working while the
// sheet is up.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "platform/ui/models/alert.h"
#include "runner/process/runner_window.h"

namespace corvane::runner {

// Shows an alert and calls the completion once with the answer.
using SheetPresenter = std::function<void(const ui::Alert&, std::function<void(ui::ModalResponse)>)>;

// Shows `alert` through `present` and resumes the caller on its own queue
// with the answer; resumed exactly once, also when `present` answers at once.
asio::awaitable<ui::ModalResponse> runSheetAlert(ui::Alert alert, SheetPresenter present);

// The controller's alert as the platform's.
ui::Alert platformAlert(const RunnerAlert& alert);
// The index of the button that gave `response`; the button count (no
// button: nothing chosen) for any other answer, such as an aborted sheet.
std::size_t chosenButton(const ui::Alert& alert, ui::ModalResponse response);

}  // namespace corvane::runner
