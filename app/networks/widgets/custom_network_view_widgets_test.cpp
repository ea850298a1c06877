// The custom network editor on the offscreen platform inside the main window
// as the program makes it: its tabs for a host-only and a shared network, the
// automatic save on a manual clock, a firewall rule with an invalid address,
// and pictures of each in both appearances.
#include <chrono>
#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QIcon>
#include <QImage>
#include <QTabBar>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/mainwindow/widgets/main_window.h"
#include "app/mainwindow/widgets/window_hooks.h"
#include "app/networks/custom_network_editor.h"
#include "app/networks/widgets/custom_network_view.h"
#include "app/testsupport/scripted_service.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "models/networks/custom_network_library.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/models/icons.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using widget_testing::saveScreenshot;
using widget_testing::settle;
using ui::Appearance;
using Mode = CustomNetworkConfig::NetworkMode;
// Light comes first and dark last, so a loop over this array leaves the application dark. The
// loops below are followed by a switch back to light, because the appearance belongs to the whole
// process and would carry into the next test.
constexpr Appearance kAppearances[] = {Appearance::light, Appearance::dark};

// Builds a network with DHCP and router advertisement on in either mode. NAT for IPv4 and IPv6 and
// the DNS proxy are switched on for a shared network alone; a host-only one keeps the defaults of
// CustomNetworkConfig for them.
CustomNetworkConfig network(const char* id, std::string name, Mode mode)
{
    CustomNetworkConfig config;
    // `id` has to be a well-formed UUID, since the parse result is dereferenced without a check.
    config.id = *UUID::parse(id);
    config.name = std::move(name);
    config.mode = mode;
    config.dhcpEnabled = true;
    config.routerAdvertisementEnabled = true;
    if (mode == Mode::shared) config.nat44Enabled = config.nat66Enabled = config.dnsProxyEnabled = true;
    return config;
}

// Stores two networks, loads them into a real VMLibrary and drives the editor through the main
// window. A test calls makeWindow(), selects a network, calls settle(), and may then use editor(),
// tabs() and the helpers built on them; before that there is no window to search. Changes are
// checked twice, in the widgets and in what CustomNetworkLibrary::loadNetworks() returns.
struct CustomNetworkViewWidgets : ::testing::Test {
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }

    // The far end for activity entries: tests wait for a "recordActivity" here to see that a save
    // was reported.
    testing::ScriptedService service;
    // A domain of the test's own, removed in TearDown() so that no setting reaches the next test.
    platform::UserDefaults defaults{"com.halvorn.corvane.network-editor-view-test"};
    std::unique_ptr<VMLibrary> library;
    // Declared after the library it is built on, so that member destruction, which runs in reverse
    // order, would also take the window first.
    std::unique_ptr<MainWindow> window;
    // The ids are fixed, while those of the rules and reservations are random. In the stored list
    // this network is at index 0 and `shared` at index 1, and the tests read loadNetworks() by
    // those positions.
    CustomNetworkConfig lab = network("6F1C2B3A-0000-4000-8000-000000000001", "Lab", Mode::hostOnly);
    CustomNetworkConfig shared = network("6F1C2B3A-0000-4000-8000-000000000002", "Office NAT", Mode::shared);
    // Read through the fixture at the time of the call, so a test can change it after the window
    // is made and the next query sees the new value.
    launchd::ServiceStatus helper = launchd::ServiceStatus::enabled;

    void SetUp() override
    {
        const auto bundle = std::filesystem::path(std::getenv("HOME")) / "Corvane.app";
        std::filesystem::create_directories(bundle / "Contents" / "Resources");
        // The target path is the same for every test, so the file is already there from the second
        // SetUp() on. Without overwrite_existing the copy would throw then.
        std::filesystem::copy_file(std::filesystem::path(CORVANE_APP_RESOURCES) / "AppIcon.svg",
                                   bundle / "Contents" / "Resources" / "AppIcon.svg",
                                   std::filesystem::copy_options::overwrite_existing);
        app_bundle_testing::setMainBundlePath(bundle);
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
        lab.ipv4Subnet = "192.168.20.0";
        lab.ipv4Mask = "255.255.255.0";
        NetworkPortForwardRule ssh;
        ssh.id = UUID::random();
        ssh.externalPort = 2222;
        ssh.internalAddress = "10.0.5.9";
        ssh.internalPort = 22;
        shared.portForwards = {ssh};
        DHCPReservation reservation;
        reservation.id = UUID::random();
        // The same address as the network card of the "Build Agent" machine below, so the
        // reservation belongs to a machine the library knows.
        reservation.macAddress = "52:54:00:00:00:01";
        reservation.ipAddress = "192.168.64.20";
        shared.dhcpReservations = {reservation};
        // Replaces the whole stored list instead of adding to it, so names and rules saved by an
        // earlier test are gone.
        CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) { networks = {lab, shared}; });
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.needsEULAAcceptance = [] { return false; };
        // Work handed to this hook is dropped, not delayed: nothing passed to it runs during a
        // test.
        environment.after = [](double, std::function<void()>) {};
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        environment.refreshFirewallStatus = [](bool) -> asio::awaitable<void> { co_return; };
        library = std::make_unique<VMLibrary>(std::move(environment));
        library->setConnectionPhase(ControlPlaneConnectionPhase::connected);
        LibraryRecord vm;
        vm.config.id = UUID::random();
        vm.config.name = "Build Agent";
        vm.config.macAddress = "52:54:00:00:00:01";
        // Both the mode and the id are set to tie the running machine to the shared network. The
        // footer test depends on this, as the restart note appears there because a machine uses
        // the network.
        vm.config.primaryNetworkMode = NICConfig::Mode::vmnet;
        vm.config.primaryNetworkID = shared.id;
        vm.state = runtime::VMRuntimeState::running;
        library->setRecords({vm});
        // Brings the list stored above into the library. A test that stores another list
        // afterwards has to repeat this call, as the one with the ready-made firewall rule does.
        library->reloadCustomNetworks();
    }
    void TearDown() override
    {
        // The window goes first because it was constructed on *library and its hook captures this
        // fixture.
        window.reset();
        // The task-history entries of the saves arrive before the library goes.
        dispatch::runUntilReady([]() -> asio::awaitable<void> { co_return; }(), 20s);
        library.reset();
        ui::IconLibrary::resetShared();
        app_bundle_testing::setMainBundlePath(std::nullopt);
        defaults.removeDomain();
        // A failed ASSERT leaves a test body at once, possibly while the appearance is dark.
        // TearDown() still runs, so the reset here covers that case too.
        widget_testing::setAppearance(Appearance::light);
    }

    // Fixed answers in place of the machine's own, which keeps the uplink list and the pictures
    // independent of the host. registerAdminHelper stays empty, and calling an empty std::function
    // throws std::bad_function_call, so a test that reaches the registration must fill it first.
    CustomNetworkViewServices services()
    {
        CustomNetworkViewServices services;
        services.uplinkInterfaces = [] {
            return std::vector<std::pair<std::string, std::string>>{{"en0", "Ethernet"}, {"en1", "Wi-Fi"}};
        };
        services.helperStatus = [this] { return helper; };
        // Reports every process id as gone.
        services.processExists = [](std::int32_t) { return false; };
        return services;
    }
    // Leaves the window on the networks category with nothing selected by the test yet. A test
    // that needs a manual clock or another stored list has to set it up before this call.
    MainWindow& makeWindow()
    {
        MainWindowHooks hooks;
        // Hands the window a factory, so the editor gets this fixture's services while the window
        // still decides when to make it and under which parent.
        hooks.networks.customNetworkDetail = [this](VMLibrary& l, QWidget* parent) {
            return makeCustomNetworkDetailView(l, parent, services());
        };
        window = std::make_unique<MainWindow>(*library, std::move(hooks));
        window->resize(1280, 1000);
        window->show();
        library->setSidebarCategory(SidebarCategory::networks);
        settle();
        return *window;
    }
    // Searched anew on each call instead of kept, so a pane that was replaced is not used through
    // an old pointer. Gives null when no editor is shown; tabs(), selectTab() and status()
    // dereference the result and need one.
    QWidget* editor() const { return window->findChild<QWidget*>("CustomNetworkDetailView"); }
    QTabBar* tabs() const { return editor()->findChild<QTabBar*>("NetworkTabs"); }
    std::vector<std::string> tabTitles() const
    {
        std::vector<std::string> titles;
        for (int i = 0; i < tabs()->count(); ++i) titles.push_back(tabs()->tabText(i).toStdString());
        return titles;
    }
    // Goes by the visible title, because positions differ: "Reservations" is at index 3 for the
    // host-only network and at 4 for the shared one, which has "Port Forwarding" before it. A
    // title that matches no tab leaves the current one in place.
    void selectTab(const char* title)
    {
        for (int i = 0; i < tabs()->count(); ++i)
            if (tabs()->tabText(i) == title) tabs()->setCurrentIndex(i);
        settle();
    }
    std::string status() const
    {
        auto* label = editor()->findChild<QLabel*>("SaveStatus");
        // A missing label reads as an empty text, so a comparison fails with a message instead of
        // crashing.
        return label ? label->text().toStdString() : std::string();
    }
    // Saves the window as it stands in light and then dark and returns to light. The settle()
    // after each switch lets the new colours be applied before the picture is taken.
    void pictures(const std::string& name)
    {
        for (const auto appearance : kAppearances) {
            widget_testing::setAppearance(appearance);
            settle();
            saveScreenshot(window.get(), "networks", name, appearance);
        }
        widget_testing::setAppearance(Appearance::light);
        settle();
    }
};

TEST_F(CustomNetworkViewWidgets, AHostOnlyNetworkHasThreeTabsAndItsAddressingFields)
{
    makeWindow();
    library->setSelectedNetworkID(VMLibrary::customNetworkSelection(lab.id));
    settle();
    ASSERT_NE(editor(), nullptr);
    lab.dhcpEnabled = true;
    EXPECT_EQ(tabTitles(), (std::vector<std::string>{"General", "Services", "Firewall", "Reservations"}));
    EXPECT_NE(editor()->findChild<QLineEdit*>("IPv4 Subnet"), nullptr);
    EXPECT_NE(editor()->findChild<QWidget*>("SubnetNote"), nullptr);
    // The uplink belongs to shared networks: the same lookup must find nothing here and a combo
    // box in the shared network's test.
    EXPECT_EQ(editor()->findChild<QComboBox*>("UplinkInterface"), nullptr);
    pictures("editor-host-only-general");
    selectTab("Services");
    EXPECT_EQ(editor()->findChild<QCheckBox*>("DNS Proxy"), nullptr);
    EXPECT_NE(editor()->findChild<QCheckBox*>("IPv6 Router Advertisement"), nullptr);
    pictures("editor-host-only-services");
    selectTab("Firewall");
    pictures("editor-host-only-firewall");
    selectTab("Reservations");
    pictures("editor-host-only-reservations");
}

// The tabs' symbols follow the appearance: dark on light, light on dark.
TEST_F(CustomNetworkViewWidgets, TheTabSymbolsFollowTheAppearance)
{
    makeWindow();
    library->setSelectedNetworkID(VMLibrary::customNetworkSelection(lab.id));
    settle();
    ASSERT_NE(editor(), nullptr);
    // The mean lightness of a symbol's drawn pixels.
    const auto lightness = [](const QIcon& icon) {
        // The icon is drawn at a fixed size and converted to a format with an alpha channel, which
        // the loop needs to tell the symbol from its transparent surroundings.
        const QImage image = icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
        double sum = 0;
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Pixels less than about half opaque, of 255, are left out: the empty ground and
                // the faint edge would otherwise pull the mean away from the symbol's own colour.
                if (pixel.alpha() < 128) continue;
                sum += pixel.lightnessF();
                ++drawn;
            }
        // -1 lies outside the 0 to 1 range of lightnessF(), so it can't be mistaken for a black
        // symbol, whose mean is 0. A null icon ends here as well, as its image has no pixels to
        // visit.
        return drawn ? sum / drawn : -1.0;
    };
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        settle();
        // Without any tab the loop below would check nothing and the test would pass.
        ASSERT_GT(tabs()->count(), 0);
        for (int i = 0; i < tabs()->count(); ++i) {
            const double shown = lightness(tabs()->tabIcon(i));
            ASSERT_GE(shown, 0.0) << tabs()->tabText(i).toStdString() << " has no symbol";
            // The two limits leave a gap on purpose wide enough to reject a mid grey: a mean of
            // 0.5 fails in both appearances.
            if (appearance == Appearance::dark)
                EXPECT_GT(shown, 0.6) << tabs()->tabText(i).toStdString();
            else
                EXPECT_LT(shown, 0.4) << tabs()->tabText(i).toStdString();
        }
    }
    widget_testing::setAppearance(Appearance::light);
    settle();
}

TEST_F(CustomNetworkViewWidgets, ASharedNetworkHasFiveTabsAndAnInvalidRuleIsFlagged)
{
    makeWindow();
    library->setSelectedNetworkID(VMLibrary::customNetworkSelection(shared.id));
    settle();
    EXPECT_EQ(tabTitles(),
              (std::vector<std::string>{"General", "Services", "Firewall", "Port Forwarding", "Reservations"}));
    auto* uplink = editor()->findChild<QComboBox*>("UplinkInterface");
    ASSERT_NE(uplink, nullptr);
    // The entry for no particular interface stands before those from uplinkInterfaces, so "en0"
    // and "en1" can't be at index 0.
    EXPECT_EQ(uplink->itemText(0).toStdString(), "Default Route");
    pictures("editor-shared-general");
    selectTab("Services");
    pictures("editor-shared-services");
    selectTab("Port Forwarding");
    // The labels are matched by their text, and the flags are only ever raised, so neither the
    // order of the labels nor other labels in the editor matter.
    auto labels = editor()->findChildren<QLabel*>();
    bool host = false, guest = false;
    for (auto* label : labels) {
        host = host || label->text() == "host :2222";
        guest = guest || label->text() == "10.0.5.9:22";
    }
    EXPECT_TRUE(host && guest);
    pictures("editor-shared-port-forwarding");
    selectTab("Reservations");
    pictures("editor-shared-reservations");
    selectTab("Firewall");
    // The steps from here on change the network, so the pictures taken above show it as SetUp()
    // stored it.
    editor()->findChild<QCheckBox*>("EnableFirewall")->setChecked(true);
    settle();
    // SetUp() gives the network no rules, so the address field and the warning looked up below
    // belong to the rule this click adds.
    editor()->findChild<QPushButton*>("AddRule")->click();
    settle();
    auto* cidr = editor()->findChild<QLineEdit*>("RemoteCIDR");
    ASSERT_NE(cidr, nullptr);
    EXPECT_EQ(cidr->placeholderText().toStdString(), "Destination CIDR (any)");
    cidr->setFocus();
    QTest::keyClicks(cidr, "example.com");
    // Tab moves the focus out of the field and so ends its editing; the warning is looked for
    // after that. "example.com" is a host name, not an address with a prefix length.
    QTest::keyClick(cidr, Qt::Key_Tab);
    settle();
    auto* warning = editor()->findChild<QLabel*>("RuleWarning");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->toolTip().toStdString(), std::string(kInvalidCIDRTooltip));
    pictures("editor-shared-firewall-invalid-cidr");
}

TEST_F(CustomNetworkViewWidgets, TypingANameSavesOnce700msAfterTheLastKey)
{
    // Installed before the window is made, so that the editor's save delay is measured on it. Time
    // then passes only through advance(), and the test needs no real waiting for the delay.
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    makeWindow();
    library->setSelectedNetworkID(VMLibrary::customNetworkSelection(lab.id));
    settle();
    auto* name = editor()->findChild<QLineEdit*>("NetworkName");
    ASSERT_NE(name, nullptr);
    name->setFocus();
    name->selectAll();
    QTest::keyClicks(name, "Lab 2");
    settle();
    // Five keys were typed and no time has passed on the clock, so the editor shows the pending
    // save while the stored name is still the old one.
    EXPECT_EQ(status(), "Saving…");
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks()[0].name, "Lab");
    // Exactly the delay after the last key, which must be enough for the save.
    clock->advance(700ms);
    settle();
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks()[0].name, "Lab 2");
    EXPECT_TRUE(status().starts_with("Saved "));
    // An empty name is never written.
    name->selectAll();
    QTest::keyClick(name, Qt::Key_Backspace);
    settle();
    EXPECT_EQ(status(), std::string(kEmptyNameWarning));
    // Longer than the 700 ms delay, so a save left pending by the Backspace would have run by now.
    // The stored name must still be "Lab 2".
    clock->advance(800ms);
    settle();
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks()[0].name, "Lab 2");
    // The activity entry reaches the service through the main loop and not by advancing the manual
    // clock, so it is awaited separately, for up to 20 seconds.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.received("recordActivity").size() >= 1; }, 20s));
}

// The save status's colour is its own after every change: secondary for
// "Saving…" and "Saved <time>", orange for the empty-name warning, never one
// tinted by the status before it.
TEST_F(CustomNetworkViewWidgets, TheSaveStatusKeepsItsOwnColourThroughEveryChange)
{
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    makeWindow();
    library->setSelectedNetworkID(VMLibrary::customNetworkSelection(lab.id));
    settle();
    auto* name = editor()->findChild<QLineEdit*>("NetworkName");
    ASSERT_NE(name, nullptr);
    name->setFocus();
    const auto colour = [&] { return editor()->findChild<QLabel*>("SaveStatus")->palette().color(QPalette::WindowText); };
    // Both colours are resolved from the window's palette as it is now, so they are valid for
    // comparison only while the appearance doesn't change. This test leaves it alone.
    const QColor secondary = ui::namedColour(ui::NamedColour::secondaryLabel, window->palette());
    const QColor orange = ui::namedColour(ui::NamedColour::systemOrange, window->palette());
    // The first round begins with the editor freshly opened, the second and third with the orange
    // warning left by the round before. It is in those that a tint carried over into "Saving…"
    // would show.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        name->selectAll();
        // The number makes the name differ from the stored one in every round, "Lab 1", "Lab 2",
        // "Lab 3", so there is a real change to save each time.
        QTest::keyClicks(name, "Lab " + QString::number(round));
        settle();
        EXPECT_EQ(status(), "Saving…");
        // The message prints the colour with its alpha, since two colours may differ in that
        // alone.
        EXPECT_EQ(colour(), secondary) << colour().name(QColor::HexArgb).toStdString();
        clock->advance(700ms);
        settle();
        EXPECT_TRUE(status().starts_with("Saved ")) << status();
        EXPECT_EQ(colour(), secondary) << colour().name(QColor::HexArgb).toStdString();
        name->selectAll();
        QTest::keyClick(name, Qt::Key_Backspace);
        settle();
        EXPECT_EQ(status(), std::string(kEmptyNameWarning));
        EXPECT_EQ(colour(), orange) << colour().name(QColor::HexArgb).toStdString();
    }
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.received("recordActivity").size() >= 1; }, 20s));
}

// A click on `widget` and keys typed, sent to its window as the desktop
// sends a person's: the window finds the widget under the pointer and the
// keys go to whatever has the focus.
void clickInWindow(QWidget* widget)
{
    // Aimed at the top-level QWindow, which exists once the window has been shown. The widget's
    // centre is converted to that window's coordinates, so a widget lying over that point would
    // receive the click instead.
    QWidget* top = widget->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, widget->mapTo(top, widget->rect().center()));
}
void typeInWindow(QWidget* window, const char* text)
{
    // Sends the characters one at a time, and each goes to the widget focused at that moment. A
    // focus change midway would split the text between two fields. Plain ASCII text is expected,
    // as every char is sent as a key of its own.
    for (const char* key = text; *key; ++key) QTest::keyClick(window->windowHandle(), *key);
}

TEST_F(CustomNetworkViewWidgets, AClickFromARulesAddressIntoItsPortsKeepsTheTypingThere)
{
    // A rule without an address or ports, so whatever the two fields hold at the end came from the
    // typing below.
    FirewallRule rule;
    rule.id = UUID::random();
    rule.direction = FirewallRule::Direction::outbound;
    rule.action = FirewallRule::Action::deny;
    rule.proto = FirewallRule::Proto::tcp;
    shared.firewall = NetworkFirewallPolicy{};
    shared.firewall->enabled = true;
    shared.firewall->rules = {rule};
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) { networks = {lab, shared}; });
    library->reloadCustomNetworks();
    makeWindow();
    window->activateWindow();
    // Keyboard focus is given to widgets of the active window, and QApplication::focusWidget() is
    // null without one, so the clicks have to wait for the activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    library->setSelectedNetworkID(VMLibrary::customNetworkSelection(shared.id));
    settle();
    selectTab("Firewall");
    // Looks the field up again each time, as an edit may rebuild the rule's row and leave an old
    // pointer dangling. There is one rule, so the name matches one field.
    const auto field = [&](const char* name) { return editor()->findChild<QLineEdit*>(name); };
    ASSERT_NE(field("RemoteCIDR"), nullptr);
    clickInWindow(field("RemoteCIDR"));
    typeInWindow(window.get(), "10.0.0.0/8");
    settle();
    // One click does two things: it ends the editing of the address and moves the focus to the
    // ports. The settle() that follows lets the editor react to the finished address before the
    // first digit is typed, so a reaction that takes the focus away is caught.
    clickInWindow(field("Ports"));
    settle();
    typeInWindow(window.get(), "443");
    settle();
    // The sidebar's search field is recognised by its placeholder. It has to be found, or the
    // check that it stayed empty would have nothing to look at.
    QLineEdit* search = nullptr;
    for (auto* edit : window->findChildren<QLineEdit*>())
        if (edit->placeholderText() == "Search Networks") search = edit;
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(search->text().toStdString(), "") << "the keys went to the sidebar";
    auto* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused, field("Ports")) << focused->objectName().toStdString();
    EXPECT_EQ(field("Ports")->text().toStdString(), "443");
    EXPECT_EQ(field("RemoteCIDR")->text().toStdString(), "10.0.0.0/8");
    // The auto-save writes both.
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] {
            // Read afresh on every pass, with the sizes and the optional firewall tested before
            // they are used. This test runs on the ordinary clock, so the save comes after its
            // real delay.
            const auto stored = CustomNetworkLibrary::loadNetworks();
            return stored.size() == 2 && stored[1].firewall && stored[1].firewall->rules.size() == 1 &&
                   stored[1].firewall->rules[0].ports == "443";
        },
        20s));
    // The address was entered before the ports, so a stored list that has "443" must have the
    // address too.
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks()[1].firewall->rules[0].remoteCIDR, "10.0.0.0/8");
}

// Whether `widget` lies whole inside `window` and is at least as wide as it
// asks to be (a wrapping label as tall as its text needs at its width).
::testing::AssertionResult whole(QWidget* widget, QWidget* window)
{
    // Null and hidden widgets fail here, so callers may pass the result of a lookup directly. Of
    // several defects the first one found is reported.
    if (!widget || !widget->isVisible()) return ::testing::AssertionFailure() << "not shown";
    const QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
    if (!window->rect().contains(area))
        return ::testing::AssertionFailure() << widget->objectName().toStdString() << " at " << area.x() << ","
                                             << area.y() << " " << area.width() << "x" << area.height()
                                             << " leaves the window of width " << window->width();
    auto* label = qobject_cast<QLabel*>(widget);
    // A wrapping label may be narrower than its size hint, because it can take more lines. It is
    // judged by height instead: at its present width it must be at least as tall as
    // heightForWidth() says.
    if (label && label->wordWrap()) {
        if (widget->height() < widget->heightForWidth(widget->width()))
            return ::testing::AssertionFailure() << "cut to " << widget->height() << " of "
                                                 << widget->heightForWidth(widget->width());
    } else if (widget->width() < widget->sizeHint().width()) {
        return ::testing::AssertionFailure() << widget->objectName().toStdString() << " squeezed to "
                                             << widget->width() << " of " << widget->sizeHint().width();
    }
    return ::testing::AssertionSuccess();
}

TEST_F(CustomNetworkViewWidgets, TheFootersButtonAndStatusAreWholeInAWindow860Wide)
{
    // The editor alone in a window of 860 points, a VM on its network (so the
    // restart note shows), with each of the footer's longer texts.
    std::unique_ptr<QWidget> editor(makeCustomNetworkDetailView(*library, nullptr, services()));
    // No main window is made in this test, so the fixture's helpers can't be used, and the local
    // `editor` hides the one of that name. Having no parent, the pane is owned by the unique_ptr
    // and destroyed at the end of the body, before TearDown() releases the library.
    editor->resize(860, 640);
    editor->show();
    library->setSelectedNetworkID(VMLibrary::customNetworkSelection(shared.id));
    settle();
    // The order is part of the contract: the checks below use 0 for the button, 1 for the note and
    // 2 for the status.
    const auto footer = [&] {
        return std::vector<QWidget*>{editor->findChild<QPushButton*>("DeleteNetwork"),
                                     editor->findChild<QLabel*>("RestartNote"), editor->findChild<QLabel*>("SaveStatus")};
    };
    for (auto* widget : footer()) ASSERT_NE(widget, nullptr);
    // The status is left out until the name has been emptied below, as whole() also fails for a
    // label that isn't shown.
    EXPECT_TRUE(whole(footer()[0], editor.get()));
    EXPECT_TRUE(whole(footer()[1], editor.get()));
    EXPECT_EQ(static_cast<QPushButton*>(footer()[0])->text().toStdString(), "Delete Network");

    // An empty name: the longest status.
    auto* name = editor->findChild<QLineEdit*>("NetworkName");
    ASSERT_NE(name, nullptr);
    name->setFocus();
    name->selectAll();
    QTest::keyClick(name, Qt::Key_Delete);
    QTest::keyClick(name, Qt::Key_Tab);
    settle();
    ASSERT_EQ(editor->findChild<QLabel*>("SaveStatus")->text().toStdString(),
              "Name can't be empty — changes aren't being saved.");
    for (auto* widget : footer()) EXPECT_TRUE(whole(widget, editor.get()));
    // The note stays between the button and the status.
    const auto left = [&](QWidget* widget) { return widget->mapTo(editor.get(), QPoint(0, 0)).x(); };
    // Compares a right edge with the next left edge, both in the pane's coordinates. A button at x
    // 20 and 120 wide ends at 140, so the note would have to start at 141 or later; touching
    // counts as a failure.
    EXPECT_LT(left(footer()[0]) + footer()[0]->width(), left(footer()[1]));
    EXPECT_LT(left(footer()[1]) + footer()[1]->width(), left(footer()[2]));
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        settle();
        // Measured again after each switch, since a new appearance may bring a new layout.
        for (auto* widget : footer()) EXPECT_TRUE(whole(widget, editor.get()));
        saveScreenshot(editor.get(), "networks", "editor-860-footer", appearance);
    }
    widget_testing::setAppearance(Appearance::light);
    settle();
}

}  // namespace
}  // namespace corvane::app
