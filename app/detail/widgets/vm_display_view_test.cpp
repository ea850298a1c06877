// The display tile and the VM window on the offscreen platform, against the
// scripted service: frames asked for while shown, the overlay's actions, the
// placeholder of a missing VM, the launch step once per window, and
// screenshots of the tile in its states.
#include "app/detail/widgets/vm_display_view.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QBuffer>
#include <QLinearGradient>
#include <QPainterPath>
#include <QPainter>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/detail/display_tile.h"
#include "app/detail/vm_window.h"
#include "app/detail/widgets/vm_window_view.h"
#include "app/foundation/app_bundle.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library_environment.h"
#include "app/testsupport/library_test_fixture.h"
#include "app/testsupport/scripted_service.h"
#include "app/viewkit/widgets/guest_icon_images.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "app/viewkit/widgets/paint_test_support.h"
#include "base/bytes.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/tick.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/icons.h"

namespace corvane::app {
namespace {

using namespace library_testing;
using S = runtime::VMRuntimeState;
using ui::Appearance;
using app::testing::ScriptedService;

QImage guestScreen()
{
    QImage image(640, 400, QImage::Format_ARGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 640, 400);
    gradient.setColorAt(0, QColor(40, 90, 160));
    gradient.setColorAt(1, QColor(200, 80, 120));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::white);
    painter.setFont(QFont("DejaVu Sans Mono", 18));
    painter.drawText(QRect(24, 24, 600, 200), Qt::AlignLeft | Qt::AlignTop, "ubuntu@dev:~$ uptime\n 10:42 up 3 min");
    return image;
}

std::string pngOf(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The threads of Qt's painting pool in this process ("Thread (pooled)"):
// their context switches in all, and whether every one of them sleeps.
struct QtPoolThreads {
    std::uint64_t switches = 0;
    bool allAsleep = true;
};

QtPoolThreads qtPoolThreads()
{
    QtPoolThreads pool;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        bool pooled = false;
        bool asleep = true;
        std::uint64_t switches = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) pooled = line.find("Thread (pooled)") != std::string::npos;
            else if (line.rfind("State:", 0) == 0) asleep = line.find_first_of("SD", 6) != std::string::npos;
            else if (line.find("ctxt_switches:") != std::string::npos)
                switches += std::stoull(line.substr(line.find(':') + 1));
        }
        if (!pooled) continue;
        pool.switches += switches;
        pool.allAsleep = pool.allAsleep && asleep;
    }
    return pool;
}

// Waits (at most 10 s) until the pool's threads sleep and stay put: a thread
// that just handed back its piece of a fill still switches once more.
QtPoolThreads settledQtPool()
{
    auto last = qtPoolThreads();
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto now = qtPoolThreads();
        if (now.allAsleep && now.switches == last.switches) return now;
        last = now;
    }
    return last;
}

class DisplayTileView : public ::testing::Test {
protected:
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }
    void SetUp() override
    {
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
        // A bundle whose guest icons are the tree's.
        const auto icons = home.home() / "Corvane.app/Contents/Resources/Icons";
        std::filesystem::create_directories(icons);
        for (const char* name : {"linux.svg", "macos.svg"})
            std::filesystem::copy_file(std::filesystem::path(CORVANE_UI_ICONS_DIR) / name, icons / name,
                                       std::filesystem::copy_options::overwrite_existing);
        app_bundle_testing::setMainBundlePath(home.home() / "Corvane.app");
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        environment.yieldActivation = [](std::string_view) {};
        library = std::make_unique<VMLibrary>(std::move(environment));
        CaptureFramePayload payload;
        payload.state = "captured";
        payload.frameData = base64Encode(pngOf(guestScreen()));
        service.answer("captureFrame", ScriptedService::Answer::payload(payload));
    }
    void TearDown() override
    {
        // The library's actions go on after their press (a reload follows a
        // start): they end before the library does.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
        while (std::chrono::steady_clock::now() < until) {
            dispatch::pollMainLoop();
            ui::processEvents();
            QTest::qWait(5);
        }
        widget_testing::setAppearance(Appearance::light);
        ui::IconLibrary::resetShared();
        app_bundle_testing::setMainBundlePath(std::nullopt);
        guestIconImageCache().removeAllObjects();
        defaults.removeDomain();
    }
    std::size_t requests(const char* kind) const { return service.received(kind).size(); }

    corvane::testing::TempHome home;
    ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.display-view-test"};
    std::unique_ptr<VMLibrary> library;
};

TEST_F(DisplayTileView, ARunningVMShowsItsCapturedFrame)
{
    library->setRecords({vm(1, S::running, "Ubuntu Dev")});
    VMDisplayView tile(*library, *library->record(idNumber(1)));
    tile.resize(480, 300);
    EXPECT_EQ(tile.previewTaskKey(), idNumber(1).string() + "|true");
    tile.show();
    ASSERT_TRUE(widget_testing::spinUntil([&] { return tile.hasFrame(); }));
    EXPECT_EQ(requests("captureFrame"), 1u);
    // Hidden, it asks nothing more and drops the frame.
    tile.hide();
    EXPECT_FALSE(tile.hasFrame());
    EXPECT_EQ(tile.previewTaskKey(), idNumber(1).string() + "|false");
    widget_testing::settle();
    EXPECT_EQ(requests("captureFrame"), 1u);
    // The VM going to suspending loses the frame at once.
    tile.show();
    ASSERT_TRUE(widget_testing::spinUntil([&] { return tile.hasFrame(); }));
    auto suspending = *library->record(idNumber(1));
    suspending.state = S::suspending;
    tile.setRecord(suspending);
    EXPECT_FALSE(tile.hasFrame());
    tile.hide();
}

// Counts the paint events of one widget.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int take() { return std::exchange(paints_, 0); }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++paints_;
        return false;
    }

private:
    int paints_ = 0;
};

TEST_F(DisplayTileView, AMinimizedWindowAsksNoFramesAndTurnsNothing)
{
    // Starting: frames are asked for and the busy pill's spinner turns.
    library->setRecords({vm(1, S::starting, "Ubuntu Dev")});
    QWidget window;
    window.resize(480, 300);
    auto* tile = new VMDisplayView(*library, *library->record(idNumber(1)), &window);
    tile->resize(480, 300);
    window.show();
    ASSERT_TRUE(widget_testing::spinUntil([&] { return requests("captureFrame") == 1; }));
    EXPECT_TRUE(tile->isTurningSpinner());
    EXPECT_EQ(tile->previewTaskKey(), idNumber(1).string() + "|true");

    window.showMinimized();
    widget_testing::settle();
    EXPECT_EQ(tile->previewTaskKey(), idNumber(1).string() + "|false");
    EXPECT_FALSE(tile->isTurningSpinner());

    // Back on screen, it asks again at once and turns again.
    window.showNormal();
    ASSERT_TRUE(widget_testing::spinUntil([&] { return requests("captureFrame") == 2; }));
    EXPECT_EQ(tile->previewTaskKey(), idNumber(1).string() + "|true");
    EXPECT_TRUE(tile->isTurningSpinner());
    window.hide();
    EXPECT_FALSE(tile->isTurningSpinner());
}

TEST_F(DisplayTileView, AVMThatGivesNoFrameHasItsSpinnerSteppedAtTheFramePace)
{
    // A headless VM's runner has no screen to capture: the tile waits for
    // a frame as long as the VM runs, and is drawn once a refresh, not at
    // the busy spinners' two steps a second.
    service.answer("captureFrame", ScriptedService::Answer::failure("The VM has no display."));
    library->setRecords({vm(1, S::running, "Headless")});
    VMDisplayView tile(*library, *library->record(idNumber(1)));
    tile.resize(480, 300);
    tile.show();
    ASSERT_TRUE(widget_testing::spinUntil([&] { return requests("captureFrame") == 1; }));
    widget_testing::settle();
    EXPECT_FALSE(tile.hasFrame());
    EXPECT_FALSE(tile.isTurningSpinner());
    EXPECT_TRUE(tile.isSteppingAtFramePace());
    // Busy, the pill's spinner turns with the others.
    auto stopping = *library->record(idNumber(1));
    stopping.state = S::stopping;
    tile.setRecord(stopping);
    EXPECT_TRUE(tile.isTurningSpinner());
    EXPECT_FALSE(tile.isSteppingAtFramePace());
    tile.hide();
    EXPECT_FALSE(tile.isTurningSpinner());
    EXPECT_FALSE(tile.isSteppingAtFramePace());
}

// Waiting for a frame, the spinner steps with each reply that brought none
// (one wake for both), and a step redraws the spokes' square alone, not the
// tile.
TEST_F(DisplayTileView, AStepOfTheWaitingSpinnerComesWithTheReplyAndRedrawsItsSquareAlone)
{
    const auto start = dispatch::nextTick(std::chrono::steady_clock::now());
    auto clock = std::make_shared<dispatch::ManualClock>(start);
    dispatch::ScopedClock scoped(clock);
    service.answer("captureFrame", ScriptedService::Answer::failure("The VM has no display."));
    library->setRecords({vm(1, S::running, "Headless")});
    VMDisplayView tile(*library, *library->record(idNumber(1)));
    tile.resize(480, 300);
    tile.show();
    // Until a request's answer is in, its time limit may be the only timer:
    // the sleep after the answer (on the next tick three seconds on) is what
    // says the answer has been handled.
    ASSERT_TRUE(widget_testing::spinUntil([&] { return requests("captureFrame") == 1; }));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return clock->nextDeadline() == start + std::chrono::seconds(3); },
                                           std::chrono::seconds(20)));
    widget_testing::settle();
    const QImage before = tile.grab().toImage();
    widget_testing::PaintRecorder recorder(&tile);

    clock->advance(std::chrono::seconds(3));
    ASSERT_TRUE(widget_testing::spinUntil([&] { return requests("captureFrame") == 2; }));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return clock->nextDeadline() == start + std::chrono::seconds(6); },
                                           std::chrono::seconds(20)));
    widget_testing::settle();
    // The spokes are 32 points across in the middle of the tile.
    const QRect spinner(tile.tileRect().center() - QPoint(16, 16), QSize(32, 32));
    const QRegion painted = recorder.painted();
    EXPECT_TRUE(painted.intersects(spinner)) << "the spinner did not step";
    const QRect beyond = (painted - spinner.adjusted(-5, -5, 5, 5)).boundingRect();
    EXPECT_TRUE(beyond.isEmpty()) << "drawn beyond the spinner at " << beyond.x() << "," << beyond.y() << " "
                                  << beyond.width() << "x" << beyond.height();
    EXPECT_NE(tile.grab().toImage(), before);
    // No reply, no step: nothing is drawn between the requests.
    recorder.clear();
    clock->advance(std::chrono::seconds(1));
    widget_testing::settle();
    EXPECT_TRUE(recorder.painted().isEmpty());
    tile.hide();
}

// Qt's raster painter hands a fill of a hundred lines or more to a pool of
// threads and waits for them. A frame, drawn whole on a page as the overview
// holds it, wakes none of them.
TEST_F(DisplayTileView, DrawingAFrameWakesNoneOfQtsPaintingThreads)
{
    library->setRecords({vm(1, S::running, "Ubuntu Dev")});
    QWidget page;
    page.resize(700, 500);
    auto* column = new QWidget(&page);
    column->setAutoFillBackground(true);
    column->resize(700, 500);
    auto* layout = new QVBoxLayout(column);
    auto* tile = new VMDisplayView(*library, *library->record(idNumber(1)), column);
    layout->addWidget(tile);
    page.show();
    ASSERT_TRUE(widget_testing::spinUntil([&] { return tile->hasFrame(); }));
    widget_testing::settle();
    ASSERT_GE(tile->height(), 200);

    // A translucent fill of that size, as the tile's dimming over its frame:
    // the pool takes it here (an opaque one Qt fills inline).
    {
        const auto before = settledQtPool();
        QImage plain(tile->size(), QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&plain);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(plain.rect()), 12, 12);
        painter.setClipPath(rounded);
        painter.fillRect(plain.rect(), QColor(0, 0, 0, 64));
        painter.end();
        if (settledQtPool().switches == before.switches)
            GTEST_SKIP() << "Qt's raster painter hands no fill to a pool on this machine.";
    }
    QImage other = guestScreen();
    other.fill(Qt::darkGreen);
    const std::string otherFrame = pngOf(other);
    const auto before = settledQtPool();
    tile->repaint();
    tile->takeFrameForTesting(otherFrame);
    tile->repaint();
    EXPECT_EQ(settledQtPool().switches, before.switches);
    // What lies beneath shows in the tile's corners as it did.
    const QImage picture = page.grab().toImage();
    const QPoint corner = tile->mapTo(&page, tile->tileRect().topLeft()) + QPoint(1, 1);
    EXPECT_EQ(picture.pixelColor(corner), column->palette().color(column->backgroundRole()));
    page.hide();
}

TEST_F(DisplayTileView, TheSameFrameOrARecordThatChangesNothingShownDrawsNothing)
{
    library->setRecords({vm(1, S::running, "Ubuntu Dev")});
    VMDisplayView tile(*library, *library->record(idNumber(1)));
    tile.resize(480, 300);
    tile.show();
    ASSERT_TRUE(widget_testing::spinUntil([&] { return tile.hasFrame(); }));
    widget_testing::settle();
    PaintCounter paints(&tile);

    // The guest's screen as it was: the same bytes again.
    tile.takeFrameForTesting(pngOf(guestScreen()));
    widget_testing::settle();
    EXPECT_EQ(paints.take(), 0);
    // A record whose change the tile doesn't show (the runner's pid).
    auto record = *library->record(idNumber(1));
    record.runnerPID = 4242;
    tile.setRecord(record);
    widget_testing::settle();
    EXPECT_EQ(paints.take(), 0);

    // A new picture and a new name are drawn.
    QImage other = guestScreen();
    other.fill(Qt::darkGreen);
    tile.takeFrameForTesting(pngOf(other));
    widget_testing::settle();
    EXPECT_GT(paints.take(), 0);
    record.config.name = "Ubuntu Build";
    tile.setRecord(record);
    widget_testing::settle();
    EXPECT_GT(paints.take(), 0);
    tile.hide();
}

TEST_F(DisplayTileView, TheOverlayStartsOrResumesAndDoubleClickOpensTheRunnersWindow)
{
    library->setRecords({vm(1, S::stopped), vm(2, S::suspended), vm(3, S::error)});
    VMDisplayView stopped(*library, *library->record(idNumber(1)));
    stopped.resize(400, 250);
    QTest::mouseClick(&stopped, Qt::LeftButton, {}, stopped.tileRect().center());
    ASSERT_TRUE(widget_testing::spinUntil([&] { return requests("start") == 1; }));
    VMDisplayView suspended(*library, *library->record(idNumber(2)));
    suspended.resize(400, 250);
    suspended.pressStartOverlay();
    ASSERT_TRUE(widget_testing::spinUntil([&] { return requests("resume") == 1; }));
    VMDisplayView failed(*library, *library->record(idNumber(3)));
    failed.resize(400, 250);
    QTest::mouseClick(&failed, Qt::LeftButton, {}, failed.tileRect().center());
    QTest::mouseDClick(&failed, Qt::LeftButton, {}, failed.tileRect().center());
    ASSERT_TRUE(widget_testing::spinUntil([&] { return requests("showWindow") == 1; }));
    EXPECT_EQ(requests("start"), 1u);
}

TEST_F(DisplayTileView, TilesInTheirStates)
{
    auto running = vm(1, S::running, "Ubuntu Dev");
    auto stopped = vm(2, S::stopped, "Fedora Server");
    auto suspended = vm(3, S::suspended, "Sequoia");
    suspended.config.os = OSKind::macOS;
    auto busy = vm(4, S::snapshotting, "Build Box");
    library->setRecords({running, stopped, suspended, busy});
    const std::pair<LibraryRecord, const char*> cases[] = {
        {running, "tile-running"}, {stopped, "tile-stopped"}, {suspended, "tile-suspended"}, {busy, "tile-busy"}};
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        widget_testing::setAppearance(appearance);
        for (const auto& [record, name] : cases) {
            VMDisplayView tile(*library, record);
            tile.resize(480, 300);
            if (record.state == S::running) tile.setFrameForTesting(guestScreen());
            widget_testing::saveScreenshot(&tile, "dashboard", name, appearance);
            const QImage picture = tile.grab().toImage();
            // The corners lie outside the rounded tile; the middle is drawn.
            EXPECT_NE(picture.pixelColor(240, 150), QColor(Qt::transparent)) << name;
        }
    }
}

// A stopped or suspended tile's "Start" or "Resume" and its symbol don't
// cover the VM's name or state text, at the sizes the pages give it.
TEST_F(DisplayTileView, TheStartCaptionAndTheNameDoNotOverlap)
{
    auto stopped = vm(2, S::stopped, "Fedora Server");
    auto suspended = vm(3, S::suspended, "Sequoia");
    auto failed = vm(5, S::error, "Broken");
    library->setRecords({stopped, suspended, failed});
    for (const auto& record : {stopped, suspended, failed}) {
        for (const QSize size : {QSize(480, 300), QSize(320, 200), QSize(900, 562), QSize(260, 162)}) {
            SCOPED_TRACE(record.config.name + " at " + std::to_string(size.width()));
            VMDisplayView tile(*library, record);
            tile.resize(size);
            const auto layout = tile.idleLayout();
            const QRectF inside = QRectF(tile.tileRect());
            std::vector<std::pair<const char*, QRectF>> drawn{{"name", layout.name}, {"state", layout.state}};
            if (record.state == S::error) {
                EXPECT_TRUE(layout.startTitle.isEmpty());
                drawn.emplace_back("icon", layout.icon);
            } else {
                ASSERT_FALSE(layout.startTitle.isEmpty());
                drawn.emplace_back("caption", layout.startTitle);
                drawn.emplace_back("play symbol", layout.playSymbol);
            }
            for (std::size_t i = 0; i < drawn.size(); ++i) {
                EXPECT_FALSE(drawn[i].second.isEmpty()) << drawn[i].first;
                EXPECT_TRUE(inside.contains(drawn[i].second)) << drawn[i].first;
                for (std::size_t j = i + 1; j < drawn.size(); ++j)
                    EXPECT_FALSE(drawn[i].second.intersects(drawn[j].second))
                        << drawn[i].first << " and " << drawn[j].first;
            }
        }
    }
}

TEST_F(DisplayTileView, TheWindowShowsTheTileOrThePlaceholderAndLaunchesOnce)
{
    library->setRecords({vm(1, S::running, "Ubuntu Dev")});
    auto window = makeVMWindow(*library, idNumber(1));
    window->show();
    ASSERT_TRUE(widget_testing::spinUntil([&] { return requests("showWindow") == 1; }));
    QWidget* widget = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == "vm-window" && top->isVisible()) widget = top;
    ASSERT_TRUE(widget);
    EXPECT_EQ(widget->windowTitle(), "Ubuntu Dev");
    EXPECT_EQ(widget->minimumSize(), QSize(800, 500));
    EXPECT_EQ(widget->size(), QSize(1280, 750));
    widget->resize(640, 300);
    EXPECT_GE(widget->width(), 800);
    window->bringForward();
    widget_testing::settle();
    EXPECT_EQ(requests("showWindow"), 1u);  // once per window
    // The VM deleted while the window is open: the placeholder, the window stays.
    library->setRecords({});
    ASSERT_TRUE(widget_testing::spinUntil([&] {
        auto* placeholder = widget->findChild<QWidget*>("VMNoLongerExists");
        return placeholder && placeholder->isVisible();
    }));
    EXPECT_TRUE(window->isOpen());
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        widget_testing::setAppearance(appearance);
        widget->setPalette(ui::paletteFor(appearance));
        widget_testing::saveScreenshot(widget, "dashboard", "vm-window-missing", appearance);
    }
    window->close();
    EXPECT_FALSE(window->isOpen());
}

TEST_F(DisplayTileView, AWindowWhoseVMIsMissingStillLaunchesOnce)
{
    auto window = makeVMWindow(*library, idNumber(9));
    window->show();
    // openVMWindow finds no record and sends nothing.
    widget_testing::settle();
    EXPECT_EQ(requests("showWindow"), 0u);
    library->setRecords({vm(9, S::stopped, "Later")});
    ASSERT_TRUE(widget_testing::spinUntil([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == "vm-window" && top->windowTitle() == "Later") return true;
        return false;
    }));
    widget_testing::settle();
    EXPECT_EQ(requests("showWindow"), 0u);
    window->close();
}

TEST(DisplaySymbols, EveryNameResolves)
{
    const ui::IconLibrary icons({CORVANE_UI_ICONS_DIR});
    for (const std::string_view name : {"play.circle.fill", "macwindow.on.rectangle", "questionmark.folder"})
        EXPECT_TRUE(icons.file(name).has_value()) << name;
}

}  // namespace
}  // namespace corvane::app
