// The Qt drawing of the toolbar and its popovers, on the offscreen platform.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include "platform/ui/models/icons.h"
#include "platform/ui/popover.h"
#include "platform/ui/qt_application.h"
#include "runner/window/widgets/popover_view.h"
#include "runner/window/toolbar_model.h"
#include "runner/window/toolbar_popovers.h"
#include "runner/window/widgets/toolbar_view.h"

namespace corvane::runner {
namespace {

using namespace std::chrono_literals;

namespace id = toolbar_item;

// Each test gets a real RunnerToolbar model, a window holding its view, and a QApplication of its
// own. The steps of SetUp depend on each other in the order given, and TearDown undoes them in
// reverse.
class ToolbarView : public ::testing::Test {
protected:
    void SetUp() override {
        // QApplication reads this variable while it is constructed, so it has to be set before
        // ensureApplication(). The last argument makes it replace a value that is already there.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_RUNNER_ICONS_DIR}));
        ui::ensureApplication();
        window_ = std::make_unique<QMainWindow>();
        window_->resize(1280, 100);
        view_ = makeToolbarView(toolbar_, window_.get());
        window_->addToolBar(view_);
        window_->show();
        // Lets the show and the first layout happen, so that tests read settled widths.
        ui::processEvents();
    }
    void TearDown() override {
        // Widgets must be gone before the application is. The window deletes its toolbar too, so
        // view_ must not be used after this.
        window_.reset();
        ui::destroyApplication();
        ui::IconLibrary::resetShared();
    }

    // The item widgets in the order the toolbar shows them.
    std::vector<std::string> shownItems() const {
        // Reads the object names of the item widgets, which match the model's identifiers, so a
        // test can compare the result with toolbar_.items() for both content and order.
        std::vector<std::string> names;
        for (QAction* action : view_->actions())
            if (QWidget* widget = view_->widgetForAction(action)) names.push_back(widget->objectName().toStdString());
        return names;
    }
    QToolButton* button(std::string_view identifier) const {
        // Null when the item is not in the toolbar or its widget is not a tool button. The tests
        // use the result unchecked, so they ask only for items they expect to be there.
        return qobject_cast<QToolButton*>(toolbarItemWidget(view_, identifier));
    }
    // Keeps a picture for review in the build folder, when there is one.
    static void save(QWidget* widget, const std::string& name) {
        const char* folder = std::getenv("CORVANE_TEST_BINARY_DIR");
        // With the variable unset or empty no picture is written, and the test goes on with the
        // same checks.
        if (folder == nullptr || *folder == '\0') return;
        const auto path = std::filesystem::path(folder) / "runner-window-shots";
        std::filesystem::create_directories(path);
        widget->grab().save(QString::fromStdString((path / (name + ".png")).string()));
    }

    RunnerToolbar toolbar_;
    std::unique_ptr<QMainWindow> window_;
    // Borrowed: addToolBar() makes the window its parent and owner.
    QToolBar* view_ = nullptr;
};

TEST_F(ToolbarView, DrawsTheModelsItemsAndFollowsItsList) {
    EXPECT_EQ(shownItems(), toolbar_.items());
    auto* tools = toolbarItemWidget(view_, id::guestTools);
    ASSERT_NE(tools, nullptr);
    auto* label = tools->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text().toStdString(), "Connecting…");
    // The label is measured with the view's own font.
    EXPECT_EQ(label->width(), static_cast<int>(toolbar_.guestTools().labelWidth));
    EXPECT_EQ(tools->width(), static_cast<int>(toolbar_.guestTools().containerWidth));
    EXPECT_GE(tools->width(), 52 + 21);
    save(window_.get(), "toolbar-connecting");

    ToolbarState state;
    state.guestToolsState = GuestToolsState::notAvailable;
    state.usbAvailable = true;
    state.dynamicResolutionEnabled = true;
    state.lifecycleControlsEnabled = false;
    state.queuedFileCount = 2;
    // The pointers `tools` and `label` were fetched before this call and are read after it, so the
    // checks below rely on the view keeping that item's widgets when the list changes.
    toolbar_.apply(state);
    ui::processEvents();
    EXPECT_EQ(shownItems(), toolbar_.items());
    EXPECT_EQ(tools->width(), 24);
    EXPECT_TRUE(label->isHidden());
    // With lifecycleControlsEnabled off, pause and restart are disabled, while terminate and full
    // screen stay usable.
    EXPECT_FALSE(button(id::pausePlay)->isEnabled());
    EXPECT_FALSE(button(id::restart)->isEnabled());
    EXPECT_TRUE(button(id::terminate)->isEnabled());
    EXPECT_TRUE(button(id::fullScreen)->isEnabled());
    EXPECT_EQ(button(id::queuedFiles)->toolTip().toStdString(), "Receive 2 file requests from the guest");
    EXPECT_EQ(button(id::usb)->toolTip().toStdString(), "Pass a USB device through to this VM");
    EXPECT_FALSE(button(id::usb)->icon().isNull());
    save(window_.get(), "toolbar-usb");

    int terminates = 0, pauses = 0;
    // Set long after the view was built: the view has to look the callbacks up at the click, not
    // when it is made.
    toolbar_.onTerminate = [&] { ++terminates; };
    toolbar_.onTogglePause = [&] { ++pauses; };
    button(id::terminate)->click();
    button(id::pausePlay)->click();  // disabled
    EXPECT_EQ(terminates, 1);
    EXPECT_EQ(pauses, 0);

    // A summary naming a guest file shows the name, not markup.
    state.transferCount = 1;
    state.transferSummary = "Receiving <img src=\"/etc/hosts\">";
    toolbar_.apply(state);
    // Qt draws a tooltip that looks like HTML as rich text, so a file name with a tag in it has to
    // arrive escaped. Text without markup, line breaks included, must come through plainToolTip()
    // unchanged.
    const QString tip = button(id::queuedFiles)->toolTip();
    EXPECT_FALSE(tip.contains("<img")) << tip.toStdString();
    EXPECT_TRUE(tip.contains("&lt;img")) << tip.toStdString();
    EXPECT_EQ(plainToolTip("2 port forwards active\nNot listening:").toStdString(),
              "2 port forwards active\nNot listening:");

    state.usbAvailable = false;
    state.dynamicResolutionEnabled = false;
    toolbar_.apply(state);
    EXPECT_EQ(shownItems(), toolbar_.items());
    EXPECT_EQ(toolbarItemWidget(view_, id::usb), nullptr);
}

TEST_F(ToolbarView, TheFileTransferPopoverShowsRowsAndHandsBackClicks) {
    // The presenter refers to the popovers and so is declared after them, which destroys it first.
    ToolbarPopovers popovers(toolbar_);
    QtToolbarPopoverPresenter presenter(popovers, view_);
    auto content = std::make_shared<QueuedFilesPopoverModel>();
    std::vector<std::string> calls;
    content->onDeclineAll = [&](QueuedFilesPopoverModel&) { calls.push_back("decline"); };
    content->onCancelTransfer = [&](const UUID& id) { calls.push_back("cancel " + id.string()); };
    const UUID upload = UUID::random(), download = UUID::random();
    content->pendingFileNames = {"<b>report</b>.pdf"};  // the guest chose this name
    // Three rows come of this: one waiting offer, one upload at half, and one download that has
    // reported no progress yet.
    content->transferStarted(upload, "photos (3 items)", true);
    content->transferProgress(upload, 0.5);
    content->transferStarted(download, "log.txt", false);
    content->refresh(true);
    // The shared pointer is moved away below, so this weak one can show at the end that closing
    // the popover released the last owner of the model.
    std::weak_ptr<QueuedFilesPopoverModel> weak = content;
    ASSERT_TRUE(popovers.showQueuedFiles(std::move(content)));
    ui::processEvents();
    ui::Popover* popover = presenter.popover(ToolbarPopoverKind::queuedFiles);
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(popover->isShown());
    EXPECT_EQ(popover->behavior(), ui::PopoverBehavior::applicationDefined);
    QWidget* widget = popover->content();
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->findChild<QLabel*>("title")->text().toStdString(), "File Transfers");
    EXPECT_EQ(widget->findChild<QLabel*>("subtitle")->text().toStdString(),
              "1 sending to the VM, 1 downloading, 1 waiting");
    // Three rows of 36 with two gaps of 8 between them make 124.
    EXPECT_EQ(widget->findChild<QScrollArea*>("list")->height(), 36 * 3 + 8 * 2);
    // Offer rows have no progress bar, so three rows give two bars.
    const auto bars = widget->findChildren<QProgressBar*>("progress");
    ASSERT_EQ(bars.size(), 2);
    save(popover->window(), "popover-transfers");
    // Names are shown as they are, never as markup.
    auto* offer = widget->findChild<QWidget*>("offerRow");
    ASSERT_NE(offer, nullptr);
    auto* offerName = offer->findChild<QLabel*>("name");
    EXPECT_EQ(offerName->textFormat(), Qt::PlainText);
    EXPECT_EQ(offerName->text().toStdString(), "<b>report</b>.pdf");

    // The rows are sorted by name: "log.txt" first, waiting at 0 (moving).
    EXPECT_EQ(bars[0]->maximum(), 0);
    EXPECT_EQ(bars[1]->value(), 50);
    auto cancels = widget->findChildren<QToolButton*>("cancel");
    ASSERT_EQ(cancels.size(), 2);
    // Emits the very signal the row is connected to, since the row answers the press and not the
    // finished click.
    cancels[0]->pressed();
    EXPECT_EQ(calls, (std::vector<std::string>{"cancel " + download.string()}));
    // The content was moved from, so the model is reached through the popovers. This must update
    // the row in place: a rebuild would replace the button that cancels[0] points to.
    popovers.queuedFilesContent()->markCancelling(download);
    EXPECT_FALSE(cancels[0]->isEnabled());
    // On screen, its button fades out rather than vanishing at once.
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(cancels[0]->graphicsEffect());
    ASSERT_NE(fade, nullptr);
    // No events have run since the fade began, so the button must still be mostly visible.
    EXPECT_GT(fade->opacity(), 0.5);
    const auto fadeStarted = std::chrono::steady_clock::now();
    // The fade advances only while events are processed. The limit of five seconds turns a fade
    // that never ends into a failed check instead of a hang.
    while (fade->opacity() > 0 && std::chrono::steady_clock::now() - fadeStarted < 5s) {
        ui::processEvents();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(fade->opacity(), 0);
    // The fade takes 250 ms. The bound is lower because the clock here starts a little after the
    // fade does, yet it still catches a button that vanishes at once.
    EXPECT_GE(std::chrono::steady_clock::now() - fadeStarted, 200ms);
    widget->findChild<QPushButton*>("decline")->click();
    EXPECT_EQ(calls.back(), "decline");

    popovers.closeQueuedFiles();
    EXPECT_EQ(presenter.popover(ToolbarPopoverKind::queuedFiles), nullptr);
    // Widgets may be deleted from the event loop, so it gets a turn before the model is checked.
    ui::processEvents();
    EXPECT_TRUE(weak.expired());
}

TEST_F(ToolbarView, TheUSBPopoverShowsDevicesOrTheEmptyText) {
    ToolbarState state;
    // The USB item is in the toolbar only while this is set, so it comes before the popover.
    state.usbAvailable = true;
    toolbar_.apply(state);
    ui::processEvents();
    ToolbarPopovers popovers(toolbar_);
    QtToolbarPopoverPresenter presenter(popovers, view_);
    ASSERT_TRUE(popovers.showUSB(std::make_shared<USBPopoverModel>()));
    ui::processEvents();
    ui::Popover* popover = presenter.popover(ToolbarPopoverKind::usb);
    ASSERT_NE(popover, nullptr);
    EXPECT_EQ(popover->behavior(), ui::PopoverBehavior::transient);
    auto* empty = popover->content()->findChild<QLabel*>("empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text().toStdString(), "No USB devices detected");
    EXPECT_FALSE(empty->isHidden());

    // Borrowed from the popovers, and so used only while the popover is open.
    USBPopoverModel* model = popovers.usbContent();
    std::vector<std::uint64_t> toggled;
    model->onToggle = [&](std::uint64_t device) { toggled.push_back(device); };
    // Device 7 is off and may be toggled; device 8 is off and may not. The widget draws them when
    // reloadRows() is called.
    model->rows = {{7, "Keyboard", "046d:c31c", false, true}, {8, "Camera", "05ac:8514 · Isochronous endpoints are not supported", false, false}};
    model->reloadRows();
    ui::processEvents();
    EXPECT_TRUE(empty->isHidden());
    const auto boxes = popover->content()->findChildren<QCheckBox*>("toggle");
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_TRUE(boxes[0]->isEnabled());
    EXPECT_FALSE(boxes[1]->isEnabled());
    save(popover->window(), "popover-usb");
    EXPECT_GE(popover->window()->height(), popover->content()->sizeHint().height());  // grew with its rows
    boxes[0]->click();
    // The widget reports row 0, and the model turns that into device 7 for the callback.
    EXPECT_EQ(toggled, (std::vector<std::uint64_t>{7}));
    EXPECT_FALSE(boxes[0]->isChecked());  // no new rows came: still off
    boxes[1]->click();                     // disabled
    EXPECT_EQ(toggled.size(), 1u);

    // Closed by a click elsewhere: the popovers hear of it.
    popover->close();
    EXPECT_FALSE(popovers.isUSBShown());
    EXPECT_EQ(presenter.popover(ToolbarPopoverKind::usb), nullptr);
}

}  // namespace
}  // namespace corvane::runner
