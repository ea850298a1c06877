// The VM window's delegate: passes the close request and the full-screen
// transitions to the owner. The owner's `shouldClose` decides (and always
// answers no: closing hides, asks or shuts down by the VM's window policy).
#pragma once

#include <functional>

namespace corvane::runner {

// Full-screen presentation options, as bits.
enum FullScreenPresentation : unsigned {
    presentationFullScreen = 1u << 0,
    presentationAutoHideDock = 1u << 1,
    presentationAutoHideToolbar = 1u << 2,
    presentationAutoHideMenuBar = 1u << 3,
};

class RunnerWindowCloseDelegate {
public:
    // Made only with its close decision.
    explicit RunnerWindowCloseDelegate(std::function<bool()> shouldClose) : shouldClose_(std::move(shouldClose)) {}

    std::function<void()> onWillEnterFullScreen, onEnterFullScreen, onExitFullScreen;

    bool windowShouldClose() const { return shouldClose_ ? shouldClose_() : false; }
    void windowWillEnterFullScreen() const {
        if (onWillEnterFullScreen) onWillEnterFullScreen();
    }
    void windowDidEnterFullScreen() const {
        if (onEnterFullScreen) onEnterFullScreen();
    }
    void windowDidExitFullScreen() const {
        if (onExitFullScreen) onExitFullScreen();
    }
    // In full screen the toolbar and the menu bar hide automatically.
    static unsigned fullScreenPresentationOptions(unsigned proposed) {
        return proposed | presentationAutoHideToolbar | presentationAutoHideMenuBar;
    }

private:
    std::function<bool()> shouldClose_;
};

}  // namespace corvane::runner
