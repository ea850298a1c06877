// The main window's views on the offscreen platform: what each state shows,
// with screenshots in the light and the dark appearance.
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include "app/dashboard/widgets/library_dashboard_view.h"
#include "app/foundation/app_bundle.h"
#include "app/foundation/control_plane_log.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/mainwindow/widgets/connecting_overlay.h"
#include "app/mainwindow/widgets/eula_view.h"
#include "app/mainwindow/widgets/main_window.h"
#include "app/mainwindow/widgets/overlay_fade.h"
#include "app/mainwindow/widgets/setup_assistant.h"
#include "app/mainwindow/widgets/window_hooks.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/sheet.h"
#include "platform/ui/spinner.h"

namespace corvane::app {
namespace {

using widget_testing::spinUntil;
using widget_testing::saveScreenshot;
using ui::Appearance;

// Drives a real main window on the offscreen platform and checks what it shows. A test sets state
// on the library, builds the window through the fixture, and then spins the event loop until the
// window has caught up, since most changes reach the screen only after events have run. Hooks, a
// manual clock and an alert responder stand in for the outside world, while log lines, paint
// events and registered timers serve as evidence of what happened out of sight. Tests that loop
// over both appearances share one library, so each round first puts back the state the previous
// round changed.
constexpr Appearance kAppearances[] = {Appearance::light, Appearance::dark};

// How many lines of the application's log end with `message`.
int loggedLines(const std::string& message)
{
    // The log may already hold lines from earlier windows, so callers take a count before acting
    // and compare the difference. A log that can't be opened yields no lines and counts as 0.
    std::ifstream log(guiLogPath());
    std::string line;
    int count = 0;
    while (std::getline(log, line))
        if (line.ends_with(message)) ++count;
    return count;
}

// Each test gets its own bundle, preferences domain and library, and builds its window when its
// state is ready. The library refers to the preferences and the window refers to the library, so
// members are declared in that order: destruction runs in reverse and the window goes first.
class MainWindowWidgets : public ::testing::Test {
protected:
    // Qt allows one application object at a time, so it is made once for the suite and outlives
    // each test's window.
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }

    // Must be able to run twice within one test, because the agreement test calls it again by
    // hand. Everything it makes is therefore either replaced or written over.
    void SetUp() override
    {
        // A bundle of the test's own: the agreement and the icons of the tree.
        bundle_ = std::filesystem::path(std::getenv("HOME")) / "Corvane.app";
        std::filesystem::create_directories(bundle_ / "Contents" / "Resources");
        platform::writeFileAtomically(bundle_ / "Contents" / "Resources" / "EULA.txt", agreementText());
        // Without overwrite_existing a second run would throw, because the icon is already in the
        // bundle.
        std::filesystem::copy_file(std::filesystem::path(CORVANE_APP_RESOURCES) / "AppIcon.svg",
                                   bundle_ / "Contents" / "Resources" / "AppIcon.svg",
                                   std::filesystem::copy_options::overwrite_existing);
        app_bundle_testing::setMainBundlePath(bundle_);
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
        VMLibrary::Environment environment;
        environment.defaults = &defaults_;
        // Reads the fixture's flag at the time of the call, so a test decides the answer by
        // setting needsEULA_ before the library asks.
        environment.needsEULAAcceptance = [this] { return needsEULA_; };
        // Delayed work is only stored: the delay is dropped and nothing here runs the work. A test
        // can count what was scheduled without the action taking place.
        environment.after = [this](double, std::function<void()> work) { scheduled_.push_back(std::move(work)); };
        library_ = std::make_unique<VMLibrary>(std::move(environment));
    }
    // The window goes first, while the library, icons and bundle path it was built on are still in
    // place. The process-wide settings are then put back so that the next test doesn't inherit
    // them.
    void TearDown() override
    {
        window_.reset();
        // A responder set by a test captures that test's local variables, which are gone by now,
        // so it must not stay installed.
        ui::setAlertResponder(nullptr);
        ui::IconLibrary::resetShared();
        app_bundle_testing::setMainBundlePath(std::nullopt);
        defaults_.removeDomain();
        widget_testing::setAppearance(Appearance::light);
    }

    // Sixty clauses make the text taller than the gate's scroll area, so there is an end to scroll
    // to; the gate test checks that the bar's maximum is above 0. The same text is written to the
    // bundle and hashed for the expected digest.
    static std::string agreementText()
    {
        std::string text = "CORVANE END USER LICENSE AGREEMENT\n\n";
        for (int i = 1; i <= 60; ++i) text += "Clause " + std::to_string(i) + ". The terms of this clause apply.\n";
        return text;
    }

    // Replaces the window of an earlier call, so references to that one are dead afterwards. The
    // new window is constructed before the old one is deleted; a test that can't have two windows
    // listening to the library at once resets window_ itself first.
    MainWindow& makeWindow(MainWindowHooks hooks = {})
    {
        window_ = std::make_unique<MainWindow>(*library_, std::move(hooks));
        window_->resize(1280, 750);
        window_->show();
        // Runs the pending show, layout and paint events, so that the caller can look at sizes and
        // pixels straight away.
        ui::processEvents();
        return *window_;
    }

    // A domain of the tests' own, removed in TearDown so that a value set by one test doesn't
    // reach the next.
    platform::UserDefaults defaults_{"com.halvorn.corvane.widgets-test"};
    std::filesystem::path bundle_;
    bool needsEULA_ = false;
    // Work handed to the environment's delay hook, in the order it came.
    std::vector<std::function<void()>> scheduled_;
    std::unique_ptr<VMLibrary> library_;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowWidgets, TheGateReadsUntilTheEndThenAgrees)
{
    // The fixture has already built a library with the flag false. Setting it and running SetUp
    // again replaces that library with one whose environment answers true from the start.
    needsEULA_ = true;
    SetUp();
    std::string accepted;
    MainWindowHooks hooks;
    // Keeps the digest the window hands over. Returning true reports the acceptance as recorded,
    // after which the test expects the gate to close.
    hooks.recordAcceptance = [&](const std::string& digest) {
        accepted = digest;
        return true;
    };
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        // The first round ends with the agreement accepted, so the second has to ask for it again
        // before its window is built.
        library_->setNeedsEULAAcceptance(true);
        auto& window = makeWindow(hooks);
        ASSERT_TRUE(window.showsGate());
        auto* gate = window.gate();
        EXPECT_EQ(gate->model().phase(), EULAGateModel::Phase::reading);
        EXPECT_FALSE(gate->agreeButton()->isEnabled());
        saveScreenshot(&window, "shell", "agreement-reading", appearance);
        // Return does nothing while the button is off.
        QTest::keyClick(gate, Qt::Key_Return);
        EXPECT_TRUE(accepted.empty());
        auto* bar = gate->scrollArea()->verticalScrollBar();
        // Moving the bar to its maximum stands for reading to the end, and is what takes the gate
        // from reading to ready.
        bar->setValue(bar->maximum());
        ui::processEvents();
        EXPECT_EQ(gate->model().phase(), EULAGateModel::Phase::ready);
        // The thumb stays at the end, where the text is shown.
        widget_testing::settle();
        // With a maximum of 0 the text would fit without scrolling and the two checks below would
        // hold trivially.
        EXPECT_GT(bar->maximum(), 0);
        EXPECT_EQ(bar->value(), bar->maximum());
        // A scroll area moves its content up by the bar's value: at value 300 the content's y is
        // -300. This ties the bar's position to the text that is really in view.
        EXPECT_EQ(gate->scrollArea()->widget()->y(), -bar->value());
        {
            // And the window draws it there: its picture of the bar shows the
            // thumb where the bar's own does (at the end), the groove at the top.
            QStyleOptionSlider option;
            // initFrom fills in only what any widget has, such as its rectangle, palette and
            // state. The slider's fields are copied by hand because the scroll bar's own way of
            // filling the option is protected. Range, position and page step together decide where
            // the style puts the thumb and how long it is.
            option.initFrom(bar);
            option.orientation = Qt::Vertical;
            option.minimum = bar->minimum();
            option.maximum = bar->maximum();
            option.sliderPosition = bar->value();
            option.sliderValue = bar->value();
            option.pageStep = bar->pageStep();
            const QRect thumb =
                bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
            const QRect groove =
                bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarGroove, bar);
            // Leaves room for the sample point 2 pixels below the groove's top. With the groove's
            // top at 0 the thumb has to start at 5 or lower, so a point at y = 2 lies clear of it.
            ASSERT_GT(thumb.top(), groove.top() + 4);
            const QImage own = bar->grab().toImage();
            // Grabs just the bar's rectangle out of the window, so both pictures have the bar's
            // top left corner as their origin and the same point can be looked up in each.
            const QImage drawn = window.grab(QRect(bar->mapTo(&window, QPoint(0, 0)), bar->size())).toImage();
            const QPoint inThumb = thumb.center();
            const QPoint aboveThumb(thumb.center().x(), groove.top() + 2);
            EXPECT_EQ(drawn.pixelColor(inThumb), own.pixelColor(inThumb));
            EXPECT_EQ(drawn.pixelColor(aboveThumb), own.pixelColor(aboveThumb));
            // Keeps the two comparisons above meaningful: if thumb and groove had the same colour,
            // they would pass wherever the thumb was drawn.
            EXPECT_NE(own.pixelColor(inThumb), own.pixelColor(aboveThumb));
        }
        EXPECT_TRUE(gate->agreeButton()->isEnabled());
        saveScreenshot(&window, "shell", "agreement-ready", appearance);
        // Having reached the end once is enough; scrolling back to the top must not take the
        // button away again.
        bar->setValue(0);
        EXPECT_TRUE(gate->agreeButton()->isEnabled());
        QTest::keyClick(gate, Qt::Key_Return);
        // The digest is computed from the text written into the bundle, so this also shows that
        // the gate displayed that file and not some other text.
        EXPECT_EQ(accepted, EULAView::agreementDigest(agreementText()));
        EXPECT_TRUE(spinUntil([&] { return !window.showsGate(); }));
        // The next round again expects an empty digest after pressing Return too early, so this
        // round's value has to go.
        accepted.clear();
    }
}

TEST_F(MainWindowWidgets, EscapeDeclinesAndAMissingAgreementOnlyQuits)
{
    // The file has to be gone before the window is built, so that the gate comes up without a
    // text.
    std::filesystem::remove(bundle_ / "Contents" / "Resources" / "EULA.txt");
    library_->setNeedsEULAAcceptance(true);
    auto& window = makeWindow();
    auto* gate = window.gate();
    EXPECT_EQ(gate->model().phase(), EULAGateModel::Phase::unavailable);
    EXPECT_FALSE(gate->agreeButton()->isEnabled());
    saveScreenshot(&window, "shell", "agreement-unavailable", Appearance::light);
    QTest::keyClick(gate, Qt::Key_Escape);
    // Declining leaves the agreement outstanding: Escape must not count as an acceptance.
    EXPECT_TRUE(library_->needsEULAAcceptance());
    // The fixture stores delayed work without running it, so the application is still alive here
    // and what was scheduled can be counted.
    EXPECT_EQ(scheduled_.size(), 2u);
}

TEST_F(MainWindowWidgets, TheOverlayCoversTheWindowWhileConnecting)
{
    // Time on this clock moves only when the test advances it, so the 2 second wait before the
    // explanation can't run out during a slow screenshot. The fade is waited for by spinning the
    // event loop, with no advance.
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        // The round before ended connected and with the service starting, so both are set back for
        // the brief message to appear again.
        library_->setConnectionPhase(ControlPlaneConnectionPhase::connecting);
        library_->setServiceIsStarting(false);
        // Taken before the window is built, because the overlay logs its appearance as soon as it
        // shows.
        const int shownBefore = loggedLines("Connecting overlay shown.");
        const int explainedBefore = loggedLines("Connecting overlay explains the wait.");
        auto& window = makeWindow();
        ASSERT_TRUE(window.overlayShown());
        EXPECT_EQ(window.overlay()->shownMessage().toStdString(), "Connecting to the background service\u2026");
        // Its appearance is logged at once, its explanation only when it comes.
        EXPECT_EQ(loggedLines("Connecting overlay shown."), shownBefore + 1);
        EXPECT_EQ(loggedLines("Connecting overlay explains the wait."), explainedBefore);
        // Full opacity is waited for first, because the window counts as covered, and the
        // dashboard stops sampling, once nothing shows through.
        ASSERT_TRUE(spinUntil([&] { return window.overlayOpacity() == 1.0; }));
        // It covers the window: the dashboard behind it doesn't sample.
        EXPECT_TRUE(ui::windowCovered(&window));
        // The lookup is by object name and the cast then checks the type. A missing widget and one
        // of another type both give null, which the next line catches.
        auto* dashboard = dynamic_cast<VMLibraryDashboardView*>(window.findChild<QWidget*>("VMLibraryDashboardView"));
        ASSERT_TRUE(dashboard);
        EXPECT_FALSE(dashboard->isSampling());
        saveScreenshot(&window, "mainwindow", "overlay-brief", appearance);
        // Reaches the end of the wait exactly. The explanation is still spun for, because the work
        // the clock releases runs through the main queue.
        clock->advance(std::chrono::seconds(2));
        ASSERT_TRUE(spinUntil([&] { return window.overlay()->showsExplanation(); }));
        EXPECT_EQ(loggedLines("Connecting overlay explains the wait."), explainedBefore + 1);
        // The overlay is already up and explaining; a change in the service's state has to replace
        // its text in place.
        library_->setServiceIsStarting(true);
        ASSERT_TRUE(spinUntil([&] { return window.overlay()->shownMessage().startsWith("Corvane's"); }));
        saveScreenshot(&window, "mainwindow", "overlay-explained", appearance);
        EXPECT_TRUE(ui::SpinnerClock::shared().running());
        library_->setConnectionPhase(ControlPlaneConnectionPhase::connected);
        ASSERT_TRUE(spinUntil([&] { return !window.overlayShown(); }));
        // Once it has faded out, its spinner no longer turns.
        ASSERT_TRUE(spinUntil([&] { return !window.overlay()->isVisible(); }));
        // The spinner clock is shared by the whole process, so this holds only if no other spinner
        // is left turning either.
        EXPECT_FALSE(ui::SpinnerClock::shared().running());
        EXPECT_FALSE(ui::windowCovered(&window));
        EXPECT_TRUE(dashboard->isSampling());
    }
}

// The timers of `root` and everything under it that fire more often than the
// spinner steps, each as "<class> <name> <interval> ms".
std::vector<std::string> timersFasterThanTheSpinner(QObject* root)
{
    // Empty means that nothing was found. Tests compare with an empty list instead of a count, so
    // a failure prints which object owns the timer and how fast it is.
    std::vector<std::string> found;
    auto* dispatcher = QAbstractEventDispatcher::instance();
    QList<QObject*> objects = root->findChildren<QObject*>();
    // findChildren returns descendants at any depth but not the object itself, whose own timers
    // matter too.
    objects.prepend(root);
    for (QObject* object : objects)
        for (const auto& timer : dispatcher->registeredTimers(object))
            if (timer.interval < ui::kSpinnerStepMilliseconds)
                found.push_back(std::string(object->metaObject()->className()) + " " +
                                object->objectName().toStdString() + " " + std::to_string(timer.interval) + " ms");
    return found;
}

// Qt lays a text out in steps on a 10 ms timer of the text's document
// layout, which stops once the text is laid out (an optimized build reaches
// the count while it still runs): a timer of Qt's own that passes, not one
// of the application's. Whether none runs under `root` any more.
bool textLayoutsDone(QObject* root)
{
    // The dispatcher of the calling thread, which knows only that thread's timers; the tests call
    // this from the thread that runs the widgets.
    auto* dispatcher = QAbstractEventDispatcher::instance();
    QList<QObject*> objects = root->findChildren<QObject*>();
    objects.prepend(root);
    // The test is by inheritance, so a concrete layout such as QTextDocumentLayout matches through
    // its base class. Layouts hang below their documents, which the recursive search reaches.
    for (QObject* object : objects)
        if (object->inherits("QAbstractTextDocumentLayout") && !dispatcher->registeredTimers(object).isEmpty())
            return false;
    return true;
}

// Every text of the application laid out: the layouts' timers have ended.
bool allTextLaidOut()
{
    // Top-level widgets aren't children of the application object, so its tree and theirs have to
    // be searched separately. A dialog owned by a window is visited twice, which does no harm.
    if (!textLayoutsDone(qApp)) return false;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (!textLayoutsDone(top)) return false;
    return true;
}

// While it shows and waits, nothing of the window, the overlay or the
// application wakes it more often than the spinner's step: no timer runs
// for what can't be seen. The texts' layouts, which end by themselves, are
// waited out first: a layout timer that never ends fails the wait.
TEST_F(MainWindowWidgets, NoTimerFasterThanTheSpinnerRunsWhileTheOverlayWaits)
{
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    library_->setConnectionPhase(ControlPlaneConnectionPhase::connecting);
    library_->setServiceIsStarting(false);
    auto& window = makeWindow();
    ASSERT_TRUE(window.overlayShown());
    // Full opacity alone isn't enough: the fade must also have stopped, or its own frame timing
    // could be counted below.
    ASSERT_TRUE(spinUntil([&] { return window.overlayOpacity() == 1.0 && !window.overlayFade()->running(); }));
    widget_testing::settle();
    ASSERT_TRUE(spinUntil(allTextLaidOut)) << "a text's layout never ends";
    EXPECT_EQ(timersFasterThanTheSpinner(&window), std::vector<std::string>{});
    EXPECT_EQ(timersFasterThanTheSpinner(qApp), std::vector<std::string>{});
    for (QWidget* top : QApplication::topLevelWidgets()) {
        // This window has just been checked; skipping it avoids reporting the same timer twice.
        if (top == &window) continue;
        EXPECT_EQ(timersFasterThanTheSpinner(top), std::vector<std::string>{});
    }
    // The explanation brings a new text and a new layout, so the overlay is measured a second time
    // in that state, after waiting for that layout as before.
    clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(spinUntil([&] { return window.overlay()->showsExplanation(); }));
    widget_testing::settle();
    ASSERT_TRUE(spinUntil(allTextLaidOut)) << "a text's layout never ends";
    EXPECT_EQ(timersFasterThanTheSpinner(&window), std::vector<std::string>{});
    EXPECT_EQ(timersFasterThanTheSpinner(qApp), std::vector<std::string>{});
}

// What an optimized build met: a long text still being laid out in steps
// when the timers are counted. Qt's timer of that layout is there then (the
// count as it was would have failed), and gone once the layout is waited out,
// while the application's own timers would still be counted.
TEST_F(MainWindowWidgets, ATextStillBeingLaidOutIsWaitedOutBeforeTheTimersAreCounted)
{
    auto& window = makeWindow();
    // Made a child of the window so that the timer search, which starts at the window, finds its
    // document's layout.
    auto* text = new QTextEdit(&window);
    text->resize(400, 300);
    text->show();
    // 48 characters repeated 2000 times, 96,000 in all, which is too much for the layout to finish
    // in one go. That is what leaves its timer running when the next check looks.
    text->setPlainText(QString("A line of a long log that Qt lays out in steps.\n").repeated(2000));
    const auto hasLayoutTimer = [&] {
        for (const auto& entry : timersFasterThanTheSpinner(&window))
            if (entry.rfind("QTextDocumentLayout", 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(hasLayoutTimer()) << "the layout ran to its end at once";
    ASSERT_TRUE(spinUntil(allTextLaidOut));
    EXPECT_FALSE(hasLayoutTimer());
    EXPECT_EQ(timersFasterThanTheSpinner(&window), std::vector<std::string>{});
    // Deleting a child takes it out of its parent's list, so the window won't delete it again.
    delete text;
}

// An overlay that goes before its 2 s are up never explains the wait later:
// nothing is logged, and the message it would show next time is the brief one.
TEST_F(MainWindowWidgets, AnOverlayGoneBeforeItsWaitEndsNeverExplainsIt)
{
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    library_->setConnectionPhase(ControlPlaneConnectionPhase::connecting);
    const int explainedBefore = loggedLines("Connecting overlay explains the wait.");
    auto& window = makeWindow();
    ASSERT_TRUE(window.overlayShown());
    // Half of the 2 second wait: the overlay is up but hasn't explained itself yet.
    clock->advance(std::chrono::seconds(1));
    library_->setConnectionPhase(ControlPlaneConnectionPhase::connected);
    // Both conditions matter: overlayShown turns false when the overlay is dismissed, while the
    // widget stays visible until its fade out has ended.
    ASSERT_TRUE(spinUntil([&] { return !window.overlayShown() && !window.overlay()->isVisible(); }));
    // Brings the clock to 6 seconds, well past the moment the explanation was due, so a wait left
    // pending would come up now.
    clock->advance(std::chrono::seconds(5));
    // The main queue runs what the clock handed it.
    widget_testing::settle();
    EXPECT_EQ(loggedLines("Connecting overlay explains the wait."), explainedBefore);
    EXPECT_FALSE(window.overlay()->showsExplanation());
}

// Counts the paint events of the window's widgets that the overlay doesn't
// hold, while the overlay is partly faded in (or out).
class PaintsBeneathTheOverlay : public QObject {
public:
    // Installed on the application, the filter sees each event before the widget it is meant for,
    // so no widget has to be registered. The destructor takes it off again; until then the window
    // must stay alive, since the filter refers to it.
    explicit PaintsBeneathTheOverlay(MainWindow& window) : window_(window) { qApp->installEventFilter(this); }
    ~PaintsBeneathTheOverlay() override { qApp->removeEventFilter(this); }
    // Paints of widgets outside the overlay that came while its opacity was strictly between 0 and
    // 1.
    int duringFades = 0;
    // Runs parallel to areas: entry i of both describes the same paint, so the two are filled and
    // cleared together.
    std::vector<QWidget*> painted;
    // What each paint drew, in the window's coordinates.
    std::vector<QRect> areas;

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        // Every path returns false, so the filter only watches and each paint still reaches its
        // widget.
        if (event->type() != QEvent::Paint) return false;
        auto* widget = qobject_cast<QWidget*>(object);
        // Leaves out other windows and the widget that draws the fade itself, which is expected to
        // paint on each frame.
        if (!widget || widget->window() != &window_ || widget->objectName() == "ConnectingOverlayFade") return false;
        painted.push_back(widget);
        // A region of several pieces is reduced to the one rectangle around them, so the recorded
        // area is never smaller than what was drawn.
        const QRect area = static_cast<QPaintEvent*>(event)->region().boundingRect();
        // For example, a widget at (100, 50) in the window that repaints a 20 by 20 square at its
        // own (10, 10) is recorded as 20 by 20 at (110, 60).
        areas.emplace_back(widget->mapTo(&window_, area.topLeft()), area.size());
        // Paints of the overlay and its children are kept in the lists for the spinner check, but
        // don't count as drawing beneath it.
        if (widget == window_.overlay() || window_.overlay()->isAncestorOf(widget)) return false;
        const double opacity = window_.overlayOpacity();
        if (opacity > 0.0 && opacity < 1.0) ++duringFades;
        return false;
    }

private:
    MainWindow& window_;
};

TEST_F(MainWindowWidgets, TheOverlaysFadesAndItsTurningSpinnerDrawNothingBeneathIt)
{
    // Starts without the overlay so that the page has been drawn in full before the watcher
    // exists; its first paints would otherwise be recorded.
    library_->setConnectionPhase(ControlPlaneConnectionPhase::connected);
    auto& window = makeWindow();
    ASSERT_FALSE(window.overlayShown());
    ui::processEvents();
    PaintsBeneathTheOverlay paints(window);
    // The fade in: a quarter of a second of frames, none of them drawing
    // the page beneath again.
    library_->setConnectionPhase(ControlPlaneConnectionPhase::connecting);
    ASSERT_TRUE(spinUntil([&] { return window.overlayShown() && window.overlayOpacity() > 0.0; }));
    ASSERT_TRUE(spinUntil([&] { return window.overlayOpacity() == 1.0; }));
    EXPECT_EQ(paints.duringFades, 0);
    // Shows that the fade really went through frames. Had the overlay jumped straight to full
    // opacity, the zero above would prove nothing.
    EXPECT_GT(window.overlayFade()->framesDrawn(), 0);

    // While it shows and nothing changes, a step of its spinner draws the
    // spinner's square alone (the overlay's background and the spinner).
    ui::SpinnerWidget* spinner = nullptr;
    for (QWidget* child : window.overlay()->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<ui::SpinnerWidget*>(child)) spinner = found;
    ASSERT_TRUE(spinner);
    ASSERT_TRUE(spinner->turning());
    // Lets paints that are still pending happen before the lists are cleared, so that what is
    // recorded next belongs to the spinner's step.
    ui::processEvents();
    paints.painted.clear();
    paints.areas.clear();
    const int step = ui::SpinnerClock::shared().step();
    // The step is compared for being different, not greater, so the wait also ends if the count
    // starts over.
    ASSERT_TRUE(spinUntil([&] { return ui::SpinnerClock::shared().step() != step; }));
    // The clock's step only requests a repaint; the paint itself comes with the events run here.
    ui::processEvents();
    ASSERT_FALSE(paints.painted.empty());
    // The spinner's place in window coordinates, the same ones the watcher records its areas in.
    const QRect square(spinner->mapTo(&window, QPoint()), spinner->size());
    for (std::size_t i = 0; i < paints.painted.size(); ++i) {
        EXPECT_TRUE(paints.painted[i] == spinner || paints.painted[i] == window.overlay());
        EXPECT_TRUE(square.contains(paints.areas[i]));
    }

    // The fade out likewise.
    const int frames = window.overlayFade()->framesDrawn();
    library_->setConnectionPhase(ControlPlaneConnectionPhase::connected);
    ASSERT_TRUE(spinUntil([&] { return !window.overlayShown(); }));
    ASSERT_TRUE(spinUntil([&] { return window.overlayOpacity() == 0.0; }));
    EXPECT_EQ(paints.duringFades, 0);
    EXPECT_GT(window.overlayFade()->framesDrawn(), frames);
    EXPECT_FALSE(window.overlay()->isVisible());
    EXPECT_FALSE(ui::SpinnerClock::shared().running());
}

TEST_F(MainWindowWidgets, TheFrameRoutesToEachPaneAndItsPlaceholder)
{
    library_->setConnectionPhase(ControlPlaneConnectionPhase::connected);
    struct Case {
        const char* name;
        SidebarCategory category;
        const char* pane;
    };
    const Case cases[] = {
        {"frame-dashboard", SidebarCategory::vms, "VMLibraryDashboardView"},
        {"frame-no-template", SidebarCategory::templates, "NoTemplateSelected"},
        {"frame-no-storage", SidebarCategory::storage, "NoStorageLocationSelected"},
        {"frame-no-network", SidebarCategory::networks, "NoNetworkSelected"},
    };
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        auto& window = makeWindow();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            library_->setSidebarCategory(c.category);
            // Panes are told apart by object name. The old pane stays until the window has
            // refreshed, hence the wait.
            ASSERT_TRUE(spinUntil([&] { return window.detailPane()->objectName() == c.pane; }));
            // The window is 1280 by 750, so the pane must keep at least 820 by 600 of it beside
            // the sidebar and above the task pane.
            EXPECT_GE(window.detailPane()->width(), 820);
            EXPECT_GE(window.detailPane()->height(), 600);
            saveScreenshot(&window, "mainwindow", c.name, appearance);
        }
    }
    // The loop ended on the networks category, so choosing a network replaces its placeholder. The
    // two ids differ only in the case of the first letter, yet lead to different panes: the
    // "custom:" prefix is matched case-sensitively.
    library_->setSelectedNetworkID(std::string("custom:11111111-2222-3333-4444-555555555555"));
    ASSERT_TRUE(spinUntil([&] { return window_->detailPane()->objectName() == "CustomNetworkDetailView"; }));
    library_->setSelectedNetworkID(std::string("Custom:11111111-2222-3333-4444-555555555555"));
    ASSERT_TRUE(spinUntil([&] { return window_->detailPane()->objectName() == "NetworkDetailView"; }));
}

TEST_F(MainWindowWidgets, PlaceholdersShowTheirWholeDescription)
{
    library_->setConnectionPhase(ControlPlaneConnectionPhase::connected);
    const std::pair<SidebarCategory, const char*> cases[] = {
        {SidebarCategory::templates,
         "Select a template, or convert a stopped VM into one to reuse it as a golden image."},
        {SidebarCategory::storage,
         "Select a storage location to see the VMs, templates, and other files living in it."},
        {SidebarCategory::networks,
         "Select an interface to inspect it, or create a VLAN to attach VMs to a tagged network."},
    };
    auto& window = makeWindow();
    for (const auto& placeholder : cases) {
        const char* text = placeholder.second;
        SCOPED_TRACE(text);
        library_->setSidebarCategory(placeholder.first);
        // Searches the current pane anew at each call. Changing category swaps the pane, so a
        // label kept from before might no longer exist.
        const auto description = [&]() -> QLabel* {
            for (QLabel* label : window.detailPane()->findChildren<QLabel*>())
                if (label->text() == QString::fromUtf8(text)) return label;
            return nullptr;
        };
        ASSERT_TRUE(spinUntil([&] { return description() != nullptr; }));
        ui::processEvents();
        // A label shorter than its text needs at its present width would cut off the last line.
        EXPECT_GE(description()->height(), widget_testing::wrappedTextHeight(description()));
        // The sentence wraps within its 420 points rather than running on.
        EXPECT_LE(description()->width(), 420);
        // The lower bound catches the opposite failure, a text squeezed into a narrow column.
        EXPECT_GT(description()->width(), 300);
        EXPECT_EQ(widget_testing::cutLabels(window.detailPane()), std::vector<std::string>{});
    }
}

TEST_F(MainWindowWidgets, ErrorsAreShownOneAfterAnotherThenTheNotice)
{
    library_->setConnectionPhase(ControlPlaneConnectionPhase::connected);
    std::vector<std::string> shown;
    // Answers each alert with its button's title instead of a person, so no sheet waits for a
    // click. It records title and text, which makes the order of the alerts visible.
    ui::setAlertResponder([&](const ui::Alert& alert) -> std::optional<std::string> {
        shown.push_back(alert.messageText + ": " + alert.informativeText);
        return std::string("OK");
    });
    // The notice is set before the errors and is still expected last, so errors take precedence
    // whatever the order they arrived in. All of it is set before the window exists, so the window
    // has to pick up what is already waiting.
    library_->setLastNotice(LibraryNotice{"Saved", "The settings were saved."});
    library_->presentError("The first thing failed.");
    library_->presentError("The second thing failed.");
    library_->presentError("The third thing failed.");
    makeWindow();
    ASSERT_TRUE(spinUntil([&] { return shown.size() == 4; }));
    EXPECT_EQ(shown, (std::vector<std::string>{"Something went wrong: The first thing failed.",
                                               "Something went wrong: The second thing failed.",
                                               "Something went wrong: The third thing failed.",
                                               "Saved: The settings were saved."}));
    // Answering an alert must also clear it from the library, or it would come up again at the
    // next refresh.
    EXPECT_FALSE(library_->currentError());
    EXPECT_FALSE(library_->lastNotice());
}

TEST_F(MainWindowWidgets, TheErrorAlertScreenshot)
{
    library_->setConnectionPhase(ControlPlaneConnectionPhase::connected);
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        library_->presentError("Corvane couldn't start \u201cBuilder\u201d because its disk is missing. Restore the "
                               "disk or remove the VM.");
        auto& window = makeWindow();
        // No responder is installed in this test, so the alert comes up as a real sheet on the
        // window.
        ASSERT_TRUE(spinUntil([&] { return ui::attachedSheet(&window) != nullptr; }));
        QWidget* sheet = ui::attachedSheet(&window);
        ui::processEvents();
        saveScreenshot(sheet, "mainwindow", "error-alert", appearance);
        widget_testing::saveScreenshotWithSheet(&window, sheet, "mainwindow", "error-alert-over-window", appearance);
        auto* ok = sheet->findChild<QPushButton*>();
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->text().toStdString(), "OK");
        ok->click();
        ASSERT_TRUE(spinUntil([&] { return !library_->currentError(); }));
        // The next round reports its error before building its window. The present window, if
        // still there, could show that error itself.
        window_.reset();
    }
}

TEST_F(MainWindowWidgets, TheSetupAssistantInEachPhase)
{
    library_->setConnectionPhase(ControlPlaneConnectionPhase::connected);
    struct Case {
        const char* name;
        ControlPlaneSetupPhase phase;
        const char* lastButton;
    };
    const Case cases[] = {
        {"setup-registering", ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::registering), "Quit"},
        {"setup-needs-approval", ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::needsApproval),
         "Open Login Items"},
        {"setup-failed", ControlPlaneSetupPhase::failed("Corvane couldn't register its background service."),
         "Try Again"},
        {"setup-removed", ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::removed), "Add Background Service"},
    };
    int begun = 0;
    MainWindowHooks hooks;
    // Counts the calls. The hooks are passed on as a copy, but the counter is captured by
    // reference, so both rounds add to the same one.
    hooks.setup.beginControlPlaneSetup = [&] { ++begun; };
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        auto& window = makeWindow(hooks);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            library_->setControlPlaneSetupPhase(c.phase);
            library_->setPresentControlPlaneSetup(true);
            ASSERT_TRUE(spinUntil([&] { return window.setupSheet() != nullptr; }));
            auto* sheet = window.setupSheet();
            ui::processEvents();
            EXPECT_TRUE(library_->controlPlaneSetupOnScreen);
            const auto buttons = sheet->findChildren<QPushButton*>();
            ASSERT_FALSE(buttons.empty());
            // Children are found in the order they were added, so the last one stands for the
            // sheet's main action in that phase.
            EXPECT_EQ(buttons.back()->text().toStdString(), c.lastButton);
            EXPECT_EQ(sheet->width(), 480);
            saveScreenshot(sheet, "mainwindow", c.name, appearance);
            // The sheet has to be gone before the next case, so that each case opens a sheet of
            // its own and isn't handed the present one with a new phase.
            library_->dismissControlPlaneSetup();
            ASSERT_TRUE(spinUntil([&] { return window.setupSheet() == nullptr; }));
        }
        window_.reset();
    }
    // Each opening of the sheet begins the setup once: 4 phases in 2 appearances make 8.
    EXPECT_EQ(begun, 8);
}

// The sheet's labels: each as tall as its wrapped text, none over another,
// all inside the sheet.
void expectReadable(QWidget* sheet)
{
    EXPECT_EQ(widget_testing::cutLabels(sheet), std::vector<std::string>{});
    std::vector<std::pair<QRect, std::string>> placed;
    for (const QLabel* label : sheet->findChildren<QLabel*>()) {
        // Hidden and empty labels show nothing to read, so their rectangles may lie anywhere.
        if (!label->isVisibleTo(sheet) || label->text().isEmpty()) continue;
        // Labels can sit in nested widgets, so their positions are brought into the sheet's
        // coordinates before they are compared.
        const QRect at(label->mapTo(sheet, QPoint(0, 0)), label->size());
        EXPECT_TRUE(sheet->rect().contains(at)) << label->text().toStdString();
        // Compares each label with those placed before it, which covers every pair once. Labels
        // that merely touch at an edge don't intersect.
        for (const auto& [other, text] : placed)
            EXPECT_FALSE(at.intersects(other)) << label->text().toStdString() << " lies over " << text;
        placed.emplace_back(at, label->text().toStdString());
    }
}

// Looks for a label whose whole text matches exactly. Hidden labels don't count, so a false result
// also covers a text that still exists but is no longer shown.
bool showsLabel(QWidget* sheet, const std::string& text)
{
    for (const QLabel* label : sheet->findChildren<QLabel*>())
        if (label->isVisibleTo(sheet) && label->text().toStdString() == text) return true;
    return false;
}

TEST_F(MainWindowWidgets, TheSetupSheetGrowsToHoldItsWrappedRows)
{
    library_->setConnectionPhase(ControlPlaneConnectionPhase::connected);
    std::optional<std::string> locationProblem;
    MainWindowHooks hooks;
    // Captured by reference, so the test can change the answer while the sheet is open. Empty
    // means that the location is fine.
    hooks.setup.installLocationProblem = [&] { return locationProblem; };
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        // The first round leaves a problem set, and this round's first heights have to be measured
        // without one.
        locationProblem.reset();
        auto& window = makeWindow(hooks);
        // Opened in repair (no checklist), then the first run's sheet with
        // its three rows takes its place while the sheet is up.
        library_->setControlPlaneSetupIsRepair(true);
        library_->setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::registering));
        library_->setPresentControlPlaneSetup(true);
        ASSERT_TRUE(spinUntil([&] { return window.setupSheet() != nullptr; }));
        auto* sheet = window.setupSheet();
        // Heights are read only after the layout has come to rest; a value read earlier might
        // belong to the previous content.
        widget_testing::settle();
        const int repairHeight = sheet->height();
        {
            SCOPED_TRACE("repair");
            expectReadable(sheet);
        }
        library_->setControlPlaneSetupIsRepair(false);
        library_->setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::needsApproval));
        widget_testing::settle();
        ASSERT_NE(sheet->findChild<QWidget*>("SetupChecklist"), nullptr);
        for (const char* row : {"Background Service", "Network Helper", "Local Network"}) EXPECT_TRUE(showsLabel(sheet, row)) << row;
        EXPECT_GT(sheet->height(), repairHeight);
        EXPECT_EQ(sheet->width(), 480);
        {
            SCOPED_TRACE("first run");
            expectReadable(sheet);
        }
        saveScreenshot(sheet, "mainwindow", "setup-first-run", appearance);
        widget_testing::saveScreenshotWithSheet(&window, sheet, "mainwindow", "setup-over-window", appearance);

        // A copy in a folder anyone can change: the note says so instead
        // of the password hint, and the sheet grows for its longer text.
        library_->setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::registering));
        widget_testing::settle();
        const int hintHeight = sheet->height();
        locationProblem = "Corvane's network helper runs as root, so it can only be installed from a copy of Corvane "
                          "that only an administrator can change, and /home/dana/Downloads isn't. Ask an "
                          "administrator to install Corvane in /Applications.";
        // The changed string is a local variable that nothing in the library announces. Going to
        // another phase and back makes the sheet refresh and ask the hook again, and ends in the
        // phase in which hintHeight was measured, so the heights can be compared.
        library_->setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::needsApproval));
        library_->setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::registering));
        widget_testing::settle();
        EXPECT_TRUE(showsLabel(sheet, *locationProblem));
        EXPECT_FALSE(
            showsLabel(sheet, "Installing the network helper asks once for an administrator's password, through polkit."));
        EXPECT_GT(sheet->height(), hintHeight);
        {
            SCOPED_TRACE("install location");
            expectReadable(sheet);
        }
        saveScreenshot(sheet, "mainwindow", "setup-install-location", appearance);
        widget_testing::saveScreenshotWithSheet(&window, sheet, "mainwindow", "setup-install-location-over-window",
                                                appearance);

        // And it shrinks again for a shorter content.
        library_->setControlPlaneSetupIsRepair(true);
        widget_testing::settle();
        // Repair in the registering phase is the state the sheet opened in, so its height must
        // come back exactly, not just be smaller.
        EXPECT_EQ(sheet->height(), repairHeight);
        library_->dismissControlPlaneSetup();
        ASSERT_TRUE(spinUntil([&] { return window.setupSheet() == nullptr; }));
        // No spinner of the sheet turns once it is gone.
        widget_testing::settle();
        EXPECT_FALSE(ui::SpinnerClock::shared().running());
        window_.reset();
    }
}

TEST_F(MainWindowWidgets, AddingTheServiceBackStartsASetupRun)
{
    library_->setConnectionPhase(ControlPlaneConnectionPhase::connected);
    // The state after someone has removed the service: the preference is set and the sheet opens
    // in the removed phase.
    defaults_.setBool("Corvane.serviceRemovedByUser", true);
    int begun = 0;
    MainWindowHooks hooks;
    hooks.setup.beginControlPlaneSetup = [&] { ++begun; };
    library_->setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::removed));
    library_->setPresentControlPlaneSetup(true);
    auto& window = makeWindow(hooks);
    ASSERT_TRUE(spinUntil([&] { return window.setupSheet() != nullptr; }));
    EXPECT_TRUE(window.setupSheet()->press(SetupButton::addBackgroundService));
    // The preference must be cleared along with the new run, since it would otherwise still say
    // that the service was removed on purpose.
    EXPECT_EQ(defaults_.boolForKey("Corvane.serviceRemovedByUser"), false);
    EXPECT_EQ(library_->controlPlaneSetupPhase().kind, ControlPlaneSetupPhase::Kind::registering);
    // One call comes from opening the sheet, as in the test of its phases, and the second from
    // pressing the button.
    EXPECT_EQ(begun, 2);
}

}  // namespace
}  // namespace corvane::app
