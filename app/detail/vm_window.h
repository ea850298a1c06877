// The "vm-window" scene: one VM's display tile in a window of its own,
// titled with the VM's name, that asks the VM's runner once to bring its own
// window forward. It never starts the VM.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/library/library_record.h"

namespace corvane::app {

inline constexpr std::string_view kVMWindowScene = "vm-window";
inline constexpr std::string_view kVMWindowTitle = "VM Display";
inline constexpr std::string_view kVMNoLongerExists = "VM no longer exists";
inline constexpr int kVMWindowDefaultWidth = 1280;
inline constexpr int kVMWindowDefaultHeight = 750;
inline constexpr int kVMWindowMinimumWidth = 800;
inline constexpr int kVMWindowMinimumHeight = 500;

// What the window shows for its VM now: the record's tile, or the
// placeholder when the library has no such VM.
struct VMWindowContent {
    std::optional<LibraryRecord> record;
    std::string title;  // the VM's name, verbatim; the scene's title for the placeholder
};
VMWindowContent vmWindowContent(const VMLibrary& library, const UUID& vmID);

// The launch step: true the first time only (then the runner's window is asked for).
class VMWindowLaunch {
public:
    bool shouldLaunch()
    {
        if (didLaunch_) return false;
        didLaunch_ = true;
        return true;
    }
    bool didLaunch() const { return didLaunch_; }

private:
    bool didLaunch_ = false;
};

}  // namespace corvane::app
