// The Qt side, on the offscreen platform: sheets, popovers, icons and the VM
// view widget, and when the Qt application comes to exist.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/external_loop.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/tick.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/models/application.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/popover.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/sheet.h"
#include "platform/ui/spinner.h"
#include "platform/ui/vm_view_widget.h"
#include "platform/ui/window_order.h"
#include "platform/vz/configuration.h"
#include "platform/vz/machine.h"

namespace corvane::ui {
namespace {

// Runs Qt's events until `done` or a few seconds of real time.
bool spinUntil(const std::function<bool()>& done)
{
    // The deadline bounds a condition that never comes. The condition is tested first, so one that
    // already holds returns true without running an event.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The spinner's steps are main-queue timers.
        dispatch::pollMainLoop();
        processEvents();
        QTest::qWait(5);
    }
    return true;
}

// Lets posted events, and what they post in turn, run.
void settleEvents()
{
    // Five passes without a sleep between them: enough for short chains of posted events, but no
    // wait for a timer. A test that depends on a timer or a step uses spinUntil() instead.
    for (int i = 0; i < 5; ++i) processEvents();
}

// Prepares the environment once for the suite and clears shared state around each test. The Qt
// application is not remade per test: it lives on from one to the next until a test or the suite's
// end destroys it. Windows in windows_ go with the fixture object, which is after TearDown() has
// run.
class UiWidgetsTest : public ::testing::Test {
protected:
    // Qt reads both variables when its application is constructed, so they are set here, before a
    // test can call ensureApplication().
    static void SetUpTestSuite()
    {
        // Only this program draws offscreen; the variable is not the system's.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Qt's runtime folder inside the test's own home, not under /tmp.
        const char* home = std::getenv("HOME");
        // A path can't be built from a null pointer, so a missing HOME ends the set-up here.
        ASSERT_NE(home, nullptr);
        const auto runtime = std::filesystem::path(home) / "xdg-runtime";
        std::filesystem::create_directories(runtime);
        // The XDG base directory specification wants this folder open to its owner alone (mode
        // 0700); create_directories() leaves the mode to the umask.
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    static void TearDownTestSuite() { destroyApplication(); }

    void SetUp() override { ApplicationModel::shared().reset(); }
    void TearDown() override
    {
        // The responder and the shared icon library belong to the whole process, so what one test
        // installs would otherwise still answer in the next.
        setAlertResponder(nullptr);
        IconLibrary::resetShared();
    }

    // A shown top-level window, deleted at the end of the test.
    QWidget* makeWindow(int width = 640, int height = 400)
    {
        // A QWidget can't be constructed before the application exists. The pointer returned is
        // borrowed: windows_ owns the window, and widgets a test parents to it are deleted along
        // with it.
        ensureApplication();
        auto window = std::make_unique<QWidget>();
        window->resize(width, height);
        window->show();
        windows_.push_back(std::move(window));
        return windows_.back().get();
    }

    std::vector<std::unique_ptr<QWidget>> windows_;
};

TEST_F(UiWidgetsTest, TheQtApplicationIsMadeOnlyForTheFirstWindow)
{
    // An earlier test may have left the application up, so the test first brings about the state
    // it is about.
    destroyApplication();
    ASSERT_FALSE(hasApplication());
    // Model work, alerts, icon look-ups and the plain VM view need no display.
    auto& application = ApplicationModel::shared();
    application.setBadgeLabel("3");
    application.requestUserAttention(AttentionKind::informational);
    application.setActivationPolicy(ActivationPolicy::accessory);
    application.terminate();
    ScriptedAlertResponder responder({"OK"});
    responder.install();
    EXPECT_EQ(responseForTitle(Alert{AlertStyle::warning, "m", "", {"OK"}}, "OK"), kAlertFirstButtonReturn);
    EXPECT_TRUE(IconLibrary({CORVANE_UI_ICONS_DIR}).file("play.fill").has_value());
    vz::VirtualMachineView plainView;
    EXPECT_EQ(plainView.renderBitmap().width, 0);
    // Checked after the whole run of calls above, so if one of them made the application it shows
    // here.
    EXPECT_FALSE(hasApplication());

    // The first popover (or sheet, or window) brings it.
    Popover popover(PopoverBehavior::applicationDefined);
    popover.setContentSize(100, 50);
    popover.show(nullptr);
    EXPECT_TRUE(hasApplication());
    // A second call has to hand back the same object, hence the comparison of addresses.
    QApplication* first = &ensureApplication();
    EXPECT_EQ(&ensureApplication(), first);
    // Closing the last window does not end the program.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    // Qt's painter hands large fills to its global pool: one thread there,
    // not one per core, so a repaint wakes two threads, not a dozen.
    EXPECT_EQ(QThreadPool::globalInstance()->maxThreadCount(), 1);
}

TEST_F(UiWidgetsTest, TheMainQueueRunsQtsEventsEvenUnderAManualClock)
{
    // Nothing in this test moves the manual clock forward, so the 20 ms timer below can fire only
    // because Qt keeps its own real time.
    dispatch::ScopedClock manual(std::make_shared<dispatch::ManualClock>());
    ensureApplication();
    // Work on the main queue puts up a Qt timer; the main loop, waiting in
    // Qt's loop, fires it.
    bool fired = false;
    dispatch::Queue::main().post([&] { QTimer::singleShot(20, [&] { fired = true; }); });
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return fired; }, std::chrono::seconds(5)));

    // Once the application goes, the main queue waits by itself again.
    destroyApplication();
    // The condition is never true, so the wait can end only by its 30 ms limit. That it returns at
    // all shows the main loop still keeps time without Qt.
    EXPECT_FALSE(dispatch::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(30)));
    EXPECT_FALSE(hasApplication());
}

// While the application exists the main loop waits in Qt's loop: work posted
// from another thread wakes it, Qt's events run as main-queue work, and a stop
// asked for from a Qt timer ends runMainLoop().
TEST_F(UiWidgetsTest, TheMainLoopWaitsInQtsLoopAndWakesForTheMainQueue)
{
    ensureApplication();
    EXPECT_TRUE(dispatch::hasExternalMainLoop());

    std::atomic<bool> posted{false};
    // The work stores what isMainQueue() says while it runs, so the wait below succeeds only if it
    // ran on the main queue; run anywhere else it would store false and the wait would time out.
    std::thread([&] { dispatch::Queue::main().post([&] { posted = dispatch::isMainQueue(); }); }).join();
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return posted.load(); }, std::chrono::seconds(5)));

    std::vector<std::string> ran;
    QTimer::singleShot(0, [&] {
        ran.push_back(dispatch::isMainQueue() ? "timer on the main queue" : "timer off the main queue");
        dispatch::Queue::main().post([&] { ran.push_back("work the timer posted"); });
    });
    // Two entries are needed to end the wait: the timer's own and that of the work it posted. The
    // comparison after it then checks their order.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return ran.size() == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(ran, (std::vector<std::string>{"timer on the main queue", "work the timer posted"}));

    // runMainLoop() blocks, so the stop has to be put up before it is called. The 4 is just a
    // recognisable value that must come back as the loop's result.
    QTimer::singleShot(10, [] { dispatch::stopMainLoop(4); });
    EXPECT_EQ(dispatch::runMainLoop(), 4);

    // The hook into Qt's loop must go with the application, or the main loop would go on waiting
    // in a loop that no longer exists.
    destroyApplication();
    EXPECT_FALSE(dispatch::hasExternalMainLoop());
}

TEST_F(UiWidgetsTest, ASheetIsWindowModalAndTheResponderAnswersByTitle)
{
    // The answer is given as a title and expected as a position: "Cancel" is the second response
    // in a list of two buttons and the third in a list of three.
    struct Case {
        const char* name;
        std::vector<std::string> buttons;
        std::string answer;
        ModalResponse expected;
    };
    const Case cases[] = {
        {"default button", {"Force Power Off", "Cancel"}, "Force Power Off", kAlertFirstButtonReturn},
        {"second button", {"Force Power Off", "Cancel"}, "Cancel", kAlertSecondButtonReturn},
        {"third button", {"Hide Window", "Shut Down", "Cancel"}, "Cancel", kAlertThirdButtonReturn},
    };
    QWidget* window = makeWindow();
    // A second window without a sheet, to show that a sheet is found on its own window and not on
    // whichever window is asked about.
    QWidget* other = makeWindow(200, 100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAlertResponder responder({c.answer});
        responder.install();
        const Alert alert{AlertStyle::critical, "Shut down \"<b>Work</b>\"?", "It will stop.", c.buttons};
        std::vector<ModalResponse> answers;
        beginSheet(alert, window, [&](ModalResponse response) { answers.push_back(response); });

        // The cast gives null when no sheet is up and also when the sheet is some other kind of
        // widget, so the one check below covers both.
        auto* sheet = qobject_cast<QMessageBox*>(attachedSheet(window));
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        EXPECT_EQ(sheet->parentWidget(), window);
        EXPECT_EQ(attachedSheet(other), nullptr);
        // Names are shown as they are, never as markup.
        EXPECT_EQ(sheet->textFormat(), Qt::PlainText);
        EXPECT_EQ(sheet->text().toStdString(), "Shut down \"<b>Work</b>\"?");
        // The first title in the list makes the default button, the one Return presses, in each of
        // the cases.
        ASSERT_NE(sheet->defaultButton(), nullptr);
        EXPECT_EQ(sheet->defaultButton()->text().toStdString(), c.buttons.front());
        // The responder presses its button on the next turn, not inside beginSheet.
        EXPECT_TRUE(answers.empty());

        ASSERT_TRUE(spinUntil([&] { return !answers.empty(); }));
        // One more pass gives a second answer, if one were on its way, the chance to arrive before
        // the list is compared with exactly one response.
        processEvents();
        EXPECT_EQ(answers, std::vector<ModalResponse>{c.expected});
        ASSERT_EQ(responder.alerts().size(), 1u);
        EXPECT_EQ(responder.alerts()[0].buttonTitles, c.buttons);
        EXPECT_EQ(attachedSheet(window), nullptr);
    }
}

TEST_F(UiWidgetsTest, ASheetTheResponderLeavesUpWaitsForTheUserAndAnswersOnce)
{
    QWidget* window = makeWindow();
    // A title the alert has no button for leaves the sheet to the user.
    ScriptedAlertResponder responder({"Not A Button"});
    responder.install();
    std::vector<ModalResponse> answers;
    beginSheet(Alert{AlertStyle::warning, "Restart?", "", {"Restart", "Cancel"}}, window,
               [&](ModalResponse response) { answers.push_back(response); });
    // Waits until the responder has been asked, then runs a few more passes, so that the empty
    // list below means it pressed nothing and not that its turn was still to come.
    ASSERT_TRUE(spinUntil([&] { return responder.alerts().size() == 1; }));
    for (int turn = 0; turn < 5; ++turn) processEvents();
    EXPECT_TRUE(answers.empty());

    auto* sheet = qobject_cast<QMessageBox*>(attachedSheet(window));
    ASSERT_NE(sheet, nullptr);
    // Buttons are matched by their text; the pointer stays null if no button has that title, which
    // the check after the loop catches.
    QPushButton* cancel = nullptr;
    for (QAbstractButton* button : sheet->buttons())
        if (button->text() == "Cancel") cancel = qobject_cast<QPushButton*>(button);
    ASSERT_NE(cancel, nullptr);
    // Escape has to mean the same as "Cancel", although that is not the default button.
    EXPECT_EQ(sheet->escapeButton(), cancel);
    cancel->click();
    // The button belongs to the sheet, which may be deleted during the wait below, so the pointer
    // isn't kept past the click.
    cancel = nullptr;
    ASSERT_TRUE(spinUntil([&] { return attachedSheet(window) == nullptr; }));
    EXPECT_EQ(answers, std::vector<ModalResponse>{kAlertSecondButtonReturn});

    // A responder that goes away before the sheet's turn is never asked.
    {
        // The responder's scope ends before an event is run, so it is destroyed between
        // beginSheet() and the turn on which it would have pressed "OK".
        ScriptedAlertResponder gone({"OK"});
        gone.install();
        beginSheet(Alert{AlertStyle::warning, "Gone?", "", {"OK"}}, window,
                   [&](ModalResponse response) { answers.push_back(response); });
    }
    for (int turn = 0; turn < 5; ++turn) processEvents();
    // The sheet is still up and the count is still the one answer from before: without a responder
    // the alert waits for a user, whose click the test makes next.
    ASSERT_NE(attachedSheet(window), nullptr);
    EXPECT_EQ(answers.size(), 1u);
    qobject_cast<QMessageBox*>(attachedSheet(window))->buttons().front()->click();
    ASSERT_TRUE(spinUntil([&] { return attachedSheet(window) == nullptr; }));
    EXPECT_EQ(answers, (std::vector<ModalResponse>{kAlertSecondButtonReturn, kAlertFirstButtonReturn}));

    // A window that goes away under its sheet still answers the caller, once.
    auto doomed = std::make_unique<QWidget>();
    // Held here and not in windows_, so that the test can destroy the window while its sheet is
    // up.
    doomed->show();
    setAlertResponder(nullptr);
    std::vector<ModalResponse> lost;
    beginSheet(Alert{AlertStyle::warning, "Quit?", "", {"OK"}}, doomed.get(),
               [&](ModalResponse response) { lost.push_back(response); });
    // The sheet is a child of the window and is deleted with it. No button was pressed, so the
    // caller gets the abort response and not that of "Cancel" or "OK".
    doomed.reset();
    processEvents();
    EXPECT_EQ(lost, std::vector<ModalResponse>{kModalResponseAbort});
}

TEST_F(UiWidgetsTest, AnAlertWithATextFieldGivesItsTextBackAndHoldsItsButtonByItsRule)
{
    QWidget* window = makeWindow();
    setAlertResponder(nullptr);
    Alert alert{AlertStyle::informational, "Name it", "A name is needed.", {"Save", "Cancel"}};
    // The rule accepts text with at least one character other than a space. Three spaces give npos
    // and fail; "  spaced  " has its first such character at index 2 and passes.
    alert.textField = AlertTextField{"Name", "first", 0, [](const std::string& text) {
                                         return text.find_first_not_of(' ') != std::string::npos;
                                     }};
    std::vector<std::pair<ModalResponse, std::string>> answers;
    // Used three times below. Each time the sheet starts from the same unchanged alert, and the
    // answers gather in one list.
    const auto open = [&] {
        beginSheetWithText(alert, window, [&](ModalResponse response, const std::string& text) {
            answers.emplace_back(response, text);
        });
    };
    open();
    QWidget* sheet = attachedSheet(window);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    auto* field = sheet->findChild<QLineEdit*>("AlertTextField");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text().toStdString(), "first");
    EXPECT_EQ(field->placeholderText().toStdString(), "Name");
    QPushButton* save = nullptr;
    for (auto* button : sheet->findChildren<QPushButton*>())
        if (button->text() == "Save") save = button;
    ASSERT_NE(save, nullptr);
    // The rule applies to the initial text as well: "first" passes, so the button can be pressed
    // before anything is typed.
    EXPECT_TRUE(save->isEnabled());
    // Blanks alone fail the rule, and the button follows at once, with no event run between the
    // edit and the check.
    field->setText("   ");
    EXPECT_FALSE(save->isEnabled());
    field->setText("  spaced  ");
    ASSERT_TRUE(save->isEnabled());
    save->click();
    ASSERT_TRUE(spinUntil([&] { return attachedSheet(window) == nullptr; }));
    // The text comes back exactly as typed.
    EXPECT_EQ(answers, (std::vector<std::pair<ModalResponse, std::string>>{{kAlertFirstButtonReturn, "  spaced  "}}));

    // Escape answers with the cancel button, and the responder presses by title.
    open();
    // The first sheet has closed, so its pointer is stale and the new sheet has to be looked up.
    sheet = attachedSheet(window);
    ASSERT_NE(sheet, nullptr);
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return attachedSheet(window) == nullptr; }));
    // The text is "first" again: what was typed into the earlier sheet didn't find its way back
    // into the alert. Cancelling hands over the field's text too.
    EXPECT_EQ(answers.back(), (std::pair<ModalResponse, std::string>{kAlertSecondButtonReturn, "first"}));
    ScriptedAlertResponder responder({"Save"});
    responder.install();
    open();
    // Two answers are in the list already, so the third is the one the responder gives.
    ASSERT_TRUE(spinUntil([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers.back(), (std::pair<ModalResponse, std::string>{kAlertFirstButtonReturn, "first"}));
}

TEST_F(UiWidgetsTest, ATransientPopoverClosesOnAnOutsideClickAnApplicationDefinedOneDoesNot)
{
    // Qt closes a Qt::Popup window on a click outside it, while a Qt::Tool window stays up, so the
    // window type and the expected closing go together in a row.
    struct Case {
        const char* name;
        PopoverBehavior behavior;
        bool closesOnOutsideClick;
        Qt::WindowType windowType;
    };
    const Case cases[] = {
        {"transient", PopoverBehavior::transient, true, Qt::Popup},
        {"application-defined", PopoverBehavior::applicationDefined, false, Qt::Tool},
    };
    QWidget* window = makeWindow(800, 500);
    auto* anchor = new QPushButton("USB", window);
    // Placed near the middle of the 800 by 500 window: the 80 point high popover has room above
    // it, and the click at (20, 450) lands on neither of them.
    anchor->setGeometry(400, 250, 24, 18);
    anchor->show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Popover popover(c.behavior);
        int closes = 0;
        popover.onDidClose = [&] { ++closes; };
        popover.setContent(new QWidget);
        popover.setContentSize(320, 80);
        popover.show(anchor, RectEdge::maxY);
        ASSERT_TRUE(spinUntil([&] { return popover.window()->isVisible(); }));
        EXPECT_TRUE(popover.isShown());
        EXPECT_EQ(popover.window()->windowType(), c.windowType);
        EXPECT_EQ(popover.window()->size(), QSize(320, 80));
        // At the anchor's top edge, centred on it.
        const QRect anchorRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
        // QRect::bottom() is the last row inside the rectangle, so a popover that ends right at
        // the anchor has a bottom one less than the anchor's top and passes.
        EXPECT_LT(popover.window()->geometry().bottom(), anchorRect.top());
        // Both widths are even, so their centres fall between two pixels and are rounded to whole
        // ones; the slack of 1 takes that up.
        EXPECT_NEAR(popover.window()->geometry().center().x(), anchorRect.center().x(), 1);

        // A click in the window, well away from the popover. While a popup is
        // open, Qt hands the click to it, which closes it.
        QWidget* target = c.behavior == PopoverBehavior::transient ? popover.window() : window;
        // Going through global coordinates keeps the click at one place on the screen whichever
        // widget receives it. For the popup that place is outside its own rectangle, left of it,
        // at a negative x.
        const QPoint outside = target->mapFromGlobal(window->mapToGlobal(QPoint(20, 450)));
        QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, outside);
        for (int turn = 0; turn < 5; ++turn) processEvents();
        EXPECT_EQ(popover.isShown(), !c.closesOnOutsideClick);
        EXPECT_EQ(closes, c.closesOnOutsideClick ? 1 : 0);

        // The transient popover is closed by now, so neither call may report again; the other
        // closes on the first call and ignores the second. Either way the count ends at 1.
        popover.close();
        popover.close();
        EXPECT_FALSE(popover.isShown());
        EXPECT_EQ(closes, 1);
    }
}

TEST_F(UiWidgetsTest, APopoverWhoseWindowGoesAwayReportsItsClose)
{
    ensureApplication();
    // Not made by makeWindow(), because the test has to destroy this window while the popover
    // object lives on.
    auto window = std::make_unique<QWidget>();
    window->resize(400, 300);
    window->show();
    auto* anchor = new QWidget(window.get());
    anchor->setGeometry(100, 100, 24, 18);
    Popover popover(PopoverBehavior::applicationDefined);
    int closes = 0;
    popover.onDidClose = [&] { ++closes; };
    popover.setContent(new QWidget);
    popover.show(anchor);
    // The checks follow with no event run in between, so the close must be reported during the
    // window's destruction. Afterwards the accessors give null and not pointers to deleted
    // widgets.
    window.reset();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(popover.isShown());
    EXPECT_EQ(popover.window(), nullptr);
    EXPECT_EQ(popover.content(), nullptr);
}

// Names as file() takes them, without the .svg ending. The test looks each one up in the source
// icons and in the runner's folder, so a name added here needs its file in both.
const char* const kRunnerSymbols[] = {
    "pause.fill", "play.fill", "play.circle.fill", "arrow.counterclockwise", "power", "xmark.square",
    "xmark.circle.fill", "arrow.up.left.and.arrow.down.right", "arrow.down.left.and.arrow.up.right.rectangle.fill",
    "clipboard", "clipboard.fill", "arrow.left.arrow.right", "arrow.left.arrow.right.circle.fill",
    "exclamationmark.arrow.triangle.2.circlepath", "cable.connector", "cable.connector.horizontal", "arrow.down.app",
    "arrow.down.app.fill", "arrow.up.arrow.down.circle.fill", "cursorarrow", "cursorarrow.rays",
    "vision.pro.circle.fill", "vision.pro.slash.circle", "arrow.up.circle.fill", "arrow.down.circle.fill", "doc",
    "arrow.down.doc.fill", "linux", "macos",
};

// Gives 0 for an image that is empty or wholly transparent, and 255 as soon as one pixel is
// opaque.
int maxAlpha(const QImage& image)
{
    int alpha = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) alpha = std::max(alpha, qAlpha(image.pixel(x, y)));
    return alpha;
}

TEST_F(UiWidgetsTest, TheIconMapFindsEveryRunnerSymbolAndNothingElse)
{
    // Two libraries over two folders: the icons as they are kept in the source, and the icons as
    // the build lays them out for the runner.
    const IconLibrary library({CORVANE_UI_ICONS_DIR});
    const IconLibrary shipped({CORVANE_RUNNER_ICONS_DIR});
    for (const char* name : kRunnerSymbols) {
        SCOPED_TRACE(name);
        const auto file = library.file(name);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->filename().string(), std::string(name) + ".svg");
        const QImage image = renderIconFile(*file, QSize(24, 24));
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(24, 24));
        // An image can have the right size and still be blank. A fully opaque pixel somewhere
        // shows that the icon was drawn.
        EXPECT_EQ(maxAlpha(image), 255);
        // The build places every icon in the runner bundle.
        EXPECT_TRUE(shipped.file(name).has_value());
    }
    // These must find nothing: an unknown name, an empty one, names with a folder part, names with
    // a leading dot, and a name that already carries the ending file() adds.
    for (const char* name : {"no.such.symbol", "", ".svg", "../icons/play.fill", "icons/play.fill", ".hidden",
                             "play.fill.svg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(library.file(name), std::nullopt);
        EXPECT_TRUE(symbolImage(name, QSize(24, 24), QColor(), 1.0, library).isNull());
    }
}

TEST_F(UiWidgetsTest, FoldersAreSearchedInOrderAndAFileThatIsNoSVGGivesNoImage)
{
    testing::TempHome home;
    const auto first = home.home() / "first";
    const auto second = home.home() / "second";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    platform::writeFileAtomically(first / "broken.svg", "this is not an image");
    std::filesystem::copy_file(std::filesystem::path(CORVANE_UI_ICONS_DIR) / "doc.svg", second / "doc.svg");
    // Both folders now hold a doc.svg, and this one has other contents. The path that comes back
    // tells which folder was searched first.
    std::filesystem::copy_file(std::filesystem::path(CORVANE_UI_ICONS_DIR) / "power.svg", first / "doc.svg");
    // A folder whose name fits the pattern: the look-up must take files only, so "folder" is not
    // found although the path exists.
    std::filesystem::create_directories(second / "folder.svg");
    IconLibrary::setShared(IconLibrary({first, second}));

    EXPECT_EQ(IconLibrary::shared().file("doc"), first / "doc.svg");
    // The look-up goes by name and doesn't open the file, so the broken one is found; it fails
    // when it is rendered, and the image is null.
    EXPECT_EQ(IconLibrary::shared().file("broken"), first / "broken.svg");
    EXPECT_TRUE(symbolImage("broken", QSize(24, 24)).isNull());
    EXPECT_EQ(IconLibrary::shared().file("folder"), std::nullopt);

    // The checks above work on paths and QImage, which need no application. It is brought up
    // before the QIcon ones.
    ensureApplication();
    // An unknown name and an unreadable file both end as a null icon, so a caller has one case to
    // test for.
    EXPECT_FALSE(symbolIcon("doc").isNull());
    EXPECT_TRUE(symbolIcon("broken").isNull());
    EXPECT_TRUE(symbolIcon("no.such.symbol").isNull());
}

TEST_F(UiWidgetsTest, SymbolsAreTintedAndFaded)
{
    // The library is handed to each call, so this test doesn't depend on the shared one or its
    // folders.
    const IconLibrary library({CORVANE_UI_ICONS_DIR});
    // A default QColor is invalid and stands for no tint, so the icon keeps the black it is drawn
    // in.
    const QImage plain = symbolImage("pause.fill", QSize(24, 24), QColor(), 1.0, library);
    const QImage tinted = symbolImage("pause.fill", QSize(24, 24), QColor(0, 200, 0), 1.0, library);
    const QImage faded = symbolImage("pause.fill", QSize(24, 24), QColor(0, 200, 0), 0.5, library);
    // The middle of the left bar is fully drawn.
    const QPoint inside(8, 12);
    // A QColor made from a pixel value drops the alpha, so this compares the colour alone; the
    // opacity is checked by itself with qAlpha().
    EXPECT_EQ(QColor(plain.pixel(inside)), QColor(0, 0, 0));
    EXPECT_EQ(QColor(tinted.pixel(inside)), QColor(0, 200, 0));
    EXPECT_EQ(qAlpha(tinted.pixel(inside)), 255);
    // Half of 255 is 127.5, which may come out as 127 or 128, hence the tolerance of 1.
    EXPECT_NEAR(qAlpha(faded.pixel(inside)), 128, 1);
    // Between the bars nothing is drawn, tint or not.
    EXPECT_EQ(qAlpha(tinted.pixel(12, 12)), 0);
}

// A small configuration with 2 processors and 1 GiB of memory. The label matters beyond the name:
// the frame test renders its expected picture from the same string, so the two have to agree.
vz::VirtualMachineConfiguration machineConfiguration(std::string label)
{
    vz::VirtualMachineConfiguration c;
    c.cpuCount = 2;
    c.memorySize = 1024ull * 1024 * 1024;
    c.label = std::move(label);
    c.vmID = "6D1D3F2A-0000-4000-8000-0000000000A1";
    c.bootLoader = vz::BootLoader{};
    c.platform = vz::PlatformConfiguration{vz::GenericPlatformConfiguration{}, std::nullopt};
    return c;
}

TEST_F(UiWidgetsTest, TheVMViewPaintsTheFrameBufferAtItsSize)
{
    QWidget* window = makeWindow(320, 200);
    auto* view = new VMViewWidget(window);
    view->setGeometry(0, 0, 320, 200);
    view->setRefreshInterval(0);
    // Without a machine the view is black.
    view->show();
    processEvents();
    // The view model follows the widget's visibility: true once the widget is shown, and false
    // again after hide() at the end of the test.
    EXPECT_TRUE(view->view().isInWindow);
    EXPECT_EQ(QColor(view->grab().toImage().pixel(10, 10)), QColor(Qt::black));

    auto machine = vz::VirtualMachine::make(machineConfiguration("Frame VM"));
    view->setVirtualMachine(machine);
    struct Size {
        int width;
        int height;
    };
    // The first size is the one the view already has; the second is smaller in both directions, so
    // the resize has to reach the model's bounds as well as the picture.
    for (const Size size : {Size{320, 200}, Size{160, 90}}) {
        SCOPED_TRACE(size.width);
        view->resize(size.width, size.height);
        processEvents();
        EXPECT_EQ(view->view().boundsWidth, size.width);
        EXPECT_EQ(view->view().boundsHeight, size.height);
        const QImage grabbed = view->grab().toImage();
        // Ends the test on a mismatch, since the pixels read below could lie outside a smaller
        // image. The picture's size is in pixels, so this counts on a device pixel ratio of 1.
        ASSERT_EQ(grabbed.size(), QSize(size.width, size.height));
        const vz::FrameBuffer expected = vz::renderFrame("Frame VM", size.width, size.height);
        // Corners, the darker middle band and points between.
        for (const QPoint at : {QPoint(0, 0), QPoint(size.width - 1, size.height - 1), QPoint(size.width / 2, size.height / 2),
                                QPoint(size.width / 3, size.height / 5), QPoint(7, size.height - 3)}) {
            SCOPED_TRACE(std::to_string(at.x()) + "," + std::to_string(at.y()));
            // Rows lie one after the other with 4 bytes to a pixel. In the 320 by 200 frame the
            // point (7, 197) starts at byte (197 * 320 + 7) * 4 = 252188.
            const auto offset = (static_cast<std::size_t>(at.y()) * size.width + at.x()) * 4;
            EXPECT_EQ(QColor(grabbed.pixel(at)),
                      QColor(expected.rgba[offset], expected.rgba[offset + 1], expected.rgba[offset + 2]));
        }
    }
    view->hide();
    EXPECT_FALSE(view->view().isInWindow);
    // The view lets go of the machine before the test drops its own reference to it.
    view->setVirtualMachine(nullptr);
    machine.reset();
}

// ---- Where an application's alert goes ----------------------------------------------

Alert powerOffQuestion() { return Alert{AlertStyle::warning, "Power off \u201Cdev\u201D?", "", {"Power Off", "Cancel"}}; }

TEST_F(UiWidgetsTest, AnApplicationAlertGoesOnTheKeyWindow)
{
    QWidget* first = makeWindow();
    QWidget* second = makeWindow();
    // Activation may take some passes of the event loop to arrive, so the test waits for the key
    // window to change before it asks for the alert.
    second->activateWindow();
    ASSERT_TRUE(spinUntil([&] { return keyWindow() == second; }));
    beginApplicationAlert(powerOffQuestion(), [](ModalResponse) {});
    EXPECT_NE(attachedSheet(second), nullptr);
    EXPECT_EQ(attachedSheet(first), nullptr);
    // With a window of its own active, the program has no need to come forward. Without one the
    // count goes to 1, as the test for no window checks.
    EXPECT_EQ(ApplicationModel::shared().activationCount(), 0u);
    // Takes the alert down before the windows are destroyed; whatever answer that gives goes to
    // the empty callback.
    attachedSheet(second)->close();
    processEvents();
}

TEST_F(UiWidgetsTest, WithoutAKeyWindowTheMainWindowIsTheStandardOneActiveLast)
{
    QWidget* first = makeWindow();
    // Made after `first` but not activated by the test, so a choice by order of creation would
    // pick this window and fail the last check.
    makeWindow();
    first->activateWindow();
    ASSERT_TRUE(spinUntil([&] { return keyWindow() == first; }));
    // A dialog of its own never becomes the main window.
    auto dialog = std::make_unique<QWidget>(first, Qt::Dialog);
    // The dialog has `first` as its parent and an owner here too. It is destroyed at the end of
    // the test, before the window, and Qt then takes it off the parent's list, so it isn't deleted
    // twice.
    dialog->show();
    dialog->activateWindow();
    ASSERT_TRUE(spinUntil([&] { return keyWindow() == dialog.get(); }));
    // The key window is the dialog at this point, so the answer has to come from the order in
    // which the windows were active and not from the current focus.
    EXPECT_EQ(mainWindow(), first);
}

TEST_F(UiWidgetsTest, WithNoWindowTheApplicationComesForwardAndTheAlertIsApplicationModal)
{
    ensureApplication();
    ScriptedAlertResponder responder({"Power Off"});
    responder.install();
    // The test means nothing if a window is left over. Those of earlier tests went with their
    // fixtures, and this one makes none.
    ASSERT_EQ(mainWindow(), nullptr);
    std::optional<ModalResponse> answer;
    beginApplicationAlert(powerOffQuestion(), [&](ModalResponse response) { answer = response; });
    // SetUp() reset the model, so the count starts at 0. It is read before any event runs: the
    // program is brought forward within the call.
    EXPECT_EQ(ApplicationModel::shared().activationCount(), 1u);
    // An alert that belongs to no window is looked up with a null window.
    QWidget* shown = attachedSheet(nullptr);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->windowModality(), Qt::ApplicationModal);
    // The responder works here as it does for a sheet: it presses by title on a later turn, and
    // the first button's response comes back.
    ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer, kAlertFirstButtonReturn);
}

// The spinner's shared clock and what the sheet host gives every sheet: its
// height for its wrapped content, its border, its shadow on the window.
TEST_F(UiWidgetsTest, AHiddenSpinnerRunsNoTimer)
{
    QWidget* window = makeWindow();
    auto& clock = SpinnerClock::shared();
    // The clock is shared by the whole process, so a spinner still subscribed from an earlier test
    // would spoil the counts below.
    ASSERT_FALSE(clock.running());
    // Made hidden, and on a page of a stack that isn't shown.
    auto* hidden = new SpinnerWidget(16, window);
    // An explicit hide() also keeps Qt from showing the spinner along with its parent.
    hidden->hide();
    auto* stack = new QStackedWidget(window);
    stack->addWidget(new QWidget(stack));
    // Made without a parent, since addWidget() gives it to the stack. The page added first stays
    // the current one, so this page is hidden although the stack is shown.
    auto* onOtherPage = new SpinnerWidget(16);
    stack->addWidget(onOtherPage);
    stack->show();
    settleEvents();
    EXPECT_FALSE(hidden->turning());
    EXPECT_FALSE(onOtherPage->turning());
    EXPECT_FALSE(clock.running());

    // Shown, both turn on the one clock, stepping together.
    hidden->show();
    stack->setCurrentWidget(onOtherPage);
    settleEvents();
    EXPECT_TRUE(hidden->turning());
    EXPECT_TRUE(onOtherPage->turning());
    EXPECT_TRUE(clock.running());
    // Two subscribers share the one timer, which is why a single step value can be watched for
    // both.
    EXPECT_EQ(clock.subscribers(), 2u);
    const int step = clock.step();
    // Compared for a change and not for a larger value, because the step goes from 7 back to 0.
    ASSERT_TRUE(spinUntil([&] { return clock.step() != step; }));

    // Each stops as it goes out of sight; the clock with the last one.
    stack->setCurrentIndex(0);
    settleEvents();
    EXPECT_FALSE(onOtherPage->turning());
    // One spinner has left and the other still turns, so the timer must stay; it goes with the
    // second one below.
    EXPECT_TRUE(clock.running());
    hidden->hide();
    settleEvents();
    EXPECT_FALSE(clock.running());

    // A spinner that goes away while it turns takes its turn with it; so
    // does one whose window is hidden.
    hidden->show();
    settleEvents();
    EXPECT_TRUE(clock.running());
    // No events are run before the next check: the destructor itself gives the token back, and as
    // the last subscriber it stops the clock.
    delete hidden;
    EXPECT_FALSE(clock.running());
    stack->setCurrentWidget(onOtherPage);
    settleEvents();
    EXPECT_TRUE(clock.running());
    // Hiding a window sends a hide event to its visible children too, so the spinner stops
    // although nobody hid it directly.
    window->hide();
    settleEvents();
    EXPECT_FALSE(clock.running());
    EXPECT_EQ(clock.subscribers(), 0u);
}

// Its steps fall on the half seconds of the main loop's timers, where the
// program's periodic work falls too, so that work due meanwhile wakes the
// program with a step instead of on its own.
TEST_F(UiWidgetsTest, ASpinnerStepsOnTheHalfSecondTicks)
{
    QWidget* window = makeWindow();
    auto& clock = SpinnerClock::shared();
    auto* spinner = new SpinnerWidget(16, window);
    spinner->show();
    settleEvents();
    ASSERT_TRUE(clock.running());
    // Two rounds, because two places put up the timer: the first is started by subscribing, the
    // second by the step that has just run.
    for (int i = 0; i < 2; ++i) {
        // Read after the timer was put up, so the due time can be at most one whole step away. At
        // 12.3 s, for example, the step is due at 12.5 s, 0.2 s later.
        const auto before = dispatch::steadyClock()->now();
        const auto due = clock.nextStep();
        ASSERT_TRUE(due.has_value());
        // The remainder is taken from the clock's own epoch: a due time of 12.5 s leaves nothing,
        // one of 12.7 s would leave 200 ms and fail.
        EXPECT_EQ(due->time_since_epoch() % dispatch::kStepTick, dispatch::Duration::zero());
        EXPECT_LE(*due - before, dispatch::kStepTick);
        const int step = clock.step();
        ASSERT_TRUE(spinUntil([&] { return clock.step() != step; }));
        // Exactly one step on, with the wrap: after 7 comes 0. spinUntil() looks every few
        // milliseconds, so it doesn't sleep through a second step.
        EXPECT_EQ(clock.step(), (step + 1) % kSpinnerSteps);
    }
    spinner->hide();
    settleEvents();
    EXPECT_FALSE(clock.running());
    // Cancelling clears the due time as well, so a stopped clock doesn't go on naming a step that
    // won't come.
    EXPECT_FALSE(clock.nextStep().has_value());
}

// A sheet of a fixed width with a label whose text wraps.
class WrappingSheet : public QDialog {
public:
    // With the width fixed, the height depends on the text alone: margins of 20 on both sides
    // leave the label 320 of the 360 points to wrap in.
    explicit WrappingSheet(QWidget* parent) : QDialog(parent)
    {
        setFixedWidth(360);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(20, 20, 20, 20);
        label = new QLabel("One line.", this);
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    // Owned by the dialog as its child; it is public so that a test can change the text while the
    // sheet is up.
    QLabel* label = nullptr;
};

// Works out from the font how tall the wrapped text is, without asking the layout under test. The
// box is 1 << 20 points high, so the height never limits the result. It uses the label's present
// width, so the layout must have settled first.
int neededHeight(const QLabel* label)
{
    return QFontMetrics(label->font())
        .boundingRect(QRect(0, 0, label->contentsRect().width(), 1 << 20), Qt::TextWordWrap | label->alignment(),
                      label->text())
        .height();
}

TEST_F(UiWidgetsTest, ASheetIsAsTallAsItsWrappedContentAsItChanges)
{
    QWidget* window = makeWindow();
    auto* sheet = new WrappingSheet(window);
    openSheet(sheet, window);
    settleEvents();
    ASSERT_EQ(attachedSheet(window), sheet);
    // The height with short text, kept as the measure for both the growth and the return below.
    const int oneLine = sheet->height();
    EXPECT_GE(sheet->label->height(), neededHeight(sheet->label));

    QString longer;
    for (int i = 0; i < 12; ++i) longer += "A sentence that takes most of a line of the sheet. ";
    sheet->label->setText(longer);
    settleEvents();
    // A taller sheet alone isn't enough, since the label could still be cut off, so its height is
    // compared with what the text needs as well. The width must not give way instead.
    EXPECT_GT(sheet->height(), oneLine);
    EXPECT_GE(sheet->label->height(), neededHeight(sheet->label));
    EXPECT_EQ(sheet->width(), 360);

    // And back when the content shrinks.
    sheet->label->setText("One line.");
    settleEvents();
    // Compared for equality, so a sheet that grows with its content but never shrinks fails here.
    EXPECT_EQ(sheet->height(), oneLine);
    sheet->done(QDialog::Accepted);
}

TEST_F(UiWidgetsTest, EverySheetHasABorderAndCastsAShadowOnItsWindowWhileUp)
{
    QWidget* window = makeWindow();
    auto* sheet = new WrappingSheet(window);
    openSheet(sheet, window);
    settleEvents();
    // The frame and the shadow are found by object name, so a change of either name in the sheet
    // code has to be made here too.
    auto* frame = sheet->findChild<QWidget*>("SheetFrame");
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->geometry(), sheet->rect());
    // Content added later stays under the border.
    auto* later = new QLabel("Later", sheet);
    later->show();
    settleEvents();
    // Qt keeps a widget's children in stacking order with the topmost last. The new label was
    // added behind the frame in that list, so the frame has to be raised again to stay on top.
    EXPECT_EQ(sheet->children().back(), frame);
    auto* shadow = window->findChild<QWidget*>("SheetShadow");
    ASSERT_NE(shadow, nullptr);
    EXPECT_TRUE(shadow->isVisible());
    EXPECT_EQ(shadow->geometry(), window->rect());
    // The shadow covers the whole window, so without this attribute it would take the mouse events
    // meant for the widgets below it.
    EXPECT_TRUE(shadow->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The window's picture is darker just below the sheet than far from it.
    const QImage picture = window->grab().toImage();
    const QPoint sheetAt = window->mapFromGlobal(sheet->mapToGlobal(QPoint(0, 0)));
    // Halfway along the sheet's lower edge. The row at its y plus its height is the first one
    // below it, and 2 more keeps clear of the edge itself.
    const QPoint below(sheetAt.x() + sheet->width() / 2, sheetAt.y() + sheet->height() + 2);
    EXPECT_LT(qGray(picture.pixel(below)), qGray(picture.pixel(2, 2)));

    sheet->done(QDialog::Accepted);
    ASSERT_TRUE(spinUntil([&] { return window->findChild<QWidget*>("SheetShadow") == nullptr; }));

    // An alert gets the same.
    bool answered = false;
    beginSheet(Alert{AlertStyle::warning, "Something went wrong", "Try again.", {"OK"}}, window,
               [&](ModalResponse) { answered = true; });
    ASSERT_TRUE(spinUntil([&] { return attachedSheet(window) != nullptr; }));
    QWidget* alert = attachedSheet(window);
    EXPECT_NE(alert->findChild<QWidget*>("SheetFrame"), nullptr);
    // The shadow may take some passes to appear, so the test waits until it exists and is visible
    // instead of checking once.
    ASSERT_TRUE(spinUntil([&] {
        auto* cast = window->findChild<QWidget*>("SheetShadow");
        return cast && cast->isVisible();
    }));
    // The alert was given one title, so the first push button found is "OK".
    alert->findChild<QPushButton*>()->click();
    ASSERT_TRUE(spinUntil([&] { return answered; }));
    // Waited for separately from the answer, as the shadow may go a little later than the callback
    // runs.
    ASSERT_TRUE(spinUntil([&] { return window->findChild<QWidget*>("SheetShadow") == nullptr; }));
}

// A plain test without the fixture: it uses a model of its own, so it needs neither Qt nor the
// shared instance. The list keeps the order of the calls, and reset() empties it.
TEST(ApplicationModelYield, YieldedActivationsAreRecordedInOrder)
{
    ApplicationModel model;
    model.yieldActivation("com.halvorn.corvane.runner");
    model.yieldActivation("com.example.other");
    EXPECT_EQ(model.yieldedActivations(),
              (std::vector<std::string>{"com.halvorn.corvane.runner", "com.example.other"}));
    model.reset();
    EXPECT_TRUE(model.yieldedActivations().empty());
}

}  // namespace
}  // namespace corvane::ui
