// The VM display of the window: the machine's frame buffer at the view's
// bounds, and files dragged from the host, handed to the owner to send into
// the guest. While a drag with files is over it, the drop zone ("Drop files
// to send to guest") covers the display. Plain state; the view draws it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::vz {
class VirtualMachineView;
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

    // The drop zone is made on first use and then only shown and hidden.
    bool dropOverlayMade() const { return dropOverlayMade_; }
    bool dropOverlayShown() const { return dropOverlayShown_; }

private:
    void showDropOverlay(bool shown);
    std::shared_ptr<vz::VirtualMachineView> display_;
    bool dropOverlayMade_ = false;
    bool dropOverlayShown_ = false;
};

// Whether the content holds at least one file URL.
bool holdsFileURLs(const DragContent& content);

}  // namespace corvane::runner
