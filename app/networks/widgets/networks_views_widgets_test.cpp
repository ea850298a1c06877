// The networks views on the offscreen platform inside the main window as the
// program makes it: the sidebar section's rows and menus, the interface
// detail, the topology's geometry and the Create-VLAN sheet, with pictures
// of each in both appearances.
#include <chrono>
#include <filesystem>

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/mainwindow/widgets/main_window.h"
#include "app/mainwindow/widgets/sidebar_view.h"
#include "app/mainwindow/widgets/window_hooks.h"
#include "app/networks/widgets/network_view_support.h"
#include "app/networks/widgets/networks_views.h"
#include "app/networks/widgets/topology_view.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/models/workspace.h"
#include "platform/ui/sheet.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using widget_testing::saveScreenshot;
using widget_testing::settle;
using widget_testing::spinUntil;
using ui::Appearance;
using runtime::VMRuntimeState;
// Dark comes last, so a loop over this leaves the dark appearance set; TearDown goes back to light
// for the next test.
constexpr Appearance kAppearances[] = {Appearance::light, Appearance::dark};

HostInterface iface(std::string bsd, HostInterfaceKind kind, std::string name, std::vector<std::string> ipv4 = {})
{
    HostInterface interface;
    interface.bsdName = std::move(bsd);
    interface.kind = kind;
    interface.displayName = std::move(name);
    interface.ipv4 = std::move(ipv4);
    interface.isActive = !interface.ipv4.empty();
    interface.isUp = true;
    return interface;
}

// The pieces refer to each other by name, and the tests rely on it: both VLANs name en0 as parent,
// and the MACs in the bridge's address cache are those SetUp gives the three VMs. Change one and
// the joined rows in the details change with it.
HostNetworkSnapshot fixtureSnapshot()
{
    HostNetworkSnapshot snapshot;
    auto en0 = iface("en0", HostInterfaceKind::ethernet, "Ethernet", {"10.0.0.20"});
    en0.mac = "3c:22:fb:10:20:30";
    en0.ipv6 = {"fe80::1c2a:bbff:fe01:2233"};
    auto en1 = iface("en1", HostInterfaceKind::wifi, "Wi-Fi");
    en1.mac = "3c:22:fb:10:20:31";
    auto vlan = iface("vlan0", HostInterfaceKind::vlan, "Office VLAN");
    vlan.vlanTag = 100;
    vlan.vlanParent = "en0";
    vlan.mac = "3c:22:fb:10:20:30";
    auto vlan2 = iface("vlan2", HostInterfaceKind::vlan, "Lab VLAN");
    vlan2.vlanTag = 200;
    vlan2.vlanParent = "en0";
    auto bridge = iface("bridge100", HostInterfaceKind::bridge, "bridge100");
    // Four members but three VM ports: en0 is a member as well, and the tests expect it as the
    // uplink and not as a port.
    bridge.bridgeMembers = {"vmenet0", "vmenet1", "vmenet2", "en0"};
    bridge.addressCache = {{"52:54:00:00:00:01", "vmenet0"}, {"52:54:00:00:00:02", "vmenet1"},
                           {"52:54:00:00:00:03", "vmenet2"}};
    // lo0 is in the snapshot, and active, yet the expected sidebar list has no row for it.
    snapshot.interfaces = {en0, en1, vlan, vlan2, bridge, iface("lo0", HostInterfaceKind::loopback, "lo0", {"127.0.0.1"})};
    // The third VM's MAC, ending in 03, has no entry, so one port stays without an IP address.
    snapshot.ipByMAC = {{"52:54:00:00:00:01", "10.0.0.101"}, {"52:54:00:00:00:02", "10.0.0.102"}};
    return snapshot;
}

// `index` picks the differences: 0 is bridged to vlan0 and the others to en0, 1 runs macOS and the
// others Linux. A single VM on vlan0 is what makes the delete confirmation say "1 VM" and name
// Build Agent.
LibraryRecord record(int index, std::string name, VMRuntimeState state, std::string mac)
{
    LibraryRecord record;
    record.config.id = UUID::random();
    record.config.name = std::move(name);
    record.config.macAddress = std::move(mac);
    record.config.primaryNetworkMode = NICConfig::Mode::bridged;
    record.config.bridgedInterface = index == 0 ? "vlan0" : "en0";
    record.config.os = index == 1 ? OSKind::macOS : OSKind::linux;
    record.state = state;
    return record;
}

// Each test gets a fresh library and, through makeWindow, a window over it. The fakes append to
// `steps` and `opened`, so a test can check what was asked for and in what order. The application
// object is shared by the suite and goes away after its last test.
struct NetworksViewsWidgets : ::testing::Test {
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }

    // The library's environment keeps a pointer to this, so it is declared before the library and
    // outlives it.
    platform::UserDefaults defaults{"com.halvorn.corvane.networks-views-test"};
    std::unique_ptr<VMLibrary> library;
    std::unique_ptr<MainWindow> window;
    std::vector<std::string> steps;
    std::vector<std::string> opened;
    // Read afresh at each capture, so a change made here would show after the library's next
    // refresh.
    HostNetworkSnapshot snapshot = fixtureSnapshot();

    void SetUp() override
    {
        const auto bundle = std::filesystem::path(std::getenv("HOME")) / "Corvane.app";
        const auto resources = bundle / "Contents" / "Resources";
        std::filesystem::create_directories(resources / "Icons");
        // The target may still be there from an earlier test, as TearDown doesn't remove it;
        // without overwrite_existing the copy would then throw.
        std::filesystem::copy_file(std::filesystem::path(CORVANE_APP_RESOURCES) / "AppIcon.svg", resources / "AppIcon.svg",
                                   std::filesystem::copy_options::overwrite_existing);
        app_bundle_testing::setMainBundlePath(bundle);
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
        // The second callback keeps the path it is given, which is how the delete test sees the
        // Network Settings URL.
        ui::setWorkspaceRecorder({[](const std::string&) {}, [this](const std::string& path) { opened.push_back(path); }});
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.needsEULAAcceptance = [] { return false; };
        // Callbacks handed to this hook are dropped and never run, so none of them can fire in the
        // middle of a test.
        environment.after = [](double, std::function<void()>) {};
        environment.captureNetworkSnapshot = [this] { return snapshot; };
        environment.refreshGuestInfo = [](UUID) -> asio::awaitable<void> { co_return; };
        library = std::make_unique<VMLibrary>(std::move(environment));
        library->setConnectionPhase(ControlPlaneConnectionPhase::connected);
        library->setRecords({record(0, "Build Agent", VMRuntimeState::running, "52:54:00:00:00:01"),
                             record(1, "macOS Sequoia", VMRuntimeState::paused, "52:54:00:00:00:02"),
                             record(2, "Ubuntu Server", VMRuntimeState::starting, "52:54:00:00:00:03")});
        CustomNetworkConfig lab;
        // Fixed rather than random, since the selection test compares the whole "custom:" ID that
        // contains it. parse gives an optional; the literal is a well-formed UUID, so it can be
        // dereferenced.
        lab.id = *UUID::parse("6F1C2B3A-0000-4000-8000-000000000001");
        lab.name = "Lab Network";
        lab.mode = CustomNetworkConfig::NetworkMode::hostOnly;
        lab.ipv4Subnet = "192.168.20.0";
        lab.ipv4Mask = "255.255.255.0";
        library->setCustomNetworks({lab});
    }
    // The window goes first because it was built on a reference to the library. The recorder's
    // lambda holds `this`, so it has to be replaced before the fixture is destroyed.
    void TearDown() override
    {
        window.reset();
        library.reset();
        ui::setWorkspaceRecorder({});
        ui::IconLibrary::resetShared();
        app_bundle_testing::setMainBundlePath(std::nullopt);
        defaults.removeDomain();
        widget_testing::setAppearance(Appearance::light);
    }

    // Fakes for the host: fixed interface lists, and VLAN operations that write a line to `steps`.
    // The lambdas hold `this`, so nothing made from them may run after the fixture is gone.
    NetworksViewsServices services()
    {
        NetworksViewsServices services;
        services.bridgeableInterfaces = [] { return std::set<std::string>{"en0", "en1"}; };
        services.physicalInterfaces = [] {
            return std::vector<VLANInterfaceManager::PhysicalInterface>{{"en0", "Ethernet"}, {"en1", "Wi-Fi"}};
        };
        services.vlanEnvironment = [this](VMLibrary&) {
            VLANChangeEnvironment environment;
            // With the helper off, the changes go through inAppCreate and inAppRemove below, whose
            // steps the tests look for.
            environment.helperEnabled = [] { return false; };
            environment.inAppCreate = [this](std::string name, long long tag, std::string parent) {
                steps.push_back("create \"" + name + "\" " + std::to_string(tag) + " " + parent);
                return std::string("vlan3");
            };
            environment.inAppRemove = [this](std::string bsdName) { steps.push_back("remove " + bsdName); };
            // Keeps the title alone; the other two arguments are dropped and can't be checked
            // through `steps`.
            environment.recordActivity = [this](std::string title, std::string, std::optional<std::string>) {
                steps.push_back(title);
            };
            // Logs the read instead of doing it, so no new snapshot comes from here after a create
            // or a delete.
            environment.refreshNetworkSnapshot = [this]() -> asio::awaitable<void> {
                steps.push_back("refresh");
                co_return;
            };
            environment.presentError = [this](std::string message) { steps.push_back("error " + message); };
            return environment;
        };
        return services;
    }

    // The hooks are the real view factories with the fake services put in. The snapshot is read to
    // its end, for at most 20 s, before this returns, because the interface rows and details come
    // from it; settle then lets the views catch up.
    MainWindow& makeWindow()
    {
        MainWindowHooks hooks;
        hooks.networks.sidebarSection = [this](VMLibrary& l, QWidget* parent) {
            return makeNetworksSidebarSection(l, parent, services());
        };
        hooks.networks.interfaceDetail = &makeNetworkDetailView;
        hooks.networks.presentCreateVLAN = [this](VMLibrary& l, QWidget* over) {
            return presentCreateVLANSheet(l, over, services());
        };
        window = std::make_unique<MainWindow>(*library, std::move(hooks));
        window->resize(1280, 900);
        window->show();
        library->setSidebarCategory(SidebarCategory::networks);
        dispatch::runUntilReady(library->refreshNetworkSnapshot(), 20s);
        settle();
        return *window;
    }
    QWidget* section() const { return window->findChild<QWidget*>("NetworksSidebarSection"); }
    // Accessible names of visible widgets whose object name marks a section or a row, or which
    // have no object name; other named widgets are left out. The order is that of Qt's object
    // tree, not of positions on screen, so the expected lists depend on the order of the children.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> texts;
        for (auto* widget : section()->findChildren<QWidget*>())
            if (widget->isVisible() && !widget->accessibleName().isEmpty() &&
                (widget->objectName().startsWith("NetworksSection") || widget->objectName().endsWith("Row") ||
                 widget->objectName().isEmpty()))
                texts.push_back(widget->accessibleName().toStdString());
        return texts;
    }
    // Looks through the section without the object name filter of lines() and gives the first
    // visible widget whose accessible name is exactly `title`, or null. A row that a search has
    // taken away is not found.
    QWidget* row(const std::string& title) const
    {
        for (auto* widget : section()->findChildren<QWidget*>())
            if (widget->isVisible() && widget->accessibleName().toStdString() == title) return widget;
        return nullptr;
    }
    // Sees QLabel texts only: what the topology paints, such as a card's title, is not in this
    // list, but its address labels are. isVisibleTo leaves out of account whether the root itself
    // is on screen.
    std::vector<std::string> labels(QWidget* root) const
    {
        std::vector<std::string> texts;
        for (auto* label : root->findChildren<QLabel*>())
            if (label->isVisibleTo(root) && !label->text().isEmpty()) texts.push_back(label->text().toStdString());
        return texts;
    }
    // Whole strings are compared, so a search for "100" is not met by "VLAN 100".
    static bool has(const std::vector<std::string>& texts, const std::string& text)
    {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
};

TEST_F(NetworksViewsWidgets, TheListShowsItsSectionsAndARowSelects)
{
    makeWindow();
    const auto shown = lines();
    EXPECT_EQ(shown, (std::vector<std::string>{"Custom Networks", "Lab Network", "Virtual Networks", "Office VLAN",
                                               "Lab VLAN", "Physical Networks", "Ethernet", "Wi-Fi", "Port Groups",
                                               "bridge100"}));
    QTest::mouseClick(row("Ethernet"), Qt::LeftButton);
    settle();
    EXPECT_EQ(library->selectedNetworkID(), "en0");
    auto* detail = window->detailPane();
    // With another view in the pane the label checks below would say nothing useful, so the test
    // stops here.
    ASSERT_EQ(detail->objectName().toStdString(), "NetworkDetailView");
    const auto texts = labels(detail);
    EXPECT_TRUE(has(texts, "Ethernet · en0 · active"));
    EXPECT_TRUE(has(texts, "10.0.0.20"));
    EXPECT_TRUE(has(texts, "fe80::1c2a:bbff:fe01:2233"));
    // en0's detail lists the VLANs that name it as parent, with the tag 100 written as "VLAN 100".
    EXPECT_TRUE(has(texts, "Office VLAN"));
    EXPECT_TRUE(has(texts, "VLAN 100"));
    EXPECT_TRUE(has(texts, "Bridged · en0"));  // en0 is bridge100's uplink
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        settle();
        saveScreenshot(window.get(), "networks", "list-ethernet", appearance);
    }

    // A search that matches nothing keeps the first two sections.
    window->sidebar()->setSearchText("zzz");
    settle();
    // The empty texts take the rows' places, and the Physical Networks and Port Groups headings go
    // as well.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Custom Networks", "No custom networks.", "Virtual Networks",
                                                 "No VLAN interfaces."}));
    // Has to be cleared first: under "zzz" the Lab Network row is not visible and row() would
    // return null.
    window->sidebar()->setSearchText("");
    settle();
    QTest::mouseClick(row("Lab Network"), Qt::LeftButton);
    settle();
    // A custom network is selected by "custom:" and its UUID, an interface by its bare BSD name
    // such as en0.
    EXPECT_EQ(library->selectedNetworkID(), "custom:6F1C2B3A-0000-4000-8000-000000000001");
}

// Selects through the library and not by clicks, so it also shows that the detail follows the
// library's selection.
TEST_F(NetworksViewsWidgets, AVLANAndAPortGroupWithThreeVMsAndAnUplink)
{
    makeWindow();
    library->setSelectedNetworkID("vlan0");
    settle();
    auto texts = labels(window->detailPane());
    EXPECT_TRUE(has(texts, "VLAN · vlan0"));
    // The fixture gives vlan0 neither an IPv4 nor an IPv6 address.
    EXPECT_TRUE(has(texts, "No IP addresses"));
    EXPECT_TRUE(has(texts, "100"));
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        settle();
        saveScreenshot(window.get(), "networks", "vlan", appearance);
    }
    library->setSelectedNetworkID("bridge100");
    settle();
    texts = labels(window->detailPane());
    EXPECT_TRUE(has(texts, "Build Agent  ·  Bridged"));
    EXPECT_TRUE(has(texts, "vmenet0 · 52:54:00:00:00:01 · 10.0.0.101"));
    EXPECT_TRUE(has(texts, "3 VM ports"));
    // Found by object name, then cast: a widget of another type under that name gives null and
    // stops the test.
    auto* topology = dynamic_cast<PortGroupTopologyView*>(window->detailPane()->findChild<QWidget*>("PortGroupTopology"));
    ASSERT_NE(topology, nullptr);
    // Three ports against one uplink still need three rows.
    EXPECT_EQ(topology->rowCount(), 3);
    // Three rows of 76 and two gaps of 10 make 248; the second row starts at 76 + 10 = 86.
    EXPECT_EQ(topology->sizeHint(), QSize(688, 3 * 76 + 2 * 10));
    EXPECT_EQ(topology->rowRect(1).size(), QSize(688, 76));
    EXPECT_EQ(topology->rowRect(1).y(), 86);
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        settle();
        saveScreenshot(window.get(), "networks", "port-group", appearance);
        saveScreenshot(window->detailPane()->findChild<QWidget*>("TopologySection"), "networks", "port-group-topology",
                       appearance);
    }
    // No interface of the snapshot has this name. The detail names the missing interface instead
    // of staying on bridge100.
    library->setSelectedNetworkID("en9");
    settle();
    EXPECT_TRUE(has(labels(window->detailPane()), "en9 is no longer present. Refresh the interface list."));
}

TEST_F(NetworksViewsWidgets, TheTopologysAddressesCanBeSelectedAndItsOtherTextsAreDrawn)
{
    PortGroupTopologyView topology;
    TopologyVMPort port;
    port.title = "Build Agent";
    port.ip = "192.168.64.5";
    port.mac = "52:54:00:00:00:01";
    TopologyUplink uplink;
    uplink.title = "Shared (NAT)";
    uplink.bsdName = "en0";
    uplink.vlanID = 7;
    uplink.hostIP = "192.168.64.1";
    uplink.gateway = "192.168.1.1";
    uplink.isNAT = true;
    topology.setRecords({port}, {uplink});
    // Wider than a row's 688, so the row sits at x = (800 - 688) / 2 = 56 and the containment
    // check below runs with an offset that is not zero.
    topology.resize(800, topology.sizeHint().height());
    topology.show();
    settle();
    std::vector<std::string> shown;
    for (auto* label : topology.findChildren<QLabel*>("TopologyAddress")) {
        // The view keeps labels it no longer needs and hides them, so hidden ones are passed over.
        if (!label->isVisible()) continue;
        shown.push_back(label->text().toStdString());
        EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse) << shown.back();
        // Each sits inside its card: the VM's on the left, the uplink's on the right.
        const QRect row = topology.rowRect(0);
        EXPECT_TRUE(row.contains(label->geometry())) << shown.back();
    }
    // The titles, en0 and the VLAN are missing because they are painted and have no label. The
    // order is that of creation: the port's lines, then the uplink's.
    EXPECT_EQ(shown, (std::vector<std::string>{"192.168.64.5", "52:54:00:00:00:01", "192.168.64.1", "Gateway 192.168.1.1"}));
    // Fewer records: the labels that were for the others go.
    port.ip.reset();
    // The label that showed the IP now takes the MAC, the first selectable line left, and the
    // other three are hidden.
    topology.setRecords({port}, {});
    settle();
    shown.clear();
    for (auto* label : topology.findChildren<QLabel*>("TopologyAddress"))
        if (label->isVisible()) shown.push_back(label->text().toStdString());
    EXPECT_EQ(shown, (std::vector<std::string>{"52:54:00:00:00:01"}));
}

TEST_F(NetworksViewsWidgets, AVLANRowDeletesAfterItsConfirmation)
{
    makeWindow();
    // Selected first so that the last check means something: deleting the selected VLAN has to
    // clear the selection.
    library->setSelectedNetworkID("vlan0");
    settle();
    auto* vlanRow = row("Office VLAN");
    ASSERT_NE(vlanRow, nullptr);
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), vlanRow->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(vlanRow, &event);
    settle();
    auto* menu = vlanRow->findChild<QMenu*>("VLANMenu");
    ASSERT_NE(menu, nullptr);
    // The actions are taken by index below, up to 2, so a shorter menu must stop the test.
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Reveal in Network Settings");
    menu->actions()[0]->trigger();
    EXPECT_EQ(opened, std::vector<std::string>{std::string(kNetworkSettingsURL)});
    // trigger() runs the action but doesn't close the popup, so the menu is closed by hand.
    menu->actions()[2]->trigger();
    menu->close();
    settle();
    auto* box = qobject_cast<QMessageBox*>(ui::attachedSheet(window.get()));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "Delete “Office VLAN”?");
    // record() bridges just index 0 to vlan0, so the macOS and Ubuntu VMs on en0 are not counted.
    EXPECT_TRUE(box->informativeText().endsWith(
        "1 VM bridged onto it will fail to start until you pick another interface: Build Agent."));
    // If no button has this text, nothing is clicked and the wait below fails.
    for (auto* button : box->buttons())
        if (button->text() == "Delete VLAN Interface") button->click();
    ASSERT_TRUE(spinUntil([&] { return steps.size() >= 4; }));
    EXPECT_EQ(steps[0], "remove vlan0");
    EXPECT_EQ(steps[1], "Deleted VLAN network \"Office VLAN\"");
    EXPECT_EQ(library->selectedNetworkID(), std::nullopt);
}

TEST_F(NetworksViewsWidgets, TheCreateVLANSheetEnablesCreateOnlyForAGoodTagAndClosesAfterTheRefresh)
{
    makeWindow();
    QDialog* sheet = presentCreateVLANSheet(*library, window.get(), services());
    settle();
    auto* tag = sheet->findChild<QLineEdit*>("VLANTag");
    auto* name = sheet->findChild<QLineEdit*>("VLANName");
    auto* parent = sheet->findChild<QComboBox*>("VLANParent");
    auto* create = sheet->findChild<QPushButton*>("VLANCreate");
    ASSERT_TRUE(tag && name && parent && create);
    // The placeholder, then the two interfaces of physicalInterfaces. en0 at index 1 is chosen
    // from the start, which leaves the empty tag as what keeps Create disabled.
    ASSERT_EQ(parent->count(), 3);
    EXPECT_EQ(parent->itemText(0).toStdString(), "Select…");
    EXPECT_EQ(parent->itemText(1).toStdString(), "Ethernet (en0)");
    EXPECT_EQ(parent->currentIndex(), 1);
    EXPECT_FALSE(create->isEnabled());
    // VLAN IDs run from 1 to 4094, so 4095 is the first value above the range.
    tag->setText("4095");
    EXPECT_FALSE(create->isEnabled());
    // Spaces around the tag are accepted: the step recorded later has the bare number 666.
    tag->setText(" 666 ");
    EXPECT_TRUE(create->isEnabled());
    // Index 0 is "Select…", which is no interface, so even a good tag does not enable Create.
    parent->setCurrentIndex(0);
    EXPECT_FALSE(create->isEnabled());
    parent->setCurrentIndex(1);
    name->setText("cloudbr-666");
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        settle();
        widget_testing::saveScreenshotWithSheet(window.get(), sheet, "networks", "create-vlan-sheet", appearance);
    }
    // The sheet may be deleted once it closes; a QPointer turns null then, where `sheet` would
    // dangle.
    QPointer<QDialog> alive(sheet);
    create->click();
    ASSERT_TRUE(spinUntil([&] { return alive.isNull() || !alive->isVisible(); }));
    // The second read comes 0.8 s after the sheet closed.
    ASSERT_TRUE(spinUntil([&] { return steps.size() >= 4; }));
    EXPECT_EQ(steps[3], "refresh");
    EXPECT_EQ(steps[0], "create \"cloudbr-666\" 666 en0");
    EXPECT_EQ(steps[1], "Created VLAN network \"cloudbr-666\"");
    EXPECT_EQ(steps[2], "refresh");
}

// The flag and the sheet must agree whichever side moves first: closing the sheet clears the flag,
// and clearing the flag closes the sheet.
TEST_F(NetworksViewsWidgets, TheSidebarsVLANFlagFollowsTheSheetThroughEachWayItCloses)
{
    makeWindow();
    SidebarView* sidebar = nullptr;
    for (auto* widget : window->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<SidebarView*>(widget)) sidebar = found;
    ASSERT_TRUE(sidebar);
    // Goes the user's way: button, popup, action. The popup is a visible QMenu under the sidebar,
    // waited for because it need not be up when click() returns. Gives null when no menu appears.
    const auto openFromTheMenu = [&]() -> QDialog* {
        sidebar->newItemButton()->click();
        QMenu* menu = nullptr;
        spinUntil([&] {
            for (auto* candidate : sidebar->findChildren<QMenu*>())
                if (candidate->isVisible()) menu = candidate;
            return menu != nullptr;
        });
        if (!menu) return nullptr;
        for (auto* action : menu->actions())
            if (action->text() == "New VLAN Interface…") action->trigger();
        menu->close();
        settle();
        return sidebar->createVLANSheet();
    };
    EXPECT_FALSE(sidebar->showCreateVLAN());

    // Cancel.
    QPointer<QDialog> first = openFromTheMenu();
    ASSERT_TRUE(first);
    EXPECT_TRUE(sidebar->showCreateVLAN());
    EXPECT_TRUE(first->isVisible());
    first->findChild<QPushButton*>("VLANCancel")->click();
    ASSERT_TRUE(spinUntil([&] { return first.isNull() || !first->isVisible(); }));
    EXPECT_FALSE(sidebar->showCreateVLAN());
    EXPECT_EQ(sidebar->createVLANSheet(), nullptr);

    // Chosen again, a new sheet opens; the window's close (Escape) closes it
    // as well.
    QPointer<QDialog> second = openFromTheMenu();
    ASSERT_TRUE(second);
    EXPECT_NE(second.data(), first.data());
    EXPECT_TRUE(sidebar->showCreateVLAN());
    // Goes round the sheet's buttons, so the flag has to follow the close itself and not a click
    // on Cancel.
    second->close();
    ASSERT_TRUE(spinUntil([&] { return second.isNull() || !second->isVisible(); }));
    EXPECT_FALSE(sidebar->showCreateVLAN());

    // Created: the sheet closes after the refresh, and the flag with it.
    QPointer<QDialog> third = openFromTheMenu();
    ASSERT_TRUE(third);
    // The name stays empty and the parent at its preselected en0, so a tag is enough for Create;
    // the recorded step shows the empty name passed on as it is.
    third->findChild<QLineEdit*>("VLANTag")->setText("12");
    third->findChild<QPushButton*>("VLANCreate")->click();
    ASSERT_TRUE(spinUntil([&] { return third.isNull() || !third->isVisible(); }));
    EXPECT_FALSE(sidebar->showCreateVLAN());
    // The second read, 0.8 s after the sheet closed.
    ASSERT_TRUE(spinUntil([&] { return steps.size() >= 4; }));
    EXPECT_EQ(steps[0], "create \"\" 12 en0");

    // Setting the flag opens the sheet, clearing it closes the sheet.
    sidebar->setShowCreateVLAN(true);
    settle();
    QPointer<QDialog> fourth = sidebar->createVLANSheet();
    ASSERT_TRUE(fourth);
    EXPECT_TRUE(fourth->isVisible());
    sidebar->setShowCreateVLAN(false);
    ASSERT_TRUE(spinUntil([&] { return fourth.isNull() || !fourth->isVisible(); }));
    EXPECT_FALSE(sidebar->showCreateVLAN());
    EXPECT_EQ(sidebar->createVLANSheet(), nullptr);
}

}  // namespace
}  // namespace corvane::app
