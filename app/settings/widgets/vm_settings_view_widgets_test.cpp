// The settings editor on the offscreen platform, against the scripted
// service: every section of a Linux and a macOS VM, the running banner, the
// resize popover, the Add Disk sheet, the disk deletion, the NVRAM list and
// the Save preview, with pictures of each in both appearances.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QToolButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/foundation/app_bundle.h"
#include "app/library/vm_actions_fixture.h"
#include "models/config/stored_password.h"
#include "app/settings/nvram_section.h"
#include "app/settings/vm_settings_sheet.h"
#include "app/settings/widgets/vm_settings_view.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/popover.h"
#include "platform/ui/sheet.h"
#include "protocol/payloads/vm_payloads.h"

namespace corvane::app {
namespace {

using namespace action_testing;
using widget_testing::saveScreenshot;
using widget_testing::settle;
using widget_testing::spinUntil;
using ui::Appearance;
// Light comes first and dark last, so a loop over this leaves the application dark. The loops here
// therefore set light again once they are done, and a new one has to do the same or the next test
// starts dark.
constexpr Appearance kAppearances[] = {Appearance::light, Appearance::dark};

// Each test starts with two stopped VMs in the library: linuxVM() under kVM and macVM() under
// kTemplate. A test that needs another state sets it before it opens a view, or after it to see an
// open view follow the change.
struct SettingsViewWidgets : ::testing::Test, VMActions {
    // Qt widgets can't exist without an application object, so one is made for the whole suite
    // before its first test and destroyed after its last. No widget may outlive a test, which
    // TearDown() sees to.
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }

    // Owns the views: each is made as a descendant of this window, so the raw pointers the tests
    // hold are good only until the window is reset or the view is deleted.
    std::unique_ptr<QWidget> window;

    void SetUp() override
    {
        const auto bundle = std::filesystem::path(std::getenv("HOME")) / "Corvane.app";
        const auto icons = bundle / "Contents" / "Resources" / "Icons";
        // Runs again for each test of the suite. An existing folder is no error here, and
        // overwrite_existing below lets the same files be copied over those of the test before; a
        // plain copy_file would fail on them.
        std::filesystem::create_directories(icons);
        // The bundle's folder as the build fills it: the interface's symbols
        // beside the guests' icons.
        for (const auto& entry : std::filesystem::directory_iterator(CORVANE_UI_ICONS_DIR))
            if (entry.path().extension() == ".svg")
                std::filesystem::copy_file(entry.path(), icons / entry.path().filename(),
                                           std::filesystem::copy_options::overwrite_existing);
        // The bundle path leads to the copied folder, where symbols and guest icons lie side by
        // side, while the shared icon library reads the source folder directly. Both are set
        // before a test makes its view.
        app_bundle_testing::setMainBundlePath(bundle);
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
        listedState = "stopped";
        library->setRecords({recordOf(linuxVM(), VMRuntimeState::stopped), recordOf(macVM(), VMRuntimeState::stopped)});
        CustomNetworkConfig lab;
        // The same identifier as the networkID of the additional NIC in linuxVM(), so that NIC
        // names a network the library holds. Change both together.
        lab.id = *UUID::parse("6F1C2B3A-0000-4000-8000-000000000001");
        lab.name = "Lab";
        library->setCustomNetworks({lab});
        window = std::make_unique<QWidget>();
        window->resize(980, 720);
        // A layout constructed with a widget installs itself there and belongs to it. open() and
        // the tests with tabs reach it through window->layout(), and without margins the view gets
        // the window's full size.
        new QVBoxLayout(window.get());
        window->layout()->setContentsMargins(0, 0, 0, 0);
        // Shown before a view is added, because isVisible() is true only when the parents are
        // shown too, and several tests ask for it.
        window->show();
    }
    // The views were made with a reference to the library, so they go with their window while the
    // library is still there. What their deletion leaves queued is handled before the next test
    // begins.
    void TearDown() override
    {
        window.reset();
        settle();
    }

    // Makes a new configuration at each call. The image, the NIC, the forwards, the folder and the
    // USB device get random identifiers, so two calls never compare equal; tests compare the draft
    // with the sheet's loadedConfig() instead. Several values are expected word for word further
    // down, so a change here can break a test far away.
    static VMConfig linuxVM()
    {
        VMConfig config;
        config.id = idOf(kVM);
        config.name = "Debian Dev";
        config.os = OSKind::linux;
        // AHiddenTabWaitsAndCatchesUpWhenShown expects this 2 before it stores a 3.
        config.cpuCount = 2;
        config.memoryMB = 4096;
        // TheResizePopover types a 0 behind this size and counts on 640.
        config.diskSizeGB = 64;
        config.diskFormat = DiskFormat::asif;
        config.macAddress = "02:00:5e:10:00:01";
        // One line of text, to which the typing test appends with the End key; it expects these
        // words followed by its own.
        config.notes = "Build box for the arm64 images.";
        CloudInitConfig cloud;
        cloud.instanceID = "i-0123456789abcdef0123456789abcdef";
        cloud.hostname = "debian-dev";
        cloud.username = "dev";
        cloud.uid = 501;
        cloud.installGuestAgent = true;
        cloud.containerRuntime = ContainerRuntime::docker;
        cloud.sshAuthorizedKeys = {"ssh-ed25519 AAAA#not-a-key laptop"};
        cloud.userData = "#cloud-config\npackages: [git]\n";
        config.cloudInit = cloud;
        DiskAttachment data;
        data.id = *UUID::parse("D15C0000-0000-4000-8000-000000000001");
        data.fileName = "data.img";
        data.sizeGB = 64;
        data.format = DiskFormat::raw;
        data.cachingPolicy = DiskCachingPolicy::cached;
        data.synchronizationPolicy = DiskSynchronizationPolicy::none;
        config.additionalDisks = {data};
        StorageImageAttachment image;
        image.id = UUID::random();
        image.path = "/Users/test/Downloads/tools.iso";
        image.readOnly = true;
        image.bus = StorageBus::usb;
        config.storageImages = {image};
        config.installerPath = "/Users/test/Downloads/debian-13.1.0-arm64-netinst.iso";
        NICConfig nic;
        nic.id = UUID::random();
        nic.macAddress = "02:00:5e:10:00:02";
        nic.mode = NICConfig::Mode::vmnet;
        nic.networkID = *UUID::parse("6F1C2B3A-0000-4000-8000-000000000001");
        config.additionalNICs = {nic};
        PortForwardConfig ssh;
        ssh.id = UUID::random();
        ssh.name = "SSH";
        ssh.hostAddress = "127.0.0.1";
        ssh.hostPort = 2222;
        ssh.guestPort = 22;
        // Copies the first forward and then sets what differs. The identifier has to be among
        // that, or both forwards would share one. The first listens on the loopback address only,
        // the second on all of the host's IPv4 addresses.
        PortForwardConfig web = ssh;
        web.id = UUID::random();
        web.name = "Web";
        web.hostAddress = "0.0.0.0";
        web.hostPort = 8080;
        web.guestPort = 80;
        // The order counts: TheSavePreviewAndSaving drops the last entry, so Web goes and SSH
        // stays.
        config.portForwards = {ssh, web};
        SharedFolder folder;
        folder.id = UUID::random();
        folder.tag = "src";
        folder.hostPath = "/Users/test/src";
        folder.guestPath = "/Users/test/src";
        config.sharedFolders = {folder};
        USBDeviceConfig key;
        key.id = UUID::random();
        key.name = "YubiKey 5C";
        config.usbPassthroughDevices = {key};
        return config;
    }
    // Stored under kTemplate, yet isTemplate isn't set here: in these tests it is an ordinary
    // macOS VM. Its display gets a new random identifier at each call.
    static VMConfig macVM()
    {
        VMConfig config;
        config.id = idOf(kTemplate);
        config.name = "Sonoma";
        config.os = OSKind::macOS;
        config.cpuCount = 4;
        config.memoryMB = 8192;
        config.diskSizeGB = 80;
        config.diskFormat = DiskFormat::asif;
        config.macAddress = "02:00:5e:10:00:03";
        config.gpuAcceleration = true;
        DisplayConfig second;
        second.id = UUID::random();
        second.widthInPixels = 1920;
        second.heightInPixels = 1080;
        second.pixelsPerInch = 144;
        // The one extra display is what shows as "Display 2" in the Display section.
        config.additionalDisplays = {second};
        MacProvisioningConfig setup;
        setup.fullName = "Test User";
        setup.username = "test";
        setup.password = "secret";
        setup.logsInAutomatically = true;
        config.macProvisioning = setup;
        return config;
    }

    // Adds the view to the window's layout and leaves earlier ones in place, so a test that opens
    // several has them share the window's height. Lookups start from the returned view and so
    // don't mix them up.
    QWidget* open(const char* id)
    {
        auto* view = makeVMSettingsView(*library, id, window.get());
        window->layout()->addWidget(view);
        // A widget added to the layout of a visible window is shown from the event loop, not
        // within addWidget(), so the view is neither visible nor laid out before this.
        settle();
        return view;
    }
    // Chooses the section through the editor's model, not by a click in the list, and lets the
    // rows be made before the caller looks for them. The view has to come from
    // makeVMSettingsView() with a VM the library holds, since the sheet isn't checked for null.
    void show(QWidget* view, SettingsSection section)
    {
        settingsSheetOf(view)->select(section);
        settle();
    }
    // Both appearances; every text whole.
    void picture(QWidget* view, const std::string& name)
    {
        for (const auto appearance : kAppearances) {
            widget_testing::setAppearance(appearance);
            settle();
            // Compared with an empty list instead of asking for its size, so a failure prints
            // which texts are cut. Only the view is checked, while the picture below takes in the
            // whole window.
            EXPECT_EQ(widget_testing::cutLabels(view), std::vector<std::string>{}) << name;
            const auto file = saveScreenshot(window.get(), "settings", name, appearance);
            EXPECT_TRUE(std::filesystem::exists(file));
        }
        widget_testing::setAppearance(Appearance::light);
        settle();
    }
    // Searches all descendants by object name. The result is null when no widget has the name and
    // also when the one that has it isn't a T. With several matches only one comes back, so tests
    // that may meet more than one use findChildren() and a visibility check.
    template <class T = QWidget>
    T* find(QWidget* view, const char* name)
    {
        return view->findChild<T*>(name);
    }
};

// The tab opens at the top of its section at once, also when it was left
// scrolled down (to the notes the user typed): the page behind another
// tab, as the VM page holds it, changed meanwhile or not.
TEST_F(SettingsViewWidgets, TheTabOpensAtTheTopWhereverItWasLeft)
{
    // Lower than the 720 of SetUp() so that the section doesn't fit and has something to scroll;
    // the assertion in the loop fails if it ever fits.
    window->resize(980, 420);
    auto* tabs = new QStackedWidget(window.get());
    window->layout()->addWidget(tabs);
    auto* overview = new QPushButton("Overview", tabs);
    tabs->addWidget(overview);
    // Made here and not with open(), which would put the view straight into the window's layout
    // instead of behind a tab.
    auto* view = makeVMSettingsView(*library, kVM, tabs);
    tabs->addWidget(view);
    tabs->setCurrentWidget(view);
    settle();
    // Looks the scroll area up at each call, so the answer holds even if the editor has made its
    // form again since the last one.
    const auto scrolled = [&] { return find<QScrollArea>(view, "SettingsForm")->verticalScrollBar()->value(); };
    EXPECT_EQ(scrolled(), 0);
    // The first round leaves the library alone; the second changes the VM's state while the tab is
    // hidden, so that showing it again also has an update to catch up on. The trace tells which
    // round failed.
    for (const bool changedMeanwhile : {false, true}) {
        SCOPED_TRACE(changedMeanwhile);
        auto* bar = find<QScrollArea>(view, "SettingsForm")->verticalScrollBar();
        bar->setValue(bar->maximum());
        ASSERT_GT(scrolled(), 0) << "the page fits: nothing to scroll";
        tabs->setCurrentWidget(overview);
        settle();
        if (changedMeanwhile) {
            // Changes the record but not its configuration.
            library->setRecordState(idOf(kVM), VMRuntimeState::error);
            settle();
        }
        tabs->setCurrentWidget(view);
        // Asked before the event loop runs: a page that appears scrolled and jumps to the top a
        // moment later fails here. The same check after settle() catches a late layout or focus
        // change that scrolls it down again.
        EXPECT_EQ(scrolled(), 0) << "as the tab is shown";
        settle();
        EXPECT_EQ(scrolled(), 0) << "once the page has settled";
    }
    // Rows made again while the tab shows (the stored configuration
    // changed elsewhere) keep the user's place.
    auto* bar = find<QScrollArea>(view, "SettingsForm")->verticalScrollBar();
    bar->setValue(bar->maximum());
    const int place = scrolled();
    // A copy, so the library sees nothing until setRecords() hands it back. The macOS VM goes
    // along because the call takes the whole list.
    auto changed = *library->record(idOf(kVM));
    changed.config.cpuCount = 3;
    library->setRecords({changed, recordOf(macVM(), VMRuntimeState::stopped)});
    settle();
    // More than one slider may carry the name, so only one that shows counts. With none the value
    // stays 0 and the check for 3 fails.
    int cpu = 0;
    for (auto* slider : view->findChildren<QSlider*>("CPU"))
        if (slider->isVisibleTo(view)) cpu = slider->value();
    EXPECT_EQ(cpu, 3) << "the rows were made again";
    EXPECT_EQ(scrolled(), place);
}

// Behind another tab the editor does nothing for the library's changes (the
// state refresh notifies every 5 s); shown again, it shows what changed
// meanwhile: the running banner and the stored configuration's new value.
TEST_F(SettingsViewWidgets, AHiddenTabWaitsAndCatchesUpWhenShown)
{
    auto* tabs = new QStackedWidget(window.get());
    window->layout()->addWidget(tabs);
    auto* overview = new QPushButton("Overview", tabs);
    tabs->addWidget(overview);
    auto* view = makeVMSettingsView(*library, kVM, tabs);
    tabs->addWidget(view);
    tabs->setCurrentWidget(view);
    settle();
    const auto cpuShown = [&] {
        for (auto* slider : view->findChildren<QSlider*>("CPU"))
            if (slider->isVisibleTo(view)) return slider->value();
        return 0;
    };
    ASSERT_EQ(cpuShown(), 2);
    EXPECT_FALSE(find(view, "RunningBanner"));
    // A QPointer turns null when its widget is deleted. That is how the check after the library's
    // change can tell rows left alone from rows made again.
    QPointer<QWidget> rows = find(view, "SectionRows");
    ASSERT_TRUE(rows);

    tabs->setCurrentWidget(overview);
    settle();
    auto changed = *library->record(idOf(kVM));
    changed.config.cpuCount = 3;
    // State and configuration change in a single update, so one return to the tab has to bring
    // both the banner and the new CPU count.
    changed.state = VMRuntimeState::running;
    library->setRecords({changed, recordOf(macVM(), VMRuntimeState::stopped)});
    settle();
    EXPECT_FALSE(find(view, "RunningBanner")) << "the hidden tab drew the banner";
    EXPECT_TRUE(rows) << "the hidden tab made its rows again";

    tabs->setCurrentWidget(view);
    settle();
    EXPECT_TRUE(find(view, "RunningBanner"));
    EXPECT_EQ(cpuShown(), 3);
}

// Walks through all sections of a stopped VM. The guard's absence and the enabled resize button at
// the end are the counterpart of TheRunningBannerAndTheGuard, where the VM runs.
TEST_F(SettingsViewWidgets, EverySectionOfALinuxVM)
{
    auto* view = open(kVM);
    auto* list = find<QListWidget>(view, "SectionList");
    ASSERT_TRUE(list);
    // One more than the macOS VM shows in EverySectionOfAMacOSVM, which has 6. A new section
    // changes these counts.
    EXPECT_EQ(list->count(), 7);
    for (const auto section : allSettingsSections) {
        show(view, section);
        picture(view, "linux-" + std::string(sectionTitle(section)));
    }
    show(view, SettingsSection::storage);
    EXPECT_TRUE(find(view, "DiskGuard") == nullptr);
    EXPECT_TRUE(find(view, "ResizeBootDisk")->isEnabled());
    show(view, SettingsSection::cloudInit);
    // The cloud-init values in linuxVM() raise at least one warning, so editing them there can
    // make this fail.
    EXPECT_TRUE(find(view, "Warning"));
}

// The icon row offers the guests' icons only, never the symbols that share
// their folder, and the General section keeps the pane's width.
TEST_F(SettingsViewWidgets, TheIconRowOffersTheGuestIconsAndTheSectionFitsThePane)
{
    window->resize(1280 - 260, 720);
    auto* view = open(kVM);
    show(view, SettingsSection::general);
    auto* picker = find(view, "GuestIconPicker");
    ASSERT_TRUE(picker);
    std::vector<std::string> offered;
    for (auto* tile : picker->findChildren<QToolButton*>()) offered.push_back(tile->objectName().toStdString());
    // Compares names and order at once. SetUp() has copied the interface's symbols into the
    // bundle's icon folder, so a picker that offered whatever it finds there would list far more
    // than these two.
    EXPECT_EQ(offered, (std::vector<std::string>{"linux", "macos"}));
    auto* form = find<QScrollArea>(view, "SettingsForm");
    ASSERT_TRUE(form && form->widget());
    EXPECT_LE(form->widget()->width(), form->viewport()->width());
    for (auto* widget : form->widget()->findChildren<QWidget*>()) {
        // Hidden widgets may keep an old or unset geometry, and the picker's own children are left
        // to the test of the wrapping tiles.
        if (!widget->isVisibleTo(form->widget()) || widget->parentWidget() == picker) continue;
        // Brings each widget into the coordinates of the form's content, whatever its nesting, so
        // its right edge can be held against the viewport's width. QRect::right() is left plus
        // width minus 1: a widget at 0 that is 1000 wide ends at 999.
        const QRect shown(widget->mapTo(form->widget(), QPoint(0, 0)), widget->size());
        EXPECT_LE(shown.right(), form->viewport()->width()) << widget->objectName().toStdString();
    }
}

TEST_F(SettingsViewWidgets, EverySectionOfAMacOSVM)
{
    NVRAMVariablesPayload variables{kTemplate, {{"boot-args", "-v"}, {"csr-active-config", "00000000"}}};
    // Scripted before the view is opened, so the answer is ready whenever the Advanced section
    // asks for the variables.
    service.answer("nvramVariables", Answer::payload(variables));
    auto* view = open(kTemplate);
    EXPECT_EQ(find<QListWidget>(view, "SectionList")->count(), 6);
    for (const auto section : visibleSections(macVM())) {
        show(view, section);
        if (section == SettingsSection::advanced) {
            // The model is there only while the Advanced section shows, and its variables only
            // once the service has answered, so both are waited for. The rows are drawn after
            // that, hence the settle() before they are counted.
            ASSERT_TRUE(spinUntil([&] { return nvramSectionOf(view) && nvramSectionOf(view)->variables(); }));
            settle();
            EXPECT_EQ(view->findChildren<QWidget*>("NVRAMVariable").size(), 2);
            // The scripted variables already include boot-args.
            EXPECT_FALSE(find(view, "AddBootArgs"));
            picture(view, "macos-" + std::string(sectionTitle(section)));
            // The NVRAM list lies below the fold.
            for (const auto appearance : kAppearances) {
                widget_testing::setAppearance(appearance);
                settle();
                auto* form = find<QScrollArea>(view, "SettingsForm");
                // Keeps 200 pixels free above and below the list where the range allows it, so the
                // picture shows more than its edge. The list is looked up again for each
                // appearance and not kept from the round before.
                form->ensureWidgetVisible(find(view, "NVRAM"), 0, 200);
                settle();
                saveScreenshot(window.get(), "settings", "nvram-list", appearance);
            }
            widget_testing::setAppearance(Appearance::light);
            settle();
            // This section has been pictured above, before it was scrolled. Going on would take it
            // again under the same name, now scrolled down.
            continue;
        }
        picture(view, "macos-" + std::string(sectionTitle(section)));
    }
}

TEST_F(SettingsViewWidgets, TheRunningBannerAndTheGuard)
{
    // Set before the view is made: this test is about an editor that opens on a VM already
    // running. The switch to suspended at its end covers the change under an open view.
    library->setRecordState(idOf(kVM), VMRuntimeState::running);
    service.answer("networkAttachmentStates", Answer::payload(JSONValue::Object{}));
    auto* view = open(kVM);
    EXPECT_TRUE(find(view, "RunningBanner"));
    show(view, SettingsSection::storage);
    auto* guard = find<QLabel>(view, "DiskGuard");
    ASSERT_TRUE(guard);
    // Compared with the constant and not with a copy of its words, so the sentence can be reworded
    // in one place.
    EXPECT_EQ(guard->text().toStdString(), kShutDownToEditDisks);
    EXPECT_FALSE(find(view, "AddDisk")->isEnabled());
    EXPECT_TRUE(find(view, "Attach Now"));
    picture(view, "running-storage");
    show(view, SettingsSection::network);
    EXPECT_EQ(view->findChildren<QWidget*>("LiveControls").size(), 2);
    picture(view, "running-network");
    library->setRecordState(idOf(kVM), VMRuntimeState::suspended);
    settle();
    EXPECT_FALSE(find(view, "RunningBanner"));
}

TEST_F(SettingsViewWidgets, TheResizePopover)
{
    auto* view = open(kVM);
    show(view, SettingsSection::storage);
    find<QPushButton>(view, "ResizeBootDisk")->click();
    settle();
    // The popover is looked for first as Qt's active popup and then, if it isn't one, in the
    // visible top-level windows. The visibility check keeps a closed popover that still exists
    // from being taken for the open one.
    auto* content = QApplication::activePopupWidget() ? QApplication::activePopupWidget()->findChild<QWidget*>("ResizePopover")
                                                      : nullptr;
    if (!content)
        for (auto* top : QApplication::topLevelWidgets())
            if (auto* found = top->findChild<QWidget*>("ResizePopover"); found && top->isVisible()) content = found;
    ASSERT_TRUE(content);
    auto* apply = content->findChild<QPushButton*>("ApplyResize");
    // The field still holds the present size of 64, and a size that changes nothing can't be
    // applied.
    EXPECT_FALSE(apply->isEnabled());
    auto* size = content->findChild<QLineEdit*>("NewSize");
    // The key goes to the cursor, behind the 64. Were the text selected when the popover opens,
    // the 0 would replace it and the button would stay disabled.
    QTest::keyClicks(size, "0");  // 640
    settle();
    EXPECT_TRUE(apply->isEnabled());
    EXPECT_EQ(apply->text().toStdString(), "Resize");
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        settle();
        // The popover has a window of its own, so that one is pictured and not the main window.
        saveScreenshot(content->window(), "settings", "resize-popover", appearance);
    }
    widget_testing::setAppearance(Appearance::light);
}

TEST_F(SettingsViewWidgets, TheAddDiskSheet)
{
    auto* view = open(kVM);
    settingsSheetOf(view)->chooseAddDevice(AddDeviceItem::Kind::hardDisk);
    settle();
    auto* sheet = qobject_cast<QDialog*>(ui::attachedSheet(window.get()));
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->width(), 440);
    EXPECT_EQ(sheet->findChild<QLabel*>("DiskSizeText")->text().toStdString(), "16 GB");
    auto* slider = sheet->findChild<QSlider*>("DiskSize");
    EXPECT_EQ(slider->minimum(), 1);
    EXPECT_EQ(slider->maximum(), 512);
    EXPECT_EQ(slider->value(), 16);
    // Moving the slider updates the text through its signal within this call, so the label can be
    // read without settle().
    slider->setValue(64);
    EXPECT_EQ(sheet->findChild<QLabel*>("DiskSizeText")->text().toStdString(), "64 GB");
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        settle();
        widget_testing::saveScreenshotWithSheet(window.get(), sheet, "settings", "add-disk-sheet", appearance);
    }
    widget_testing::setAppearance(Appearance::light);
    // Has to be scripted before the click, which sends the request.
    service.answer("addDisk", Answer::payload(VMMutationPayload{.state = "diskAdded"}));
    sheet->findChild<QPushButton*>("Add")->click();
    // The sheet's flag drops with the click itself, without waiting for the service; the request
    // is waited for after it.
    EXPECT_FALSE(settingsSheetOf(view)->showAddDiskSheet);
    ASSERT_TRUE(spinUntil([&] { return !service.received("addDisk").empty(); }));
    // The 64 set on the slider, not the 16 it started with, has to reach the service.
    EXPECT_EQ(service.received("addDisk")[0].arguments["sizeGB"], 64);
}

TEST_F(SettingsViewWidgets, TheDiskDeletion)
{
    ui::ScriptedAlertResponder responder;
    auto* view = open(kVM);
    show(view, SettingsSection::storage);
    auto* sheet = settingsSheetOf(view);
    // Asks through the model, as a click on the disk's remove button would end up doing nothing
    // before the confirmation. The entry is data.img, the only additional disk of linuxVM().
    sheet->requestDiskRemoval(sheet->draftConfig()->additionalDisks[0]);
    settle();
    auto* alert = ui::attachedSheet(window.get());
    ASSERT_TRUE(alert);
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        settle();
        widget_testing::saveScreenshotWithSheet(window.get(), alert, "settings", "delete-disk", appearance);
    }
    widget_testing::setAppearance(Appearance::light);
    // Cancelling removes nothing and clears the pending disk.
    auto* cancel = alert->findChild<QPushButton*>("Cancel");
    // The button may not carry the object name, so its label is tried as well.
    if (!cancel)
        for (auto* button : alert->findChildren<QPushButton*>())
            if (button->text() == "Cancel") cancel = button;
    ASSERT_TRUE(cancel);
    cancel->click();
    // Waiting for the pending disk to clear first gives a wrongly sent request the time to show
    // up, so the emptiness checked next means something.
    ASSERT_TRUE(spinUntil([&] { return !sheet->pendingDiskRemoval; }));
    EXPECT_TRUE(service.received("removeDisk").empty());
}

TEST_F(SettingsViewWidgets, GroupsFollowTheGuestAndTogglesWriteOneField)
{
    auto* view = open(kVM);
    auto* sheet = settingsSheetOf(view);
    show(view, SettingsSection::advanced);
    EXPECT_TRUE(find(view, "Firmware"));
    EXPECT_FALSE(find(view, "Automatic Setup"));
    EXPECT_FALSE(find(view, "NVRAM"));
    // "Microphone" alone changes the microphone, nothing else.
    find<QCheckBox>(view, "Microphone")->click();
    settle();
    // A copy of the loaded configuration with one field changed. Comparing it whole with the draft
    // makes a write to any other field fail, which a check of the microphone alone would miss.
    auto expected = *sheet->loadedConfig();
    expected.audioInputDevice = true;
    EXPECT_EQ(sheet->draftConfig(), expected);
    EXPECT_EQ(sheet->draftConfig()->independentAudioDevices, sheet->loadedConfig()->independentAudioDevices);

    // With guest tools off, the disc at boot can't be changed but keeps its value.
    show(view, SettingsSection::sharing);
    // Guest tools are on in linuxVM(), so this click turns them off.
    find<QCheckBox>(view, "Enable Guest Tools")->click();
    settle();
    auto* attach = find<QCheckBox>(view, "Attach Guest Tools Image at Boot");
    EXPECT_FALSE(attach->isEnabled());
    EXPECT_TRUE(attach->isChecked());
    EXPECT_FALSE(find<QComboBox>(view, "Share Clipboard")->isEnabled());

    // A template has no Startup group.
    show(view, SettingsSection::general);
    EXPECT_TRUE(find(view, "Startup"));
    // Changes only the draft; nothing is saved, and the group still has to go at once.
    sheet->edit([](VMConfig& c) { c.isTemplate = true; });
    settle();
    EXPECT_FALSE(find(view, "Startup"));

    // An identifier the library doesn't hold.
    auto* missing = open(kUnknown);
    EXPECT_TRUE(find(missing, "VMMissing"));
    EXPECT_FALSE(find(missing, "SectionList"));

    auto* mac = open(kTemplate);
    show(mac, SettingsSection::advanced);
    EXPECT_FALSE(find(mac, "Firmware"));
    EXPECT_TRUE(find(mac, "Automatic Setup"));
    EXPECT_TRUE(find(mac, "NVRAM"));
    show(mac, SettingsSection::display);
    EXPECT_TRUE(find(mac, "Display 2"));
    EXPECT_EQ(find<QLabel>(mac, "AcceleratedGraphics")->text().toStdString(), "Enabled");
}

TEST_F(SettingsViewWidgets, NVRAMIsNotOfferedWhileARunnerMayHoldItsStore)
{
    // While a VM is being suspended its process may still use the store. The section's model
    // exists all the same, but reports itself unavailable, sends no request and shows no rows; no
    // answer is scripted, as none should be asked for.
    library->setRecordState(idOf(kTemplate), VMRuntimeState::suspending);
    auto* view = open(kTemplate);
    show(view, SettingsSection::advanced);
    ASSERT_TRUE(nvramSectionOf(view));
    EXPECT_TRUE(nvramSectionOf(view)->unavailableNow());
    EXPECT_TRUE(service.received("nvramVariables").empty());
    EXPECT_FALSE(find(view, "NVRAMVariable"));
}

// Needs no window or application, only the icon folder, so it stands outside the fixture.
TEST(SettingsViewSymbols, EverySymbolTheEditorNamesIsInTheSet)
{
    // Written by hand: a symbol newly named in the editor's code has to be added here to be
    // checked. Those of the sections and of the Add Device items come from their own functions
    // below and follow by themselves.
    std::vector<std::string> names{"arrow.right", "cable.connector", "dice", "exclamationmark.triangle",
                                   "exclamationmark.triangle.fill", "xmark.octagon.fill", "folder.fill", "info.circle",
                                   "internaldrive", "internaldrive.fill", "network.badge.shield.half.filled",
                                   "opticaldisc", "opticaldisc.fill", "externaldrive", "eject.fill", "plus.circle",
                                   "plus.circle.fill", "minus.circle.fill", "questionmark.folder", "speaker.wave.2",
                                   "microphone"};
    for (const auto section : allSettingsSections) names.emplace_back(sectionSymbol(section));
    for (const auto& item : addDeviceItems(VMConfig{}, std::nullopt)) names.push_back(item.symbol);
    // Each name has to be a file of the set, "dice" as dice.svg. A missing one gives false and not
    // an exception, so the loop goes on and reports all that are missing.
    for (const auto& name : names)
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(CORVANE_UI_ICONS_DIR) / (name + ".svg")))
            << name;
}

TEST_F(SettingsViewWidgets, TheSavePreviewAndSaving)
{
    library->setRecordState(idOf(kVM), VMRuntimeState::suspended);
    auto* view = open(kVM);
    auto* sheet = settingsSheetOf(view);
    // Nothing differs from the stored configuration yet, so there is nothing to save.
    EXPECT_FALSE(find<QPushButton>(view, "Save")->isEnabled());
    // Memory goes from 4096 to 8192 and the Web forward is removed, which gives the preview two
    // different kinds of change to list.
    sheet->edit([](VMConfig& c) {
        c.memoryMB = 8192;
        c.portForwards.pop_back();
    });
    settle();
    EXPECT_TRUE(find<QPushButton>(view, "Save")->isEnabled());
    EXPECT_TRUE(find<QPushButton>(view, "Revert")->isEnabled());
    EXPECT_TRUE(find(view, "ChangeImpact"));
    picture(view, "save-preview");
    // A name of spaces alone can't be saved, but the draft still differs from what is stored, so
    // Revert has to stay available as the way back.
    sheet->edit([](VMConfig& c) { c.name = "   "; });
    settle();
    EXPECT_FALSE(find<QPushButton>(view, "Save")->isEnabled());
    EXPECT_TRUE(find<QPushButton>(view, "Revert")->isEnabled());
}

// A save the fabric won't bridge for this user yet: the helper's sentence
// where the save's result is, in the restart line's orange, gone at the next edit.
TEST_F(SettingsViewWidgets, TheHelpersRefusalToAllowABridgedInterfaceIsTheSavesResult)
{
    auto* view = open(kVM);
    auto* sheet = settingsSheetOf(view);
    const std::string refusal = "Only an administrator of this Mac can make this change through Corvane's helper.";
    // Hands the editor the outcome directly, so no helper is asked.
    sheet->finishBridgingAsk(refusal);
    settle();
    auto* note = find(view, "BridgingNotAllowed");
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->isVisibleTo(view));
    std::vector<std::string> texts;
    for (auto* label : note->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
    // The whole list is compared: the note holds the refusal and no second text.
    EXPECT_EQ(texts, std::vector<std::string>{refusal});
    sheet->edit([](VMConfig& c) { c.name = "Renamed"; });
    settle();
    // Looked up again, because the edit may have deleted the first note. Both a removed note and a
    // hidden one count as gone.
    auto* gone = find(view, "BridgingNotAllowed");
    EXPECT_TRUE(!gone || !gone->isVisibleTo(view));
}


// ---- The page keeps what the user types ----------------------------------------------------

struct SettingsTyping : SettingsViewWidgets {
    // Only an active window has a focus widget, and the typing helpers send their keys there.
    // EXPECT and not ASSERT, since a fatal GoogleTest assertion can't be used in a function that
    // returns a value.
    QWidget* openActive(const char* id)
    {
        auto* view = open(id);
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return view;
    }
    // Sends a real press and release to the widget's centre, so the focus moves as it does for a
    // person; QPushButton::click() would skip that. On a null widget the assertion leaves only
    // this helper and the test goes on, marked as failed.
    static void click(QWidget* widget)
    {
        ASSERT_TRUE(widget);
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        settle();
    }
    // Typing goes wherever the focus is.
    static void type(const char* text)
    {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_TRUE(focused) << "nothing has the focus";
        QTest::keyClicks(focused, text);
        settle();
    }
    // A change of the library that leaves this VM's configuration as it is,
    // as the periodic refresh brings every few seconds.
    void libraryChanges()
    {
        // Both calls write back what the library already holds, so a view of the Linux VM gets
        // notified with nothing to show for it.
        library->setRecordState(idOf(kTemplate), VMRuntimeState::stopped);
        library->setCustomNetworks(library->customNetworks());
        settle();
    }
};

TEST_F(SettingsTyping, ANoteTypedAfterTheNameStaysAndTheFooterFollowsEachKey)
{
    auto* view = openActive(kVM);
    auto* sheet = settingsSheetOf(view);
    click(find<QLineEdit>(view, "VMName"));
    // The click leaves the cursor wherever it hit the text. End moves it behind the last letter,
    // so " 2" gives "Debian Dev 2".
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
    type(" 2");
    const QPointer<QPlainTextEdit> notes = find<QPlainTextEdit>(view, "Notes");
    click(notes);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
    type(" More.");
    libraryChanges();
    // Typed without another click: the words arrive only if the editor has kept both its focus and
    // its cursor through the library's change.
    type(" Again.");
    ASSERT_TRUE(notes) << "the notes editor was made again";
    EXPECT_EQ(QApplication::focusWidget(), notes.data());
    EXPECT_EQ(sheet->draftConfig()->name, "Debian Dev 2");
    EXPECT_EQ(sheet->draftConfig()->notes, "Build box for the arm64 images. More. Again.");
    // Save, Revert and the preview follow the keys while the editor has
    // the focus.
    EXPECT_TRUE(find<QPushButton>(view, "Save")->isEnabled());
    EXPECT_TRUE(find<QPushButton>(view, "Revert")->isEnabled());
    auto* impact = find(view, "ChangeImpact");
    ASSERT_TRUE(impact && impact->isVisible());
    // The labels' texts are joined without separators, so the comparison also fails on an extra
    // line or a field that wasn't touched.
    std::string lines;
    for (auto* line : impact->findChildren<QLabel*>()) lines += line->text().toStdString();
    EXPECT_EQ(lines, "Applies now: Name, Notes");
    // The first Save, clicked straight from the editor, sends the draft.
    service.answer("updateConfigMerge", Answer::payload(VMMutationPayload{.state = "updated"}));
    // The notes editor has the focus until this very press. Should losing it rebuild the footer,
    // the button would vanish between press and release and the click would be lost.
    click(find<QPushButton>(view, "Save"));
    ASSERT_TRUE(spinUntil([&] { return !service.received("updateConfigMerge").empty(); }))
        << "the click on Save did nothing";
}

TEST_F(SettingsTyping, AnOpenDropDownTakesItsChoiceWhileTheLibraryChanges)
{
    auto* view = openActive(kVM);
    auto* sheet = settingsSheetOf(view);
    show(view, SettingsSection::storage);
    // Turns null if the picker is made again, which would also close its open list.
    const QPointer<QComboBox> caching = find<QComboBox>(view, "Caching");
    click(caching);
    ASSERT_TRUE(QApplication::activePopupWidget()) << "the drop-down didn't open";
    libraryChanges();
    // A configuration newer than the draft arrives too: its rows wait.
    auto changed = *library->record(idOf(kVM));
    // The stored memory goes from 4096 to 2048 while the list is open, so the view has a reason to
    // make its rows again and must put it off.
    changed.config.memoryMB = 2048;
    library->setRecords({changed, recordOf(macVM(), VMRuntimeState::stopped)});
    settle();
    ASSERT_TRUE(caching) << "the drop-down's picker was made again";
    ASSERT_TRUE(caching->view()->isVisible()) << "the drop-down closed";
    // A person's choice comes well after the click that opened it.
    QTest::qWait(QApplication::doubleClickInterval() + 100);
    const QModelIndex item = caching->model()->index(caching->findText("Uncached"), 0);
    // The list is a view of its own. Its items are hit through its viewport, at the rectangle it
    // gives for the chosen row.
    QTest::mouseClick(caching->view()->viewport(), Qt::LeftButton, {}, caching->view()->visualRect(item).center());
    settle();
    EXPECT_EQ(sheet->draftConfig()->bootDiskCachingPolicy, DiskCachingPolicy::uncached);
    // The draft ends with both: the choice made by hand and the memory that arrived while the list
    // was open.
    EXPECT_EQ(sheet->draftConfig()->memoryMB, 2048u);

    show(view, SettingsSection::display);
    const QPointer<QComboBox> preset = find<QComboBox>(view, "Resolution Preset");
    click(preset);
    ASSERT_TRUE(QApplication::activePopupWidget());
    libraryChanges();
    ASSERT_TRUE(preset && preset->view()->isVisible());
    QTest::qWait(QApplication::doubleClickInterval() + 100);
    const QModelIndex fourK = preset->model()->index(preset->findText("4K (3840×2160)"), 0);
    QTest::mouseClick(preset->view()->viewport(), Qt::LeftButton, {}, preset->view()->visualRect(fourK).center());
    settle();
    // One preset writes three fields: width, height and pixels per inch.
    EXPECT_EQ(sheet->draftConfig()->displayWidth, 3840);
    EXPECT_EQ(sheet->draftConfig()->displayHeight, 2160);
    EXPECT_EQ(sheet->draftConfig()->displayPPI, 80);
}

TEST_F(SettingsTyping, AWidthOutOfRangeIsRefusedWhole)
{
    auto* view = openActive(kVM);
    auto* sheet = settingsSheetOf(view);
    show(view, SettingsSection::display);
    const auto stored = sheet->draftConfig()->displayWidth;
    click(find<QLineEdit>(view, "Width"));
    // Selects the old number so that the typed one replaces it instead of being added to it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    // The keys come one by one, so the field reads 2, 20, 200 and 2000 on the way to 20000. Should
    // one of these be accepted in passing, the draft still has to return to the stored width and
    // not stay at 2000.
    type("20000");
    EXPECT_EQ(sheet->draftConfig()->displayWidth, stored);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    settle();
    EXPECT_EQ(sheet->draftConfig()->displayWidth, stored);
    // After Return the field itself shows the stored width again, so it and the draft agree.
    EXPECT_EQ(find<QLineEdit>(view, "Width")->text().toLongLong(), stored);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    type("2048");
    // A width in range is taken while it is typed, without Return.
    EXPECT_EQ(sheet->draftConfig()->displayWidth, 2048);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    // Below the range. No Return came after 2048, so this is still the same edit and the draft
    // falls back to the stored width, not to 2048.
    type("200");
    EXPECT_EQ(sheet->draftConfig()->displayWidth, stored) << "the value before the field was edited";
}

TEST_F(SettingsTyping, TheResizePopoverOpensAtItsButtonTakesDigitsAndShowsItsTitleWhole)
{
    auto* view = openActive(kTemplate);
    show(view, SettingsSection::storage);
    auto* button = find<QPushButton>(view, "ResizeBootDisk");
    click(button);
    QPointer<QWidget> content;
    for (auto* top : QApplication::topLevelWidgets())
        if (auto* found = top->findChild<QWidget*>("ResizePopover"); found && top->isVisible()) content = found;
    ASSERT_TRUE(content);
    // Both rectangles are in screen coordinates, as the popover is a window of its own and shares
    // no parent coordinates with the button.
    const QRect anchor(button->mapToGlobal(QPoint(0, 0)), button->size());
    const QRect popover = content->window()->frameGeometry();
    // Next to its button: touching it above or below, overlapping it sideways.
    EXPECT_LE(std::min(std::abs(popover.bottom() - anchor.top()), std::abs(popover.top() - anchor.bottom())), 24)
        << "popover at y " << popover.top() << "–" << popover.bottom() << ", button at " << anchor.top();
    EXPECT_TRUE(popover.left() <= anchor.right() && popover.right() >= anchor.left());
    auto* size = content->findChild<QLineEdit*>("NewSize");
    // Selected first, so the digits replace the present size of 80.
    size->selectAll();
    QTest::keyClicks(size, "1a2b0");
    settle();
    ASSERT_TRUE(content && content->isVisible()) << "the popover went while its size was typed";
    // From "1a2b0" only 1, 2 and 0 get through. As 120 is more than the present 80, the disk would
    // grow and the button is enabled.
    EXPECT_EQ(size->text().toStdString(), "120") << "letters are refused";
    // The orange hint of a grown disk leaves the title whole.
    EXPECT_TRUE(content->findChild<QPushButton*>("ApplyResize")->isEnabled());
    EXPECT_EQ(widget_testing::cutLabels(content->window()), std::vector<std::string>{});
    for (auto* label : content->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().trimmed().isEmpty()) continue;
        // Measured within the popover's content: a label pushed above its top or below its bottom
        // is out of sight even when its own text isn't cut.
        const QRect shown(label->mapTo(content.data(), QPoint(0, 0)), label->size());
        EXPECT_GE(shown.top(), 0) << label->text().toStdString();
        EXPECT_LE(shown.bottom(), content->height()) << label->text().toStdString();
    }
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        settle();
        saveScreenshot(content->window(), "settings", "resize-popover-grow", appearance);
    }
    widget_testing::setAppearance(Appearance::light);
    // An out-of-range size applies nothing.
    size->selectAll();
    QTest::keyClicks(size, "20000");
    settle();
    EXPECT_FALSE(content->findChild<QPushButton*>("ApplyResize")->isEnabled());
}

// The icon tiles wrap into rows (a row as wide as the pane, as many rows
// as they need), and at 900 and 1900 points the rows after the icons stay
// in view.
TEST_F(SettingsTyping, TheIconTilesWrapAndTheGeneralSectionKeepsThePanesWidth)
{
    for (const int width : {900, 1900}) {
        // Names the width in each failure, since both rounds run the same checks.
        SCOPED_TRACE(width);
        window->resize(width, 720);
        auto* view = open(kVM);
        show(view, SettingsSection::general);
        settle();
        auto* form = find<QScrollArea>(view, "SettingsForm");
        auto* picker = find(view, "GuestIconPicker");
        ASSERT_TRUE(form && picker);
        // Read after the layout has settled; a scroll bar takes its width off this, so it can be
        // less than the window's.
        const int visible = form->viewport()->width();
        const auto tiles = picker->findChildren<QToolButton*>();
        ASSERT_EQ(tiles.size(), 2);
        for (auto* tile : tiles) {
            // In the coordinates of the form's content, so tiles and rows are held against the
            // same right edge.
            const QRect shown(tile->mapTo(form->widget(), QPoint(0, 0)), tile->size());
            EXPECT_LE(shown.right(), visible) << tile->objectName().toStdString();
        }
        for (const char* name : {"Operating System", "VM ID", "CPUValue", "MemoryValue", "Start at Login",
                                 "When the Window Closes"}) {
            auto* part = find(view, name);
            ASSERT_TRUE(part) << name;
            const QRect shown(part->mapTo(form->widget(), QPoint(0, 0)), part->size());
            EXPECT_LE(shown.right(), visible) << name;
        }
        // Narrower than two tiles, the second goes under the first.
        ASSERT_TRUE(picker->layout() && picker->layout()->hasHeightForWidth()) << "the tiles don't wrap";
        // One pixel more than a single tile leaves no room for two, so the layout must ask for at
        // least two rows. With tiles of 60 by 70, a width of 61 has to give a height of 140 or
        // more.
        const int tile = tiles[0]->sizeHint().width();
        EXPECT_GE(picker->layout()->heightForWidth(tile + 1), 2 * tiles[0]->sizeHint().height());
        // The picker may not demand more than about one tile's width, or it would push the whole
        // form wider than a narrow pane.
        EXPECT_LE(picker->minimumSizeHint().width(), tile + 2);
        picture(view, "general-" + std::to_string(width));
        // Deleting the view also takes it out of the window's layout. Left in, it would share the
        // window with the view of the next width and spoil its measurements.
        delete view;
        settle();
    }
}

// A password the service keeps shows as stored, raises no warning, and
// stays in the draft unless the user types a new one.
TEST_F(SettingsTyping, AStoredSetupPasswordShowsAsStoredAndStaysUnlessANewOneIsTyped)
{
    auto mac = macVM();
    mac.macProvisioning->password = std::string(kStoredPasswordStandIn);
    // Stored before the view is opened, so the loaded configuration and the draft both begin with
    // the kept password.
    library->setRecords({recordOf(linuxVM(), VMRuntimeState::stopped), recordOf(mac, VMRuntimeState::stopped)});
    auto* view = openActive(kTemplate);
    auto* sheet = settingsSheetOf(view);
    show(view, SettingsSection::advanced);
    auto* password = find<QLineEdit>(view, "Password");
    ASSERT_TRUE(password);
    // The field stays empty and only its placeholder tells that a password is stored; the draft
    // holds the value all the while.
    EXPECT_EQ(password->text().toStdString(), "");
    EXPECT_FALSE(password->placeholderText().isEmpty());
    // Joins the texts of the warnings that show in the group, and gives an empty string for none.
    // A missing group gives a text of its own, so that the checks for no warning can't pass just
    // because the group is gone.
    const auto warnings = [&] {
        std::string texts;
        auto* setup = find(view, "Automatic Setup");
        if (!setup) return std::string("no Automatic Setup group");
        for (auto* warning : setup->findChildren<QWidget*>("Warning"))
            if (warning->isVisible())
                for (auto* label : warning->findChildren<QLabel*>()) texts += label->text().toStdString();
        return texts;
    };
    EXPECT_EQ(warnings(), "");
    click(find<QLineEdit>(view, "Full Name"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
    type(" Jr");
    EXPECT_EQ(sheet->draftConfig()->macProvisioning->fullName, "Test User Jr");
    // Editing a neighbouring field must not write the empty password field back into the draft.
    EXPECT_EQ(sheet->draftConfig()->macProvisioning->password, kStoredPasswordStandIn);
    click(password);
    type("x");
    EXPECT_EQ(sheet->draftConfig()->macProvisioning->password, "x");
    // Empties the field again, which brings back the kept password and not an empty one.
    QTest::keyClick(password, Qt::Key_Backspace);
    settle();
    EXPECT_EQ(sheet->draftConfig()->macProvisioning->password, kStoredPasswordStandIn) << "an empty field keeps it";
    EXPECT_EQ(warnings(), "");
    // Typing an account name of spaces shows the check's warning at once,
    // the editor keeping the focus.
    auto* account = find<QLineEdit>(view, "Account Name");
    click(account);
    QTest::keyClick(account, Qt::Key_A, Qt::ControlModifier);
    type("bad name!");
    // The warning has to appear without the field being made again, or the user would lose the
    // focus in the middle of a word.
    EXPECT_EQ(QApplication::focusWidget(), account);
    EXPECT_NE(warnings(), "");
}

}  // namespace
}  // namespace corvane::app
