// Waiting for the answer to an alert shown as a sheet: the calling task is
// suspended (not the main thread), so the window keeps working while the
// sheet is up.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "platform/ui/models/alert.h"

namespace corvane::ui {

// Shows an alert and calls the completion once with the answer.
using SheetPresenter = std::function<void(const Alert&, std::function<void(ModalResponse)>)>;

// Shows `alert` through `present` and resumes the caller on its own queue
// with the answer; resumed exactly once, also when `present` answers at once.
asio::awaitable<ModalResponse> runSheetAlert(Alert alert, SheetPresenter present);

}  // namespace corvane::ui
