// The log viewer, About and Settings windows on the offscreen
// platform: what they show and do, with screenshots of each in the light
// and the dark appearance under screenshots/tasks/.
#include <fstream>

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/shell/update_controller.h"
#include "app/shell/widgets/about_window.h"
#include "app/shell/widgets/log_viewer_window.h"
#include "app/shell/widgets/settings_window.h"
#include "app/testsupport/window_test_fixture.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/sheet.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui::Appearance;
using namespace window_testing;

// The library_ and responder_ used in the tests below come from the base fixture.
class SceneWindows : public window_testing::OffscreenWindowTest {
protected:
    SceneWindows() : OffscreenWindowTest("com.halvorn.corvane.scene-windows-test") {}
};

// Replaces the named log in the folder under HOME where the tests' log sources look, and returns
// its path. HOME must be set, since a path can't be built from a null pointer. The old content is
// truncated, so tests can share a file name.
fs::path writeLog(const std::string& name, const std::string& text)
{
    const auto folder = fs::path(std::getenv("HOME")) / "Library/Application Support/Corvane/logs";
    fs::create_directories(folder);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // window can read the file.
    std::ofstream(folder / name) << text;
    return folder / name;
}

TEST_F(SceneWindows, LogViewerShowsColouredLinesAndTheMissingFile)
{
    // One plain start-up line, then a warning, a failure and an error among others, to give the
    // colours something to differ on. The last line has no newline, so the text counts as exactly
    // six lines.
    const std::string text =
        "2026-12-19T14:00:00.001Z [Service] CorvaneService started (build 1.4-212)\n"
        "2026-12-19T14:00:01.210Z [ControlPlane] Library loaded: 3 VMs, 1 template\n"
        "2026-12-19T14:00:02.500Z [Runner] WARN dev: the guest agent is out of date\n"
        "2026-12-19T14:00:03.000Z [Service] startVM failed after 2.1 seconds: The disk is locked.\n"
        "2026-12-19T14:00:04.000Z [PortForward] 127.0.0.1:8080 -> dev:80\n"
        "2026-12-19T14:00:05.000Z [GuestAgent] ERROR web: clock correction refused";
    writeLog("CorvaneService.log", text);
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        LogViewerWindow window(LogSource::service());
        window.show();
        // The read runs on another queue and lands some time after show, so the test waits for the
        // state and not for a fixed time.
        ASSERT_TRUE(spinUntil([&] { return window.state().lines.size() == 6; }));
        settle();
        EXPECT_EQ(window.countText(), "6 lines");
        EXPECT_EQ(window.windowTitle(), "Service Log");
        saveScreenshot(&window, "tasks", "log-viewer", appearance);
        // Typed in lower case, it still finds "ERROR". The "failed" line stays out, because the
        // filter looks at the text and that line doesn't contain the word.
        QTest::keyClicks(window.filterField(), " error ");
        settle();
        EXPECT_EQ(window.countText(), "1 line");
        window.copyVisibleLines();
        // The copy holds the filtered line alone, not the six of the file, and no newline is added
        // after it.
        EXPECT_EQ(pasteboard::Pasteboard::general().string(),
                  "2026-12-19T14:00:05.000Z [GuestAgent] ERROR web: clock correction refused");
        // Closing hides the window, which cancels its refresh loop; settling afterwards gives the
        // loop a chance to end before the window is destroyed.
        window.close();
        settle();

        // No log was written for this runner, so its first read reports a missing file.
        LogViewerWindow missing(LogSource::runner(idNumber(7)));
        missing.show();
        ASSERT_TRUE(spinUntil([&] { return missing.state().fileMissing; }));
        settle();
        EXPECT_EQ(missing.countText(), "0 lines");
        EXPECT_TRUE(widget_testing::cutLabels(&missing).empty());
        saveScreenshot(&missing, "tasks", "log-viewer-missing", appearance);
        missing.close();
        settle();
    }
}

TEST_F(SceneWindows, LogViewerFollowsNewLinesAndADeletedFile)
{
    // Counts as two lines: the text is split at each newline, and the empty rest after the last
    // one is a line too.
    const auto file = writeLog("CorvaneGUI.log", "one\n");
    LogViewerWindow window(LogSource::gui());
    window.show();
    ASSERT_TRUE(spinUntil([&] { return window.state().lines.size() == 2; }));
    // Appended while the window is open, so only the periodic read can bring it in. The file now
    // holds "one", "two", "three" and the empty rest: four lines.
    std::ofstream(file, std::ios::app) << "two\nthree\n";
    ASSERT_TRUE(spinUntil([&] { return window.state().lines.size() == 4; }));
    EXPECT_EQ(window.countText(), "4 lines");
    // Deleted: the empty state at the next read; created again: the list.
    fs::remove(file);
    ASSERT_TRUE(spinUntil([&] { return window.state().fileMissing; }));
    // A missing file also clears the lines shown before; the old text doesn't stay behind the
    // placeholder.
    EXPECT_EQ(window.countText(), "0 lines");
    writeLog("CorvaneGUI.log", "back");
    ASSERT_TRUE(spinUntil([&] { return !window.state().fileMissing; }));
    // One line and not two, since "back" ends without a newline.
    EXPECT_EQ(window.countText(), "1 line");
    window.close();
    settle();
}

TEST_F(SceneWindows, LogViewerShowsALongLineWholeAndScrollsSidewaysToIt)
{
    // A short first line, then one far wider than the window.
    std::string longLine = "2026-12-19T14:00:00.001Z [Runner] [VM] ";
    // Segments 0 to 9 take 10 characters each and 10 to 39 take 11, together 430. With the 39 of
    // the prefix and the final "END" the line has 472 characters, wider than the 820-pixel window
    // even at 2 pixels each.
    for (int i = 0; i < 40; ++i) longLine += "segment-" + std::to_string(i) + " ";
    longLine += "END";
    // The short line comes first on purpose: with uniform sizes a view may measure just the first
    // row, so the width is right only if every row reports that of the widest line.
    writeLog("CorvaneService.log", "short\n" + longLine + "\n");
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        LogViewerWindow window(LogSource::service());
        window.show();
        // The short line, the long one and the empty rest after the last newline.
        ASSERT_TRUE(spinUntil([&] { return window.state().lines.size() == 3; }));
        settle();
        QListView* list = window.list();
        // Row 1 is the long line; rows count from 0.
        const QModelIndex row = list->model()->index(1, 0);
        EXPECT_EQ(row.data().toString().toStdString(), longLine);
        const int needed = QFontMetrics(list->font()).horizontalAdvance(QString::fromStdString(longLine));
        // The row is as wide as its text, so nothing of it is elided.
        EXPECT_GE(list->visualRect(row).width(), needed);
        // Without a range to scroll, the checks after the scroll would say nothing about reaching
        // the line's end.
        ASSERT_GT(list->horizontalScrollBar()->maximum(), 0);
        list->horizontalScrollBar()->setValue(list->horizontalScrollBar()->maximum());
        settle();
        // The line's end is in view: the row's right edge within the viewport.
        EXPECT_LE(list->visualRect(row).right() - 8 - 2 * QFontMetrics(list->font()).averageCharWidth(),
                  list->viewport()->width());
        // The check before this one takes off the margin that the model adds, 8 pixels and two
        // average characters, to find where the text ends. This one is the opposite bound: the row
        // must reach the viewport's last column, whose index is one less than the width.
        EXPECT_GE(list->visualRect(row).right(), list->viewport()->width() - 1);
        saveScreenshot(&window, "tasks", "log-viewer-long-line", appearance);
        window.close();
        settle();
    }
}

TEST_F(SceneWindows, AboutShowsTheBundleValuesAndHidesAnUnknownCommit)
{
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        AboutWindow window(platform::BundleInfoDictionary{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "212"},
                            {"GitCommit", "09f34c3"}, {"NSHumanReadableCopyright", "\xC2\xA9 2026 Halvorn"}});
        window.show();
        settle();
        // The width is that of the content, since the layout sizes the window; a text wider than
        // its column would show up here.
        EXPECT_EQ(window.width(), 400);
        EXPECT_EQ(window.findChild<QLabel*>("VersionLine")->text(), "Version 1.4 (212)");
        ASSERT_TRUE(window.findChild<QLabel*>("CommitLine"));
        EXPECT_TRUE(widget_testing::cutLabels(&window).empty());
        saveScreenshot(&window, "tasks", "about", appearance);
    }
    // The word "unknown" counts as no commit, so the label is absent and not merely empty. Both
    // version keys are missing too, and each is replaced by an em dash. The window is never shown:
    // its children exist as soon as it is constructed.
    AboutWindow unknown(platform::BundleInfoDictionary{{"GitCommit", "unknown"}});
    EXPECT_FALSE(unknown.findChild<QLabel*>("CommitLine"));
    EXPECT_EQ(unknown.findChild<QLabel*>("VersionLine")->text(), "Version \xE2\x80\x94 (\xE2\x80\x94)");
    std::vector<std::string> opened;
    // Collects the addresses passed on by the clicks, so the test can count them.
    setExternalURLRecorder([&](const std::string& url) { opened.push_back(url); });
    for (auto* button : unknown.findChildren<QPushButton*>()) button->click();
    // The recorder refers to the local vector and is kept outside this test, so it has to be
    // removed before the vector goes.
    setExternalURLRecorder({});
    // The two links are the window's only push buttons, and each click opens one address.
    EXPECT_EQ(opened.size(), 2u);
}

TEST_F(SceneWindows, SettingsWaitForTheGateThenShowTheirTabs)
{
    auto scripted = std::make_unique<platform::ScriptedUpdater>();
    // A fixed moment, so the value handed to the Updates tab is the same on every run.
    scripted->lastCheck = Date::fromMillisecondsSince1970(1766174400000);
    UpdateController updates(std::move(scripted), {});
    SettingsWindowHooks hooks;
    // Canned answers in place of the real helper's status, so the Setup tab doesn't depend on the
    // machine.
    hooks.helperStatus = [] { return launchd::ServiceStatus::notRegistered; };
    hooks.helperStatusDescription = [] { return std::string("Not installed"); };
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        // Closed again in each round, because the round before left the gate cleared in the shared
        // library.
        library_->setLaunchGateCleared(false);
        SettingsWindow window(*library_, updates, hooks);
        window.show();
        settle();
        EXPECT_TRUE(window.showsPlaceholder());
        saveScreenshot(&window, "tasks", "settings-unavailable", appearance);
        // Cleared while the window is already open: it has to replace the placeholder with the
        // tabs by itself.
        library_->setLaunchGateCleared(true);
        settle();
        EXPECT_FALSE(window.showsPlaceholder());
        const char* names[] = {"settings-general", "settings-setup", "settings-updates"};
        for (int tab = 0; tab < 3; ++tab) {
            window.tabs()->setCurrentIndex(tab);
            settle();
            // Choosing a tab is written back to the library, and the order of its enumerators must
            // match the order of the tabs: 0, 1, 2.
            EXPECT_EQ(static_cast<int>(library_->settingsTab()), tab);
            saveScreenshot(&window, "tasks", names[tab], appearance);
            if (tab == 1) {
                // The tab scrolls: its end too.
                auto* scroll = window.findChild<QScrollArea*>();
                ASSERT_TRUE(scroll);
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
                settle();
                saveScreenshot(&window, "tasks", "settings-setup-end", appearance);
            }
        }
        // The library remembers the chosen tab and is used again in the next round, so the first
        // tab is put back.
        window.tabs()->setCurrentIndex(0);
        window.close();
        settle();
    }
}

TEST_F(SceneWindows, TheNetworkHelperSaysWhoApprovesItsInstall)
{
    // Here an administrator's password, asked through polkit, switches the
    // helper on: the Setup tab says so, and nothing of the Mac's dialog.
    UpdateController updates(std::make_unique<platform::ScriptedUpdater>(), {});
    SettingsWindowHooks hooks;
    hooks.helperStatus = [] { return launchd::ServiceStatus::requiresApproval; };
    hooks.helperStatusDescription = [] { return std::string("Awaiting approval"); };
    library_->setLaunchGateCleared(true);
    SettingsWindow window(*library_, updates, hooks);
    window.show();
    window.tabs()->setCurrentIndex(1);
    settle();
    // Gathers every label of the window, on whichever tab it sits, so the checks don't depend on
    // the layout.
    QStringList captions;
    for (const auto* label : window.findChildren<QLabel*>()) captions << label->text();
    EXPECT_TRUE(captions.contains("Applies firewall rules and VLANs and links the tarn command. The only part of Corvane "
                                  "that runs as root; installing it asks for an administrator's password once, through "
                                  "polkit."))
        << captions.join(" | ").toStdString();
    // Contains on the list compares whole captions, as the check above wants; to rule out a
    // fragment, each caption has to be searched by itself.
    for (const auto& caption : captions) EXPECT_FALSE(caption.contains("macOS asks")) << caption.toStdString();
}

TEST_F(SceneWindows, TheSessionEndPickerWritesItsDefault)
{
    UpdateController updates(std::make_unique<platform::ScriptedUpdater>(), {});
    library_->setLaunchGateCleared(true);
    SettingsWindow window(*library_, updates, {});
    window.show();
    settle();
    const auto pickers = window.findChildren<QComboBox*>();
    // Asserted and not merely expected, as the next lines index the first two pickers, which are
    // told apart only by their order in the window.
    ASSERT_GE(pickers.size(), 2);
    EXPECT_EQ(pickers[0]->currentText(), "Shut Down VMs");
    EXPECT_EQ(pickers[1]->currentText(), "Use System Setting");
    // Setting the index from code emits currentIndexChanged but not activated, so the choice is
    // stored only if the window listens to the former.
    pickers[0]->setCurrentIndex(1);
    settle();
    EXPECT_EQ(platform::UserDefaults::standard().stringForKey("sessionEnd.vmAction"), "suspend");
    pickers[1]->setCurrentIndex(7);
    // The size is stored under its name, not as the row number 7.
    EXPECT_EQ(platform::UserDefaults::standard().stringForKey("Corvane.textSize"), "xxxLarge");
}

TEST_F(SceneWindows, TheUpdatePrompt)
{
    const auto prompt = updateInstallPrompt({"dev", "web"}, "1.4");
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        // A sheet needs a window to hang on, so a plain one stands in for the main window.
        QWidget host;
        host.resize(640, 420);
        host.show();
        ui::Alert alert;
        alert.messageText = prompt.title;
        alert.informativeText = prompt.message;
        alert.buttonTitles = {"Install and Relaunch", "Not Now"};
        // No responder during this round, so that nothing answers the alert and its sheet stays up
        // for the screenshot. The fixture's own is installed again at the end of the round.
        ui::setAlertResponder({});
        ui::beginSheet(alert, &host, [](ui::ModalResponse) {});
        settle();
        auto* sheet = ui::attachedSheet(&host);
        // Stops here when no sheet was attached, since the lines below dereference it.
        ASSERT_TRUE(sheet);
        EXPECT_TRUE(widget_testing::cutLabels(sheet).empty());
        saveScreenshot(sheet, "tasks", "update-prompt", appearance);
        // Closed while the host still exists; the host is a local and goes at the end of the
        // round.
        sheet->close();
        settle();
        responder_.install();
    }
}

}  // namespace
}  // namespace corvane::app
