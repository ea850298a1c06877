// The VM display of the window: the machine's frame buffer at the view's
// bounds, and files dragged from the host, handed to the owner to send into
// the guest. While a drag with files is over it, the drop zone ("Drop files
// to send to guest") covers the display. Plain state; the view draws it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::vz {
class VirtualMachineView;
struct FrameBuffer;
}

namespace corvane::runner {

// What a drag carries, as the pasteboard lists it, in order.
struct DragItem {
    enum class Kind { fileURL, webURL, text, image };
    Kind kind = Kind::fileURL;
    // The path of a file URL (empty when it names no path), the URL or the text.
    std::string value;
};
struct DragContent {
    std::vector<DragItem> items;
    bool readable = true;  // false when the pasteboard can't be read
};

enum class DragOperation { none, copy };

// How much of the window the desktop shows: a display pulls the guest's
// screen only while someone can see it.
struct WindowShowing {
    bool shown = false;      // the display and its window are shown
    bool minimized = false;  // the window is minimized
    bool exposed = true;     // some of the window is on screen (not covered or off every screen)
};

// Whether the display follows the guest's screen (pulls its picture, see
// ScreenPacing): only for a guest that draws its own screen, while it runs
// and the window shows it. A hidden, minimized or covered window pulls
// nothing; it draws the screen afresh when shown again.
bool followsGuestScreen(const WindowShowing& window, bool drawsItsOwnScreen, bool running);

// How long a display that follows the guest waits before it pulls the
// guest's picture again. Ten times a second while the picture changes and
// while the user types, points or scrolls in the window. A guest at rest
// shows the same picture for as long as it rests, and every pull costs the
// runner and qemu a round of wake-ups: after a second of unchanged pictures
// each wait doubles, up to a second, and the first change or input brings
// the display back to ten a second.
class ScreenPacing {
public:
    static constexpr std::chrono::milliseconds kFastest{100};
    static constexpr std::chrono::milliseconds kSlowest{1000};
    // Unchanged pictures pulled at the fastest pace before the waits grow.
    static constexpr int kUnchangedAtFastest = 10;

    std::chrono::milliseconds interval() const { return interval_; }
    // After a pull: whether the picture differed from the one drawn.
    void pulled(bool changed);
    // The user typed, pointed or scrolled: the guest answers soon.
    void input();

private:
    std::chrono::milliseconds interval_ = kFastest;
    int unchanged_ = 0;
};

class RunnerVMView {
public:
    static constexpr const char* kDropText = "Drop files to send to guest";
    static constexpr const char* kDropSymbol = "arrow.down.doc.fill";

    // The display; its bounds are the view's size.
    explicit RunnerVMView(int width = 1280, int height = 800);
    ~RunnerVMView();
    RunnerVMView(const RunnerVMView&) = delete;
    RunnerVMView& operator=(const RunnerVMView&) = delete;

    const std::shared_ptr<vz::VirtualMachineView>& display() const { return display_; }
    void setSize(int width, int height);
    int width() const;
    int height() const;

    // Called once per accepted drop with every file, in pasteboard order.
    std::function<void(std::vector<std::filesystem::path>)> onDroppedFiles;
    std::function<void()> onChange;

    DragOperation draggingEntered(const DragContent& content);
    void draggingExited();
    void draggingEnded();
    // Whether the drop is accepted.
    bool performDragOperation(const DragContent& content);

    // The guest's picture the display last drew. keepScreen takes a picture
    // just pulled: true when it differs from the kept one (and is kept now),
    // false when it is the same picture, which needs no drawing again (a
    // guest at rest shows the same screen for as long as it rests).
    bool keepScreen(vz::FrameBuffer frame);
    const vz::FrameBuffer* keptScreen() const { return kept_.get(); }
    void forgetScreen();

    // The drop zone is made on first use and then only shown and hidden.
    bool dropOverlayMade() const { return dropOverlayMade_; }
    bool dropOverlayShown() const { return dropOverlayShown_; }

private:
    void showDropOverlay(bool shown);
    std::shared_ptr<vz::VirtualMachineView> display_;
    std::unique_ptr<vz::FrameBuffer> kept_;
    bool dropOverlayMade_ = false;
    bool dropOverlayShown_ = false;
};

// Whether the content holds at least one file URL.
bool holdsFileURLs(const DragContent& content);

}  // namespace corvane::runner
