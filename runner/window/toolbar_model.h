// The VM window's toolbar as plain state: the controller writes a
// `ToolbarState`, the toolbar turns it into each item's texts, symbol, tint
// and enabled flag, keeps the list of items the toolbar holds (the dynamic
// display and USB items come and go at run time) and hands every click to
// the closure the controller installed. It decides nothing about the VM.
//
// Main thread only, like the closures it calls.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/window/toolbar_colours.h"

namespace corvane::runner {

// The guest agent as the window shows it. The owner derives it: no agent
// host gives notAvailable, a host not connected connecting, a connected one
// outdated when its build is older than ours, else connected.
enum class GuestToolsState { notAvailable, connecting, connected, outdated };

// Everything the toolbar shows, written by the owner.
struct ToolbarState {
    GuestToolsState guestToolsState = GuestToolsState::connecting;
    bool clipboardSyncEnabled = false;
    int portForwardCount = 0;
    // One line per forward that is not listening ("<address>:<port> →
    // guest:<port>: <reason>"), in the agent host's order.
    std::vector<std::string> portForwardFailures;
    int queuedFileCount = 0;  // guest file offers waiting for the user
    int transferCount = 0;
    std::optional<double> transferFraction;  // mean progress, 0 to 1
    std::optional<std::string> transferSummary;
    bool isPaused = false;
    bool captureInputEnabled = false;
    bool dynamicResolutionEnabled = false;
    bool lifecycleControlsEnabled = true;  // pause/resume, restart, shut down
    bool usbAvailable = false;             // a USB controller passthrough can use
    int usbAttachedCount = 0;
    friend bool operator==(const ToolbarState&, const ToolbarState&) = default;
};

namespace toolbar_item {
inline constexpr std::string_view guestTools = "guestTools";
inline constexpr std::string_view dynamicResolution = "dynamicResolution";
inline constexpr std::string_view clipboardSync = "clipboardSync";
inline constexpr std::string_view portForwards = "portForwards";
inline constexpr std::string_view usb = "usb";
inline constexpr std::string_view queuedFiles = "queuedFiles";
inline constexpr std::string_view captureInput = "captureInput";
inline constexpr std::string_view fullScreen = "fullScreen";
inline constexpr std::string_view pausePlay = "pausePlay";
inline constexpr std::string_view restart = "restart";
inline constexpr std::string_view shutDown = "shutDown";
inline constexpr std::string_view terminate = "terminate";
// The toolkit's stretchable gap between the status items and the controls.
inline constexpr std::string_view flexibleSpace = "flexibleSpace";
}  // namespace toolbar_item

// The identifiers the toolbar starts with (default and allowed alike):
// "usb" is never among them, "dynamicResolution" only while enabled.
std::vector<std::string> toolbarItemIdentifiers(bool dynamicResolutionEnabled);

// How one item looks. Empty texts mean "none".
struct ToolbarItemLook {
    std::string identifier;
    std::string label;
    std::string paletteLabel;
    std::string itemToolTip;
    std::string symbol;  // system symbol name of the button's image
    std::string accessibilityDescription;
    NamedColour tint = NamedColour::none;
    double alpha = 1.0;
    std::string buttonToolTip;
    bool enabled = true;
    bool clickable = false;  // indicators have no action
    friend bool operator==(const ToolbarItemLook&, const ToolbarItemLook&) = default;
};

// The guest-tools item: an agent icon and a status label in a container
// whose width follows the label.
struct GuestToolsLook {
    std::string labelText;
    NamedColour labelColour = NamedColour::label;
    std::string itemToolTip;
    std::string agentSymbol;
    NamedColour symbolTint = NamedColour::none;
    double symbolAlpha = 1.0;
    std::string agentButtonToolTip;
    double labelWidth = 0;      // 0 when the label is empty
    double containerWidth = 0;  // never below the bare icon's 24
};

// Measures a label text in the guest-tools label's font, in points.
using TextMeasure = std::function<double(std::string_view)>;
// A stand-in measure for callers without a font: 6 points per character.
double approximateTextWidth(std::string_view text);

GuestToolsLook guestToolsLook(GuestToolsState state, const TextMeasure& measure);
// The look of an item for the given state; none for an identifier that is
// no item of ours (the flexible space included).
std::optional<ToolbarItemLook> toolbarItemLook(std::string_view identifier, const ToolbarState& state);

// P%: the fraction × 100 rounded to the nearest whole number, halves away
// from zero.
std::string transferPercentText(double fraction);

// The toolbar's one-line summary of the transfers in flight (a map from id
// to a record with `name` and `outbound`): "Sending <name>" or "Receiving
// <name>" for one, "<count> transfers" for several, none without.
template <class Transfers>
std::optional<std::string> transferSummaryText(const Transfers& transfers) {
    if (transfers.empty()) return std::nullopt;
    if (transfers.size() > 1) return std::to_string(transfers.size()) + " transfers";
    const auto& transfer = transfers.begin()->second;
    return std::string(transfer.outbound ? "Sending " : "Receiving ") + transfer.name;
}

// One line of `portForwardFailures`: "<address>:<port> → guest:<port>: <reason>".
std::string portForwardFailureLine(std::string_view hostAddress, int hostPort, int guestPort, std::string_view reason);

// What a view of the toolbar hears. Indices are positions in `items()`.
class ToolbarObserver {
public:
    virtual ~ToolbarObserver() = default;
    virtual void toolbarItemInserted(std::size_t /*index*/, const std::string& /*identifier*/) {}
    virtual void toolbarItemRemoved(std::size_t /*index*/, const std::string& /*identifier*/) {}
    // The item's look changed; read it again.
    virtual void toolbarItemChanged(const std::string& /*identifier*/) {}
    // The toolbar is going away; forget it.
    virtual void toolbarDestroyed() {}
};

class RunnerToolbar {
public:
    RunnerToolbar();
    ~RunnerToolbar();
    RunnerToolbar(const RunnerToolbar&) = delete;
    RunnerToolbar& operator=(const RunnerToolbar&) = delete;

    // Click handlers; an absent one makes the click do nothing.
    std::function<void()> onShutDown, onTerminate, onRestart, onReceiveQueuedFiles, onToggleFullScreen,
        onToggleCaptureInput, onTogglePause, onUSB;

    // The label measure of the guest-tools item; the view installs its font's.
    TextMeasure measure = approximateTextWidth;

    // The view to tell about changes; not owned, cleared by the view.
    void setObserver(ToolbarObserver* observer) { observer_ = observer; }
    ToolbarObserver* observer() const { return observer_; }

    const ToolbarState& state() const { return state_; }
    // Writes every field and redraws what changed: the dynamic display and
    // USB items are added or removed, the other items told to redraw.
    void apply(const ToolbarState& next);
    // The fields with immediate effect, one at a time.
    void setPaused(bool paused);
    void setDynamicResolutionEnabled(bool enabled);
    void setLifecycleControlsEnabled(bool enabled);

    // The identifiers the toolbar holds now, in order.
    const std::vector<std::string>& items() const { return items_; }
    bool holds(std::string_view identifier) const;
    // Takes one item out, as a user's customisation of the toolbar does.
    void removeItem(std::string_view identifier);

    std::optional<ToolbarItemLook> look(std::string_view identifier) const;
    GuestToolsLook guestTools() const { return guestToolsLook(state_.guestToolsState, measure); }

    // A click on an item's button. Indicators, disabled buttons and items
    // the toolbar does not hold send nothing.
    void click(std::string_view identifier);

private:
    void syncDynamicResolutionItem();
    void syncUSBItem();
    void insertItem(std::size_t index, std::string identifier);
    void changed(std::string_view identifier);

    ToolbarState state_;
    std::vector<std::string> items_;
    ToolbarObserver* observer_ = nullptr;
};

}  // namespace corvane::runner
