// The "vm-window" scene's window, made for the program's window registry.
// No Qt here: the program's folder builds without Qt headers.
#pragma once

#include <memory>

#include "app/library/library_types.h"
#include "app/viewkit/scene_window.h"

namespace corvane::app {

// A window of 1280 × 750 (at least 800 × 500) showing the VM's tile, or
// "VM no longer exists" while the library has no such VM.
std::unique_ptr<SceneWindow> makeVMWindow(VMLibrary& library, const UUID& vmID);

}  // namespace corvane::app
