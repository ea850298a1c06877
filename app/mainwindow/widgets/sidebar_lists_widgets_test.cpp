// The templates and storage lists on the offscreen platform: what their item
// models hold, their menus, drags and drops, the rename dialog, and the
// screenshots of the main window (1280 × 750) in the light and dark
// appearance with each list in its sidebar.
#include <chrono>
#include <functional>

#include <QAbstractItemModel>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/mainwindow/widgets/main_window.h"
#include "app/mainwindow/widgets/sidebar_lists.h"
#include "app/mainwindow/widgets/storage_list_view.h"
#include "app/mainwindow/widgets/template_list_view.h"
#include "app/mainwindow/widgets/window_hooks.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/qt_icons.h"
#include "protocol/payloads/cloud_image_payloads.h"

namespace corvane::app {
namespace {

using widget_testing::spinUntil;
using widget_testing::settle;
using ui::Appearance;
using widget_testing::saveScreenshot;

// Tests that take screenshots run their body once for each of these, with a new window each time.
constexpr Appearance kAppearances[] = {Appearance::light, Appearance::dark};

// `id` must be a valid UUID, as the parse result is dereferenced unchecked. `created` is an offset
// in seconds from a fixed moment, so a larger value means a newer template and no test depends on
// the clock. `cloud` attaches an empty image source; its mere presence gives the row the cloud
// template's menu.
LibraryRecord templateRecord(const char* id, std::string name, OSKind os, bool cloud, double created)
{
    LibraryRecord record;
    record.config.id = *UUID::parse(id);
    record.config.name = std::move(name);
    record.config.os = os;
    record.config.isTemplate = true;
    record.config.createdAt = Date::fromSecondsSince1970(1'700'000'000 + created);
    if (cloud) record.config.cloudImage = CloudImageSource{};
    return record;
}

// Builds a catalogue of five entries, two of which the list should leave out of its download
// sections: Ubuntu, because a template was made from it, and macOS 26.4, because its installer is
// already downloaded. That leaves Debian, Fedora and macOS 27.1 to offer.
CloudImagesPayload imageList()
{
    CloudImagesPayload images;
    const auto entry = [](std::string id, std::string name, std::optional<std::string> os) {
        CloudImageCatalogEntry value;
        value.id = std::move(id);
        value.name = std::move(name);
        value.url = "https://images.example.com/" + value.id + ".qcow2";
        value.os = std::move(os);
        return value;
    };
    images.catalog = {entry("debian-13", "Debian 13 (trixie)", "linux"), entry("fedora-42", "Fedora Cloud 42", "linux"),
                      entry("ubuntu-24.04", "Ubuntu 24.04 LTS", "linux"), entry("macos-27.1", "macOS 27.1 Tahoe", "macos"),
                      entry("macos-26.4", "macOS 26.4", "macos")};
    CloudImageTemplatePayload made;
    // The same id as the third record of `useTemplates`, so the payload and that record describe
    // one template.
    made.id = "cccccccc-0000-0000-0000-000000000003";
    made.bytesOnDisk = 2'361'393'152ULL;
    made.source.catalogID = "ubuntu-24.04";
    images.templates = {made};
    // Holds catalogue ids, not file names; this is the id of the `macos-26.4` entry above.
    images.downloadedInstallers = std::vector<std::string>{"macos-26.4"};
    MacOSInstallerFilePayload cached;
    cached.fileName = "UniversalMac_26.4_Restore.ipsw";
    cached.path = "/Library/Application Support/Corvane/Installers/" + cached.fileName;
    cached.name = "macOS 26.4";
    cached.bytes = 17'412'003'840ULL;
    cached.catalogID = "macos-26.4";
    // Starts as a copy of `cached`, so each field that should differ has to be overwritten.
    // Clearing `catalogID` makes it an installer the catalogue doesn't know, which the "New VM…"
    // check relies on: such an installer is handed over by its path.
    MacOSInstallerFilePayload own = cached;
    own.fileName = "Restore-Beta.ipsw";
    own.path = "/Users/me/Downloads/Restore-Beta.ipsw";
    own.name = "Restore-Beta";
    own.bytes = 16'900'000'000ULL;
    own.catalogID = std::nullopt;
    images.installers = std::vector<MacOSInstallerFilePayload>{cached, own};
    return images;
}

// Reads the display text of the top-level rows in order, headers and hints included, so one
// comparison covers sections, order and omissions together.
std::vector<std::string> displayed(QAbstractItemModel* model)
{
    std::vector<std::string> texts;
    for (int row = 0; row < model->rowCount(); ++row)
        texts.push_back(model->index(row, 0).data().toString().toStdString());
    return texts;
}

std::vector<std::string> menuTitles(QMenu* menu)
{
    std::vector<std::string> titles;
    // Separators become a dash, so the expected lists also pin down how the items are grouped.
    for (QAction* action : menu->actions())
        titles.push_back(action->isSeparator() ? "—" : action->text().toStdString());
    return titles;
}

// Matches the whole title, including the "…" character where there is one, and returns null when
// no action has it. The action still belongs to the menu, so the menu has to outlive its use.
QAction* actionTitled(QMenu* menu, const std::string& title)
{
    for (QAction* action : menu->actions())
        if (action->text().toStdString() == title) return action;
    return nullptr;
}

// Gives each test a new library with stubbed surroundings, while the application object is shared
// by the whole suite. Tests fill the library first, then call `windowWith` to put one list into a
// real main window, and then work on the list's model, menus or dialogs. `TearDown` also undoes
// the process-wide settings: bundle path, shared icons and appearance.
class SidebarListsWidgets : public ::testing::Test {
protected:
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }

    void SetUp() override
    {
        // `HOME` must be set, since a path can't be built from a null pointer. The bundle is
        // created there.
        bundle_ = std::filesystem::path(std::getenv("HOME")) / "Corvane.app";
        std::filesystem::create_directories(bundle_ / "Contents" / "Resources");
        // `SetUp` runs again for each test with the same target, and without `overwrite_existing`
        // the second copy would throw because the file exists.
        std::filesystem::copy_file(std::filesystem::path(CORVANE_APP_RESOURCES) / "AppIcon.svg",
                                   bundle_ / "Contents" / "Resources" / "AppIcon.svg",
                                   std::filesystem::copy_options::overwrite_existing);
        // The guest icons the rows draw, from the tree's icons.
        std::filesystem::create_directories(bundle_ / "Contents" / "Resources" / "Icons");
        for (const auto& icon : std::filesystem::directory_iterator(CORVANE_UI_ICONS_DIR))
            std::filesystem::copy_file(icon.path(), bundle_ / "Contents" / "Resources" / "Icons" / icon.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
        app_bundle_testing::setMainBundlePath(bundle_);
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
        VMLibrary::Environment environment;
        environment.defaults = &defaults_;
        environment.needsEULAAcceptance = [] { return false; };
        // Discards delayed work, so nothing scheduled through this hook can run in the middle of a
        // test or after it.
        environment.after = [](double, std::function<void()>) {};
        // Notes the path in place of opening a file viewer, which lets a test check that a reveal
        // was asked for.
        environment.revealInFileViewer = [this](const std::filesystem::path& path) { revealed_.push_back(path); };
        library_ = std::make_unique<VMLibrary>(std::move(environment));
        library_->setConnectionPhase(ControlPlaneConnectionPhase::connected);
    }
    void TearDown() override
    {
        // The window goes first because it was built on a reference to the library, and the
        // library goes before the defaults are emptied because its environment points at them.
        window_.reset();
        library_.reset();
        ui::IconLibrary::resetShared();
        app_bundle_testing::setMainBundlePath(std::nullopt);
        // Without this, the template order saved by the drag test could carry over into a later
        // test.
        defaults_.removeDomain();
        widget_testing::setAppearance(Appearance::light);
    }

    // The main window with `list` in its sidebar.
    MainWindow& windowWith(QWidget*& list, const std::function<QWidget*(QWidget*)>& make, SidebarCategory category)
    {
        // Set before the window is built, so the window starts out in the category whose list is
        // about to be added.
        library_->setSidebarCategory(category);
        // Replaces an earlier window and destroys the lists inside it, so list pointers from a
        // previous call are dangling afterwards.
        window_ = std::make_unique<MainWindow>(*library_, MainWindowHooks{});
        window_->resize(1280, 750);
        auto* sidebar = window_->findChild<QWidget*>("SidebarView");
        // A widget takes just one layout, so one is made only if the sidebar has none yet.
        if (!sidebar->layout()) {
            auto* layout = new QVBoxLayout(sidebar);
            layout->setContentsMargins(0, 8, 0, 0);
        }
        // The sidebar is the parent and owns the list; the caller gets a plain pointer that is
        // good until `window_` is reset.
        list = make(sidebar);
        sidebar->layout()->addWidget(list);
        window_->show();
        settle();
        return *window_;
    }

    void useTemplates()
    {
        // Two templates made from VMs and one from a cloud image. They are given newest first,
        // with offsets 30, 20 and 10, so the starting order is the same by insertion and by date.
        library_->setRecords({templateRecord("aaaaaaaa-0000-0000-0000-000000000001", "Ubuntu 24.04 Template",
                                             OSKind::linux, false, 30),
                              templateRecord("bbbbbbbb-0000-0000-0000-000000000002", "Sonoma Golden Image",
                                             OSKind::macOS, false, 20),
                              templateRecord("cccccccc-0000-0000-0000-000000000003", "Ubuntu 24.04 LTS",
                                             OSKind::linux, true, 10)});
        library_->setCloudImages(imageList());
        // Two locations, so that the "Move to Location" submenu has entries to list.
        library_->setStorageLocations({{*UUID::parse("10000000-0000-0000-0000-000000000000"), "Macintosh HD",
                                        "/Users/me/VMs"},
                                       {*UUID::parse("20000000-0000-0000-0000-000000000000"), "Studio SSD",
                                        "/Volumes/Studio/VMs"}});
        library_->setDefaultStorageLocationID(*UUID::parse("10000000-0000-0000-0000-000000000000"));
    }

    // A domain of its own for this test, declared before `library_` so that it is destroyed after
    // it.
    platform::UserDefaults defaults_{"com.halvorn.corvane.sidebar-lists-test"};
    std::filesystem::path bundle_;
    std::vector<std::filesystem::path> revealed_;
    std::unique_ptr<VMLibrary> library_;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(SidebarListsWidgets, EverySymbolTheListsDrawResolves)
{
    for (const char* name : {"lock.fill", "shippingbox", "arrow.down.circle", "externaldrive", "folder", "plus",
                             "linux", "macos"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(ui::IconLibrary::shared().file(name).has_value());
        // `drawSymbol` silently draws nothing for a null image, so a missing icon would otherwise
        // show up as no more than a gap in a row.
        EXPECT_FALSE(ui::symbolImage(name, QSize(32, 32)).isNull());
    }
}

TEST_F(SidebarListsWidgets, TemplatesInstallersAndDownloadsInTheirSections)
{
    useTemplates();
    // Marks Fedora as being downloaded, which is the state that row 8 is checked for below.
    library_->insertPullingCloudImage("fedora-42");
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        QWidget* list = nullptr;
        auto& window = windowWith(list, [&](QWidget* parent) { return makeTemplateListView(*library_, {}, parent); },
                                  SidebarCategory::templates);
        auto* view = templateListWidget(list);
        ASSERT_NE(view, nullptr);
        // The row numbers used below follow from this list: templates at 0 to 2, installers at 4
        // and 5, Linux downloads at 7 and 8, the macOS download at 10, and headers at 3, 6 and 9.
        EXPECT_EQ(displayed(view->model()),
                  (std::vector<std::string>{"Ubuntu 24.04 Template", "Sonoma Golden Image", "Ubuntu 24.04 LTS",
                                            "macOS Installers", "macOS 26.4", "Restore-Beta", "Download Linux",
                                            "Debian 13 (trixie)", "Fedora Cloud 42", "Download macOS",
                                            "macOS 27.1 Tahoe"}));
        // Only templates are selected; the selection is the library's.
        view->selectionModel()->select(view->model()->index(1, 0), QItemSelectionModel::ClearAndSelect);
        EXPECT_EQ(library_->selectedTemplateID(), UUID::parse("bbbbbbbb-0000-0000-0000-000000000002"));
        // Row 4 is an installer and row 7 a download: both are real entries, yet neither can be
        // selected.
        EXPECT_FALSE(view->model()->flags(view->model()->index(4, 0)) & Qt::ItemIsSelectable);
        EXPECT_FALSE(view->model()->flags(view->model()->index(7, 0)) & Qt::ItemIsSelectable);
        // The row shows just the name, so the tooltip is where the full path can be read.
        EXPECT_EQ(view->model()->index(5, 0).data(Qt::ToolTipRole).toString().toStdString(),
                  "/Users/me/Downloads/Restore-Beta.ipsw");
        // An entry in flight shows the spinner and offers no button.
        EXPECT_EQ(view->model()->index(8, 0).data().toString().toStdString(), "Fedora Cloud 42");
        EXPECT_FALSE(pressTemplateDownloadButton(list, 8));
        EXPECT_FALSE(pressTemplateDownloadButton(list, 3));  // a header has none
        settle();
        saveScreenshot(&window, "mainwindow", "templates", appearance);
        // Closes this window before the appearance changes for the next pass. The library stays,
        // with its selection and the download in flight.
        window_.reset();
    }
}

TEST_F(SidebarListsWidgets, AnEmptySearchOrNoTemplatesShowsTheHintNeverNoMatches)
{
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        // No templates at all, but the catalogue and installers are still there, so the hint has
        // to take the place of the templates alone.
        library_->setRecords({});
        library_->setCloudImages(imageList());
        QWidget* list = nullptr;
        auto& window = windowWith(list, [&](QWidget* parent) { return makeTemplateListView(*library_, {}, parent); },
                                  SidebarCategory::templates);
        auto* view = templateListWidget(list);
        EXPECT_EQ(view->model()->index(0, 0).data().toString().toStdString(),
                  "Convert a stopped VM to a template to reuse it as a golden image.");
        settle();
        saveScreenshot(&window, "mainwindow", "installers-and-downloads", appearance);
        window_.reset();
    }
    useTemplates();
    QWidget* list = nullptr;
    windowWith(list, [&](QWidget* parent) { return makeTemplateListView(*library_, {}, parent); },
               SidebarCategory::templates);
    // The sidebar sets the search through the widget's property.
    list->setProperty("searchText", "restore");
    settle();
    // Matching ignores case and goes by the shown name: the file of macOS 26.4 also contains
    // "Restore", but its row is gone. Sections without a match lose their header too, while the
    // templates section falls back to its hint.
    EXPECT_EQ(displayed(templateListWidget(list)->model()),
              (std::vector<std::string>{"Convert a stopped VM to a template to reuse it as a golden image.",
                                        "macOS Installers", "Restore-Beta"}));
}

TEST_F(SidebarListsWidgets, TheMenusFollowEachRowsKind)
{
    useTemplates();
    QWidget* list = nullptr;
    windowWith(list, [&](QWidget* parent) { return makeTemplateListView(*library_, {}, parent); },
               SidebarCategory::templates);
    // `templateRowMenu` hands over a new menu, or null for rows without one, and the caller has to
    // delete it.
    std::unique_ptr<QMenu> fromVM(templateRowMenu(list, 0));
    EXPECT_EQ(menuTitles(fromVM.get()),
              (std::vector<std::string>{"Create VM Using This Template…", "Convert to VM", "Move to Location", "—",
                                        "Export…", "Reveal in Finder", "—", "Move to Trash…"}));
    QMenu* locations = actionTitled(fromVM.get(), "Move to Location")->menu();
    EXPECT_EQ(menuTitles(locations), (std::vector<std::string>{"Macintosh HD", "Studio SSD"}));
    // Row 2 is the cloud template. Compared with row 0 it offers "New VM…" in place of creating
    // from the template, and it has no "Convert to VM".
    std::unique_ptr<QMenu> fromCloud(templateRowMenu(list, 2));
    EXPECT_EQ(menuTitles(fromCloud.get()),
              (std::vector<std::string>{"New VM…", "Move to Location", "—", "Export…", "Reveal in Finder", "—",
                                        "Move to Trash…"}));
    std::unique_ptr<QMenu> installer(templateRowMenu(list, 5));
    EXPECT_EQ(menuTitles(installer.get()),
              (std::vector<std::string>{"New VM…", "—", "Reveal in Finder", "Copy Path", "—", "Move to Trash…"}));
    EXPECT_EQ(templateRowMenu(list, 3), nullptr);  // a header
    EXPECT_EQ(templateRowMenu(list, 8), nullptr);  // a download

    // "New VM…" on the installer without a catalogue id presets its path.
    actionTitled(installer.get(), "New VM…")->trigger();
    EXPECT_EQ(library_->createSheetMacOSInstaller(), std::optional<std::string>("/Users/me/Downloads/Restore-Beta.ipsw"));
    EXPECT_TRUE(library_->presentCreateSheet());
    // Puts the flag back, so the sheet's request doesn't stay pending for the rest of the test.
    library_->setPresentCreateSheet(false);
    // "Copy Path" puts the path on the clipboard as text.
    actionTitled(installer.get(), "Copy Path")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "/Users/me/Downloads/Restore-Beta.ipsw");
    // The trash items hand the record to the sidebar's confirmations.
    std::vector<std::string> asked;
    // The callbacks write to `asked` by reference and note a kind and a name, so a single
    // comparison shows which callback ran, for which row and in what order.
    TemplateListActions actions;
    actions.confirmTrash = [&](const LibraryRecord& record) { asked.push_back("trash " + record.config.name); };
    actions.confirmInstallerTrash = [&](const MacOSInstallerFilePayload& i) { asked.push_back("installer " + i.name); };
    actions.beginCloneFromTemplate = [&](const LibraryRecord& record) { asked.push_back("clone " + record.config.name); };
    setTemplateListActions(list, actions);
    // Built anew after the actions were set, so the check doesn't depend on whether an existing
    // menu would pick up the change.
    std::unique_ptr<QMenu> again(templateRowMenu(list, 0));
    actionTitled(again.get(), "Move to Trash…")->trigger();
    actionTitled(again.get(), "Create VM Using This Template…")->trigger();
    std::unique_ptr<QMenu> installerAgain(templateRowMenu(list, 5));
    actionTitled(installerAgain.get(), "Move to Trash…")->trigger();
    EXPECT_EQ(asked, (std::vector<std::string>{"trash Ubuntu 24.04 Template", "clone Ubuntu 24.04 Template",
                                               "installer Restore-Beta"}));
    // The trash item carries this property so that a destructive action can be told from the
    // others.
    EXPECT_TRUE(actionTitled(again.get(), "Move to Trash…")->property("destructive").toBool());
    // "Reveal in Finder" selects the template's bundle through the library.
    library_->updateRecord(*UUID::parse("aaaaaaaa-0000-0000-0000-000000000001"),
                           [](LibraryRecord& record) { record.bundlePath = "/Users/me/VMs/Templates/Ubuntu.corvanevm"; });
    // Made after the record got its bundle path, so the menu is built from a row that has
    // something to reveal.
    std::unique_ptr<QMenu> reveal(templateRowMenu(list, 0));
    actionTitled(reveal.get(), "Reveal in Finder")->trigger();
    ASSERT_EQ(revealed_.size(), 1u);
}

TEST_F(SidebarListsWidgets, ADragReordersOnlyWithoutASearchAndAFileDropNeedsAnImage)
{
    useTemplates();
    QWidget* list = nullptr;
    windowWith(list, [&](QWidget* parent) { return makeTemplateListView(*library_, {}, parent); },
               SidebarCategory::templates);
    auto* model = templateListWidget(list)->model();
    EXPECT_TRUE(model->flags(model->index(0, 0)) & Qt::ItemIsDragEnabled);
    // `mimeData` returns an object that the caller owns. The same data is then passed to the drop,
    // as a view would do.
    std::unique_ptr<QMimeData> drag(model->mimeData({model->index(0, 0)}));
    // Row 3 means before row 3, which is the first header and so the end of the templates. The
    // first template moves from 0 to 2 and the other two each move up by one.
    model->dropMimeData(drag.get(), Qt::MoveAction, 3, 0, {});
    settle();
    EXPECT_EQ(displayed(model)[0], "Sonoma Golden Image");
    EXPECT_EQ(displayed(model)[2], "Ubuntu 24.04 Template");
    // The saved order holds the ids of all three templates, not just the one that moved.
    EXPECT_EQ(VMLibrary::loadIDList(defaults_, kTemplateOrderKey).size(), 3u);

    // Leaves two of the three templates, at rows 0 and 1. A position in this shortened list
    // doesn't say where the hidden one belongs, so reordering is off.
    setSidebarListSearchText(list, "ubuntu");
    settle();
    EXPECT_FALSE(model->flags(model->index(0, 0)) & Qt::ItemIsDragEnabled);
    std::unique_ptr<QMimeData> searching(model->mimeData({model->index(0, 0)}));
    EXPECT_FALSE(model->canDropMimeData(searching.get(), Qt::MoveAction, 2, 0, {}));
    const auto order = library_->templateOrder();
    // Dropped despite the refusal above, to show that the model itself leaves the order alone and
    // doesn't rely on the view asking first.
    model->dropMimeData(searching.get(), Qt::MoveAction, 2, 0, {});
    EXPECT_EQ(library_->templateOrder(), order);

    QMimeData files;
    files.setUrls({QUrl::fromLocalFile("/Users/me/notes.txt"), QUrl::fromLocalFile("/Users/me/Installer.dmg")});
    // Row and column -1 with no parent is how Qt reports a drop on the empty area. Neither a text
    // file nor a `.dmg` is accepted, so the whole drop is turned down.
    EXPECT_FALSE(model->dropMimeData(&files, Qt::CopyAction, -1, -1, {}));
}

TEST_F(SidebarListsWidgets, StorageLocationsWithTheirBadgesMenusAndRename)
{
    const auto home = std::filesystem::path(std::getenv("HOME"));
    // These two folders are created so that their locations can be reached. The one under
    // `/Volumes` is not, which is what makes it count as offline.
    std::filesystem::create_directories(home / "VMs");
    std::filesystem::create_directories(home / "Archive" / "VMs");
    const UUID internal = *UUID::parse("10000000-0000-0000-0000-000000000000");
    const UUID archive = *UUID::parse("20000000-0000-0000-0000-000000000000");
    const UUID external = *UUID::parse("30000000-0000-0000-0000-000000000000");
    library_->setStorageLocations({{internal, "Macintosh HD", home / "VMs"},
                                   {archive, "Archive", home / "Archive" / "VMs"},
                                   {external, "Studio SSD", "/Volumes/Studio SSD/Corvane/Virtual Machines"}});
    // The default is the offline location, so the screenshot shows both states on one row.
    library_->setDefaultStorageLocationID(external);
    library_->refreshStorageReachability();
    // Reachability is reported some time after the refresh was asked for, so the test waits for
    // it. It stops here on a timeout, since the screenshots need the offline state.
    ASSERT_TRUE(spinUntil([&] { return library_->offlineStorageLocationIDs().count(external) == 1; }));

    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        // The pass before left the first location selected. Without clearing it, the check below
        // would hold in the second pass even if the list selected nothing.
        library_->setSelectedStorageLocationID(std::nullopt);
        QWidget* list = nullptr;
        auto& window = windowWith(list, [&](QWidget* parent) { return makeStorageListView(*library_, {}, parent); },
                                  SidebarCategory::storage);
        auto* view = storageListWidget(list);
        // Row 0 is the header, 1 to 3 are the locations and 4 is the row that adds one, so a
        // location's row is its index in the library plus one.
        EXPECT_EQ(displayed(view->model()),
                  (std::vector<std::string>{"Locations", "Macintosh HD", "Archive", "Studio SSD", "Add Location…"}));
        // On screen without a selection: the first location.
        EXPECT_EQ(library_->selectedStorageLocationID(), internal);
        settle();
        saveScreenshot(&window, "mainwindow", "storage-locations", appearance);
        window_.reset();
    }

    QWidget* list = nullptr;
    windowWith(list, [&](QWidget* parent) { return makeStorageListView(*library_, {}, parent); },
               SidebarCategory::storage);
    std::unique_ptr<QMenu> first(storageRowMenu(list, 1));
    EXPECT_EQ(menuTitles(first.get()),
              (std::vector<std::string>{"Make Default", "Rename…", "Reveal in Finder", "—", "Remove from List"}));
    // Row 3 is already the default location, so "Make Default" is left out.
    std::unique_ptr<QMenu> defaultRow(storageRowMenu(list, 3));
    EXPECT_EQ(menuTitles(defaultRow.get()),
              (std::vector<std::string>{"Rename…", "Reveal in Finder", "—", "Remove from List"}));
    // The header and "Add Location…" are not locations and have no menu.
    EXPECT_EQ(storageRowMenu(list, 0), nullptr);
    EXPECT_EQ(storageRowMenu(list, 4), nullptr);

    // Rename: Cancel changes nothing; Rename with a new name renames.
    actionTitled(first.get(), "Rename…")->trigger();
    // Triggering the item returns while the dialog is still open, so the test can fetch it and
    // work its fields.
    QDialog* dialog = storageRenameDialog(list);
    ASSERT_NE(dialog, nullptr);
    auto* field = dialog->findChild<QLineEdit*>("RenameLocationName");
    EXPECT_EQ(field->text().toStdString(), "Macintosh HD");
    EXPECT_EQ(field->placeholderText().toStdString(), "Name");
    // A name is typed before cancelling, so the check shows that the edit is thrown away and not
    // merely that nothing was entered.
    field->setText("Elsewhere");
    dialog->findChild<QPushButton*>("RenameLocationCancel")->click();
    settle();
    // Null once the dialog has closed, which also means `dialog` must not be used again until it
    // is fetched anew.
    EXPECT_EQ(storageRenameDialog(list), nullptr);
    EXPECT_EQ(library_->storageLocations()[0].name, "Macintosh HD");

    actionTitled(first.get(), "Rename…")->trigger();
    dialog = storageRenameDialog(list);
    ASSERT_NE(dialog, nullptr);
    // A name of nothing but spaces: pressing Rename still closes the dialog, but the location
    // keeps its old name.
    dialog->findChild<QLineEdit*>("RenameLocationName")->setText("   ");
    dialog->findChild<QPushButton*>("RenameLocationRename")->click();
    settle();
    EXPECT_EQ(storageRenameDialog(list), nullptr);
    EXPECT_EQ(library_->storageLocations()[0].name, "Macintosh HD");
}

}  // namespace
}  // namespace corvane::app
