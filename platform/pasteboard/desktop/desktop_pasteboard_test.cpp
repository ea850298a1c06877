#include "platform/pasteboard/desktop/desktop_pasteboard.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>
#include <functional>
#include <memory>

#include "platform/foundation/system_log.h"
#include "platform/testsupport/desktop_session.h"

namespace corvane::pasteboard {
namespace {

TEST(DesktopPasteboard, OnlyPlatformsWithTheDesktopsClipboardCount)
{
    struct Case {
        const char* platform;
        bool desktop;
    };
    for (const Case& c : {Case{"xcb", true}, Case{"wayland", true}, Case{"wayland-egl", true},
                          Case{"offscreen", false}, Case{"minimal", false}, Case{"vnc", false},
                          Case{"linuxfb", false}, Case{"", false}})
        EXPECT_EQ(isDesktopPlatform(c.platform), c.desktop) << c.platform;
}

// Runs the Qt event loop (this process serves its own clipboard to other
// programs) until `done` holds; the deadline only guards a hang.
bool runEventsUntil(const std::function<bool()>& done)
{
    QDeadlineTimer deadline(60'000);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 200);
    }
    return true;
}

// Runs xclip to its end with the loop running, and answers its output.
QByteArray xclipOutput(const QStringList& arguments)
{
    QProcess xclip;
    xclip.start("xclip", arguments);
    const bool ended = runEventsUntil([&] { return xclip.state() == QProcess::NotRunning; });
    if (!ended) {
        xclip.kill();
        xclip.waitForFinished();
        ADD_FAILURE() << "xclip did not end";
    }
    return xclip.readAllStandardOutput();
}

class DesktopClipboard : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testing::hasProgram("xclip")) {
            reason_ = "xclip is not installed (package xclip)";
            return;
        }
        display_ = std::make_unique<testing::VirtualDisplay>();
        if (!display_->reasonUnavailable().empty()) {
            reason_ = display_->reasonUnavailable();
            return;
        }
        ::setenv("DISPLAY", display_->name().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        // Qt's runtime folder inside the test's own HOME.
        const std::string runtime = std::string(std::getenv("HOME")) + "/runtime";
        ::mkdir(runtime.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        static int argc = 1;
        static char name[] = "corvane_pasteboard_desktop_test";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QGuiApplication>(argc, argv);
    }
    static void TearDownTestSuite()
    {
        removeDesktopPasteboard();
        application_.reset();
        display_.reset();
    }
    void SetUp() override
    {
        if (!reason_.empty()) GTEST_SKIP() << "No virtual desktop: " << reason_;
        ASSERT_TRUE(installDesktopPasteboard());
    }
    void TearDown() override { removeDesktopPasteboard(); }

    static inline std::string reason_;
    static inline std::unique_ptr<testing::VirtualDisplay> display_;
    static inline std::unique_ptr<QGuiApplication> application_;
};

TEST_F(DesktopClipboard, TextSetHereIsWhatAnotherProgramPastes)
{
    auto& board = Pasteboard::general();
    board.clearContents();
    board.setString("copied in Corvane: caf\xC3\xA9");
    EXPECT_EQ(xclipOutput({"-o", "-selection", "clipboard"}).toStdString(), "copied in Corvane: caf\xC3\xA9");

    // Every type written since the clear is offered at once.
    const std::string png("\x89PNG\r\n\x1a\n-not-a-real-image", 25);
    board.setData(PasteboardType::png, png);
    board.setData(PasteboardType::rtf, "{\\rtf1 hello}");
    const QString targets = QString::fromUtf8(xclipOutput({"-o", "-selection", "clipboard", "-t", "TARGETS"}));
    EXPECT_TRUE(targets.contains("image/png")) << targets.toStdString();
    EXPECT_TRUE(targets.contains("text/rtf")) << targets.toStdString();
    EXPECT_EQ(xclipOutput({"-o", "-selection", "clipboard", "-t", "image/png"}).toStdString(), png);
    EXPECT_EQ(xclipOutput({"-o", "-selection", "clipboard"}).toStdString(), "copied in Corvane: caf\xC3\xA9");
    EXPECT_EQ(board.string(), "copied in Corvane: caf\xC3\xA9");
}

TEST_F(DesktopClipboard, TextCopiedInAnotherProgramIsReadHereAndCountsAChange)
{
    auto& board = Pasteboard::general();
    board.setString("before");
    const auto before = board.changeCount();
    // xclip owns the clipboard in the foreground until another owner takes it.
    QProcess xclip;
    xclip.start("xclip", {"-quiet", "-i", "-selection", "clipboard"});
    ASSERT_TRUE(xclip.waitForStarted());
    xclip.write("copied on the desktop \xE2\x9C\x93");
    xclip.closeWriteChannel();
    EXPECT_TRUE(runEventsUntil([&] { return board.changeCount() > before; }));
    EXPECT_EQ(board.string(), "copied on the desktop \xE2\x9C\x93");
    EXPECT_EQ(board.data(PasteboardType::png), std::nullopt);
    xclip.kill();  // by its pid
    xclip.waitForFinished();
}

// The runner's clipboard sharing writes what the guest copied long after
// its window last had an event, while another program owns the clipboard:
// the write still takes the clipboard over.
TEST_F(DesktopClipboard, AWriteTakesTheClipboardFromTheProgramThatCopiedLast)
{
    auto& board = Pasteboard::general();
    board.setString("before");
    const auto before = board.changeCount();
    QProcess xclip;
    xclip.start("xclip", {"-quiet", "-i", "-selection", "clipboard"});
    ASSERT_TRUE(xclip.waitForStarted());
    xclip.write("copied on the desktop");
    xclip.closeWriteChannel();
    ASSERT_TRUE(runEventsUntil([&] { return board.changeCount() > before; }));
    board.clearContents();
    board.setString("copied in the guest");
    EXPECT_EQ(xclipOutput({"-o", "-selection", "clipboard"}).toStdString(), "copied in the guest");
    // Its owner gone, xclip ends by itself.
    EXPECT_TRUE(runEventsUntil([&] { return xclip.state() == QProcess::NotRunning; }));
    xclip.kill();  // by its pid, if it still runs
    xclip.waitForFinished();
}

TEST_F(DesktopClipboard, AWriteFromAnotherThreadReachesTheDesktop)
{
    auto& board = Pasteboard::general();
    board.clearContents();
    std::thread writer([&] { board.setString("from a worker"); });
    writer.join();
    EXPECT_EQ(board.string(), "from a worker");
    // The write reaches the desktop on the main thread, with its events: the
    // clipboard is ours once they have run, and only then can xclip read it.
    EXPECT_TRUE(runEventsUntil([] {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
        return data && data->text() == QStringLiteral("from a worker");
    }));
    EXPECT_EQ(xclipOutput({"-o", "-selection", "clipboard"}).toStdString(), "from a worker");
}

TEST(DesktopPasteboardStandIn, WithoutAnApplicationNothingIsInstalled)
{
    // No Qt application at all (as in a program without a window): the store stays.
    if (qApp) GTEST_SKIP() << "a Qt application exists in this program already";
    EXPECT_FALSE(installDesktopPasteboard());
}

}  // namespace
}  // namespace corvane::pasteboard
