// The USB popover of the toolbar's "usb" item as plain state: one checkbox
// row per USB device the host sees, to pass it through to the VM or take it
// back. The popover never changes its rows itself: a flip goes to the
// owner, which toggles the device and sends new rows.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runner/runtime/usb_passthrough.h"
#include "runner/window/toolbar_colours.h"

namespace corvane::runner {

struct USBPassthroughRow {
    std::uint64_t id = 0;  // the passthrough controller's device id
    std::string title;
    std::string subtitle;
    bool isOn = false;       // passed through now
    bool isEnabled = false;  // can be passed through
    friend bool operator==(const USBPassthroughRow&, const USBPassthroughRow&) = default;

    NamedColour titleColour() const { return isEnabled ? NamedColour::label : NamedColour::tertiaryLabel; }
    NamedColour subtitleColour() const {
        return isEnabled ? NamedColour::secondaryLabel : NamedColour::tertiaryLabel;
    }
};

// The device's name; "vvvv:pppp" in lower-case hexadecimal, " · <serial>"
// when it has one, and a note when passthrough cannot carry it.
USBPassthroughRow makeUSBPassthroughRow(const runtime::USBPassthroughController::Device& device);
std::vector<USBPassthroughRow> makeUSBPassthroughRows(
    const std::vector<runtime::USBPassthroughController::Device>& devices);

class USBPopoverModel {
public:
    static constexpr const char* title = "USB Passthrough";
    static constexpr const char* emptyText = "No USB devices detected";

    // Called with the device id when the user flips an enabled row.
    std::function<void(std::uint64_t)> onToggle;
    // Told after reloadRows, to draw the rows again.
    std::function<void()> onReload;

    // What to show; the owner replaces it as a whole, then calls reloadRows.
    std::vector<USBPassthroughRow> rows;
    void reloadRows();
    const std::vector<USBPassthroughRow>& shownRows() const { return shown_; }
    bool emptyLabelHidden() const { return !shown_.empty(); }

    // The checkbox of the row at `index` was clicked.
    void rowToggled(long index);

private:
    std::vector<USBPassthroughRow> shown_;
};

}  // namespace corvane::runner
