// The library dashboard on the offscreen platform: its host card, stat cards,
// panels and tiles over a library set up by hand, the removal confirmation,
// this machine's own figures, and screenshots light and dark.
#include "app/dashboard/widgets/library_dashboard_view.h"

#include <cmath>

#include <QDialog>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/dashboard/dashboard_hooks.h"
#include "app/dashboard/dashboard_test_fixture.h"
#include "app/dashboard/service_panel.h"
#include "app/dashboard/widgets/host_stat_card.h"
#include "app/library/vm_library_environment.h"
#include "app/viewkit/widgets/card_views.h"
#include "app/viewkit/widgets/paint_test_support.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/sheet.h"

namespace corvane::app {
namespace {

using namespace dashboard_testing;
using S = runtime::VMRuntimeState;
using ui::Appearance;
// The ull suffix makes the shift 64 bits wide; 32 * GiB is 2^35 and would not fit in 32 bits.
constexpr std::uint64_t GiB = 1ull << 30;

// The blocks carry no meta-object of their own: found by name.
template <class T>
std::vector<T*> blocks(QWidget& root, const char* name)
{
    // The name narrows the search and the dynamic_cast then drops a widget of another class with
    // the same name. The order findChildren gives is kept, which matters because the tests index
    // the result, as in tiles[4] or bars[2].
    std::vector<T*> found;
    for (QWidget* widget : root.findChildren<QWidget*>(name))
        if (auto* block = dynamic_cast<T*>(widget)) found.push_back(block);
    return found;
}

// Each test gets a fresh library with hooks that record their names in calls instead of touching
// the system. A test sets up the library first, builds a view on its stack, feeds it samples and
// reads the labels back by object name.
class DashboardView : public ::testing::Test {
protected:
    // One application serves the whole suite, because Qt widgets can't be created without it;
    // SetUp then runs for each test.
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }
    void SetUp() override
    {
        // Set before a test builds its view, so the widgets find the test's icon folder from their
        // first use of the shared library.
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        // Both stubs answer at once with nothing: the snapshot is empty apart from its time, and
        // the guest refresh finishes without suspending, so these two calls bring in no figures
        // from the machine running the test.
        environment.captureNetworkSnapshot = [] { return HostNetworkSnapshot{{}, {}, {}, Date::now()}; };
        environment.refreshGuestInfo = [](UUID) -> asio::awaitable<void> { co_return; };
        library = std::make_unique<VMLibrary>(std::move(environment));
        // The view takes its hooks by value, but the copies still capture this fixture, so a press
        // in any view lands in the same calls vector. The fixture outlives the views, which are
        // locals of the test body.
        hooks.installLaunchAgent = [this] { calls.push_back("install"); };
        hooks.uninstallLaunchAgent = [this] { calls.push_back("uninstall"); };
        hooks.restartControlPlane = [this] { calls.push_back("restart"); };
        hooks.revealServiceLog = [this] { calls.push_back("logs"); };
        hooks.openLoginItems = [this] { calls.push_back("login items"); };
    }
    // These three settings are shared by the process, not owned by the fixture. The screenshots
    // end in the dark appearance, for example, and without the reset the next test would start in
    // it.
    void TearDown() override
    {
        widget_testing::setAppearance(Appearance::light);
        ui::IconLibrary::resetShared();
        ui::setAlertResponder(nullptr);
    }

    // These are the totals the capacity bars divide by: 8 cores and 32 GiB of memory, seen later
    // as "of 8 cores" and "of 32.0 GB".
    static HostFacts facts()
    {
        return {"ThinkCentre M90q", "Intel(R) Core(TM) i7-10700T", 8, 32 * GiB, "Linux 6.1.0-28-amd64"};
    }
    // Builds a fixed history through apply(), as opposed to filling the fields in. The first
    // capture carries no CPU share; the 24 that follow carry one each, so the pictures show lines
    // with a shape.
    static DashboardSampling sampled()
    {
        DashboardSampling sampling;
        HostResourceSample::Capture capture;
        // 93784 seconds are 86400 + 7384, that is 1 day, 2 hours, 3 minutes and 4 seconds; the
        // subtitle cuts this to "up 1d 2h".
        capture.sample.uptime = 93784;
        capture.sample.memoryUsedBytes = 11 * GiB;
        capture.sample.volumeTotalBytes = 512 * GiB;
        capture.sample.volumeFreeBytes = 301 * GiB;
        capture.ticks = HostCPUTicks{100, 50, 850, 0};
        const auto base = facts();
        sampling.apply(capture, base);
        for (int i = 0; i < 24; ++i) {
            // The factor 7 makes the last digit jump about: i = 0, 1, 2 give 0, 7, 4 and so shares
            // of 0.2, 0.375 and 0.3. The share stays between 0.2 and 0.425, and memory below
            // cycles from 11 to 15 GiB.
            capture.sample.cpuBusyFraction = 0.2 + 0.25 * ((i * 7) % 10) / 10.0;
            capture.sample.memoryUsedBytes = (11 + (i % 5)) * GiB;
            sampling.apply(capture, base);
        }
        return sampling;
    }
    // A healthy service with its agent installed. Tests for other conditions take this value and
    // change the fields they need before handing it to the library.
    static CorvaneServiceStatus running()
    {
        CorvaneServiceStatus status;
        status.isReachable = true;
        status.pid = 31337;
        status.runnerCount = 1;
        status.xpcServiceName = "com.halvorn.corvane.service";
        status.startedAt = "2026-12-19T09:12:44Z";
        status.logPath = "/home/dev/Library/Application Support/Corvane/logs/CorvaneService.log";
        status.guiLogPath = "/home/dev/Library/Application Support/Corvane/logs/CorvaneGUI.log";
        status.launchAgentInstalled = true;
        status.launchAgentStatus = "enabled";
        return status;
    }
    // One VM in each of three states, so that counts by state differ from the total. The autoStart
    // argument reaches the first two; Sequoia is left out, which lets a test see that the list of
    // names is filtered.
    void threeVMs(bool autoStart)
    {
        auto ubuntu = vm(1, S::running, "Ubuntu Dev");
        ubuntu.config.cpuCount = 4;
        ubuntu.config.memoryMB = 8192;
        // Two default snapshots are enough, since the tests look at their number and not at their
        // contents.
        ubuntu.snapshots.resize(2);
        ubuntu.config.autoStart = autoStart;
        auto fedora = vm(2, S::stopped, "Fedora Server");
        fedora.config.autoStart = autoStart;
        auto macos = vm(3, S::suspended, "Sequoia");
        macos.config.diskSizeGB = 120;
        library->setRecords({ubuntu, fedora, macos});
        library->setStorageLocations({StorageLocation{idNumber(7), "VMs", "/home/dev/VMs"}});
        // The default is given by ID, so it must be the ID of the location set just above; that is
        // how "Default storage" comes to show /home/dev/VMs.
        library->setDefaultStorageLocationID(idNumber(7));
    }
    // The whole page, as tall as its content at `width`.
    QWidget* page(VMLibraryDashboardView& view, int width = 1000)
    {
        // The width has to be settled before the height is asked for, because wrapped labels need
        // more height on a narrower page. The view itself isn't shown here, so the sampler doesn't
        // start and the figures a test has set stay.
        view.resize(width, 900);
        widget_testing::settle();
        auto* content = view.findChild<QWidget*>("DashboardPage");
        // Taking the larger of the two hints keeps the content from being squeezed below its
        // minimum, which would cut labels in the pictures.
        content->resize(width, std::max(content->sizeHint().height(), content->minimumSizeHint().height()));
        // Applies the new size to the children now instead of at the next layout event, so a
        // picture taken right after is complete.
        content->layout()->activate();
        return content;
    }
    // Builds a new view for each appearance after switching to it, and hands over the samples and
    // readiness of the given view. Everything else comes from the library, so a change made
    // directly on the given view's widgets would not appear in the pictures.
    void screenshots(VMLibraryDashboardView& view, const std::string& name)
    {
        for (const auto appearance : {Appearance::light, Appearance::dark}) {
            widget_testing::setAppearance(appearance);
            VMLibraryDashboardView themed(*library, hooks);
            themed.setSamplingForTesting(view.sampling(), facts());
            themed.setReadinessForTesting(view.readiness());
            auto* content = page(themed);
            widget_testing::saveScreenshot(content, "dashboard", name, appearance);
            // A text that doesn't fit its label fails the test, so a longer wording is noticed
            // without looking at the picture.
            EXPECT_TRUE(widget_testing::cutLabels(content).empty());
        }
    }
    QString valueOf(VMLibraryDashboardView& view, std::string_view title)
    {
        auto* label = view.findChild<QLabel*>(qtText(title));
        return label ? label->text() : QString("<none>");
    }

    // The library holds a pointer to this through its environment, so it is declared first:
    // members are destroyed in reverse order and the library goes before its defaults.
    platform::UserDefaults defaults{"com.halvorn.corvane.dashboard-view-test"};
    std::unique_ptr<VMLibrary> library;
    DashboardHooks hooks;
    std::vector<std::string> calls;
};

TEST_F(DashboardView, NoVM)
{
    VMLibraryDashboardView view(*library, hooks);
    view.setSamplingForTesting(sampled(), facts());
    page(view);
    EXPECT_EQ(view.findChild<QLabel*>("VMCountLine")->text(), "0 virtual machines \u00B7 0 running");
    EXPECT_EQ(view.findChild<QLabel*>("HostSubtitle")->text(),
              "ThinkCentre M90q  \u00B7  Intel(R) Core(TM) i7-10700T  \u00B7  Linux 6.1.0-28-amd64  \u00B7  up 1d 2h");
    // The view hasn't been shown, so isVisible() would be false for every child. isVisibleTo()
    // asks whether the panel would show if the view did.
    EXPECT_FALSE(view.findChild<QWidget*>("AutoStartPanel")->isVisibleTo(&view));
    // No service status was set in this test, and the rows still have to read sensibly:
    // "Unavailable" for the state and a dash for each missing value.
    EXPECT_EQ(valueOf(view, "State"), "Unavailable");
    EXPECT_EQ(valueOf(view, "PID"), "-");
    EXPECT_EQ(valueOf(view, "Default storage"), "-");
    const auto cards = blocks<HostStatCard>(view, "HostStatCard");
    ASSERT_EQ(cards.size(), 4u);
    EXPECT_EQ(cards[2]->valueLabel()->text(), "\u2014");  // no GPU figure on this system
    EXPECT_NE(cards[0]->valueLabel()->text(), "\u2014");
    // Not installed: "Enable Background Service", no "Remove Agent".
    EXPECT_TRUE(view.findChild<QPushButton*>("Enable Background Service"));
    EXPECT_FALSE(view.findChild<QPushButton*>("Remove Agent"));
    screenshots(view, "no-vm");
}

TEST_F(DashboardView, ThreeVMsOneRunning)
{
    threeVMs(false);
    library->setServiceStatus(running());
    VMLibraryDashboardView view(*library, hooks);
    view.setSamplingForTesting(sampled(), facts());
    page(view);
    EXPECT_EQ(view.findChild<QLabel*>("VMCountLine")->text(), "3 virtual machines \u00B7 1 running");
    EXPECT_EQ(valueOf(view, "State"), "Running");
    EXPECT_EQ(valueOf(view, "PID"), "31337");
    EXPECT_EQ(valueOf(view, "Default storage"), "/home/dev/VMs");
    const auto tiles = blocks<SummaryTile>(view, "SummaryTile");
    ASSERT_EQ(tiles.size(), 6u);
    // The 1 is the running Ubuntu Dev, and the 2 at index 4 matches the two snapshots threeVMs()
    // gives it.
    EXPECT_EQ(tiles[0]->valueLabel()->text(), "1");
    EXPECT_EQ(tiles[4]->valueLabel()->text(), "2");
    const auto bars = blocks<CapacityBar>(view, "CapacityBar");
    ASSERT_EQ(bars.size(), 3u);
    // The 4 cores and 8192 MB are those of Ubuntu Dev, the one running VM. The disk bar also
    // counts VMs that aren't running: Sequoia's 120 GB are in the 248, which leaves 128 for the
    // other two.
    EXPECT_EQ(bars[0]->usedLabel()->text(), "4 of 8 cores");
    EXPECT_EQ(bars[1]->usedLabel()->text(), "8.0 GB of 32.0 GB");
    EXPECT_EQ(bars[2]->usedLabel()->text(), "248 GB of 512 GB");
    EXPECT_FALSE(view.findChild<QPushButton*>("Enable Background Service"));
    for (const char* title : {"Refresh", "Restart", "Logs", "Remove Agent"})
        EXPECT_TRUE(view.findChild<QPushButton*>(title)) << title;
    view.findChild<QPushButton*>("Restart")->click();
    view.findChild<QPushButton*>("Logs")->click();
    // Clicks call these hooks directly, so there is nothing to wait for, and the comparison also
    // checks the order.
    EXPECT_EQ(calls, (std::vector<std::string>{"restart", "logs"}));
    screenshots(view, "three-vms");
}

TEST_F(DashboardView, OvercommittedVMsAreMarked)
{
    std::vector<LibraryRecord> records;
    // Three running VMs with 8 cores each ask for 24 of the host's 8, hence the factor 24 ÷ 8 =
    // 3.0. The disk bar stays within its total, and its note must stay hidden.
    for (int i = 0; i < 3; ++i) {
        auto big = vm(i + 1, S::running, "Builder " + std::to_string(i + 1));
        big.config.cpuCount = 8;
        big.config.memoryMB = 16384;
        records.push_back(big);
    }
    library->setRecords(records);
    VMLibraryDashboardView view(*library, hooks);
    view.setSamplingForTesting(sampled(), facts());
    page(view);
    const auto bars = blocks<CapacityBar>(view, "CapacityBar");
    EXPECT_EQ(bars[0]->usedLabel()->text(), "24 of 8 cores \u00B7 \u00D73.0 overcommitted");
    EXPECT_TRUE(bars[0]->noteLabel()->isVisibleTo(&view));
    EXPECT_FALSE(bars[2]->noteLabel()->isVisibleTo(&view));
    screenshots(view, "overcommitted");
}

TEST_F(DashboardView, AutoStartPanel)
{
    threeVMs(true);
    auto status = running();
    // An agent awaiting approval counts as not installed, so the page has to offer both the enable
    // button and the approval notice.
    status.launchAgentInstalled = false;
    status.launchAgentStatus = "requiresApproval";
    library->setServiceStatus(status);
    VMLibraryDashboardView view(*library, hooks);
    view.setSamplingForTesting(sampled(), facts());
    page(view);
    auto* panel = view.findChild<QWidget*>("AutoStartPanel");
    EXPECT_TRUE(panel->isVisibleTo(&view));
    EXPECT_EQ(valueOf(view, "Auto-start VMs"), "Ubuntu Dev, Fedora Server");
    // Until a readiness is set, the row shows an ellipsis and the hints widget doesn't exist at
    // all; it is looked up again after the readiness arrives.
    EXPECT_EQ(valueOf(view, "Automatic login"), "\u2026");
    EXPECT_FALSE(view.findChild<QWidget*>("ReadinessHints"));
    // The single true shows as "On" for FileVault, while the empty and the false value both show
    // as "Off". That differs from having no readiness, which gave the ellipsis above.
    view.setReadinessForTesting(AutoStartReadiness{std::nullopt, false, true});
    EXPECT_EQ(valueOf(view, "Automatic login"), "Off");
    EXPECT_EQ(valueOf(view, "Power-failure restart"), "Off");
    EXPECT_EQ(valueOf(view, "FileVault"), "On");
    EXPECT_EQ(valueOf(view, "Background service"), "Not enabled");
    auto* hints = view.findChild<QWidget*>("ReadinessHints");
    ASSERT_TRUE(hints);
    EXPECT_EQ(hints->findChildren<QLabel*>().size(), 4 + 2);  // four texts, two warning symbols
    // Approval pending: the notice with its button beside "Enable".
    view.findChild<QPushButton*>("Open Login Items")->click();
    view.findChild<QPushButton*>("Enable Background Service")->click();
    EXPECT_EQ(calls, (std::vector<std::string>{"login items", "install"}));
    screenshots(view, "auto-start");
}

TEST_F(DashboardView, ServiceUnavailable)
{
    threeVMs(false);
    auto status = running();
    // Reachability alone decides the state shown here: the agent stays installed and enabled in
    // this status, yet the row must say "Unavailable".
    status.isReachable = false;
    status.pid.reset();
    status.startedAt.reset();
    status.runnerCount = 0;
    status.lastError = "Corvane can't reach its background service. Choose Restart, or check the service log.";
    library->setServiceStatus(status);
    VMLibraryDashboardView view(*library, hooks);
    view.setSamplingForTesting(sampled(), facts());
    page(view);
    EXPECT_EQ(valueOf(view, "State"), "Unavailable");
    auto* error = view.findChild<QLabel*>("ServiceError");
    EXPECT_TRUE(error->isVisibleTo(&view));
    EXPECT_EQ(error->text().toStdString(), *status.lastError);
    // Installed but unreachable: only Refresh, Restart and Logs.
    EXPECT_FALSE(view.findChild<QPushButton*>("Enable Background Service"));
    EXPECT_FALSE(view.findChild<QPushButton*>("Remove Agent"));
    // Starting takes precedence over being unreachable, and hides the error although lastError is
    // still set. The view follows library changes a little later, so the events must be settled
    // before the labels are read.
    library->setServiceIsStarting(true);
    widget_testing::settle();
    EXPECT_EQ(valueOf(view, "State"), "Starting\u2026");
    EXPECT_FALSE(error->isVisibleTo(&view));
    // Taken back so that the pictures show the error again.
    library->setServiceIsStarting(false);
    widget_testing::settle();
    screenshots(view, "service-unavailable");
}

TEST_F(DashboardView, TheRemovalIsConfirmedFirst)
{
    library->setServiceStatus(running());
    VMLibraryDashboardView view(*library, hooks);
    view.setSamplingForTesting(sampled(), facts());
    page(view);
    view.show();
    // The picture of the question as it stands over the dashboard.
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        widget_testing::setAppearance(appearance);
        view.pressRemoveAgent();
        // The question opens after the press has returned, so the test spins until the sheet is
        // attached; the lambda also stores it for the lines below.
        QWidget* sheet = nullptr;
        ASSERT_TRUE(widget_testing::spinUntil([&] { return (sheet = ui::attachedSheet(&view)) != nullptr; }));
        widget_testing::saveScreenshotWithSheet(&view, sheet, "dashboard", "removal-confirmation", appearance);
        auto* remove = sheet->findChild<QPushButton*>("DestructiveButton");
        ASSERT_TRUE(remove);
        EXPECT_EQ(remove->text(), "Remove Agent");
        // Escape cancels: nothing is removed.
        QTest::keyClick(sheet, Qt::Key_Escape);
        // The sheet must be gone before the next round, or that round's wait would find this one
        // and end too early.
        ASSERT_TRUE(widget_testing::spinUntil([&] { return ui::attachedSheet(&view) == nullptr; }));
    }
    EXPECT_TRUE(calls.empty());
    // From here on the question is answered by script instead of opening a sheet. It is installed
    // after the two rounds above, which need the real sheet, so it records one alert.
    ui::ScriptedAlertResponder responder({"Remove Agent"});
    responder.install();
    view.findChild<QPushButton*>("Remove Agent")->click();
    // The hook runs only after the question is answered, which happens some event loop turns after
    // the click.
    ASSERT_TRUE(widget_testing::spinUntil([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, (std::vector<std::string>{"uninstall"}));
    ASSERT_EQ(responder.alerts().size(), 1u);
    EXPECT_EQ(responder.alerts()[0].messageText, "Remove the background service?");
    // The library holds no VM here and the expected message is the one for 0, though running()
    // puts runnerCount at 1.
    EXPECT_EQ(responder.alerts()[0].informativeText, removalMessage(0));
    view.hide();
}

TEST_F(DashboardView, ShownItSamplesThisMachine)
{
    VMLibraryDashboardView view(*library, hooks);
    view.resize(1000, 800);
    view.show();
    // The first capture has memory but no CPU share; the second, 2 s later, has both.
    ASSERT_TRUE(widget_testing::spinUntil([&] { return view.sampling().sample.has_value(); }));
    EXPECT_TRUE(view.sampling().sample->memoryUsedBytes);
    // A CPU share is the difference between two readings of the counters, so the history stays
    // empty until the second capture.
    ASSERT_TRUE(widget_testing::spinUntil([&] { return !view.sampling().cpuHistory.empty(); }));
    const auto cards = blocks<HostStatCard>(view, "HostStatCard");
    EXPECT_TRUE(cards[0]->valueLabel()->text().endsWith("%"));
    EXPECT_TRUE(cards[1]->valueLabel()->text().endsWith(" GB"));
    // The readiness probe found none of the tools here.
    ASSERT_TRUE(widget_testing::spinUntil([&] { return view.readiness().has_value(); }));
    // A finished probe that learned nothing is a value with its defaults, not an empty optional;
    // the wait above would otherwise never end.
    EXPECT_EQ(*view.readiness(), AutoStartReadiness{});
    // Hidden, it stops; shown again it starts afresh.
    view.hide();
    view.show();
    // Checked straight after show(), before the event loop runs again: a sample found here would
    // be left over from the earlier showing.
    EXPECT_FALSE(view.sampling().sample);
    ASSERT_TRUE(widget_testing::spinUntil([&] { return view.sampling().sample.has_value(); }));
    view.hide();
}

// A sheet over the window covers the cards: the sampler stops and nothing is
// redrawn until the sheet goes; then what changed meanwhile shows at once and
// the sampler runs again.
TEST_F(DashboardView, ASheetOverItsWindowStopsTheSamplerUntilItGoes)
{
    VMLibraryDashboardView view(*library, hooks);
    view.resize(1000, 800);
    view.show();
    ASSERT_TRUE(widget_testing::spinUntil([&] { return view.sampling().sample.has_value(); }));
    EXPECT_TRUE(view.isSampling());
    auto* countLine = view.findChild<QLabel*>("VMCountLine");
    EXPECT_EQ(countLine->text(), "0 virtual machines \u00B7 0 running");

    auto* sheet = new QDialog(&view);
    sheet->setLayout(new QVBoxLayout);
    sheet->layout()->addWidget(new QLabel("Setting Up Corvane", sheet));
    ui::openSheet(sheet, &view);
    ASSERT_TRUE(widget_testing::spinUntil([&] { return !view.isSampling(); }));
    // Changes the library while the sheet is up. Even after settling, the line must keep its old
    // text.
    threeVMs(false);
    widget_testing::settle();
    EXPECT_EQ(countLine->text(), "0 virtual machines \u00B7 0 running");

    sheet->hide();
    ASSERT_TRUE(widget_testing::spinUntil([&] { return view.isSampling(); }));
    // No settling is needed before this check: by the time the sampler runs again, the change held
    // back has been drawn.
    EXPECT_EQ(countLine->text(), "3 virtual machines \u00B7 1 running");
    view.hide();
    EXPECT_FALSE(view.isSampling());
    // The view is the sheet's parent and would delete it as well; deleting it here first takes it
    // off the view's list of children, so it isn't deleted twice.
    delete sheet;
}

// Each sample gives the stat cards new figures every 2 s: a card draws again
// what changed, its figure, the new slot of its line and the moved end of its
// gauge, and nothing for a sample that changed nothing.
TEST_F(DashboardView, AStatCardRedrawsOnlyWhatASampleChanged)
{
    // The card on a page beside a word-wrapped line, as on the dashboard.
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    auto* wrapped = new QLabel("ThinkCentre M90q  \u00B7  Intel(R) Core(TM) i7-10700T  \u00B7  up 1d 2h", &page);
    wrapped->setWordWrap(true);
    column->addWidget(wrapped);
    auto* card = new HostStatCard(&page);
    column->addWidget(card);
    page.resize(400, 220);
    // Five points leave the sixth free for the next sample, and the last one equals the gauge's
    // fraction.
    const HostStatCardContent first{"CPU", "cpu", "8 cores", "12%", 0.12, {0.2, 0.4, 0.3, 0.5, 0.12}};
    card->setContent(first);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // The first paint and layout must be over before the recorder and the counter start, or they
    // would be counted as caused by the card's update.
    widget_testing::settle();
    auto* value = card->valueLabel();
    auto* line = card->findChild<QWidget*>("StatSparkline");
    auto* gauge = card->findChild<QWidget*>("StatGauge");
    ASSERT_TRUE(line && gauge);
    // The recorder works in the page's coordinates while the card's parts have their own, so every
    // expected rectangle is moved by the card's place on the page.
    const auto onPage = [&](QRect rect) { return rect.translated(card->mapTo(&page, QPoint(0, 0))); };
    const QRect valueBefore = onPage(value->geometry());

    widget_testing::PaintRecorder recorder(&page);
    widget_testing::EventCounter layouts(QEvent::LayoutRequest, &page);
    // The same content again must paint nothing. That also leaves the recorder empty for the real
    // change, so it needs no reset in between.
    card->setContent(first);
    widget_testing::settle();
    EXPECT_TRUE(recorder.painted().isEmpty());

    auto next = first;
    // "30%" has as many characters as "12%", so the label can keep its size and no new layout is
    // called for.
    next.value = "30%";
    next.fraction = 0.3;
    next.history.push_back(0.3);
    card->setContent(next);
    widget_testing::settle();
    const QRegion painted = recorder.painted();
    // The line's point i lies at x = i × width ÷ 29: the sixth point adds the
    // segment from the fifth; the gauge's end moves from 12 % to 30 % of its
    // width. Each with 4 px for the stroke and the rounded ends.
    const auto columns = [&](QWidget* part, double from, double to) {
        const int left = part->x() + static_cast<int>(std::floor(from)) - 4;
        const int right = part->x() + static_cast<int>(std::ceil(to)) + 4;
        return onPage(QRect(left, part->y(), right - left, part->height()));
    };
    const double slot = line->width() / 29.0;
    const QRect newSlot = columns(line, 4 * slot, 5 * slot);
    const QRect gaugeEnd = columns(gauge, 0.12 * gauge->width(), 0.3 * gauge->width());
    const QRect valueAfter = onPage(value->geometry());
    // The old place of the figure belongs to the allowed area too, because the previous digits
    // have to be erased there.
    const QRegion expected = QRegion(valueBefore) + valueAfter + newSlot + gaugeEnd;
    const QRect beyond = (painted - expected).boundingRect();
    EXPECT_TRUE(beyond.isEmpty()) << "painted beyond at " << beyond.x() << "," << beyond.y() << " " << beyond.width()
                                  << "x" << beyond.height();
    // The check above would also pass if nothing had been painted, so each of the three parts must
    // show some painting of its own.
    EXPECT_TRUE(painted.intersects(valueAfter));
    EXPECT_TRUE(painted.intersects(newSlot));
    EXPECT_TRUE(painted.intersects(gaugeEnd));
    // A figure of the same width lays nothing out again (on the dashboard a
    // new layout redraws every word-wrapped label of the page).
    EXPECT_EQ(layouts.count, 0);
    EXPECT_FALSE(painted.intersects(wrapped->geometry()));
    int area = 0;
    // The rectangles of a QRegion don't overlap, so their sum is the painted area. For a card of
    // 380 × 100 the limit would be 7600 of 38000 pixels.
    for (const QRect& part : painted) area += part.width() * part.height();
    EXPECT_LT(area, card->width() * card->height() / 5);
}

TEST(DashboardSymbols, EveryNameResolves)
{
    // A library of its own, since this test has no fixture to set the shared one. Names are plain
    // strings that no compiler checks, so a misspelt one shows up here.
    const ui::IconLibrary icons({CORVANE_UI_ICONS_DIR});
    for (const std::string_view name :
         {"macmini.fill", "plus", "server.rack", "chart.bar.xaxis", "power", "cpu", "memorychip", "cpu.fill",
          "internaldrive", "play.circle.fill", "stop.circle.fill", "pause.circle.fill", "square.on.square",
          "camera.aperture", "network", "checkmark.circle", "arrow.clockwise", "restart", "doc.text.magnifyingglass",
          "xmark.circle", "exclamationmark.circle", "exclamationmark.triangle.fill"})
        EXPECT_TRUE(icons.file(name).has_value()) << name;
}

}  // namespace
}  // namespace corvane::app

