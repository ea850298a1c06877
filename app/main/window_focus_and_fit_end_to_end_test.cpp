// The application assembled as its main does, its main window offscreen over
// the scripted service, used as a person uses it: clicks and keys go to the
// window, which finds the control under the pointer and the focus. A click
// from a firewall rule's address into its Ports field keeps the typing there;
// in a window of 1280 × 750 with the task pane open the storage browser's
// summary footer is in sight.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QTabBar>
#include <QWindow>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/library/task_center.h"
#include "app/library/vm_library.h"
#include "app/main/app_assembly.h"
#include "app/mainwindow/widgets/main_window.h"
#include "app/shell/eula_agreement.h"
#include "app/tasks/widgets/task_pane_view.h"
#include "app/tasks/widgets/task_table_view.h"
#include "app/testsupport/scripted_service.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "models/networks/custom_network_library.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/qt_application.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/protocol_coder.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedService;

class AssembledWindowInUse : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const auto runtime = fs::path(std::getenv("HOME")) / "xdg-runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ui::setApplicationArguments({"Corvane"});
        ui::ensureApplication();
    }
    static void TearDownTestSuite() { ui::destroyApplication(); }
    // A home of its own: the program's other tests leave networks,
    // locations and a service's name behind in the shared one.
    corvane::testing::TempHome home_;

    void SetUp() override
    {
        const fs::path bundle(CORVANE_APP_BUNDLE);
        app_bundle_testing::setMainBundlePath(bundle);
        const auto agreement = EULAView::loadAgreement(bundle / "Contents/Resources/EULA.txt");
        ASSERT_TRUE(agreement);
        auto& defaults = platform::UserDefaults::standard();
        defaults.setString("eula.acceptedVersion", "2026-10-04");
        defaults.setString("eula.acceptedHash", agreement->hash);
        defaults.setDate("eula.acceptedAt", Date::now());
        ServiceInfoPayload info;
        info.service = "CorvaneService";
        info.pid = 777;
        info.launchAgentStatus = "enabled";
        info.launchAgentInstalled = true;
        info.protocolVersion = 3;
        info.buildVersion = CorvaneProtocolCoder::currentBuild();
        service_.answer("status", ScriptedService::Answer::payload(info));
        service_.answer("library", ScriptedService::Answer::payload(LibraryPayload{}));
    }
    void TearDown() override
    {
        app_bundle_testing::setMainBundlePath(std::nullopt);
        platform::UserDefaults::standard().removeDomain();
    }

    // The application started, its main window shown at `width` × `height`
    // and active, once the service's library has been loaded.
    QWidget* startWindow(CorvaneApplication& application, int width, int height)
    {
        application.start();
        auto& library = application.library();
        EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return library.bootstrapEnded(); }, 60s));
        application.window().show();
        QWidget* window = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && top->findChild<QWidget*>("SidebarView")) window = top;
        if (!window) return nullptr;
        window->resize(width, height);
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window));
        // The connecting overlay, which takes the clicks while it shows, has
        // faded out.
        auto* main = dynamic_cast<MainWindow*>(window);
        EXPECT_NE(main, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (main && (main->overlayShown() || main->overlayOpacity() > 0) &&
               std::chrono::steady_clock::now() < deadline) {
            dispatch::pollMainLoop();
            QTest::qWait(20);
        }
        EXPECT_FALSE(main && (main->overlayShown() || main->overlayOpacity() > 0)) << "the overlay still shows";
        settle();
        return window;
    }

    static void settle()
    {
        for (int i = 0; i < 10; ++i) {
            dispatch::pollMainLoop();
            ui::processEvents();
        }
    }

    // A left click on the middle of `widget`, and keys, as the desktop sends
    // a person's to the window.
    static void click(QWidget* widget)
    {
        QWidget* top = widget->window();
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, widget->mapTo(top, widget->rect().center()));
        settle();
    }
    static void type(QWidget* window, const char* text)
    {
        for (const char* key = text; *key; ++key) QTest::keyClick(window->windowHandle(), *key);
        settle();
    }

    // The window in both appearances, for review (screenshots/main/).
    static void pictures(QWidget* window, const std::string& name)
    {
        for (const auto appearance : {ui::Appearance::light, ui::Appearance::dark}) {
            widget_testing::setAppearance(appearance);
            settle();
            widget_testing::saveScreenshot(window, "main", name, appearance);
        }
        widget_testing::setAppearance(ui::Appearance::light);
        settle();
    }

    ScriptedService service_;
};

TEST_F(AssembledWindowInUse, AClickFromARulesAddressIntoItsPortsKeepsTheTypingThere)
{
    CustomNetworkConfig network;
    network.id = UUID::random();
    network.name = "Office NAT";
    network.mode = CustomNetworkConfig::NetworkMode::shared;
    network.ipv4Subnet = "192.168.30.0";
    network.ipv4Mask = "255.255.255.0";
    network.dhcpEnabled = network.nat44Enabled = true;
    FirewallRule rule;
    rule.id = UUID::random();
    rule.direction = FirewallRule::Direction::outbound;
    rule.action = FirewallRule::Action::deny;
    rule.proto = FirewallRule::Proto::tcp;
    NetworkFirewallPolicy policy;
    policy.enabled = true;
    policy.rules = {rule};
    network.firewall = policy;
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) { networks = {network}; });

    CorvaneApplication application;
    QWidget* window = startWindow(application, 1280, 750);
    ASSERT_NE(window, nullptr);
    auto& library = application.library();
    library.reloadCustomNetworks();
    library.setSidebarCategory(SidebarCategory::networks);
    library.setSelectedNetworkID(VMLibrary::customNetworkSelection(network.id));
    settle();
    QWidget* editor = window->findChild<QWidget*>("CustomNetworkDetailView");
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(editor->isVisible());
    // The Firewall tab, clicked.
    auto* tabs = editor->findChild<QTabBar*>("NetworkTabs");
    ASSERT_NE(tabs, nullptr);
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->tabText(i) == "Firewall")
            QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                              tabs->mapTo(window, tabs->tabRect(i).center()));
    settle();
    const auto field = [&](const char* name) { return editor->findChild<QLineEdit*>(name); };
    ASSERT_NE(field("RemoteCIDR"), nullptr) << "the Firewall tab shows the rule";

    click(field("RemoteCIDR"));
    type(window, "10.0.0.0/8");
    click(field("Ports"));
    // The edit of the address is saved meanwhile, as it is 700 ms after the
    // last key whatever the user does next.
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] {
            ui::processEvents();
            const auto stored = CustomNetworkLibrary::loadNetworks();
            return stored.size() == 1 && stored[0].firewall && stored[0].firewall->rules.size() == 1 &&
                   stored[0].firewall->rules[0].remoteCIDR == "10.0.0.0/8";
        },
        20s));
    settle();
    type(window, "443");

    QLineEdit* search = nullptr;
    for (auto* edit : window->findChildren<QLineEdit*>())
        if (edit->placeholderText() == "Search Networks") search = edit;
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(search->text().toStdString(), "") << "the keys went to the sidebar's search";
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused, field("Ports")) << "the focus is on " << focused->metaObject()->className() << " "
                                       << focused->objectName().toStdString();
    EXPECT_EQ(field("Ports")->text().toStdString(), "443");
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] {
            ui::processEvents();
            const auto stored = CustomNetworkLibrary::loadNetworks();
            return stored.size() == 1 && stored[0].firewall && stored[0].firewall->rules.size() == 1 &&
                   stored[0].firewall->rules[0].ports == "443";
        },
        20s))
        << "the ports typed after the click are the rule's";
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks()[0].firewall->rules[0].remoteCIDR, "10.0.0.0/8");
    // The editor's footer, with the save status, is in sight above the task
    // pane: the editor takes the height the window leaves it.
    QWidget* status = editor->findChild<QWidget*>("SaveStatus");
    ASSERT_NE(status, nullptr);
    QWidget* viewport = editor->parentWidget();
    while (viewport && !qobject_cast<QScrollArea*>(viewport->parentWidget())) viewport = viewport->parentWidget();
    ASSERT_NE(viewport, nullptr);
    const QRect at(status->mapTo(viewport, QPoint(0, 0)), status->size());
    EXPECT_TRUE(viewport->rect().contains(at)) << "the save status at y " << at.top() << "–" << at.bottom()
                                               << " of a detail showing 0–" << viewport->rect().bottom();
    pictures(window, "firewall-rule-typed");
}

TEST_F(AssembledWindowInUse, TheStorageFooterIsInSightAt1280By750WithTheTaskPaneOpen)
{
    // A location holding a few bundles and files, registered as the only one.
    const fs::path folder = home_.home() / "Fast SSD";
    for (const char* name : {"Build Agent.corvane", "Web Server.corvane", "Archive"}) fs::create_directories(folder / name);
    std::ofstream(folder / "README.txt") << "notes";
    const StorageLocation location{UUID::random(), "Fast SSD", folder};
    StorageLocationStore::mutate([&](StorageLocationRegistry& registry) {
        registry.locations = {location};
        registry.defaultLocationID = location.id;
    });

    CorvaneApplication application;
    QWidget* window = startWindow(application, 1280, 750);
    ASSERT_NE(window, nullptr);
    auto& library = application.library();
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !library.storageLocations().empty(); }, 20s));
    ASSERT_EQ(library.storageLocations().front().url, folder);
    ASSERT_TRUE(library.taskCenter().isExpanded()) << "the task pane starts open";
    library.setSidebarCategory(SidebarCategory::storage);
    library.setSelectedStorageLocationID(location.id);
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] {
            ui::processEvents();
            return library.storageScans().count(folder) && !library.storageScansInFlight().count(folder);
        },
        30s));
    settle();
    ASSERT_EQ(window->size(), QSize(1280, 750));
    // (TaskPaneView has no meta-object of its own for findChild to go by.)
    TaskPaneView* pane = nullptr;
    for (QWidget* widget : window->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<TaskPaneView*>(widget)) pane = found;
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(pane->isVisible() && pane->table()->isVisible()) << "the task pane is open";
    QWidget* footer = window->findChild<QWidget*>("StorageFooter");
    ASSERT_NE(footer, nullptr);
    ASSERT_TRUE(footer->isVisible());
    // The part of the detail the window shows: its scroll area's viewport.
    QWidget* viewport = footer->parentWidget();
    while (viewport && !qobject_cast<QScrollArea*>(viewport->parentWidget())) viewport = viewport->parentWidget();
    ASSERT_NE(viewport, nullptr);
    const QRect shown = viewport->rect();
    const QRect at(footer->mapTo(viewport, QPoint(0, 0)), footer->size());
    EXPECT_TRUE(shown.contains(at)) << "the footer at y " << at.top() << "–" << at.bottom()
                                    << " of a detail showing 0–" << shown.bottom();
    const QRect inWindow(footer->mapTo(window, QPoint(0, 0)), footer->size());
    EXPECT_LE(inWindow.bottom(), pane->mapTo(window, QPoint(0, 0)).y()) << "above the task pane";
    pictures(window, "storage-browser-1280x750-task-pane");
}

}  // namespace
}  // namespace corvane::app
