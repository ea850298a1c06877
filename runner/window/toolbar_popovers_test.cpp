/*
 * Exercises ToolbarPopovers together with a real RunnerToolbar. Three tests run with no presenter
 * and check the returned flags, the held content and the close callback; the one that attaches
 * FakePresenter compares its log of calls as a whole. The last test drives the free functions
 * showUSBPopover and refreshUSBPassthrough. The USB popover opens only once toolbar.apply has
 * received a state with usbAvailable set, so that step comes before a successful show. The close
 * methods stand for the runner's own close, presenterClosed for one that began on screen.
 */
#include "runner/window/toolbar_popovers.h"

#include <gtest/gtest.h>

#include "runner/window/toolbar_model.h"

namespace corvane::runner {
namespace {

// Writes each call to a log in order. One flag answers for every item, so when a single item is
// refused while onScreen is true, the refusal comes from the toolbar.
struct FakePresenter : ToolbarPopoverPresenter {
    bool onScreen = true;
    std::vector<std::string> calls;
    bool itemOnScreen(std::string_view) const override { return onScreen; }
    void present(ToolbarPopoverKind kind, std::shared_ptr<QueuedFilesPopoverModel> files,
                 std::shared_ptr<USBPopoverModel> usb) override {
        // A missing model changes the logged text to "..., none", so the comparison of the log
        // also checks that content came along.
        calls.push_back(kind == ToolbarPopoverKind::queuedFiles ? (files ? "present files" : "present files, none")
                                                                : (usb ? "present usb" : "present usb, none"));
    }
    void dismiss(ToolbarPopoverKind kind) override {
        calls.push_back(kind == ToolbarPopoverKind::queuedFiles ? "dismiss files" : "dismiss usb");
    }
    void popoversDestroyed() override { calls.push_back("gone"); }
};

TEST(ToolbarPopovers, APopoverHoldsItsContentOnlyWhileItShows) {
    RunnerToolbar toolbar;
    ToolbarPopovers popovers(toolbar);
    int didClose = 0;
    popovers.onQueuedFilesDidClose = [&] { ++didClose; };

    auto content = std::make_shared<QueuedFilesPopoverModel>();
    // The only strong reference is moved into the popover next, so this weak one expires exactly
    // when the popover lets its content go.
    std::weak_ptr<QueuedFilesPopoverModel> weak = content;
    ASSERT_TRUE(popovers.showQueuedFiles(std::move(content)));
    EXPECT_TRUE(popovers.isQueuedFilesShown());
    EXPECT_EQ(popovers.queuedFilesContent(), weak.lock().get());
    // Showing again keeps the shown popover and its content.
    EXPECT_TRUE(popovers.showQueuedFiles(std::make_shared<QueuedFilesPopoverModel>()));
    EXPECT_EQ(popovers.queuedFilesContent(), weak.lock().get());

    popovers.closeQueuedFiles();  // the runner's own close reports nothing
    EXPECT_FALSE(popovers.isQueuedFilesShown());
    EXPECT_EQ(popovers.queuedFilesContent(), nullptr);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(didClose, 0);

    // Closed by the user: reported once.
    ASSERT_TRUE(popovers.showQueuedFiles(std::make_shared<QueuedFilesPopoverModel>()));
    popovers.presenterClosed(ToolbarPopoverKind::queuedFiles);
    // A repeated report finds nothing shown and must not count again: didClose stays at 1.
    popovers.presenterClosed(ToolbarPopoverKind::queuedFiles);
    EXPECT_EQ(didClose, 1);
    EXPECT_FALSE(popovers.isQueuedFilesShown());
}

TEST(ToolbarPopovers, TheUSBPopoverNeedsTheUSBItem) {
    RunnerToolbar toolbar;
    ToolbarPopovers popovers(toolbar);
    EXPECT_FALSE(popovers.showUSB(std::make_shared<USBPopoverModel>()));  // no "usb" item yet
    ToolbarState state;
    state.usbAvailable = true;
    toolbar.apply(state);
    auto content = std::make_shared<USBPopoverModel>();
    ASSERT_TRUE(popovers.showUSB(content));
    EXPECT_EQ(popovers.usbContent(), content.get());
    // Unlike showQueuedFiles, which answers true when its popover already shows, showUSB answers
    // false.
    EXPECT_FALSE(popovers.showUSB(std::make_shared<USBPopoverModel>()));  // one at a time
    // A transient popover closes on its own; the next click makes a new one.
    popovers.presenterClosed(ToolbarPopoverKind::usb);
    EXPECT_FALSE(popovers.isUSBShown());
    EXPECT_TRUE(popovers.showUSB(std::make_shared<USBPopoverModel>()));
    popovers.closeUSB();
    EXPECT_FALSE(popovers.isUSBShown());
}

TEST(ToolbarPopovers, ThePresenterDrawsWhatShowsAndSaysWhereItemsAre) {
    RunnerToolbar toolbar;
    FakePresenter presenter;
    {
        // The inner scope destroys the popovers while the presenter still lives, and before its
        // log is read; the last "dismiss files" and "gone" come from that.
        ToolbarPopovers popovers(toolbar);
        popovers.setPresenter(&presenter);
        presenter.onScreen = false;  // the window is hidden
        EXPECT_FALSE(popovers.itemOnScreen(toolbar_item::queuedFiles));
        // A refused show never reaches present, so the log has no entry for it.
        EXPECT_FALSE(popovers.showQueuedFiles(std::make_shared<QueuedFilesPopoverModel>()));
        presenter.onScreen = true;
        EXPECT_FALSE(popovers.itemOnScreen(toolbar_item::usb));  // the toolbar holds none
        EXPECT_TRUE(popovers.showQueuedFiles(std::make_shared<QueuedFilesPopoverModel>()));
        popovers.closeQueuedFiles();
        EXPECT_TRUE(popovers.showQueuedFiles(std::make_shared<QueuedFilesPopoverModel>()));
    }
    // Going away closes what still shows and detaches.
    EXPECT_EQ(presenter.calls,
              (std::vector<std::string>{"present files", "dismiss files", "present files", "dismiss files", "gone"}));
}

}  // namespace
}  // namespace corvane::runner

namespace corvane::runner {
namespace {

using Device = runtime::USBPassthroughController::Device;

// Leaves supportsPassthrough at its default. The toggle below relies on that giving an enabled
// row, since rowToggled drops disabled ones.
Device usbDevice(std::uint64_t id, bool attached) {
    Device device;
    device.id = id;
    device.vendorID = 0x05ac;
    device.productID = 0x12a8;
    device.displayName = "Device " + std::to_string(id);
    device.isAttached = attached;
    return device;
}

TEST(ToolbarPopovers, TheUSBButtonOpensOnceAndRefreshesWhileOpen) {
    RunnerToolbar toolbar;
    ToolbarPopovers popovers(toolbar);
    std::vector<std::uint64_t> toggled;
    const auto toggle = [&](std::uint64_t id) { toggled.push_back(id); };
    showUSBPopover(popovers, {usbDevice(1, false)}, toggle);
    EXPECT_FALSE(popovers.isUSBShown());  // USB isn't set up: no item

    ToolbarState state;
    state.usbAvailable = true;
    toolbar.apply(state);
    showUSBPopover(popovers, {usbDevice(1, false)}, toggle);
    USBPopoverModel* shown = popovers.usbContent();
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(shown->shownRows().size(), 1u);
    // The argument is an index into the shown rows, not a device id: row 0 holds device 1, so the
    // closure gets 1.
    shown->rowToggled(0);
    EXPECT_EQ(toggled, (std::vector<std::uint64_t>{1}));

    // The device attached: the open popover and the toolbar follow.
    refreshUSBPassthrough(popovers, toolbar, {usbDevice(1, true), usbDevice(2, false)});
    // The same pointer with new rows shows that the model was refilled, not replaced.
    EXPECT_EQ(popovers.usbContent(), shown);
    ASSERT_EQ(shown->shownRows().size(), 2u);
    EXPECT_TRUE(shown->shownRows()[0].isOn);
    EXPECT_EQ(toolbar.state().usbAttachedCount, 1);
    EXPECT_EQ(toolbar.look(toolbar_item::usb)->itemToolTip, "1 USB device passed through");

    // A second click while open refreshes; it neither closes nor replaces it.
    showUSBPopover(popovers, {usbDevice(1, false)}, toggle);
    EXPECT_EQ(popovers.usbContent(), shown);
    // Down from two rows to one: a refresh replaces the list and does not add to it.
    EXPECT_EQ(shown->shownRows().size(), 1u);
}

}  // namespace
}  // namespace corvane::runner
