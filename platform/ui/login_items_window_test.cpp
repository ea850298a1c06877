// The Login Items window on the offscreen platform: the facility's call
// opens it (and raises it, never a second one), its rows show the items of
// a system root of the test's own, a switch approves a daemon, and a
// refused administrator's password (a stand-in for pkexec) shows the
// error's sentences. Every text fits its label, light and dark.
#include "platform/ui/login_items_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QWidget>

#include "platform/dispatch/external_loop.h"
#include "platform/dispatch/queue.h"
#include "platform/launchd/daemons.h"
#include "platform/launchd/login_items.h"
#include "platform/launchd/login_items_page.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHelperPlist = "com.halvorn.corvane.adminhelper.plist";
constexpr const char* kHelperLabel = "com.halvorn.corvane.adminhelper";

bool spinUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        dispatch::pollMainLoop();
        processEvents();
        QTest::qWait(5);
    }
    return true;
}

template <class T = QWidget>
T* child(const std::string& name)
{
    QWidget* window = loginItemsWindow();
    return window ? window->findChild<T*>(QString::fromStdString(name)) : nullptr;
}

std::string statusText(const std::string& identifier)
{
    auto* label = child<QLabel>("LoginItemStatus:" + identifier);
    return label ? label->text().toStdString() : "(no status)";
}

int openWindows()
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "LoginItemsWindow" && widget->isVisible()) ++count;
    return count;
}

// The labels whose text doesn't fit: a label that doesn't wrap must be as
// wide as its text, one that wraps as tall as its text at its width.
std::vector<std::string> cutTexts(QWidget* window)
{
    std::vector<std::string> cut;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty()) continue;
        const QFontMetrics metrics(label->font());
        const QRect needed = label->wordWrap()
                                 ? metrics.boundingRect(QRect(0, 0, label->contentsRect().width(), 10000),
                                                        Qt::TextWordWrap, label->text())
                                 : QRect(0, 0, metrics.horizontalAdvance(label->text()), metrics.height());
        if (needed.width() > label->contentsRect().width() || needed.height() > label->contentsRect().height())
            cut.push_back(label->text().toStdString());
    }
    return cut;
}

class LoginItemsWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const char* home = std::getenv("HOME");
        ASSERT_NE(home, nullptr);
        const auto runtime = fs::path(home) / "xdg-runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ensureApplication();
    }
    static void TearDownTestSuite() { destroyApplication(); }

    void SetUp() override
    {
        app_ = home_.systemRoot() / "Applications/Corvane.app";
        launchd::JobDescription helper;
        helper.label = kHelperLabel;
        helper.bundleProgram = "Contents/Helpers/CorvaneAdminHelper";
        helper.machServices = {kHelperLabel};
        fs::create_directories(app_ / "Contents/Library/LaunchDaemons");
        fs::create_directories(app_ / "Contents/Library/LaunchAgents");
        fs::create_directories(app_ / "Contents/MacOS");
        helper.write(app_ / "Contents/Library/LaunchDaemons" / kHelperPlist);
        launchd::DaemonService(kHelperPlist, app_).registerService();
        setLoginItemsBundle(app_);
    }
    void TearDown() override
    {
        if (QWidget* window = loginItemsWindow()) window->close();
        processEvents();
        launchd::setSettingsRecorder(nullptr);
        launchd::launchd_testing::setSystemdUnits(std::nullopt);
        setLoginItemsBundle(std::nullopt);
        QApplication::setPalette(paletteFor(Appearance::light));
    }

    // The helper's switch clicked, and its change waited for.
    void clickHelperSwitch()
    {
        auto* toggle = child<QAbstractButton>(std::string("LoginItemSwitch:") + kHelperPlist);
        ASSERT_NE(toggle, nullptr);
        ASSERT_TRUE(toggle->isEnabled());
        QTest::mouseClick(toggle, Qt::LeftButton);
        ASSERT_TRUE(spinUntil([] { return !loginItemsWindowBusy(); }));
        processEvents();
    }

    // Saves the window's picture where CORVANE_SCREENSHOT_DIR says, if set.
    static void savePicture(const std::string& name)
    {
        const char* folder = std::getenv("CORVANE_SCREENSHOT_DIR");
        if (!folder || !loginItemsWindow()) return;
        fs::create_directories(folder);
        loginItemsWindow()->grab().save(QString::fromStdString((fs::path(folder) / (name + ".png")).string()));
    }

    testing::TempHome home_;
    fs::path app_;
};

TEST_F(LoginItemsWindowTest, TheFacilitysCallOpensTheWindowAndRaisesItAfterwards)
{
    std::vector<std::string> recorded;
    launchd::setSettingsRecorder([&](const std::string& page) { recorded.push_back(page); });
    ASSERT_EQ(loginItemsWindow(), nullptr);
    launchd::openSystemSettingsLoginItems();
    QWidget* window = loginItemsWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), "Login Items");
    // A recorder set still hears of it.
    EXPECT_EQ(recorded, std::vector<std::string>{"login-items"});

    for (const char* identifier : {"com.halvorn.corvane.mainapp", "com.halvorn.corvane.service.plist", kHelperPlist,
                                   "com.halvorn.corvane.vmnetd.plist"})
        EXPECT_NE(child("LoginItemRow:" + std::string(identifier)), nullptr) << identifier;
    EXPECT_EQ(child<QLabel>("LoginItemTitle:" + std::string(kHelperPlist))->text().toStdString(), "CorvaneAdminHelper");
    EXPECT_EQ(statusText(kHelperPlist), "Needs your approval");
    EXPECT_EQ(statusText("com.halvorn.corvane.mainapp"), "Off");
    EXPECT_EQ(statusText("com.halvorn.corvane.vmnetd.plist"), "Not installed");
    EXPECT_FALSE(child<QAbstractButton>("LoginItemSwitch:com.halvorn.corvane.vmnetd.plist")->isEnabled());
    EXPECT_FALSE(child<QAbstractButton>(std::string("LoginItemSwitch:") + kHelperPlist)->isChecked());
    ASSERT_TRUE(spinUntil([&] { return cutTexts(window).empty(); })) << cutTexts(window).front();
    savePicture("login-items-light");

    ASSERT_NO_FATAL_FAILURE(clickHelperSwitch());
    EXPECT_TRUE(fs::exists(launchd::daemonApprovalPath(kHelperLabel)));
    EXPECT_EQ(launchd::DaemonService(kHelperPlist, app_).status(), launchd::ServiceStatus::enabled);
    EXPECT_EQ(statusText(kHelperPlist), "On");
    EXPECT_TRUE(child<QAbstractButton>(std::string("LoginItemSwitch:") + kHelperPlist)->isChecked());
    EXPECT_FALSE(child<QLabel>("LoginItemsError")->isVisible());

    // Asked again: the same window, raised, its rows read again.
    launchd::DaemonService(kHelperPlist, app_).unregisterService();
    launchd::openSystemSettingsLoginItems();
    EXPECT_EQ(loginItemsWindow(), window);
    processEvents();
    EXPECT_EQ(openWindows(), 1);
    EXPECT_EQ(statusText(kHelperPlist), "Not installed");
    EXPECT_EQ(recorded.size(), 2u);

    // Closed, the next call makes it anew.
    window->close();
    processEvents();
    EXPECT_EQ(loginItemsWindow(), nullptr);
    launchd::openSystemSettingsLoginItems();
    ASSERT_NE(loginItemsWindow(), nullptr);
    EXPECT_EQ(openWindows(), 1);
}

TEST_F(LoginItemsWindowTest, TheOpenWindowTakesTheColoursOfANewAppearance)
{
    QApplication::setPalette(paletteFor(Appearance::light));
    showLoginItemsWindow();
    const auto colourOf = [](const std::string& name) {
        auto* label = child<QLabel>(name);
        return label ? label->palette().color(QPalette::WindowText) : QColor();
    };
    const std::string title = std::string("LoginItemTitle:") + kHelperPlist;
    EXPECT_EQ(colourOf("LoginItemsHeading"), namedColour(NamedColour::label, paletteFor(Appearance::light)));
    QApplication::setPalette(paletteFor(Appearance::dark));
    processEvents();
    EXPECT_EQ(colourOf("LoginItemsHeading"), namedColour(NamedColour::label, paletteFor(Appearance::dark)));
    EXPECT_EQ(colourOf(title), namedColour(NamedColour::label, paletteFor(Appearance::dark)));
    EXPECT_EQ(colourOf("LoginItemStatus:" + std::string(kHelperPlist)),
              namedColour(NamedColour::systemOrange, paletteFor(Appearance::dark)));
}

TEST_F(LoginItemsWindowTest, ACallFromAnotherThreadOpensItOnTheMainQueue)
{
    std::thread([] { launchd::openSystemSettingsLoginItems(); }).join();
    ASSERT_TRUE(spinUntil([] { return loginItemsWindow() != nullptr; }));
    EXPECT_EQ(openWindows(), 1);
}

// The rows are read again when the window becomes active, which the press
// that brings it forward may do: the switch under the pointer stays the
// widget that took the press, and the click counts.
TEST_F(LoginItemsWindowTest, AClickWhoseRowsAreReadBetweenPressAndReleaseSwitches)
{
    showLoginItemsWindow();
    QPointer<QAbstractButton> toggle = child<QAbstractButton>(std::string("LoginItemSwitch:") + kHelperPlist);
    ASSERT_TRUE(toggle);
    QTest::mousePress(toggle, Qt::LeftButton);
    showLoginItemsWindow();
    processEvents();
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(toggle->isVisible());
    QTest::mouseRelease(toggle, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([] { return !loginItemsWindowBusy(); }));
    processEvents();
    EXPECT_EQ(statusText(kHelperPlist), "On");
    EXPECT_EQ(launchd::DaemonService(kHelperPlist, app_).status(), launchd::ServiceStatus::enabled);
}

TEST_F(LoginItemsWindowTest, TheApplicationsSwitchWritesItsAutostartEntry)
{
    showLoginItemsWindow();
    auto* toggle = child<QAbstractButton>("LoginItemSwitch:com.halvorn.corvane.mainapp");
    ASSERT_NE(toggle, nullptr);
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([] { return !loginItemsWindowBusy(); }));
    processEvents();
    EXPECT_TRUE(fs::exists(home_.home() / ".config/autostart/com.halvorn.corvane.desktop"));
    EXPECT_EQ(statusText("com.halvorn.corvane.mainapp"), "On");
}

TEST_F(LoginItemsWindowTest, ARefusedPasswordShowsTheErrorsSentences)
{
    // Where systemd manages the daemons, the switch asks pkexec; the
    // stand-in on the test's PATH answers as a dismissed dialog does.
    const fs::path units = home_.systemRoot() / "units";
    fs::create_directories(units / "usr/lib/systemd/system");
    std::ofstream(units / "usr/lib/systemd/system/corvane-adminhelper.socket") << "[Socket]\n";
    const fs::path bin = home_.systemRoot() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "pkexec") << "#!/bin/sh\nexit 126\n";
    fs::permissions(bin / "pkexec", fs::perms::owner_all);
    launchd::launchd_testing::setSystemdUnits(launchd::launchd_testing::SystemdUnits{units, bin / "pkexec"});

    showLoginItemsWindow();
    EXPECT_EQ(statusText(kHelperPlist), "Needs your approval");
    ASSERT_NO_FATAL_FAILURE(clickHelperSwitch());
    auto* error = child<QLabel>("LoginItemsError");
    auto* suggestion = child<QLabel>("LoginItemsSuggestion");
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text().toStdString(),
              "Switching the system service \"corvane-adminhelper.socket\" on needs an administrator's approval, "
              "which wasn't given.");
    EXPECT_TRUE(suggestion->isVisible());
    EXPECT_NE(suggestion->text().toStdString().find("sudo systemctl enable --now corvane-adminhelper.socket"),
              std::string::npos);
    EXPECT_EQ(statusText(kHelperPlist), "Needs your approval");
    EXPECT_FALSE(child<QAbstractButton>(std::string("LoginItemSwitch:") + kHelperPlist)->isChecked());
    ASSERT_TRUE(spinUntil([&] { return cutTexts(loginItemsWindow()).empty(); }))
        << cutTexts(loginItemsWindow()).front();
    savePicture("login-items-refused-light");

    // Dark, the same texts whole.
    loginItemsWindow()->close();
    processEvents();
    QApplication::setPalette(paletteFor(Appearance::dark));
    showLoginItemsWindow();
    ASSERT_NO_FATAL_FAILURE(clickHelperSwitch());
    EXPECT_TRUE(child<QLabel>("LoginItemsError")->isVisible());
    ASSERT_TRUE(spinUntil([&] { return cutTexts(loginItemsWindow()).empty(); }))
        << cutTexts(loginItemsWindow()).front();
    savePicture("login-items-refused-dark");
    launchd::launchd_testing::setSystemdUnits(std::nullopt);
    showLoginItemsWindow();
    savePicture("login-items-dark");
}

}  // namespace
}  // namespace corvane::ui
