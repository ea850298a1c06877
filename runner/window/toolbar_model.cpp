/*
 * Turns a ToolbarState into the look of each toolbar item and keeps the ordered list of items
 * held. The look functions are pure: they compute texts, symbols and flags from the state each
 * time and store nothing. RunnerToolbar::apply stores a new state, compares it with the old one,
 * adds or removes the optional items and tells the observer which others to read again. Clicks run
 * through the same look, so a button's drawn state and its behaviour come from one rule.
 */
#include "runner/window/toolbar_model.h"

#include <algorithm>
#include <cmath>


namespace corvane::runner {
namespace {

namespace id = toolbar_item;

// "1 thing", "2 things", "0 things": the singular only for exactly one.
std::string counted(int count, std::string_view noun) {
    std::string text = std::to_string(count);
    text += ' ';
    text += noun;
    if (count != 1) text += 's';
    return text;
}

// Leaves no newline at the end, so the result can serve as a tooltip as it is.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

// Sets only the symbol, tint and button tooltip; the caller has filled in the labels. A failure
// outranks the count: with 2 active forwards and 1 failure the symbol is the orange warning, and
// the tooltip reads "2 port forwards active", "Not listening:" and the failure's own line.
void portForwardsLook(ToolbarItemLook& look, const ToolbarState& state) {
    if (!state.portForwardFailures.empty()) {
        look.symbol = "exclamationmark.arrow.triangle.2.circlepath";
        look.tint = NamedColour::systemOrange;
    } else if (state.portForwardCount < 1) {
        look.symbol = "arrow.left.arrow.right";
    } else {
        look.symbol = "arrow.left.arrow.right.circle.fill";
        look.tint = NamedColour::accent;
    }
    std::vector<std::string> lines{counted(state.portForwardCount, "port forward") + " active"};
    if (!state.portForwardFailures.empty()) {
        lines.emplace_back("Not listening:");
        lines.insert(lines.end(), state.portForwardFailures.begin(), state.portForwardFailures.end());
    }
    look.buttonToolTip = joinLines(lines);
}

// Running transfers take precedence over waiting offers in the label and symbol, while the tooltip
// lists both. With neither, the item is dimmed and disabled, which also makes RunnerToolbar::click
// ignore it.
void queuedFilesLook(ToolbarItemLook& look, const ToolbarState& state) {
    const bool transfers = state.transferCount >= 1;
    const bool offers = state.queuedFileCount >= 1;
    if (!transfers && !offers) {
        look.label = "Files";
        look.symbol = "arrow.down.app";
        look.tint = NamedColour::secondaryLabel;
        look.alpha = 0.5;
        look.enabled = false;
    } else if (!transfers) {
        look.label = std::to_string(state.queuedFileCount) + " File" + (state.queuedFileCount == 1 ? "" : "s");
        look.symbol = "arrow.down.app.fill";
        look.tint = NamedColour::accent;
    } else {
        // A fraction of exactly 0 shows "Transfer" here, while the tooltip below still says 0%. At
        // 0.42 both say 42%.
        look.label = state.transferFraction && *state.transferFraction > 0 ? transferPercentText(*state.transferFraction)
                                                                           : "Transfer";
        look.symbol = "arrow.up.arrow.down.circle.fill";
        look.tint = NamedColour::accent;
    }
    std::vector<std::string> lines;
    if (transfers) {
        // The summary is optional, so a generic text stands in when the owner gave none.
        std::string line = state.transferSummary.value_or("Transferring files");
        if (state.transferFraction) line += " — " + transferPercentText(*state.transferFraction);
        line += ". Click for details.";
        lines.push_back(std::move(line));
    }
    if (offers) lines.push_back("Receive " + counted(state.queuedFileCount, "file request") + " from the guest");
    look.buttonToolTip = lines.empty() ? "No file transfers" : joinLines(lines);
}

}  // namespace

std::vector<std::string> toolbarItemIdentifiers(bool dynamicResolutionEnabled) {
    // The order here is the order on screen. Dynamic resolution sits between guest tools and
    // clipboard, the same place syncDynamicResolutionItem picks when it is switched on later.
    std::vector<std::string> identifiers{std::string(id::guestTools)};
    if (dynamicResolutionEnabled) identifiers.emplace_back(id::dynamicResolution);
    for (const auto identifier : {id::clipboardSync, id::portForwards, id::queuedFiles, id::flexibleSpace,
                                  id::captureInput, id::fullScreen, id::pausePlay, id::restart, id::shutDown,
                                  id::terminate})
        identifiers.emplace_back(identifier);
    return identifiers;
}

std::string portForwardFailureLine(std::string_view hostAddress, int hostPort, int guestPort, std::string_view reason) {
    std::string line(hostAddress);
    // Appended piece by piece rather than a literal put before a temporary
    // (whose in-place move GCC 12 takes for an overflow).
    line += ':';
    line += std::to_string(hostPort);
    line += " → guest:";
    line += std::to_string(guestPort);
    line += ": ";
    line += reason;
    return line;
}

double approximateTextWidth(std::string_view text) {
    // Counts characters, not bytes: "…" is one.
    std::size_t characters = 0;
    // In UTF-8 each byte after the first of a character has the form 10xxxxxx, so skipping those
    // counts code points. "Connecting…" is 13 bytes but 11 characters, giving 66.
    for (const char byte : text)
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++characters;
    return 6.0 * static_cast<double>(characters);
}

std::string transferPercentText(double fraction) {
    // llround rounds halves away from zero.
    return std::to_string(std::llround(fraction * 100)) + "%";
}

// Each case fills in texts and colours; the widths are worked out once after the switch from the
// chosen label. Fields a case leaves alone keep their defaults, such as full opacity for the
// connected and outdated symbols.
GuestToolsLook guestToolsLook(GuestToolsState state, const TextMeasure& measure) {
    GuestToolsLook look;
    switch (state) {
    case GuestToolsState::notAvailable:
        // The label text stays empty here, so the label width remains 0 and the container shrinks
        // to the bare icon.
        look.labelColour = NamedColour::tertiaryLabel;
        look.itemToolTip = "Virtio socket not enabled";
        look.agentSymbol = "vision.pro.slash.circle";
        look.symbolTint = NamedColour::tertiaryLabel;
        look.symbolAlpha = 0.45;
        look.agentButtonToolTip = "Guest agent is unavailable for this VM.";
        break;
    case GuestToolsState::connecting:
        look.labelText = "Connecting…";
        look.labelColour = NamedColour::secondaryLabel;
        look.itemToolTip =
            "Waiting for the guest agent. If it doesn't connect, open Corvane Agent in the guest (macOS), or run "
            "install-linux.sh from the Corvane Agent volume (Linux).";
        look.agentSymbol = "vision.pro.slash.circle";
        look.symbolTint = NamedColour::tertiaryLabel;
        look.symbolAlpha = 0.55;
        look.agentButtonToolTip = "Guest agent is not connected yet.";
        break;
    case GuestToolsState::connected:
        look.labelText = "Connected";
        look.labelColour = NamedColour::label;
        look.itemToolTip = "Guest agent connected";
        look.agentSymbol = "vision.pro.circle.fill";
        look.symbolTint = NamedColour::systemGreen;
        look.agentButtonToolTip = "Guest agent connected. Guest integrations are available.";
        break;
    case GuestToolsState::outdated:
        look.labelText = "Outdated";
        look.labelColour = NamedColour::systemOrange;
        look.itemToolTip =
            "The guest agent is older than this Corvane. In a macOS guest Corvane set up, it's updated over SSH; "
            "otherwise install it again from the Corvane Agent volume (Linux: sudo sh install-linux.sh).";
        look.agentSymbol = "vision.pro.circle.fill";
        look.symbolTint = NamedColour::systemOrange;
        look.agentButtonToolTip =
            "Guest agent connected, but older than this Corvane; some integrations may not work until it's updated.";
        break;
    }
    if (!look.labelText.empty()) {
        // An empty measure function falls back to the estimate; calling an empty std::function
        // would throw.
        const double measured = measure ? measure(look.labelText) : approximateTextWidth(look.labelText);
        // Adds 6 to the measured text and keeps the result within 52 to 78. By the estimate
        // "Connected" is 54 + 6 = 60, and "Connecting…" is 66 + 6 = 72.
        look.labelWidth = std::clamp(measured + 6, 52.0, 78.0);
    }
    // A label of width 60 gives a container of 81. Without a label the sum is only 21, so the
    // minimum of 24 applies.
    look.containerWidth = std::max(look.labelWidth + 21, 24.0);
    return look;
}

// Each branch first calls `simple` for the common texts and then overrides single fields. That
// order matters, because `simple` also overwrites the label, symbol and accessibility description.
// Items that don't set `clickable` are mere indicators.
std::optional<ToolbarItemLook> toolbarItemLook(std::string_view identifier, const ToolbarState& state) {
    ToolbarItemLook look;
    look.identifier = std::string(identifier);
    const auto simple = [&](std::string label, std::string palette, std::string itemToolTip, std::string symbol) {
        look.label = std::move(label);
        look.paletteLabel = std::move(palette);
        look.itemToolTip = std::move(itemToolTip);
        look.symbol = std::move(symbol);
        // Copied from the look, not from `palette`, which has been moved from by now. Branches
        // that need another description set it after this call.
        look.accessibilityDescription = look.paletteLabel;
    };
    if (identifier == id::guestTools) {
        // The estimate is good enough here: the measure only affects the widths, and this look
        // doesn't use them. RunnerToolbar::guestTools passes the view's own measure.
        const GuestToolsLook tools = guestToolsLook(state.guestToolsState, approximateTextWidth);
        simple("Guest Tools", "Guest Tools Status", tools.itemToolTip, tools.agentSymbol);
        look.accessibilityDescription = "Guest Agent";
        look.tint = tools.symbolTint;
        look.alpha = tools.symbolAlpha;
        look.buttonToolTip = tools.agentButtonToolTip;
    } else if (identifier == id::dynamicResolution) {
        simple("Dynamic Display", "Dynamic Display", "", "arrow.down.left.and.arrow.up.right.rectangle.fill");
        look.buttonToolTip = "Dynamic resolution is active. The guest display follows the VM window size.";
    } else if (identifier == id::clipboardSync) {
        simple("Clipboard", "Clipboard Sync", "Clipboard sync",
               state.clipboardSyncEnabled ? "clipboard.fill" : "clipboard");
        look.tint = state.clipboardSyncEnabled ? NamedColour::accent : NamedColour::none;
        look.buttonToolTip = state.clipboardSyncEnabled ? "Clipboard sync active" : "Clipboard sync off";
    } else if (identifier == id::portForwards) {
        // The empty symbol is a placeholder that portForwardsLook fills in.
        simple("Ports", "Port Forwards", "", "");
        portForwardsLook(look, state);
    } else if (identifier == id::usb) {
        const int attached = state.usbAttachedCount;
        simple("USB", "USB Devices",
               attached < 1 ? "Pass a USB device through to this VM" : counted(attached, "USB device") + " passed through",
               attached < 1 ? "cable.connector" : "cable.connector.horizontal");
        look.clickable = true;
    } else if (identifier == id::queuedFiles) {
        // queuedFilesLook replaces the label and the empty symbol, and may clear `enabled`. The
        // item stays clickable by nature even while it is disabled.
        simple("Files", "File Transfers", "File transfers", "");
        queuedFilesLook(look, state);
        look.clickable = true;
    } else if (identifier == id::captureInput) {
        const bool on = state.captureInputEnabled;
        simple("Capture Input", "Capture Input", "", on ? "cursorarrow.rays" : "cursorarrow");
        look.tint = on ? NamedColour::accent : NamedColour::none;
        look.buttonToolTip = on ? "Input captured — system keys go to the guest. Click to release."
                                : "Capture input — route system keys (⌘Tab, etc.) to the guest.";
        look.clickable = true;
    } else if (identifier == id::fullScreen) {
        simple("Full Screen", "Full Screen", "Enter full screen (⌃⌘F)", "arrow.up.left.and.arrow.down.right");
        look.clickable = true;
    } else if (identifier == id::pausePlay) {
        simple("Pause", "Pause / Resume", "", state.isPaused ? "play.fill" : "pause.fill");
        look.accessibilityDescription = state.isPaused ? "Resume" : "Pause";
        look.tint = state.isPaused ? NamedColour::accent : NamedColour::none;
        look.buttonToolTip = state.isPaused ? "Resume the VM" : "Pause the VM (kept in memory for an instant resume)";
        // Pause, restart and shut down follow this flag. Terminate doesn't, so a forced stop stays
        // available while the other controls are disabled.
        look.enabled = state.lifecycleControlsEnabled;
        look.clickable = true;
    } else if (identifier == id::restart) {
        simple("Restart", "Restart", "Restart the guest OS", "arrow.counterclockwise");
        look.enabled = state.lifecycleControlsEnabled;
        look.clickable = true;
    } else if (identifier == id::shutDown) {
        simple("Shut Down", "Shut Down", "Shut down the guest OS gracefully", "power");
        look.enabled = state.lifecycleControlsEnabled;
        look.clickable = true;
    } else if (identifier == id::terminate) {
        simple("Terminate", "Terminate", "Force terminate VM immediately", "xmark.square");
        look.clickable = true;
    } else {
        // Reached for the flexible space too, which the toolbar holds as an item but which has no
        // look of its own.
        return std::nullopt;
    }
    return look;
}

// Reads state_ while initialising items_, so state_ has to stay declared before items_ in the
// class.
RunnerToolbar::RunnerToolbar() : items_(toolbarItemIdentifiers(state_.dynamicResolutionEnabled)) {}

RunnerToolbar::~RunnerToolbar() {
    // The observer holds a pointer to this toolbar and must drop it before the object is gone.
    if (observer_ != nullptr) observer_->toolbarDestroyed();
}

bool RunnerToolbar::holds(std::string_view identifier) const {
    return std::find(items_.begin(), items_.end(), identifier) != items_.end();
}

std::optional<ToolbarItemLook> RunnerToolbar::look(std::string_view identifier) const {
    return toolbarItemLook(identifier, state_);
}

void RunnerToolbar::changed(std::string_view identifier) {
    // Changes to items not in the toolbar are not announced. Nothing is lost by that, since a look
    // is computed from the current state whenever it is read.
    if (observer_ != nullptr && holds(identifier)) observer_->toolbarItemChanged(std::string(identifier));
}

void RunnerToolbar::insertItem(std::size_t index, std::string identifier) {
    // An index past the end appends, and the observer is told the clamped position.
    index = std::min(index, items_.size());
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), identifier);
    if (observer_ != nullptr) observer_->toolbarItemInserted(index, identifier);
}

void RunnerToolbar::removeItem(std::string_view identifier) {
    const auto it = std::find(items_.begin(), items_.end(), identifier);
    if (it == items_.end()) return;
    const auto index = static_cast<std::size_t>(it - items_.begin());
    // Copied before the erase, which destroys the stored string; `identifier` may itself be a view
    // into it.
    std::string removed = *it;
    items_.erase(it);
    // Sent after the erase: the index is the position the item had, and items() no longer contains
    // it.
    if (observer_ != nullptr) observer_->toolbarItemRemoved(index, removed);
}

void RunnerToolbar::syncDynamicResolutionItem() {
    if (!state_.dynamicResolutionEnabled) {
        removeItem(id::dynamicResolution);
        return;
    }
    if (holds(id::dynamicResolution)) return;
    // Just after the guest-tools item, where the clipboard item sits.
    const auto clipboard = std::find(items_.begin(), items_.end(), id::clipboardSync);
    // Taking the clipboard item's index pushes that item one to the right: with guest tools at 0
    // and clipboard at 1, the new item becomes 1 and clipboard 2. If the clipboard item has been
    // taken out, position 2 is used, or the end of a shorter list.
    const std::size_t index = clipboard != items_.end() ? static_cast<std::size_t>(clipboard - items_.begin())
                                                        : std::min<std::size_t>(2, items_.size());
    insertItem(index, std::string(id::dynamicResolution));
}

void RunnerToolbar::syncUSBItem() {
    if (!state_.usbAvailable) {
        removeItem(id::usb);
        return;
    }
    if (holds(id::usb)) return;
    // Right after the status items: where the flexible space is.
    const auto space = std::find(items_.begin(), items_.end(), id::flexibleSpace);
    // In the starting list without dynamic resolution the space is at 4, so USB becomes 4 and the
    // space 5. If the space has been taken out, the search yields the end and USB is appended.
    insertItem(static_cast<std::size_t>(space - items_.begin()), std::string(id::usb));
}

void RunnerToolbar::apply(const ToolbarState& next) {
    const ToolbarState old = state_;
    // Stored before anything is announced, because an observer reads looks back from state_ during
    // its callbacks. The copy in `old` is what the comparisons below rely on.
    state_ = next;
    // The optional items are synced only when their flag flips. One removed through removeItem
    // therefore stays away while its flag remains on, and returns when the flag goes off and on
    // again.
    if (old.dynamicResolutionEnabled != next.dynamicResolutionEnabled) syncDynamicResolutionItem();
    if (old.usbAvailable != next.usbAvailable) syncUSBItem();
    // The pause item depends on both fields, while restart and shut down depend only on the
    // second. One condition for both keeps the pause item from being announced twice.
    if (old.isPaused != next.isPaused || old.lifecycleControlsEnabled != next.lifecycleControlsEnabled)
        changed(id::pausePlay);
    if (old.lifecycleControlsEnabled != next.lifecycleControlsEnabled) {
        changed(id::restart);
        changed(id::shutDown);
    }
    if (old.guestToolsState != next.guestToolsState) changed(id::guestTools);
    if (old.clipboardSyncEnabled != next.clipboardSyncEnabled) changed(id::clipboardSync);
    if (old.portForwardCount != next.portForwardCount || old.portForwardFailures != next.portForwardFailures)
        changed(id::portForwards);
    // Every field queuedFilesLook reads has to be compared here, or the item would keep an
    // outdated look.
    if (old.queuedFileCount != next.queuedFileCount || old.transferCount != next.transferCount ||
        old.transferFraction != next.transferFraction || old.transferSummary != next.transferSummary)
        changed(id::queuedFiles);
    if (old.captureInputEnabled != next.captureInputEnabled) changed(id::captureInput);
    // Comes after syncUSBItem, so when USB becomes available and its count changes in one call,
    // the item is inserted before it is reported as changed.
    if (old.usbAttachedCount != next.usbAttachedCount) changed(id::usb);
}

// This and the two setters below change one field in a copy and go through apply, so they trigger
// the same comparisons and notifications as a full update. Setting the current value again
// announces nothing.
void RunnerToolbar::setPaused(bool paused) {
    ToolbarState next = state_;
    next.isPaused = paused;
    apply(next);
}

void RunnerToolbar::setDynamicResolutionEnabled(bool enabled) {
    ToolbarState next = state_;
    next.dynamicResolutionEnabled = enabled;
    apply(next);
}

void RunnerToolbar::setLifecycleControlsEnabled(bool enabled) {
    ToolbarState next = state_;
    next.lifecycleControlsEnabled = enabled;
    apply(next);
}

// Runs the installed handler and changes no state itself. A click on pause leaves isPaused as it
// is until the owner sets it through apply or setPaused.
void RunnerToolbar::click(std::string_view identifier) {
    if (!holds(identifier)) return;
    // Checked against the current state rather than what the view last drew, so a click arriving
    // just after a button was disabled is dropped.
    const auto look = toolbarItemLook(identifier, state_);
    if (!look || !look->clickable || !look->enabled) return;
    // Points at the member instead of copying the std::function. It stays null for an identifier
    // without a handler, and the check at the end also covers a handler that was not installed.
    const std::function<void()>* handler = nullptr;
    if (identifier == id::queuedFiles) handler = &onReceiveQueuedFiles;
    else if (identifier == id::usb) handler = &onUSB;
    else if (identifier == id::restart) handler = &onRestart;
    else if (identifier == id::shutDown) handler = &onShutDown;
    else if (identifier == id::terminate) handler = &onTerminate;
    else if (identifier == id::fullScreen) handler = &onToggleFullScreen;
    else if (identifier == id::captureInput) handler = &onToggleCaptureInput;
    else if (identifier == id::pausePlay) handler = &onTogglePause;
    if (handler != nullptr && *handler) (*handler)();
}

}  // namespace corvane::runner
