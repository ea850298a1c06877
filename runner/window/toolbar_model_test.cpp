/*
 * Checks the toolbar model without a window: the item list and its order, the look computed for
 * each item from a ToolbarState, and the insert, remove and change events sent to an observer.
 * Most tests walk a table of cases, build a state, ask for an item's look and compare its texts,
 * symbols and tints exactly, so a wording change in the model has to be made here too. The others
 * drive a RunnerToolbar through apply, its setters and click, and compare the recorded events or
 * closure calls. A recorder that a toolbar observes is detached before it goes out of scope.
 */
#include "runner/window/toolbar_model.h"

#include <map>

#include <gtest/gtest.h>

namespace corvane::runner {
namespace {

namespace id = toolbar_item;

// The order matters as much as the names, because other tests rely on these positions: guestTools
// is 0, clipboardSync 1, queuedFiles 3 and flexibleSpace 4. Dynamic display and USB are left out
// since they come and go with the state.
const std::vector<std::string> kStartItems{"guestTools",   "clipboardSync", "portForwards", "queuedFiles",
                                           "flexibleSpace", "captureInput", "fullScreen",   "pausePlay",
                                           "restart",       "shutDown",     "terminate"};

// Records what the view would hear.
struct Recorder : ToolbarObserver {
    // Events are kept in the order they arrive, in a short form: "+usb@4" is an insertion at index
    // 4, "-usb@4" a removal from there, and "~usb" a change in place, which carries no index.
    std::vector<std::string> events;
    void toolbarItemInserted(std::size_t index, const std::string& identifier) override {
        events.push_back("+" + identifier + "@" + std::to_string(index));
    }
    void toolbarItemRemoved(std::size_t index, const std::string& identifier) override {
        events.push_back("-" + identifier + "@" + std::to_string(index));
    }
    void toolbarItemChanged(const std::string& identifier) override { events.push_back("~" + identifier); }
};

// An identifier without a look fails the expectation but hands back a default look, so the test
// goes on and reports its other mismatches instead of reading an empty optional.
ToolbarItemLook lookOf(std::string_view identifier, const ToolbarState& state) {
    const auto look = toolbarItemLook(identifier, state);
    EXPECT_TRUE(look.has_value()) << identifier;
    return look.value_or(ToolbarItemLook{});
}

TEST(RunnerToolbar, AFreshToolbarHoldsTheElevenItemsAndWaitsForTheAgent) {
    RunnerToolbar toolbar;
    EXPECT_EQ(toolbar.items(), kStartItems);
    EXPECT_EQ(toolbar.items().size(), 11u);
    EXPECT_FALSE(toolbar.holds(id::dynamicResolution));
    EXPECT_FALSE(toolbar.holds(id::usb));
    EXPECT_EQ(toolbar.guestTools().labelText, "Connecting…");
    // Pause, restart and shut down are enabled from the start, even though the agent is still
    // connecting; the two don't depend on each other here.
    EXPECT_TRUE(toolbar.state().lifecycleControlsEnabled);
    // Any identifier that is not one of ours makes no item.
    EXPECT_FALSE(toolbarItemLook("flexibleSpace", toolbar.state()));
    EXPECT_FALSE(toolbarItemLook("bogus", toolbar.state()));
}

TEST(RunnerToolbar, TheIdentifierListHasDynamicDisplayOnlyWhileEnabled) {
    EXPECT_EQ(toolbarItemIdentifiers(false), kStartItems);
    std::vector<std::string> withDynamic = kStartItems;
    // Position 1 is right after guestTools, so dynamic display pushes clipboardSync to 2 and every
    // later item one further along.
    withDynamic.insert(withDynamic.begin() + 1, "dynamicResolution");
    EXPECT_EQ(toolbarItemIdentifiers(true), withDynamic);
}

TEST(RunnerToolbar, GuestToolsStatesAndTheLabelWidth) {
    struct Case {
        GuestToolsState state;
        // Label width is this value plus 6, held between 52 and 78; the container adds 21 more.
        // Connecting: 60 + 6 = 66, and 66 + 21 = 87. Without label text the measured value is
        // ignored: the label is 0 wide and the container 24, whatever the font says.
        double measured;  // what the font says the label text takes
        std::string label;
        NamedColour labelColour;
        std::string itemToolTip;
        std::string symbol;
        NamedColour tint;
        double alpha;
        std::string agentToolTip;
        double labelWidth, containerWidth;
    };
    const std::vector<Case> cases{
        {GuestToolsState::notAvailable, 40, "", NamedColour::tertiaryLabel, "Virtio socket not enabled",
         "vision.pro.slash.circle", NamedColour::tertiaryLabel, 0.45, "Guest agent is unavailable for this VM.", 0, 24},
        {GuestToolsState::connecting, 60, "Connecting…", NamedColour::secondaryLabel,
         "Waiting for the guest agent. If it doesn't connect, open Corvane Agent in the guest (macOS), or run "
         "install-linux.sh from the Corvane Agent volume (Linux).",
         "vision.pro.slash.circle", NamedColour::tertiaryLabel, 0.55, "Guest agent is not connected yet.", 66, 87},
        {GuestToolsState::connected, 30, "Connected", NamedColour::label, "Guest agent connected",
         "vision.pro.circle.fill", NamedColour::systemGreen, 1.0,
         "Guest agent connected. Guest integrations are available.", 52, 73},  // 36 clamped up
        {GuestToolsState::outdated, 90, "Outdated", NamedColour::systemOrange,
         "The guest agent is older than this Corvane. In a macOS guest Corvane set up, it's updated over SSH; "
         "otherwise install it again from the Corvane Agent volume (Linux: sudo sh install-linux.sh).",
         "vision.pro.circle.fill", NamedColour::systemOrange, 1.0,
         "Guest agent connected, but older than this Corvane; some integrations may not work until it's updated.", 78,
         99},  // 96 clamped down
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The measuring function ignores its text and returns the case's number, so the widths
        // don't depend on the fonts of the machine that runs the test.
        const auto look = guestToolsLook(c.state, [&](std::string_view) { return c.measured; });
        EXPECT_EQ(look.labelText, c.label);
        EXPECT_EQ(look.labelColour, c.labelColour);
        EXPECT_EQ(look.itemToolTip, c.itemToolTip);
        EXPECT_EQ(look.agentSymbol, c.symbol);
        EXPECT_EQ(look.symbolTint, c.tint);
        EXPECT_DOUBLE_EQ(look.symbolAlpha, c.alpha);
        EXPECT_EQ(look.agentButtonToolTip, c.agentToolTip);
        EXPECT_DOUBLE_EQ(look.labelWidth, c.labelWidth);
        EXPECT_DOUBLE_EQ(look.containerWidth, c.containerWidth);

        // The same state also goes through the general item look, which must carry the same item
        // tool tip. Its label stays "Guest Tools" in each state; the changing text such as
        // "Connected" belongs to guestToolsLook alone.
        ToolbarState state;
        state.guestToolsState = c.state;
        const auto item = lookOf(id::guestTools, state);
        EXPECT_EQ(item.label, "Guest Tools");
        EXPECT_EQ(item.paletteLabel, "Guest Tools Status");
        EXPECT_EQ(item.itemToolTip, c.itemToolTip);
        EXPECT_EQ(item.accessibilityDescription, "Guest Agent");
        EXPECT_FALSE(item.clickable);
    }
}

TEST(RunnerToolbar, TheToolbarMeasuresTheLabelWithTheInstalledFont) {
    RunnerToolbar toolbar;
    // Only the exact label text measures 70, so a width of 76 (70 + 6) shows that the toolbar
    // passed its current label to this function. Any other text would measure 0 and end at the
    // lower limit of 52.
    toolbar.measure = [](std::string_view text) { return text == "Connecting…" ? 70.0 : 0.0; };
    EXPECT_DOUBLE_EQ(toolbar.guestTools().labelWidth, 76);
    EXPECT_DOUBLE_EQ(toolbar.guestTools().containerWidth, 97);
    // States are applied whole, so the test copies the current one and edits a single field;
    // starting from a default state would reset whatever else had been set.
    ToolbarState state = toolbar.state();
    state.guestToolsState = GuestToolsState::notAvailable;
    toolbar.apply(state);
    EXPECT_DOUBLE_EQ(toolbar.guestTools().containerWidth, 24);  // the bare icon
}

TEST(RunnerToolbar, DynamicDisplayComesAndGoesOnce) {
    struct Case {
        std::string name;
        std::vector<std::string> removedFirst;  // items a customisation took out before
        // Also the index expected in the removal event. With only clipboardSync gone, 2 lies
        // between portForwards and queuedFiles; with ten of the eleven items gone only guestTools
        // is left, so 1 is the end of the list.
        std::size_t expectedIndex;
    };
    const std::vector<Case> cases{
        {"at the clipboard item's place", {}, 1},
        {"at position 2 without a clipboard item", {"clipboardSync"}, 2},
        {"at the end with fewer than two items", {"clipboardSync", "portForwards", "queuedFiles", "flexibleSpace",
                                                  "captureInput", "fullScreen", "pausePlay", "restart", "shutDown",
                                                  "terminate"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerToolbar toolbar;
        // Done before the recorder is attached, so that its list starts empty and holds only the
        // events of dynamic display.
        for (const auto& item : c.removedFirst) toolbar.removeItem(item);
        Recorder recorder;
        toolbar.setObserver(&recorder);
        toolbar.setDynamicResolutionEnabled(true);
        // Enabling twice must neither add a second item nor send a second event; the count of 1
        // and the single recorded insertion below check both.
        toolbar.setDynamicResolutionEnabled(true);
        const auto& items = toolbar.items();
        ASSERT_EQ(std::count(items.begin(), items.end(), "dynamicResolution"), 1);
        EXPECT_EQ(items[c.expectedIndex], "dynamicResolution");
        EXPECT_EQ(recorder.events, (std::vector<std::string>{"+dynamicResolution@" + std::to_string(c.expectedIndex)}));
        toolbar.setDynamicResolutionEnabled(false);
        EXPECT_FALSE(toolbar.holds(id::dynamicResolution));
        EXPECT_EQ(recorder.events.back(), "-dynamicResolution@" + std::to_string(c.expectedIndex));
        // The recorder was declared after the toolbar and is destroyed first, so the toolbar has
        // to let go of the pointer while it is still valid.
        toolbar.setObserver(nullptr);
    }
    const auto look = lookOf(id::dynamicResolution, ToolbarState{});
    EXPECT_EQ(look.label, "Dynamic Display");
    EXPECT_EQ(look.symbol, "arrow.down.left.and.arrow.up.right.rectangle.fill");
    EXPECT_EQ(look.tint, NamedColour::none);
    EXPECT_EQ(look.buttonToolTip, "Dynamic resolution is active. The guest display follows the VM window size.");
    EXPECT_FALSE(look.clickable);
}

TEST(RunnerToolbar, USBGoesRightBeforeTheFlexibleSpace) {
    RunnerToolbar toolbar;
    ToolbarState state = toolbar.state();
    state.usbAvailable = true;
    toolbar.apply(state);
    // Applying an equal state again must not insert a second USB item.
    toolbar.apply(state);
    const auto& items = toolbar.items();
    ASSERT_EQ(std::count(items.begin(), items.end(), "usb"), 1);
    const auto usb = std::find(items.begin(), items.end(), "usb");
    // Stops the test if USB came out last, since the neighbour after it is read below and end()
    // must not be dereferenced.
    ASSERT_NE(usb + 1, items.end());
    EXPECT_EQ(*(usb - 1), "queuedFiles");
    EXPECT_EQ(*(usb + 1), "flexibleSpace");
    state.usbAvailable = false;
    toolbar.apply(state);
    // Taking USB out restores the exact start order, so the insertion moved nothing else around.
    EXPECT_EQ(toolbar.items(), kStartItems);

    // Without a flexible space it goes at the end.
    RunnerToolbar customised;
    customised.removeItem(id::flexibleSpace);
    state.usbAvailable = true;
    customised.apply(state);
    EXPECT_EQ(customised.items().back(), "usb");
}

TEST(RunnerToolbar, USBToolTipCountsDevices) {
    struct Case {
        // Zero gives an invitation instead of a count, one is singular, and from two on the number
        // goes with the plural.
        int attached;
        std::string symbol, toolTip;
    };
    const std::vector<Case> cases{
        {0, "cable.connector", "Pass a USB device through to this VM"},
        {1, "cable.connector.horizontal", "1 USB device passed through"},
        {2, "cable.connector.horizontal", "2 USB devices passed through"},
    };
    for (const auto& c : cases) {
        // usbAvailable stays false here and the look is still made: it is computed from the
        // identifier and the state, whether or not a toolbar holds the item.
        ToolbarState state;
        state.usbAttachedCount = c.attached;
        const auto look = lookOf(id::usb, state);
        EXPECT_EQ(look.symbol, c.symbol) << c.attached;
        EXPECT_EQ(look.itemToolTip, c.toolTip) << c.attached;
        EXPECT_EQ(look.label, "USB");
        EXPECT_EQ(look.accessibilityDescription, "USB Devices");
        EXPECT_TRUE(look.clickable);
    }
}

TEST(RunnerToolbar, QueuedFilesLabelSymbolAndToolTip) {
    struct Case {
        std::string name;
        // Running transfers win over waiting offers for the label and symbol. The tool tip keeps
        // both: 2 transfers at 0.4 with 2 offers give the label "40%", and a second tool tip line
        // for the offers. The button is enabled as soon as either count is above zero.
        int transfers, offers;
        // A missing fraction and a fraction of 0 both give the label "Transfer", but only the
        // known 0 puts a percentage in the tool tip, as "0%". From there on the label is the
        // rounded percentage, so 0.125 shows as "13%".
        std::optional<double> fraction;
        std::optional<std::string> summary;
        std::string label, symbol;
        NamedColour tint;
        double alpha;
        bool enabled;
        std::string toolTip;
    };
    const std::vector<Case> cases{
        {"nothing", 0, 0, std::nullopt, std::nullopt, "Files", "arrow.down.app", NamedColour::secondaryLabel, 0.5,
         false, "No file transfers"},
        {"one offer", 0, 1, std::nullopt, std::nullopt, "1 File", "arrow.down.app.fill", NamedColour::accent, 1, true,
         "Receive 1 file request from the guest"},
        {"three offers", 0, 3, std::nullopt, std::nullopt, "3 Files", "arrow.down.app.fill", NamedColour::accent, 1,
         true, "Receive 3 file requests from the guest"},
        {"fraction 0", 1, 0, 0.0, std::string("Sending notes.txt"), "Transfer", "arrow.up.arrow.down.circle.fill",
         NamedColour::accent, 1, true, "Sending notes.txt — 0%. Click for details."},
        {"no fraction, no summary", 1, 0, std::nullopt, std::nullopt, "Transfer", "arrow.up.arrow.down.circle.fill",
         NamedColour::accent, 1, true, "Transferring files. Click for details."},
        {"a half rounds up", 1, 0, 0.125, std::string("Receiving a.iso"), "13%", "arrow.up.arrow.down.circle.fill",
         NamedColour::accent, 1, true, "Receiving a.iso — 13%. Click for details."},
        {"transfers and offers", 2, 2, 0.4, std::string("2 transfers"), "40%", "arrow.up.arrow.down.circle.fill",
         NamedColour::accent, 1, true,
         "2 transfers — 40%. Click for details.\nReceive 2 file requests from the guest"},
        {"done", 1, 1, 1.0, std::string("Receiving b"), "100%", "arrow.up.arrow.down.circle.fill",
         NamedColour::accent, 1, true, "Receiving b — 100%. Click for details.\nReceive 1 file request from the guest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolbarState state;
        state.transferCount = c.transfers;
        state.queuedFileCount = c.offers;
        state.transferFraction = c.fraction;
        state.transferSummary = c.summary;
        const auto look = lookOf(id::queuedFiles, state);
        EXPECT_EQ(look.label, c.label);
        EXPECT_EQ(look.symbol, c.symbol);
        EXPECT_EQ(look.tint, c.tint);
        EXPECT_DOUBLE_EQ(look.alpha, c.alpha);
        EXPECT_EQ(look.enabled, c.enabled);
        EXPECT_EQ(look.buttonToolTip, c.toolTip);
        EXPECT_EQ(look.paletteLabel, "File Transfers");
        EXPECT_EQ(look.itemToolTip, "File transfers");
    }
}

TEST(RunnerToolbar, PercentagesRoundHalvesAwayFromZero) {
    // 0.125 and 0.375 are exact in binary, so they become true halves, 12.5 and 37.5. Rounding
    // halves to even would turn 12.5 into 12, which is why that case tells the two rules apart;
    // 0.124 gives 12.4 and goes down to 12.
    const std::vector<std::pair<double, std::string>> cases{
        {0.0, "0%"}, {0.004, "0%"}, {0.125, "13%"}, {0.375, "38%"}, {0.124, "12%"}, {0.5, "50%"}, {1.0, "100%"}};
    for (const auto& [fraction, text] : cases) EXPECT_EQ(transferPercentText(fraction), text) << fraction;
}

TEST(RunnerToolbar, WhatTheOwnerWritesFromItsTransfersAndForwards) {
    // A local type is enough because transferSummaryText works on a map of any value type with
    // these fields. The direction picks the verb: outbound is "Sending", otherwise "Receiving".
    struct Transfer {
        std::string name;
        bool outbound = false;
    };
    struct Case {
        std::map<int, Transfer> transfers;
        std::optional<std::string> summary;
    };
    // No transfers must give an empty optional, not an empty string. One transfer is named, while
    // two or more are only counted, so their names and directions no longer show.
    const std::vector<Case> cases{
        {{}, std::nullopt},
        {{{1, {"notes.txt", true}}}, "Sending notes.txt"},
        {{{1, {"photo.jpg", false}}}, "Receiving photo.jpg"},
        {{{1, {"a", true}}, {2, {"b", false}}}, "2 transfers"},
    };
    for (const auto& c : cases) EXPECT_EQ(transferSummaryText(c.transfers), c.summary);
    EXPECT_EQ(portForwardFailureLine("127.0.0.1", 8080, 80, "Address already in use"),
              "127.0.0.1:8080 → guest:80: Address already in use");
}

TEST(RunnerToolbar, PortForwardsSymbolAndToolTip) {
    // The same form portForwardFailureLine produces. The look takes such lines as finished text
    // and doesn't build them itself.
    const std::string failure = "127.0.0.1:8080 → guest:80: Address already in use";
    struct Case {
        int count;
        // A single failure is enough for the warning symbol and the orange tint, even while other
        // forwards are active. The tool tip still opens with the active count, then "Not
        // listening:" and one line per failure in the given order.
        std::vector<std::string> failures;
        std::string symbol;
        NamedColour tint;
        std::string toolTip;
    };
    const std::vector<Case> cases{
        {0, {}, "arrow.left.arrow.right", NamedColour::none, "0 port forwards active"},
        {1, {}, "arrow.left.arrow.right.circle.fill", NamedColour::accent, "1 port forward active"},
        {3, {}, "arrow.left.arrow.right.circle.fill", NamedColour::accent, "3 port forwards active"},
        {0, {failure}, "exclamationmark.arrow.triangle.2.circlepath", NamedColour::systemOrange,
         "0 port forwards active\nNot listening:\n" + failure},
        {1, {failure, "0.0.0.0:22 → guest:22: Permission denied"}, "exclamationmark.arrow.triangle.2.circlepath",
         NamedColour::systemOrange,
         "1 port forward active\nNot listening:\n" + failure + "\n0.0.0.0:22 → guest:22: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toolTip);
        ToolbarState state;
        state.portForwardCount = c.count;
        state.portForwardFailures = c.failures;
        const auto look = lookOf(id::portForwards, state);
        EXPECT_EQ(look.symbol, c.symbol);
        EXPECT_EQ(look.tint, c.tint);
        EXPECT_EQ(look.buttonToolTip, c.toolTip);
        EXPECT_EQ(look.label, "Ports");
        EXPECT_FALSE(look.clickable);
    }
}

TEST(RunnerToolbar, ItemsThatFollowOneFlag) {
    struct Case {
        std::string identifier;
        bool flag;  // clipboard on, capturing, paused
        std::string symbol;
        NamedColour tint;
        std::string toolTip;
        std::string accessibility;
    };
    const std::vector<Case> cases{
        {"clipboardSync", true, "clipboard.fill", NamedColour::accent, "Clipboard sync active", "Clipboard Sync"},
        {"clipboardSync", false, "clipboard", NamedColour::none, "Clipboard sync off", "Clipboard Sync"},
        {"captureInput", true, "cursorarrow.rays", NamedColour::accent,
         "Input captured — system keys go to the guest. Click to release.", "Capture Input"},
        {"captureInput", false, "cursorarrow", NamedColour::none,
         "Capture input — route system keys (⌘Tab, etc.) to the guest.", "Capture Input"},
        {"pausePlay", true, "play.fill", NamedColour::accent, "Resume the VM", "Resume"},
        {"pausePlay", false, "pause.fill", NamedColour::none, "Pause the VM (kept in memory for an instant resume)",
         "Pause"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier + (c.flag ? " on" : " off"));
        ToolbarState state;
        // Setting all three lets one table cover three items, each with an on and an off case.
        // Which item answers to which field is told apart in the redraw test, where the fields
        // change one at a time.
        state.clipboardSyncEnabled = state.captureInputEnabled = state.isPaused = c.flag;
        const auto look = lookOf(c.identifier, state);
        EXPECT_EQ(look.symbol, c.symbol);
        EXPECT_EQ(look.tint, c.tint);
        EXPECT_EQ(look.buttonToolTip, c.toolTip);
        // For pausePlay the accessibility text names what a click will do, so it reads "Resume"
        // while paused; for the other two it stays the same in both cases.
        EXPECT_EQ(look.accessibilityDescription, c.accessibility);
    }
    ToolbarState paused;
    paused.isPaused = true;
    EXPECT_EQ(lookOf(id::pausePlay, paused).label, "Pause");  // the label stays
    EXPECT_EQ(lookOf(id::pausePlay, paused).paletteLabel, "Pause / Resume");
}

TEST(RunnerToolbar, FixedControls) {
    struct Case {
        std::string identifier, label, toolTip, symbol;
    };
    const std::vector<Case> cases{
        {"fullScreen", "Full Screen", "Enter full screen (⌃⌘F)", "arrow.up.left.and.arrow.down.right"},
        {"restart", "Restart", "Restart the guest OS", "arrow.counterclockwise"},
        {"shutDown", "Shut Down", "Shut down the guest OS gracefully", "power"},
        {"terminate", "Terminate", "Force terminate VM immediately", "xmark.square"},
    };
    // A default state is enough, as these looks are fixed texts. Palette and accessibility text
    // repeat the label here, unlike pausePlay, which has a separate text for each.
    for (const auto& c : cases) {
        const auto look = lookOf(c.identifier, ToolbarState{});
        EXPECT_EQ(look.label, c.label);
        EXPECT_EQ(look.paletteLabel, c.label);
        EXPECT_EQ(look.accessibilityDescription, c.label);
        EXPECT_EQ(look.itemToolTip, c.toolTip);
        EXPECT_EQ(look.symbol, c.symbol);
        EXPECT_TRUE(look.clickable);
    }
}

TEST(RunnerToolbar, LifecycleControlsOffKeepTerminateAndFullScreenEnabled) {
    RunnerToolbar toolbar;
    std::vector<std::string> calls;
    toolbar.onTogglePause = [&] { calls.push_back("pause"); };
    toolbar.onRestart = [&] { calls.push_back("restart"); };
    toolbar.onShutDown = [&] { calls.push_back("shutDown"); };
    toolbar.onTerminate = [&] { calls.push_back("terminate"); };
    toolbar.onToggleFullScreen = [&] { calls.push_back("fullScreen"); };
    toolbar.onToggleCaptureInput = [&] { calls.push_back("capture"); };
    Recorder recorder;
    toolbar.setObserver(&recorder);
    toolbar.setLifecycleControlsEnabled(false);
    // Only the three buttons that the flag governs are redrawn, in toolbar order. Terminate and
    // full screen must not appear, since their look doesn't change.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"~pausePlay", "~restart", "~shutDown"}));
    // A std::map is walked in key order, not in the order written here. The clicks therefore run
    // captureInput, clipboardSync, fullScreen and so on to terminate, and the expected calls below
    // follow that order.
    const std::map<std::string, bool> enabled{{"pausePlay", false},   {"restart", false},   {"shutDown", false},
                                              {"terminate", true},    {"fullScreen", true}, {"captureInput", true},
                                              {"guestTools", true},   {"clipboardSync", true}};
    for (const auto& [identifier, expected] : enabled) {
        EXPECT_EQ(toolbar.look(identifier)->enabled, expected) << identifier;
        toolbar.click(identifier);
    }
    // The disabled buttons send nothing; the others still act.
    EXPECT_EQ(calls, (std::vector<std::string>{"capture", "fullScreen", "terminate"}));
    toolbar.setLifecycleControlsEnabled(true);
    toolbar.click(id::pausePlay);
    // The last entry before this click was "terminate", so finding "pause" at the back proves that
    // the enabled button sent a new call.
    EXPECT_EQ(calls.back(), "pause");
    toolbar.setObserver(nullptr);
}

TEST(RunnerToolbar, EachClickCallsItsOwnClosure) {
    RunnerToolbar toolbar;
    std::vector<std::string> calls;
    toolbar.onReceiveQueuedFiles = [&] { calls.push_back("onReceiveQueuedFiles"); };
    toolbar.onUSB = [&] { calls.push_back("onUSB"); };
    toolbar.onRestart = [&] { calls.push_back("onRestart"); };
    toolbar.onShutDown = [&] { calls.push_back("onShutDown"); };
    toolbar.onTerminate = [&] { calls.push_back("onTerminate"); };
    toolbar.onToggleFullScreen = [&] { calls.push_back("onToggleFullScreen"); };
    toolbar.onToggleCaptureInput = [&] { calls.push_back("onToggleCaptureInput"); };
    toolbar.onTogglePause = [&] { calls.push_back("onTogglePause"); };
    // With USB and dynamic display switched on, the toolbar holds all thirteen identifiers of the
    // table, so an indicator that sends nothing does so although it is present.
    ToolbarState state;
    state.queuedFileCount = 1;  // the queued-files button is enabled only with something to show
    state.usbAvailable = true;
    state.dynamicResolutionEnabled = true;
    toolbar.apply(state);
    // An empty second string means that no closure may run for that item.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"queuedFiles", "onReceiveQueuedFiles"}, {"usb", "onUSB"},
        {"restart", "onRestart"},                {"shutDown", "onShutDown"},
        {"terminate", "onTerminate"},            {"fullScreen", "onToggleFullScreen"},
        {"captureInput", "onToggleCaptureInput"}, {"pausePlay", "onTogglePause"},
        // Indicators have no action.
        {"guestTools", ""},                      {"dynamicResolution", ""},
        {"clipboardSync", ""},                   {"portForwards", ""},
        {"flexibleSpace", ""},
    };
    for (const auto& [identifier, closure] : cases) {
        // Clearing before each click means the comparison also catches a closure that runs twice
        // or a click that reaches a second closure.
        calls.clear();
        toolbar.click(identifier);
        EXPECT_EQ(calls, closure.empty() ? std::vector<std::string>{} : std::vector<std::string>{closure})
            << identifier;
    }
    // Nothing to show: the queued-files button is disabled.
    calls.clear();
    // A default state has no offers and no USB, so one apply both disables the files button and
    // removes the USB item. The closures stay installed, so an empty call list is due to the
    // toolbar holding the clicks back.
    toolbar.apply(ToolbarState{});
    toolbar.click(id::queuedFiles);
    toolbar.click(id::usb);  // no longer in the toolbar
    EXPECT_TRUE(calls.empty());
    // Without closures, clicks do nothing.
    RunnerToolbar bare;
    // Calling an empty std::function throws std::bad_function_call, so reaching the end of this
    // loop shows that unset closures are checked for.
    for (const auto& identifier : kStartItems) bare.click(identifier);
}

TEST(RunnerToolbar, ApplyRedrawsOnlyTheItemsWhoseStateChanged) {
    RunnerToolbar toolbar;
    Recorder recorder;
    toolbar.setObserver(&recorder);
    struct Case {
        std::string name;
        std::function<void(ToolbarState&)> edit;
        std::vector<std::string> events;
    };
    // The edits pile up in one state, so each case is compared with the state left by the one
    // before and the order of the rows matters. The USB count changes while the item is absent and
    // sends nothing; making USB available afterwards sends only the insertion, at 4, right after
    // queuedFiles.
    const std::vector<Case> cases{
        {"nothing", [](ToolbarState&) {}, {}},
        {"agent", [](ToolbarState& s) { s.guestToolsState = GuestToolsState::connected; }, {"~guestTools"}},
        {"clipboard", [](ToolbarState& s) { s.clipboardSyncEnabled = true; }, {"~clipboardSync"}},
        {"failures", [](ToolbarState& s) { s.portForwardFailures = {"x"}; }, {"~portForwards"}},
        {"summary", [](ToolbarState& s) { s.transferSummary = "Sending a"; }, {"~queuedFiles"}},
        {"capture", [](ToolbarState& s) { s.captureInputEnabled = true; }, {"~captureInput"}},
        {"paused", [](ToolbarState& s) { s.isPaused = true; }, {"~pausePlay"}},
        {"usb count, no item", [](ToolbarState& s) { s.usbAttachedCount = 2; }, {}},
        {"usb available", [](ToolbarState& s) { s.usbAvailable = true; }, {"+usb@4"}},
    };
    // Equal to the state of a fresh toolbar, which is why the first case, with no edit, expects no
    // event.
    ToolbarState state;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.events.clear();
        c.edit(state);
        toolbar.apply(state);
        EXPECT_EQ(recorder.events, c.events);
        // The new state is stored even when no event goes out, as with the USB count while there
        // is no USB item.
        EXPECT_EQ(toolbar.state(), state);
    }
    toolbar.setObserver(nullptr);
}

}  // namespace
}  // namespace corvane::runner
