// One VM's page on the offscreen platform, in a window with the main
// window's toolbar: the toolbar items while shown, tabs and panes per VM,
// controls that reach the library, and screenshots light and dark.
#include "app/detail/widgets/page/vm_detail_page.h"

#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <algorithm>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/detail/widgets/page/overview_view.h"
#include "app/detail/widgets/page/page_parts.h"
#include "app/detail/widgets/vm_display_view.h"
#include "app/library/task_center.h"
#include "app/library/vm_actions_fixture.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/tick.h"
#include "platform/dispatch/queue.h"
#include "platform/testsupport/temp_home.h"
#include "app/viewkit/widgets/paint_test_support.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/sheet.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "protocol/records/service_event.h"

namespace corvane::app {
namespace {

using namespace action_testing;
using ui::Appearance;
using runtime::VMRuntimeState;

// Counts the paint events of one widget.
class PaintCounter : public QObject {
public:
    // Watches the widget from outside through an event filter, so the widget needs no subclass of
    // its own. The counter has no parent: the test holds it on its stack, and Qt drops the filter
    // when the counter is destroyed.
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    // Hands back the count and sets it to zero in one step, so a second call counts just the
    // paints since the first.
    int take() { return std::exchange(paints_, 0); }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++paints_;
        // False lets the event go on to the widget; true would swallow the paint and change the
        // very drawing being counted.
        return false;
    }

private:
    int paints_ = 0;
};

// A bare window with the parts the page needs around it: a toolbar on top, then a row of sidebar
// and page. Margins and spacing are zero so that widths add up exactly, which the narrow test
// relies on.
class PageWindow : public QWidget {
public:
    explicit PageWindow(VMLibrary& library, VMPageHooks hooks, OpenWindowAction open)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        toolbar = new QToolBar(this);
        // The page's constructor gets no pointer to this toolbar, only the window as parent. The
        // toolbar is therefore made and named before the page, and the first test checks that the
        // page's items end up in it.
        toolbar->setObjectName("SidebarToolbar");
        layout->addWidget(toolbar);
        // The sidebar's room beside the page, as in the main window, whose
        // toolbar spans both.
        auto* row = new QHBoxLayout;
        row->setSpacing(0);
        sidebar = new QWidget(this);
        // At zero width the page has the whole window; a test widens the sidebar to narrow the
        // page without touching the page itself.
        sidebar->setFixedWidth(0);
        row->addWidget(sidebar);
        page = new VMDetailPage(library, std::move(hooks), std::move(open), this);
        row->addWidget(page, 1);
        layout->addLayout(row, 1);
    }
    // Plain pointers to children the window owns through Qt, valid for as long as the window is. A
    // test must not use them after the window is reset.
    QToolBar* toolbar;
    QWidget* sidebar;
    VMDetailPage* page;
};

// The fixture for the page tests. A test calls show() with one record, which fills the library,
// selects the record and builds the window; it then acts on the widgets and checks the widgets,
// the library, the service's received calls or the lists the hooks fill.
class DetailPage : public ::testing::Test, public VMActions {
protected:
    // The application is made once for the suite and destroyed after its last test, so no widget
    // may outlive a test; TearDown drops the window for that reason.
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }
    void SetUp() override
    {
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
        // The hook answers with a plain label that has the object name the tests look for, and
        // notes the VM's id. The list of ids shows both which VM a pane was made for and how many
        // times one was made.
        hooks.snapshotBrowser = [this](VMLibrary&, const std::string& id, QWidget* parent) {
            browsers.push_back(id);
            auto* pane = new QLabel("Snapshots of " + QString::fromStdString(id), parent);
            pane->setObjectName("SnapshotBrowserView");
            return pane;
        };
        // An empty dialog is enough here, since the tests only check that it opens for the right
        // VM and can be dismissed.
        hooks.newSnapshotSheet = [this](VMLibrary&, const std::string& id, QWidget* window) {
            sheets.push_back(id);
            auto* sheet = new QDialog(window);
            sheet->setObjectName("NewSnapshotSheet");
            return sheet;
        };
    }
    void TearDown() override
    {
        // The window goes first, while the library it refers to and the hooks that capture this
        // fixture still exist. What follows is state that outlives a test: left as it was, a dark
        // appearance or a scripted answer would leak into the next one.
        window.reset();
        widget_testing::settle();
        widget_testing::setAppearance(Appearance::light);
        ui::IconLibrary::resetShared();
        ui::setAlertResponder(nullptr);
        setPagePanelResponder(nullptr);
    }

    void show(LibraryRecord record, int width = 1400, int height = 900)
    {
        // A stopped template is listed beside the record under test, so a test can move the
        // selection to another record without loading the library again.
        library->setRecords({record, recordOf(templateConfig(), VMRuntimeState::stopped)});
        // Templates and VMs have separate selections, and the sidebar's category goes with the one
        // being set. All of it is in place before the window is built, so the page finds its
        // record from the start.
        if (record.config.isTemplate) {
            library->setSidebarCategory(SidebarCategory::templates);
            library->setSelectedTemplateID(record.id());
        } else {
            library->setSidebarCategory(SidebarCategory::vms);
            library->setSelectedVMID(record.id());
        }
        window = std::make_unique<PageWindow>(*library, hooks, [this](std::string_view scene, std::string_view value) {
            // Scene and value are joined by one space into a single string, so a test can compare
            // a whole open request at once.
            opened.emplace_back(std::string(scene) + " " + std::string(value));
        });
        window->resize(width, height);
        window->show();
        widget_testing::settle();
        // Draws at once instead of relying on the bridge's later turn, so a test can look at the
        // page as soon as show() returns.
        window->page->refresh();
        widget_testing::settle();
    }
    // Can be null, so tests assert it before use. Fetch it again after anything that may remake
    // the panes instead of keeping the pointer.
    VMOverviewView* overview() const { return window->page->overview(); }
    std::vector<std::string> lifecycleTitles() const
    {
        std::vector<std::string> titles;
        // Visibility is asked relative to the toolbar host, so the answer doesn't depend on
        // whether the window itself is on screen. Buttons that are hidden inside the host are left
        // out of the list.
        for (auto* button : window->page->toolbarHost()->findChildren<QToolButton*>("Lifecycle"))
            if (button->isVisibleTo(window->page->toolbarHost())) titles.push_back(button->text().toStdString());
        return titles;
    }
    void screenshot(const std::string& name)
    {
        // Both appearances are drawn from the same data. The page and the overview are redrawn
        // after the switch so that colours chosen while building are chosen again, and labels with
        // cut text fail the test before the picture is saved.
        for (const auto appearance : {Appearance::light, Appearance::dark}) {
            widget_testing::setAppearance(appearance);
            window->page->refresh();
            if (overview()) overview()->rebuild();
            widget_testing::settle();
            const auto cut = widget_testing::cutLabels(window.get());
            EXPECT_TRUE(cut.empty()) << name << ": " << ::testing::PrintToString(cut);
            widget_testing::saveScreenshot(window.get(), "detail", name, appearance);
        }
        // Back to light, so the checks after a screenshot run in the same appearance as those
        // before it.
        widget_testing::setAppearance(Appearance::light);
    }
    // A record with something for each card to show: notes, one configured forward (2222 to 22),
    // one automatic forward (18080 to 8080), disk layers, snapshots and a runner. Tests pass the
    // state they need; the other figures are the same whatever the state.
    static LibraryRecord linuxVM(VMRuntimeState state)
    {
        auto record = recordOf(vmConfig(), state);
        record.config.cpuCount = 4;
        record.config.memoryMB = 8192;
        record.config.diskSizeGB = 64;
        record.config.macAddress = "02:00:00:00:00:2e";
        record.config.notes = "Build box for the release branch; keep its disk small and its snapshots few, "
                              "the nightly job restores the newest one before every run.";
        record.config.memoryBallooning = true;
        PortForwardConfig ssh;
        ssh.id = *UUID::parse("DDDDDDDD-1111-2222-3333-444444444444");
        ssh.name = "SSH";
        ssh.hostAddress = "127.0.0.1";
        ssh.hostPort = 2222;
        ssh.guestPort = 22;
        ssh.enabled = true;
        record.config.portForwards = {ssh};
        AutoPortForward web;
        web.guestPort = 8080;
        web.hostPort = 18080;
        web.process = "node";
        web.active = true;
        record.autoForwards = {web};
        record.diskLayers = 3;
        // Three GiB, 3,221,225,472 bytes. The suffix makes the shift 64 bits wide; as a plain int
        // it would overflow.
        record.reclaimableLayerBytes = 3ull << 30;
        for (int i = 0; i < 5; ++i) {
            runtime::Snapshot snapshot;
            snapshot.id = UUID::random();
            snapshot.name = "Before upgrade " + std::to_string(i + 1);
            // Counts back from now, newest first: i = 0 is one hour old and i = 4 is five hours
            // old. The line below gives a memory state to i = 0, 2 and 4, so the list has both
            // kinds.
            snapshot.createdAt = Date::now().addingSeconds(-3600.0 * (i + 1));
            snapshot.includesMemoryState = i % 2 == 0;
            record.snapshots.push_back(snapshot);
        }
        // 5400 seconds is an hour and a half, which gives the page an uptime to show.
        record.runnerStartedAt = Date::now().addingSeconds(-5400);
        record.runnerPID = 99999;
        return record;
    }
    void fillLiveFigures()
    {
        // A reference into the overview's own state, so the values are written straight past the
        // sampler. Nothing appears until the rebuild at the end. The overview must exist, since it
        // is dereferenced unchecked.
        auto& state = *overview()->state();
        state.stats.cpuPercentOfAllocated = 37;
        // Three GiB of the record's 8192 MB is 0.375, which is why the memory history below ends
        // at 0.38; the CPU history likewise ends at 0.37 for the 37 percent above. Keep them in
        // step, or the tiles' figures and curves disagree.
        state.stats.hostMemoryBytes = 3ll << 30;
        state.stats.networkRXPerSecond = 125000;
        state.stats.networkTXPerSecond = 4200;
        state.stats.networkInterfaces = {"vmenet0"};
        StorageEntry::Sizes sizes;
        sizes.allocatedBytes = 12ll << 30;
        sizes.snapshotAllocatedBytes = 4ll << 30;
        sizes.snapshotPrivateBytes = 1ll << 30;
        state.stats.disk = sizes;
        state.cpuHistory = {0.2, 0.35, 0.3, 0.5, 0.37};
        state.memoryHistory = {0.3, 0.35, 0.37, 0.37, 0.38};
        state.networkHistory = {0.0, 0.01, 0.02, 0.01};
        state.attachedUSBDevices = {{{"kind", JSONValue::makeString("Mass Storage")},
                                     {"uuid", JSONValue::makeString("5C1E0C62-2B0A-4C4B-9E48-0B1A33F4C001")}}};
        QImage frame(640, 400, QImage::Format_RGB32);
        QPainter painter(&frame);
        QLinearGradient gradient(0, 0, 640, 400);
        gradient.setColorAt(0, QColor(40, 60, 90));
        gradient.setColorAt(1, QColor(20, 20, 30));
        painter.fillRect(frame.rect(), gradient);
        painter.setPen(QColor(220, 220, 220));
        painter.drawText(QRect(24, 24, 600, 40), Qt::AlignLeft, "debian login: _");
        // Painting is ended before the image is handed on, so no painter is still active on it.
        painter.end();
        // Without a display tile both the search and the cast give null and the frame is skipped;
        // the other figures are still drawn.
        if (auto* tile = dynamic_cast<VMDisplayView*>(overview()->findChild<QWidget*>("VMDisplayView")))
            tile->setFrameForTesting(frame);
        overview()->rebuild();
        widget_testing::settle();
    }

    VMPageHooks hooks;
    std::vector<std::string> browsers;
    std::vector<std::string> sheets;
    std::vector<std::string> opened;
    std::unique_ptr<PageWindow> window;
};

TEST_F(DetailPage, ItsItemsStandInTheToolbarOnlyWhileItShows)
{
    show(linuxVM(VMRuntimeState::running));
    auto* host = window->page->toolbarHost();
    EXPECT_EQ(host->parentWidget(), window->toolbar);
    EXPECT_TRUE(window->page->toolbarItemsShown());
    EXPECT_EQ(lifecycleTitles(), (std::vector<std::string>{"Pause", "Shut Down", "Power Off", "Suspend", "Restart"}));
    EXPECT_EQ(host->findChild<QLabel*>("HeaderName")->text(), "Debian");
    EXPECT_EQ(host->findChild<QLabel*>("HeaderState")->text(), "Running");
    // Hides the page alone. The window and its toolbar stay up, so the items can only go because
    // the page takes them out. The same host pointer is used after the page is shown again, so the
    // host has to survive being hidden.
    window->page->hide();
    widget_testing::settle();
    EXPECT_FALSE(window->page->toolbarItemsShown());
    EXPECT_FALSE(host->isVisible());
    window->page->show();
    widget_testing::settle();
    EXPECT_TRUE(window->page->toolbarItemsShown());
    EXPECT_TRUE(host->isVisible());
}

TEST_F(DetailPage, ARunningLinuxVMWideAndNarrow)
{
    show(linuxVM(VMRuntimeState::running));
    ASSERT_TRUE(overview());
    EXPECT_TRUE(overview()->isWide());
    fillLiveFigures();
    for (const char* card : {"NotesCard", "NetworkCard", "PortForwardingCard", "ConfigurationCard", "GuestToolsCard",
                             "MemoryBalloonCard", "SnapshotsCard", "USBMassStorageCard", "StorageTile"})
        EXPECT_TRUE(overview()->findChild<QWidget*>(card)) << card;
    screenshot("running-linux-wide");

    // A 1280-point window whose sidebar leaves the page 900.
    window->sidebar->setFixedWidth(380);
    window->resize(1280, 900);
    widget_testing::settle();
    fillLiveFigures();
    EXPECT_EQ(window->page->width(), 900);
    // The message prints the minimum widths because they are the likely cause of a failure: a
    // window can't shrink below what its page and toolbar ask for, and the page would then stay
    // wider than planned.
    EXPECT_FALSE(overview()->isWide()) << overview()->width() << " " << window->width() << " min " << window->minimumSizeHint().width() << " page " << window->page->minimumSizeHint().width() << " tb " << window->toolbar->minimumSizeHint().width();
    screenshot("running-linux-narrow");
}

TEST_F(DetailPage, CardsTakeTheNewAppearanceWhenItChanges)
{
    show(linuxVM(VMRuntimeState::running));
    ASSERT_TRUE(overview());
    // Gives the lowest text lightness, from 0 to 255, among the visible labels with text in three
    // cards. A minimum is used because a single label left dark is a failure, which an average
    // would hide.
    const auto darkestLabel = [&] {
        int darkest = 255;
        for (auto* card : {"ConfigurationCard", "GuestToolsCard", "SnapshotsCard"})
            for (auto* label : overview()->findChild<QWidget*>(card)->findChildren<QLabel*>())
                if (!label->text().isEmpty() && label->isVisibleTo(overview()))
                    darkest = std::min(darkest, label->palette().color(QPalette::WindowText).lightness());
        return darkest;
    };
    // Every caption and value of a card is readable on the dark window:
    // none keeps the dark text it was made with in the light appearance.
    widget_testing::setAppearance(Appearance::dark);
    window->page->refresh();
    overview()->rebuild();
    widget_testing::settle();
    EXPECT_GT(darkestLabel(), 128);
}

TEST_F(DetailPage, ASampleRedrawsTheFiguresItChangedAndNothingElse)
{
    // The live loop on a clock of the test's (on a whole second, as the
    // loop's shared ticks are), its samples the test's: the CPU time grows
    // by a different amount each cycle, so each cycle shows a new CPU figure.
    auto clock = std::make_shared<dispatch::ManualClock>(dispatch::nextTick(std::chrono::steady_clock::now()));
    // In place before the view is made, so the view's loop waits on the test's clock from its
    // first cycle. As locals die in reverse order, the clock and the temporary bundle also outlast
    // the view.
    dispatch::ScopedClock scoped(clock);
    corvane::testing::TempHome bundles;
    auto record = linuxVM(VMRuntimeState::running);
    record.bundlePath = bundles.home().string();
    library->setRecords({record});
    const Date start = Date::now();
    int sampled = 0;
    VMOverviewView::Hooks overviewHooks;
    // A fixed size and no second figure, so the storage tile has the same input in each cycle and
    // can't account for a redraw.
    overviewHooks.sampler.measureBundle = [](const std::filesystem::path&) {
        StorageEntry::Sizes sizes;
        sizes.allocatedBytes = 12ll << 30;
        return std::make_pair(sizes, std::optional<std::int64_t>());
    };
    overviewHooks.sampler.sampleResources = [&](pid_t, const std::string&) {
        ++sampled;
        VMProcessSample sample;
        // CPU time is the square of the sample's number in seconds: 1, 4, 9, 16. Samples are dated
        // 2 seconds apart, so the growth is 3, 5 and 7 seconds per cycle. With linear growth the
        // load would stay the same and no new figure would appear.
        sample.cpuTimeNS = static_cast<std::uint64_t>(sampled) * static_cast<std::uint64_t>(sampled) * 1'000'000'000ull;
        sample.footprintBytes = 3ull << 30;
        sample.sampledAt = start.addingSeconds(2.0 * sampled);
        return VMResourceSample{sample, std::nullopt, {}};
    };
    // The sampler's idea of now is the date of the latest sample, so elapsed time comes from the
    // sample count and not from how fast the test runs.
    overviewHooks.sampler.now = [&] { return start.addingSeconds(2.0 * sampled); };
    // Built without the page, since the test needs to pass its own sampler hooks.
    VMOverviewView view(*library, record, overviewHooks);
    view.resize(1400, 900);
    view.show();
    // Runs one sampling cycle and reports whether it happened. The first sample comes from showing
    // the view, so the clock is moved only once there has been one. Asking for exactly the wanted
    // number also catches a cycle that samples twice.
    const auto cycle = [&](int wanted) {
        if (sampled > 0) {
            // The loop must be asleep on its timer before time moves. If the clock went ahead
            // first, the timer would be set from the new time and this cycle would never come due.
            if (!dispatch::runMainLoopUntil([&] { return clock->pendingTimers() >= 1; }, std::chrono::seconds(5)))
                return false;
            clock->advance(std::chrono::seconds(2));
        }
        if (!widget_testing::spinUntil([&] { return sampled == wanted; })) return false;
        widget_testing::settle();
        return true;
    };
    // The CPU tile is known by its percent sign, here and in the search for its bar below. Another
    // tile showing a percentage would make both searches ambiguous. An empty result means no such
    // tile, which the test asserts against.
    const auto cpuText = [&] {
        for (auto* tile : view.findChildren<QWidget*>("StatTile"))
            if (auto* value = tile->findChild<QLabel*>("TileValue"); value && value->text().endsWith("%"))
                return value->text().toStdString();
        return std::string();
    };
    // Three cycles give both histories the two values of a sparkline.
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(cycle(i)) << i;
    // Three samples make two values, because a CPU rate needs a pair of samples and the first has
    // none before it.
    ASSERT_EQ(view.state()->cpuHistory.size(), 2u);
    // Guarded pointers turn null when their widget is deleted, so checking them after the next
    // cycle shows whether a tile was replaced instead of updated.
    std::vector<QPointer<QWidget>> tiles;
    for (auto* tile : view.findChildren<QWidget*>("StatTile")) tiles.emplace_back(tile);
    ASSERT_EQ(tiles.size(), 4u);
    const std::string before = cpuText();
    ASSERT_FALSE(before.empty());
    auto* notes = view.findChild<QWidget*>("NotesCard");
    ASSERT_TRUE(notes);
    // Attached after the first three cycles, so the paints of building and first showing the view
    // aren't counted.
    PaintCounter notesPaints(notes);
    QWidget* cpuBar = nullptr;
    for (auto* tile : view.findChildren<QWidget*>("StatTile"))
        if (auto* value = tile->findChild<QLabel*>("TileValue"); value && value->text().endsWith("%"))
            cpuBar = tile->findChild<QWidget*>("TileBar");
    ASSERT_TRUE(cpuBar);
    widget_testing::PaintRecorder barPaints(cpuBar);

    ASSERT_TRUE(cycle(4));
    // The same tiles show the new figure; the cards it didn't touch
    // weren't drawn again.
    for (const auto& tile : tiles) EXPECT_TRUE(tile) << "a live tile was made anew";
    EXPECT_NE(cpuText(), before);
    EXPECT_EQ(notesPaints.take(), 0);
    // The CPU bar draws the span its end moved over, not its whole length.
    const QRect barPainted = barPaints.painted().boundingRect();
    EXPECT_FALSE(barPainted.isEmpty());
    EXPECT_LT(barPainted.width(), cpuBar->width());
    view.hide();
    widget_testing::settle();
}

// A minimized window samples nothing (nor asks for frames); back on
// screen, its figures are sampled again at once.
TEST_F(DetailPage, AMinimizedWindowSamplesNothingUntilItIsBackOnScreen)
{
    auto clock = std::make_shared<dispatch::ManualClock>(dispatch::nextTick(std::chrono::steady_clock::now()));
    dispatch::ScopedClock scoped(clock);
    corvane::testing::TempHome bundles;
    auto record = linuxVM(VMRuntimeState::running);
    record.bundlePath = bundles.home().string();
    library->setRecords({record});
    const Date start = Date::now();
    int sampled = 0;
    VMOverviewView::Hooks overviewHooks;
    overviewHooks.sampler.measureBundle = [](const std::filesystem::path&) {
        return std::make_pair(StorageEntry::Sizes{}, std::optional<std::int64_t>());
    };
    overviewHooks.sampler.sampleResources = [&](pid_t, const std::string&) {
        ++sampled;
        VMProcessSample sample;
        sample.cpuTimeNS = static_cast<std::uint64_t>(sampled) * 1'000'000'000ull;
        sample.footprintBytes = 1ull << 30;
        sample.sampledAt = start.addingSeconds(2.0 * sampled);
        return VMResourceSample{sample, std::nullopt, {}};
    };
    overviewHooks.sampler.now = [&] { return start.addingSeconds(2.0 * sampled); };
    VMOverviewView view(*library, record, overviewHooks);
    view.resize(1400, 900);
    view.show();
    // The first sample comes without moving the clock. The next line waits until the loop has a
    // timer pending, so the window is minimized in the middle of a normal wait.
    ASSERT_TRUE(widget_testing::spinUntil([&] { return sampled == 1; }));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return clock->pendingTimers() >= 1; }, std::chrono::seconds(5)));

    view.showMinimized();
    widget_testing::settle();
    for (int i = 0; i < 3; ++i) {
        clock->advance(std::chrono::seconds(2));
        // The condition is never true, so the main loop runs for the full 50 milliseconds. That
        // gives an unwanted sample time to arrive; a wait that ends early couldn't show that
        // nothing happened.
        dispatch::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(50));
    }
    EXPECT_EQ(sampled, 1);
    // Frames may have been asked for while the view was visible, so the later count is compared
    // with this one and not with zero.
    const auto frames = service.received("captureFrame").size();
    clock->advance(std::chrono::seconds(3));
    dispatch::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(service.received("captureFrame").size(), frames);

    view.showNormal();
    // The clock isn't moved after the window is restored, so this second sample comes from being
    // back on screen and not from a further interval passing.
    EXPECT_TRUE(widget_testing::spinUntil([&] { return sampled == 2; }));
    view.hide();
    widget_testing::settle();
}

TEST_F(DetailPage, ControlsReachTheLibrary)
{
    // The reloads after an action list the same VM.
    answerLibrary(linuxVM(VMRuntimeState::running).config);
    show(linuxVM(VMRuntimeState::running));

    // "Take Snapshot…" while the VM runs (a paused VM's is disabled).
    overview()->findChild<QPushButton*>("TakeSnapshot")->click();
    // The sheet opens on a later turn of the main loop, so the test waits for it. It is then
    // rejected, and the state's flag has to clear before the test goes on, or the sheet would
    // still be up for the next clicks.
    ASSERT_TRUE(widget_testing::spinUntil([&] { return overview()->newSnapshotSheet() != nullptr; }));
    EXPECT_EQ(sheets, std::vector<std::string>{kVM});
    overview()->newSnapshotSheet()->reject();
    ASSERT_TRUE(widget_testing::spinUntil([&] { return !overview()->state()->showNewSnapshotSheet; }));

    for (auto* button : window->page->toolbarHost()->findChildren<QToolButton*>("Lifecycle"))
        if (button->text() == "Pause") button->click();
    ASSERT_TRUE(widget_testing::spinUntil([&] { return !service.received("pause").empty(); }));

    overview()->findChild<QPushButton*>("RunnerLog")->click();
    ASSERT_EQ(opened.size(), 1u);
    // The value is JSON naming the kind of log and, under "_0", the VM. The comparison is on the
    // exact text, so a change in key names or spacing fails here.
    EXPECT_EQ(opened[0], std::string("log-viewer {\"runner\":{\"_0\":\"") + kVM + "\"}}");

    // A forward's switch saves against the record's configuration.
    overview()->findChild<QCheckBox*>("ForwardToggle")->click();
    EXPECT_TRUE(widget_testing::spinUntil([&] { return !service.received("updateConfigMerge").empty(); }));

    // Show All goes to the Snapshots tab.
    overview()->findChild<QPushButton*>("ShowAllSnapshots")->click();
    EXPECT_EQ(library->vmDetailTab(), VMDetailTab::snapshots);
    widget_testing::settle();
    EXPECT_EQ(window->page->tabPane(VMDetailTab::snapshots)->objectName(), "SnapshotBrowserView");
}

TEST_F(DetailPage, AnotherVMGetsPanesOfItsOwn)
{
    show(linuxVM(VMRuntimeState::stopped));
    QPointer<QWidget> first = window->page->tabPane(VMDetailTab::snapshots);
    // The snapshots pane is made although no test step chose its tab. One entry after show(),
    // which refreshes the page itself, also means a refresh for the same VM keeps the pane it has.
    EXPECT_EQ(browsers, std::vector<std::string>{kVM});
    EXPECT_EQ(window->page->tabPane(VMDetailTab::settings)->objectName(), "VMSettingsView");
    // The selection is cleared before it moves to the template, so the page also passes through
    // having no record.
    library->setSelectedVMID(std::nullopt);
    library->setSidebarCategory(SidebarCategory::templates);
    library->setSelectedTemplateID(idOf(kTemplate));
    widget_testing::settle();
    widget_testing::settle();
    EXPECT_EQ(browsers, (std::vector<std::string>{kVM, kTemplate}));
    // The old pane may be deleted a little later than it is replaced, so the test waits for the
    // guarded pointer to turn null.
    EXPECT_TRUE(widget_testing::spinUntil([&] { return first.isNull(); }));
}

TEST_F(DetailPage, AStoppedMacOSVM)
{
    auto record = recordOf(vmConfig(), VMRuntimeState::stopped);
    record.config.name = "Sequoia Lab";
    record.config.os = OSKind::macOS;
    record.config.cpuCount = 6;
    record.config.memoryMB = 16384;
    record.config.diskSizeGB = 128;
    record.config.autoStart = true;
    show(record);
    EXPECT_EQ(lifecycleTitles(), (std::vector<std::string>{"Start", "Boot to Recovery", "Attach Guest Tools Image",
                                                           "Erase and Install macOS\u2026"}));
    screenshot("stopped-macos");

    // Erase and install: the picked image, then its confirmation.
    setPagePanelResponder([](const std::vector<std::string>& extensions) -> std::optional<std::string> {
        // Checks that the panel is limited to restore images, then answers with a path at once, so
        // no real file panel opens and the file needn't exist.
        EXPECT_EQ(extensions, std::vector<std::string>{"ipsw"});
        return std::string("/Users/test/Downloads/Universal Mac 27.ipsw");
    });
    // Installed before the click, since the confirmation follows directly from the picked image
    // and needs its answer ready.
    ui::ScriptedAlertResponder responder({"Cancel"});
    responder.install();
    for (auto* button : window->page->toolbarHost()->findChildren<QToolButton*>("Lifecycle"))
        if (button->text().startsWith("Erase")) button->click();
    widget_testing::settle();
    ASSERT_EQ(responder.alerts().size(), 1u);
    EXPECT_EQ(responder.alerts()[0].messageText, "Erase \u201CSequoia Lab\u201D and install macOS?");
    // Cancelling must leave nothing behind: the picked image is forgotten and no install request
    // has reached the service.
    EXPECT_FALSE(window->page->pendingInstallImage());
    EXPECT_TRUE(service.received("installMacOS").empty());
}

TEST_F(DetailPage, ATemplateOnItsSettingsTab)
{
    show(recordOf(templateConfig(), VMRuntimeState::stopped));
    // The library still has the overview tab selected, yet the template's picker offers two
    // segments and its settings pane exists. Showing a template must not rewrite the tab kept for
    // VMs.
    EXPECT_EQ(library->vmDetailTab(), VMDetailTab::overview);
    auto* picker = window->page->toolbarHost()->findChild<QWidget*>("TabPicker");
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->minimumWidth(), 200);
    EXPECT_EQ(picker->findChildren<QPushButton*>("TabSegment").size(), 2);
    EXPECT_EQ(lifecycleTitles(), std::vector<std::string>{"Clone as VM"});
    EXPECT_EQ(window->page->tabPane(VMDetailTab::settings)->objectName(), "VMSettingsView");
    screenshot("template-settings");
}

TEST_F(DetailPage, AVMInErrorWithTheBanner)
{
    StartPreflightPayload preflight;
    preflight.vmID = kVM;
    preflight.issues = {"The boot disk “disk.img” is missing from the bundle. Restore it from a backup or remove the VM.",
                        "The network “Office” no longer exists. Choose another network in Settings → Network."};
    // The answer is set before the page appears, because the page runs its start check once on
    // screen. The result comes back later, hence the wait for the banner below.
    service.answer("checkStart", Answer::payload(preflight));
    show(linuxVM(VMRuntimeState::error));
    ASSERT_TRUE(widget_testing::spinUntil([&] { return window->page->findChild<QWidget*>("StartIssuesBanner"); }));
    screenshot("error-banner");
}

TEST_F(DetailPage, ASuspendedVMWithTheSavedStateNotice)
{
    auto record = linuxVM(VMRuntimeState::suspended);
    RestoreFailurePayload failure;
    failure.at = Date::now().addingSeconds(-1800);
    failure.reason = "The saved state was made with another version of the virtual hardware.";
    failure.attempts = 3;
    // This notice is drawn from the record itself, so unlike the start-issues banner it is there
    // after show() with no further wait.
    record.restoreFailure = failure;
    show(record);
    auto* notice = window->page->findChild<QWidget*>("SavedStateNotice");
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->findChild<QPushButton*>("TryAgain"));
    EXPECT_TRUE(notice->findChild<QPushButton*>("StartFromDisk"));
    EXPECT_EQ(lifecycleTitles(), (std::vector<std::string>{"Resume", "Discard Saved State"}));
    screenshot("suspended-notice");
}

TEST_F(DetailPage, AStoppingVMWhoseGuestIgnoresTheStopShowsItsNoticeWhenTheTaskArrives)
{
    show(linuxVM(VMRuntimeState::stopping));
    EXPECT_FALSE(window->page->findChild<QWidget*>("StopIgnoredNotice"));
    // The runner's record of the stop's end comes as a task, the record unchanged.
    TaskRecord task;
    task.id = UUID::random();
    // Ties the task to the VM on the page; the record itself stays in the stopping state
    // throughout, so the task is the only thing that can bring up the notice.
    task.vmID = idOf(kVM);
    task.kind = DurableOperationKind::lifecycle;
    task.state = DurableOperationState::failed;
    task.isInstantaneous = true;
    task.title = "Shut down \"" + library->record(idOf(kVM))->config.name + "\"";
    task.detail = "The guest hasn't finished shutting down yet. Waiting is safe; forcing it off discards anything it "
                  "hasn't saved.";
    task.errorMessage = "It is still shutting down.";
    task.createdAt = task.updatedAt = Date::now();
    library->taskCenter().apply(task);
    ASSERT_TRUE(widget_testing::spinUntil([&] { return window->page->findChild<QWidget*>("StopIgnoredNotice"); }));
    auto* notice = window->page->findChild<QWidget*>("StopIgnoredNotice");
    auto* force = notice->findChild<QPushButton*>("ForcePowerOff");
    ASSERT_TRUE(force);
    EXPECT_EQ(force->text().toStdString(), "Force Power Off");
    screenshot("stop-ignored-notice");
}

// The runner's note that the guest didn't boot reaches the page that shows
// the running VM through the library (a state event of the service), and
// goes when the next one has none (the guest booted).
TEST_F(DetailPage, ARunningVMWhoseGuestDidntBootShowsWhyWhenTheRunnerSaysSo)
{
    const std::string note = "The guest didn't boot: Secure Boot refused its boot loader (\"UEFI Misc Device\"), which no key the "
                             "firmware trusts has signed. Turn Secure Boot off in the virtual machine's settings, or "
                             "install a boot loader signed for Secure Boot, then start it again.";
    show(linuxVM(VMRuntimeState::running));
    EXPECT_FALSE(window->page->findChild<QWidget*>("BootRefusedNotice"));
    ServiceEvent event;
    event.kind = "vmStateChanged";
    event.vmID = idOf(kVM).string();
    // State and runner process match the record already shown, so the boot note is the only news
    // in the event. This checks that a note alone is enough to redraw the page.
    event.state = "running";
    event.runnerPID = 99999;
    event.runnerBootNote = note;
    library->applyServiceEvent(event);
    ASSERT_TRUE(widget_testing::spinUntil([&] { return window->page->findChild<QWidget*>("BootRefusedNotice"); }));
    auto* notice = window->page->findChild<QWidget*>("BootRefusedNotice");
    auto* message = notice->findChild<QLabel*>("BootRefusedMessage");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text().toStdString(), note);
    screenshot("boot-refused-notice");
    // The same event without its note stands for a guest that has booted since.
    event.runnerBootNote.reset();
    library->applyServiceEvent(event);
    // Either a deleted or a hidden notice will do, since a removed widget can linger until Qt gets
    // to deleting it.
    EXPECT_TRUE(widget_testing::spinUntil([&] {
        auto* shown = window->page->findChild<QWidget*>("BootRefusedNotice");
        return !shown || !shown->isVisible();
    }));
}

TEST_F(DetailPage, TheBalloonConfirmation)
{
    show(linuxVM(VMRuntimeState::running));
    auto* field = overview()->balloonField();
    ASSERT_TRUE(field->isVisibleTo(window.get()));
    field->setText("3");
    // Setting text from code doesn't emit textEdited, which Qt sends only for a user's typing, so
    // the test emits it and then the Return key's signal. The 3 is taken as GiB: 3 × 1024 = 3072
    // MB is the target that waits for confirmation.
    emit field->textEdited("3");
    emit field->returnPressed();
    EXPECT_EQ(overview()->state()->pendingBalloonTargetMB, 3072u);
    widget_testing::settle();
    QWidget* sheet = ui::attachedSheet(window.get());
    ASSERT_TRUE(sheet);
    // The sheet has to be captured along with its window, so this loop does the work that
    // screenshot() does for the window alone.
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        widget_testing::setAppearance(appearance);
        widget_testing::settle();
        widget_testing::saveScreenshotWithSheet(window.get(), sheet, "detail", "balloon-confirmation", appearance);
    }
    widget_testing::setAppearance(Appearance::light);
}

TEST_F(DetailPage, AnInformationRowsValueIsSelectableAndALongOneWraps)
{
    QWidget holder;
    holder.setFixedWidth(300);
    auto* layout = new QVBoxLayout(&holder);
    const std::string value = "A value long enough to need more than one line at this width of the card";
    auto* row = page_parts::infoRow({"number", "Label", value}, &holder);
    layout->addWidget(row);
    holder.show();
    widget_testing::settle();
    auto* label = row->findChild<QLabel*>("InfoValue");
    ASSERT_TRUE(label);
    EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(label->wordWrap());
    // More than one and a half line heights can only be two lines or more: with a 16-point line
    // the label must be taller than 24. The slack keeps the check free of the font's exact
    // spacing.
    EXPECT_GT(label->height(), QFontMetrics(label->font()).height() * 3 / 2);
    EXPECT_TRUE(widget_testing::cutLabels(&holder).empty());
}

// The header's icon is drawn whole in its 36-point frame: its picture is
// 36 points at the pixel ratio it carries, not cut from a larger one.
TEST_F(DetailPage, TheHeaderIconFitsItsFrame)
{
    show(linuxVM(VMRuntimeState::stopped));
    auto* icon = window->page->toolbarHost()->findChild<QLabel*>("HeaderIcon");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->size(), QSize(36, 36));
    const QPixmap picture = icon->pixmap();
    ASSERT_FALSE(picture.isNull());
    // The size in points is the pixel size divided by the picture's ratio: 72 pixels at a ratio of
    // 2 is 36 points. Comparing raw pixels would fail on a high-density screen.
    EXPECT_EQ(picture.deviceIndependentSize(), QSizeF(36, 36));
}

TEST_F(DetailPage, TheWindowIsTitledByTheVMWhileThePageShows)
{
    show(linuxVM(VMRuntimeState::stopped));
    EXPECT_EQ(window->windowTitle(), "Debian");
    window->page->hide();
    widget_testing::settle();
    // Only the page is hidden and the window stays open, so the title has to be given up by the
    // page itself. The test doesn't fix what the title becomes, just that the VM's name is gone.
    EXPECT_NE(window->windowTitle(), "Debian");
}

}  // namespace
}  // namespace corvane::app
