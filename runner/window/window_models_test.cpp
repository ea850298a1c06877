// The window's plain parts without a VM: the status bar's timing, the pause
// cover's clicks, the drop zone, the delegate and the menu.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/vz/machine.h"
#include "runner/window/alert_sheet.h"
#include "runner/window/menu_model.h"
#include "runner/window/overlay_covers.h"
#include "runner/window/overlay_transfer.h"
#include "runner/window/window_close_delegate.h"
#include "runner/window/window_vm_view.h"

namespace corvane::runner {
namespace {
using namespace std::chrono_literals;

// Runs the main queue's ready work (the hides the clock handed it).
void drainMainQueue() {
    // The condition never holds, so only the 20 ms limit is left to end the loop. That is real
    // time, not the manual clock's.
    dispatch::runMainLoopUntil([] { return false; }, std::chrono::nanoseconds(20ms));
}

// The members' order matters: scoped_ needs clock_ and the overlay's initializer reads parent_, so
// both must be declared first. Destruction runs backwards, so the overlay goes while the manual
// clock is still installed.
class TransferOverlayTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped_{clock_};
    // Stands for the parent view by being alive; no test reads its value. Resetting it is how a
    // test takes the parent away.
    std::shared_ptr<int> parent_ = std::make_shared<int>(0);
    std::shared_ptr<RunnerTransferOverlay> overlay_ = [this] {
        auto overlay = RunnerTransferOverlay::make();
        overlay->parentView = parent_;
        return overlay;
    }();
    // Moving the clock only makes a hide due. The drain after it lets the hide run, so an
    // expectation right after advance() sees the new state.
    void advance(std::chrono::milliseconds delta) {
        clock_->advance(delta);
        drainMainQueue();
    }
};

// Both rounds use the fixture's one overlay, so the failure round also checks that a bar hidden by
// the success round can be shown again.
TEST_F(TransferOverlayTest, TheOutcomeHidesTheBarAfterItsDelay) {
    struct Case {
        bool succeeded;
        std::chrono::milliseconds delay;
    };
    for (const Case& c : {Case{true, 1200ms}, Case{false, 2500ms}}) {
        SCOPED_TRACE(c.succeeded ? "success" : "failure");
        // Each round needs this call: the bar starts hidden, and a finish alone would not bring it
        // up.
        overlay_->showProgress("Creating live snapshot\u2026", true);
        overlay_->showFinished(c.succeeded ? "Snapshot created" : "Snapshot failed", c.succeeded);
        const RunnerTransferOverlay::Bar& bar = overlay_->bar();
        EXPECT_TRUE(bar.shown);  // the outcome is seen where the progress was
        EXPECT_EQ(bar.text, c.succeeded ? "Snapshot created" : "Snapshot failed");
        EXPECT_FALSE(bar.spinnerRunning);
        EXPECT_FALSE(bar.cancelVisible);
        // Pins the delay to the millisecond: after success the bar is still up at 1199 ms and gone
        // at 1200, after failure up at 2499 and gone at 2500.
        advance(c.delay - 1ms);
        EXPECT_TRUE(overlay_->bar().shown);
        advance(1ms);
        EXPECT_FALSE(overlay_->bar().shown);
    }
    EXPECT_EQ(overlay_->buildCount(), 1);  // built once, reused
}

TEST_F(TransferOverlayTest, ANewProgressCancelsThePendingHide) {
    overlay_->showFinished("Snapshot created", true);
    EXPECT_FALSE(overlay_->bar().shown);  // a finish while hidden only prepares the bar
    advance(600ms);
    overlay_->showProgress("Creating disk snapshot\u2026", false);
    EXPECT_FALSE(overlay_->hidePending());
    // A hide left over from the finish would fall due at 1200 ms, which is 600 ms into this step.
    // Three seconds also covers the longer delay of a failure.
    advance(3s);
    EXPECT_TRUE(overlay_->bar().shown);
    EXPECT_EQ(overlay_->bar().text, "Creating disk snapshot\u2026");
    // The new progress replaces what the finish prepared: its text, the stopped spinner and the
    // cancel button, which stays hidden because the second argument was false.
    EXPECT_TRUE(overlay_->bar().spinnerRunning);
    EXPECT_FALSE(overlay_->bar().cancelVisible);
}

// Follows one cancel from the click to the owner's next progress: the button is first disabled in
// place, and goes only when a progress that can't be cancelled takes over.
TEST_F(TransferOverlayTest, CancelDisablesItselfAndSaysCancelling) {
    int cancels = 0;
    overlay_->onCancel = [&] {
        // The owner is told after the bar changed.
        EXPECT_EQ(overlay_->bar().text, "Cancelling\u2026");
        ++cancels;
    };
    overlay_->showProgress("Creating live snapshot\u2026", true);
    EXPECT_TRUE(overlay_->bar().cancelVisible);
    EXPECT_TRUE(overlay_->bar().cancelEnabled);
    overlay_->cancelClicked();
    // Counted without advancing the clock or draining the queue, so the closure has to run inside
    // cancelClicked() itself.
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(overlay_->bar().cancelEnabled);
    EXPECT_TRUE(overlay_->bar().cancelVisible);
    overlay_->showProgress("Cancelling snapshot\u2026", false);
    EXPECT_FALSE(overlay_->bar().cancelVisible);
}

// The overlay doesn't keep its parent alive: once the test drops its pointer there is nowhere to
// put a bar. Both calls must then leave no trace, a scheduled hide included, and bar() must still
// be readable.
TEST_F(TransferOverlayTest, WithoutAParentNothingIsBuiltOrShown) {
    parent_.reset();
    overlay_->showProgress("Creating live snapshot\u2026", true);
    overlay_->showFinished("Snapshot created", true);
    EXPECT_FALSE(overlay_->isBuilt());
    EXPECT_FALSE(overlay_->bar().shown);
    EXPECT_FALSE(overlay_->hidePending());
}

TEST(TransferOverlayFormatters, SizesRunFromKilobytesToGigabytesAndTimesKeepTwoUnits) {
    // Units step by 1000, not 1024, and fractions are kept to a tenth: 500 bytes are 0.5 KB.
    // Gigabytes are the largest unit, so 1.5 million million bytes read 1500 GB.
    const std::pair<std::int64_t, const char*> sizes[] = {
        {0, "0 KB"}, {500, "0.5 KB"}, {1000, "1 KB"}, {10'700'000'000, "10.7 GB"}, {1'500'000'000'000, "1500 GB"}};
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(RunnerTransferOverlay::formatBytes(bytes), text) << bytes;
    // Fractions of a second are cut, not rounded, and only the leading unit and the one below it
    // are written. 3665 is 1h 1m with its 5 seconds dropped, 3605 has no full minute and reads 1h,
    // and a negative time counts as 0s.
    const std::pair<double, const char*> times[] = {
        {0, "0s"}, {42.9, "42s"}, {65, "1m 5s"}, {3600, "1h"}, {3605, "1h"}, {3665, "1h 1m"}, {-3, "0s"}};
    for (const auto& [seconds, text] : times) EXPECT_EQ(RunnerTransferOverlay::formatDuration(seconds), text) << seconds;
}

// For 1280 by 800 the width is 1280 - 2 * 16 = 1248, and 736 + 52 = 788 leaves 12 of the height.
// The second size gives 1920 - 32 = 1888 and again 12, since 1016 + 52 = 1068.
TEST(TransferOverlayFrame, FollowsTheParentsWidthWithMarginsAndStaysFiftyTwoHigh) {
    EXPECT_EQ(RunnerTransferOverlay::barFrame(1280, 800), (OverlayRect{16, 736, 1248, 52}));
    EXPECT_EQ(RunnerTransferOverlay::barFrame(1920, 1080), (OverlayRect{16, 1016, 1888, 52}));
}

TEST(PauseOverlay, TakesClicksOnlyWhileShownAndThePlayButtonResumes) {
    RunnerPauseOverlay overlay;
    overlay.setSize(1280, 800);
    int resumes = 0;
    overlay.onResume = [&] { ++resumes; };
    struct Case {
        bool shown;
        int x, y;
        CoverHit hit;
    };
    // The button is centred at 640,400: a point 43 off on both axes still hits it, one 45 off hits
    // the cover. The point 1280,800 lies outside, as the last one inside is 1279,799.
    const Case cases[] = {
        {false, 640, 400, CoverHit::none}, {false, 10, 10, CoverHit::none},
        {true, 640, 400, CoverHit::playButton}, {true, 597, 357, CoverHit::playButton},
        {true, 595, 355, CoverHit::cover},     {true, 10, 10, CoverHit::cover},
        {true, 1280, 800, CoverHit::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.shown << " " << c.x << "," << c.y);
        overlay.setShown(c.shown);
        EXPECT_EQ(overlay.hitTest(c.x, c.y), c.hit);
        // A click is taken wherever something was hit, on the cover as well as on the button;
        // while the overlay is hidden it is refused.
        EXPECT_EQ(overlay.click(c.x, c.y), c.hit != CoverHit::none);
    }
    // Two of the rows hit the play button. A click that the cover takes must not resume.
    EXPECT_EQ(resumes, 2);
    overlay.onResume = nullptr;
    overlay.setShown(true);
    EXPECT_TRUE(overlay.click(640, 400));  // without a closure the button does nothing
}

// No call shows this overlay first: its text, its spinner and the taking of clicks are there from
// construction. The point 5,5 lies near a corner, far from the label's likely place.
TEST(RestoreOverlay, StartsWithItsTextAndTakesEveryClick) {
    RunnerRestoreOverlay overlay;
    overlay.setSize(1280, 800);
    EXPECT_EQ(overlay.label(), "Restoring saved state");
    EXPECT_TRUE(overlay.spinnerRunning());
    EXPECT_EQ(overlay.hitTest(5, 5), CoverHit::cover);
}

TEST(DropZone, AppearsForFileURLsOnlyAndADropHandsOverEveryFileOnce) {
    using K = DragItem::Kind;
    // The answer on entering and the acceptance of the drop are separate columns because they can
    // differ, as in the last row.
    struct Case {
        const char* name;
        DragContent content;
        DragOperation entered;
        bool accepted;
        std::vector<std::string> files;
    };
    // In the last row the drag is welcomed, since entering looks only at the kind of each item.
    // The drop then fails on the empty path, and the good path before it is not delivered either.
    const Case cases[] = {
        {"text", {{{K::text, "hello"}}}, DragOperation::none, false, {}},
        {"image and web link", {{{K::image, ""}, {K::webURL, "https://example.com"}}}, DragOperation::none, false, {}},
        {"two files", {{{K::fileURL, "/tmp/a.txt"}, {K::fileURL, "/tmp/b dir"}}}, DragOperation::copy, true,
         {"/tmp/a.txt", "/tmp/b dir"}},
        {"a file among other content", {{{K::text, "x"}, {K::fileURL, "/tmp/c"}, {K::image, ""}}},
         DragOperation::copy, true, {"/tmp/c"}},
        {"unreadable", {{{K::fileURL, "/tmp/a"}}, false}, DragOperation::none, false, {}},
        {"a file URL naming nothing", {{{K::fileURL, "/tmp/a"}, {K::fileURL, ""}}}, DragOperation::copy, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new view for each row, so neither a zone left showing nor an earlier drop can reach
        // the next one.
        RunnerVMView view;
        std::vector<std::vector<std::filesystem::path>> drops;
        view.onDroppedFiles = [&](std::vector<std::filesystem::path> files) { drops.push_back(std::move(files)); };
        EXPECT_EQ(view.draggingEntered(c.content), c.entered);
        EXPECT_EQ(view.dropOverlayShown(), c.entered == DragOperation::copy);
        EXPECT_EQ(view.performDragOperation(c.content), c.accepted);
        // Holds for refused drops too: performDragOperation hides the zone before it looks at the
        // content.
        EXPECT_FALSE(view.dropOverlayShown());
        if (c.accepted) {
            // Has to stop the test on failure, because the next line reads drops[0].
            ASSERT_EQ(drops.size(), 1u);
            EXPECT_EQ(drops[0], std::vector<std::filesystem::path>(c.files.begin(), c.files.end()));
        } else {
            EXPECT_TRUE(drops.empty());
        }
    }
}

// Leaving and ending are tried after separate entries, so each must hide the zone by itself.
TEST(DropZone, LeavingTheWindowHidesItAndAnAcceptedDropWithoutAClosureSendsNothing) {
    RunnerVMView view;
    const DragContent file{{{DragItem::Kind::fileURL, "/tmp/a"}}};
    view.draggingEntered(file);
    view.draggingExited();
    EXPECT_FALSE(view.dropOverlayShown());
    view.draggingEntered(file);
    view.draggingEnded();
    EXPECT_FALSE(view.dropOverlayShown());
    // Acceptance depends on the content alone; onDroppedFiles is unset here and is simply not
    // called.
    EXPECT_TRUE(view.performDragOperation(file));
}

// A guest's screen is pulled only while someone can see the window.
TEST(GuestScreen, IsFollowedOnlyForARunningGuestInAWindowTheDesktopShows) {
    // The one state in which every condition holds. Each refusal below changes a single condition,
    // so none can hide behind another.
    const WindowShowing onScreen{.shown = true, .minimized = false, .exposed = true};
    EXPECT_TRUE(followsGuestScreen(onScreen, true, true));
    // The stand-in's picture never changes by itself; a paused guest's neither.
    EXPECT_FALSE(followsGuestScreen(onScreen, false, true));
    EXPECT_FALSE(followsGuestScreen(onScreen, true, false));
    EXPECT_FALSE(followsGuestScreen({.shown = false, .minimized = false, .exposed = true}, true, true));
    EXPECT_FALSE(followsGuestScreen({.shown = true, .minimized = true, .exposed = true}, true, true));
    EXPECT_FALSE(followsGuestScreen({.shown = true, .minimized = false, .exposed = false}, true, true));
}

// A guest at rest is pulled ten times a second for a second, then ever less
// often down to once a second; a changed picture or the user's input brings
// the pace back at once.
TEST(GuestScreen, AScreenAtRestIsPulledLessOftenUntilItChangesOrTheUserActs) {
    using namespace std::chrono_literals;
    ScreenPacing pacing;
    EXPECT_EQ(pacing.interval(), 100ms);
    // The count must exceed kUnchangedAtFastest before the wait grows, so the tenth unchanged
    // picture still leaves it at 100 ms.
    for (int pull = 0; pull < 10; ++pull) {
        pacing.pulled(false);
        EXPECT_EQ(pacing.interval(), 100ms) << "after " << pull + 1 << " unchanged pictures";
    }
    // The eleventh unchanged picture gives 200 ms, then 400 and 800. The next doubling would be
    // 1600, which is cut to 1000 and stays there.
    const std::vector<std::chrono::milliseconds> slowing{200ms, 400ms, 800ms, 1000ms, 1000ms, 1000ms};
    for (const auto expected : slowing) {
        pacing.pulled(false);
        EXPECT_EQ(pacing.interval(), expected);
    }
    pacing.pulled(true);
    EXPECT_EQ(pacing.interval(), 100ms);
    // After a change the second of fast pulls starts again.
    for (int pull = 0; pull < 10; ++pull) pacing.pulled(false);
    EXPECT_EQ(pacing.interval(), 100ms);
    // With ten unchanged pictures already counted, these are the eleventh and twelfth: 100 becomes
    // 200, then 400.
    pacing.pulled(false);
    pacing.pulled(false);
    EXPECT_EQ(pacing.interval(), 400ms);
    pacing.input();
    EXPECT_EQ(pacing.interval(), 100ms);
    // Checks that input clears the count and not just the wait: with a count still at twelve, the
    // first of these pulls would already give 200 ms.
    for (int pull = 0; pull < 10; ++pull) pacing.pulled(false);
    EXPECT_EQ(pacing.interval(), 100ms) << "input starts the second of fast pulls again";
}

// The same picture pulled again needs no drawing; any pixel, or the size,
// that changed does, and the new picture is the one kept.
TEST(GuestScreen, OnlyAPictureThatDiffersFromTheKeptOneIsKeptAndDrawn) {
    RunnerVMView view;
    EXPECT_EQ(view.keptScreen(), nullptr);
    // Four bytes a pixel: 4 * 2 * 4 = 32 bytes, all zero.
    vz::FrameBuffer screen{.width = 4, .height = 2, .rgba = std::vector<std::uint8_t>(4 * 2 * 4, 0)};
    EXPECT_TRUE(view.keepScreen(screen));
    EXPECT_FALSE(view.keepScreen(screen));
    EXPECT_FALSE(view.keepScreen(screen));
    vz::FrameBuffer cursor = screen;
    // Byte 29, the second byte of pixel 7, which is the last of the eight. A difference this small
    // must count as a new picture.
    cursor.rgba[4 * 7 + 1] = 200;
    EXPECT_TRUE(view.keepScreen(cursor));
    ASSERT_NE(view.keptScreen(), nullptr);
    EXPECT_EQ(view.keptScreen()->rgba, cursor.rgba);
    EXPECT_FALSE(view.keepScreen(cursor));
    // The guest's screen went back: that is a change too.
    EXPECT_TRUE(view.keepScreen(screen));
    // The same bytes at another size are another picture.
    vz::FrameBuffer turned{.width = 2, .height = 4, .rgba = screen.rgba};
    // Both pictures have eight pixels and equal bytes, so only the comparison of width and height
    // can tell them apart.
    EXPECT_TRUE(view.keepScreen(turned));
    EXPECT_EQ(view.keptScreen()->width, 2);
    // Forgotten, the next picture is drawn whatever it shows.
    view.forgetScreen();
    // The same picture as the last one kept: it counts as new only because nothing is kept to
    // compare it with.
    EXPECT_TRUE(view.keepScreen(turned));
}

// The closure's false must come back unchanged, after being asked exactly once. For full screen
// the option passed in is kept and the two that hide the bars are added to it.
TEST(CloseDelegate, AnswersWhatTheOwnerSaysAndHidesBarsInFullScreen) {
    int asked = 0;
    RunnerWindowCloseDelegate delegate([&] {
        ++asked;
        return false;
    });
    EXPECT_FALSE(delegate.windowShouldClose());
    EXPECT_EQ(asked, 1);
    delegate.windowDidEnterFullScreen();  // no closure installed: nothing
    const unsigned options = RunnerWindowCloseDelegate::fullScreenPresentationOptions(presentationFullScreen);
    EXPECT_EQ(options, presentationFullScreen | presentationAutoHideToolbar | presentationAutoHideMenuBar);
}

// chosenButton answers an index into the alert's buttons: the second button gives 1. An abort
// gives 2, the number of buttons, so a caller must check the range before using it as an index.
TEST(SheetAlert, MapsTheControllersAlertAndTheChosenButton) {
    RunnerAlert alert{RunnerAlert::Style::critical, "Terminate?", "", {"Terminate", "Cancel"}};
    const ui::Alert shown = platformAlert(alert);
    EXPECT_EQ(shown.style, ui::AlertStyle::critical);
    EXPECT_EQ(shown.messageText, "Terminate?");
    EXPECT_EQ(shown.buttonTitles, alert.buttons);
    EXPECT_EQ(chosenButton(shown, ui::kAlertSecondButtonReturn), 1u);
    // A sheet that went away unanswered chooses no button.
    EXPECT_EQ(chosenButton(shown, ui::kModalResponseAbort), 2u);
}

TEST(RunnerMenu, TitlesKeysAndActions) {
    struct Row {
        std::string menu, title, key;
        MenuAction action;
    };
    // The menus are flattened into rows in their order, separators written as "-", so a moved,
    // added or missing item shows up as well as a changed one.
    std::vector<Row> rows;
    for (const Menu& menu : runnerMainMenu())
        for (const MenuItem& item : menu.items)
            rows.push_back({menu.title, item.separator ? "-" : item.title, keyEquivalentText(item), item.action});
    const std::vector<Row> expected = {
        {"", "Hide Window (VM Keeps Running)", "Cmd-Q", MenuAction::hideWindow},
        {"View", "Enter Full Screen", "Ctrl-Cmd-F", MenuAction::toggleFullScreen},
        {"View", "Capture Input", "Ctrl-Cmd-I", MenuAction::toggleCaptureInput},
        {"VM", "Pause", "Ctrl-Cmd-P", MenuAction::togglePause},
        {"VM", "Receive Files", "", MenuAction::receiveQueuedFiles},
        {"VM", "-", "", MenuAction::none},
        {"VM", "Shut Down", "Ctrl-Cmd-S", MenuAction::shutDown},
        {"VM", "Restart", "Ctrl-Cmd-R", MenuAction::restart},
        {"VM", "Power Off", "Ctrl-Cmd-K", MenuAction::powerOff},
    };
    // The loop indexes both lists by the same i, so unequal lengths must end the test here.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].menu, expected[i].menu) << i;
        EXPECT_EQ(rows[i].title, expected[i].title) << i;
        EXPECT_EQ(rows[i].key, expected[i].key) << i;
        EXPECT_EQ(rows[i].action, expected[i].action) << i;
    }
}

TEST(RunnerMenu, Validation) {
    // Finds the first item with the action in the real menu and returns a copy, so validation is
    // tried on the items the window uses.
    auto item = [](MenuAction action) {
        for (const Menu& menu : runnerMainMenu())
            for (const MenuItem& entry : menu.items)
                if (entry.action == action) return entry;
        return MenuItem{};
    };
    // The values are given by position, so these contexts depend on the order of MenuContext's
    // fields; a new field put before the others would shift their meaning.
    MenuContext none;
    MenuContext idle{true};
    MenuContext busy{true, false, true};
    MenuContext pausedFull{true, true, false, true, true};
    struct Case {
        MenuAction action;
        MenuContext context;
        bool enabled;
        std::optional<std::string> title;
    };
    // A nullopt title means validation proposes none. The full screen and pause items get one even
    // while disabled. A busy context disables shutting down and restarting but leaves powering off
    // and hiding enabled.
    const Case cases[] = {
        {MenuAction::hideWindow, none, false, std::nullopt},
        {MenuAction::hideWindow, busy, true, std::nullopt},
        {MenuAction::toggleFullScreen, idle, true, "Enter Full Screen"},
        {MenuAction::toggleFullScreen, pausedFull, true, "Exit Full Screen"},
        {MenuAction::toggleFullScreen, none, false, "Enter Full Screen"},
        {MenuAction::togglePause, idle, true, "Pause"},
        {MenuAction::togglePause, pausedFull, true, "Resume"},
        {MenuAction::togglePause, MenuContext{true, false, true, true}, false, "Resume"},  // retitled while disabled
        {MenuAction::togglePause, none, false, "Pause"},
        {MenuAction::shutDown, busy, false, std::nullopt},
        {MenuAction::restart, busy, false, std::nullopt},
        {MenuAction::restart, idle, true, std::nullopt},
        {MenuAction::powerOff, busy, true, std::nullopt},
        {MenuAction::powerOff, none, false, std::nullopt},
        {MenuAction::receiveQueuedFiles, idle, false, std::nullopt},
        {MenuAction::receiveQueuedFiles, pausedFull, true, std::nullopt},
        {MenuAction::toggleCaptureInput, busy, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.action));
        const MenuValidation result = validateMenuItem(item(c.action), c.context);
        EXPECT_EQ(result.enabled, c.enabled);
        EXPECT_EQ(result.title, c.title);
    }
    // An item without an action is enabled.
    EXPECT_TRUE(validateMenuItem(MenuItem{"Other"}, none).enabled);
}

}  // namespace
}  // namespace corvane::runner
