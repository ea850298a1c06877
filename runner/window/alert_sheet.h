// The controller's alerts as the platform's, and the button an answer chose.
// Waiting for a sheet's answer is platform/ui's `runSheetAlert`.
#pragma once

#include <cstddef>

#include "platform/ui/models/alert.h"
#include "runner/process/runner_window.h"

namespace corvane::runner {

// The controller's alert as the platform's.
ui::Alert platformAlert(const RunnerAlert& alert);
// The index of the button that gave `response`; the button count (no
// button: nothing chosen) for any other answer, such as an aborted sheet.
std::size_t chosenButton(const ui::Alert& alert, ui::ModalResponse response);

}  // namespace corvane::runner
