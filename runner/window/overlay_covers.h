// The covers over the VM display: the pause cover (a dimming layer with a
// large play button, shown while the VM is paused) and the restore cover (a
// dimming layer with a large spinner and a status text). Plain state; the
// views draw them. Main thread only.
#pragma once

#include <functional>
#include <string>

namespace corvane::runner {

// Where a click over a cover lands.
enum class CoverHit { none, cover, playButton };

class RunnerPauseOverlay {
public:
    static constexpr int kPlayButtonSize = 88;
    static constexpr const char* kPlaySymbol = "play.circle.fill";

    // The play button's action, installed by the owner.
    std::function<void()> onResume;
    std::function<void()> onChange;

    // Sized with its superview (the VM view's bounds); starts hidden.
    void setSize(int width, int height);
    void setShown(bool shown);
    bool isShown() const { return shown_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // While hidden nothing is hit, so clicks go to the display below; while
    // shown the cover takes every click and the play button its own.
    CoverHit hitTest(int x, int y) const;
    // A click at (x, y): the play button resumes; the rest is swallowed.
    // Whether the cover took the click.
    bool click(int x, int y);
    void resumeClicked();

private:
    void changed();
    int width_ = 0, height_ = 0;
    bool shown_ = false;
};

class RunnerRestoreOverlay {
public:
    static constexpr const char* kDefaultLabel = "Restoring saved state";

    std::function<void()> onChange;

    void setSize(int width, int height);
    int width() const { return width_; }
    int height() const { return height_; }
    void setLabel(std::string label);
    const std::string& label() const { return label_; }
    void setShown(bool shown);
    bool isShown() const { return shown_; }
    bool spinnerRunning() const { return true; }
    // Takes every click over the area it covers while shown.
    CoverHit hitTest(int x, int y) const;

private:
    void changed();
    int width_ = 0, height_ = 0;
    bool shown_ = true;
    std::string label_ = kDefaultLabel;
};

}  // namespace corvane::runner
