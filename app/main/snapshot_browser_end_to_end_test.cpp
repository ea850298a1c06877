// The snapshot and storage browsers end to end: the built CorvaneService runs
// from a copy of the installed tree under a temporary HOME and system root,
// the fake runner stands for a running VM's runner, and this test program,
// run again from the tree as its Contents/MacOS/Corvane, assembles the
// library as the program does and drives the views: the new-snapshot sheet,
// the revert sheet and the snapshots tab of two VMs, and the storage browser
// inside the main window over a temporary location. Everything it started is
// ended by pid.
#include "app/main/app_assembly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QAbstractItemModel>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTreeView>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "app/controlplane/control_plane.h"
#include "app/library/vm_library.h"
#include "app/main/service_refresh.h"
#include "app/mainwindow/widgets/main_window.h"
#include "app/snapshots/storage_browser_model.h"
#include "app/snapshots/widgets/snapshot_browser_view.h"
#include "app/snapshots/widgets/snapshot_timeline.h"
#include "app/testsupport/installed_copy.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/sheet.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/control_interface.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;

const char* const kStoppedVM = "D0D0D0D0-0000-4000-8000-00000000B001";
const char* const kRunningVM = "D0D0D0D0-0000-4000-8000-00000000B002";

fs::path makeVM(const char* id, const std::string& name)
{
    const fs::path bundle = StorageLocationStore::defaultLocationURL() / (name + ".corvane");
    writeVMBundle(bundle, name, Json::object(), *UUID::parse(id));
    platform::writeFileAtomically(bundle / "disk.img", "disk of " + name);
    return bundle;
}

void writePicture(const fs::path& file, QColor colour)
{
    fs::create_directories(file.parent_path());
    QImage image(64, 40, QImage::Format_RGB32);
    image.fill(colour);
    image.save(QString::fromStdString(file.string()), "PNG");
}

// A file of `length` bytes of which only the first `written` hold data.
void writeSparse(const fs::path& file, off_t length, std::size_t written)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string data(written, 'd');
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::ftruncate(fd, length), 0);
    ::fsync(fd);
    ::close(fd);
}

TEST(SnapshotBrowserEndToEnd, TheBrowsersDriveTheRealService)
{
    if (runsInsideCopy()) GTEST_SKIP() << "the run from the installed tree";
    corvane::testing::TempHome home;
    corvane::testing::TempDir tree;
    const InstalledCopy copy =
        InstalledCopy(tree.path() / "Corvane.app").withService().withTools().withApplication();
    const fs::path dev = makeVM(kStoppedVM, "dev");
    // The screen of the stopped VM as it last showed; its snapshots keep it.
    writePicture(dev / "state.screenshot.png", QColor(20, 120, 60));
    const fs::path busy = makeVM(kRunningVM, "busy");
    platform::writeFileAtomically(busy / "fake-runner.json", R"({"state": "running", "announce": false})");

    const auto run = runBesideServiceAndRunner(copy, CORVANE_FAKE_RUNNER, home.home(), *UUID::parse(kRunningVM), busy,
                                               "SnapshotBrowserEndToEndChild.*", home.home() / "browser-run.txt");
    const auto failure = run.failure();
    EXPECT_FALSE(failure) << failure.value_or("");
}

// ---- The application's side, run from the tree ---------------------------------

// Runs the main queue and Qt's events until `done`, at most `limit`.
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 120s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        dispatch::pollMainLoop();
        ui::processEvents();
        QTest::qWait(10);
    }
    return true;
}

QPushButton* buttonNamed(QWidget* root, const char* name)
{
    for (auto* button : root->findChildren<QPushButton*>())
        if (button->objectName() == name && button->isVisible()) return button;
    return nullptr;
}

SnapshotTimelineModel* timelineOf(QWidget* browser)
{
    auto* list = browser->findChild<QListView*>("SnapshotTimeline");
    return list ? static_cast<SnapshotTimelineList*>(list)->timeline() : nullptr;
}

// Takes a snapshot through the sheet as a user does: a name, Take Snapshot,
// then the sheet closes itself.
void takeThroughSheet(VMLibrary& library, const char* vm, const char* name, QWidget* host)
{
    QDialog* sheet = makeNewSnapshotSheet(library, vm, host);
    ui::openSheet(sheet, host);
    widget_testing::settle();
    sheet->findChild<QLineEdit*>("SnapshotName")->setText(name);
    QPushButton* take = buttonNamed(sheet, "TakeSnapshot");
    ASSERT_NE(take, nullptr);
    ASSERT_TRUE(take->isEnabled());
    take->click();
    ASSERT_TRUE(pumpUntil([&] { return ui::attachedSheet(host) == nullptr; })) << "the sheet closes when done";
}

TEST(SnapshotBrowserEndToEndChild, TheViewsDriveTheService)
{
    if (!runsInsideCopy()) GTEST_SKIP() << "run by SnapshotBrowserEndToEnd from the installed tree";
    adoptOuterHome();
    widget_testing::prepareOffscreenApplication();
    auto cell = std::make_shared<LibraryCell>();
    auto plane = makeControlPlane(cell);
    auto library = makeLibrary(plane, cell);
    library->setServiceStatus(dispatch::runUntilReady(library->client().status(30), 60s));
    ASSERT_TRUE(library->serviceStatus().isReachable);
    dispatch::runUntilReady(library->reloadLibrary(true), 60s);
    const UUID dev = *UUID::parse(kStoppedVM);
    const UUID busy = *UUID::parse(kRunningVM);
    ASSERT_TRUE(library->record(dev) && library->record(busy));
    ASSERT_TRUE(pumpUntil(
        [&] {
            dispatch::runUntilReady(library->refreshVMStates(), 30s);
            return library->record(busy)->state == runtime::VMRuntimeState::running;
        },
        60s));

    {
        auto host = std::make_unique<QWidget>();
        host->resize(1000, 700);
        host->show();

        // A live snapshot of the running VM and a disk-only one of the
        // stopped VM, each through the new-snapshot sheet.
        takeThroughSheet(*library, kRunningVM, "live one", host.get());
        ASSERT_EQ(library->record(busy)->snapshots.size(), 1u);
        const runtime::Snapshot live = library->record(busy)->snapshots[0];
        EXPECT_TRUE(live.includesMemoryState);
        EXPECT_EQ(library->currentError(), std::nullopt);
        // The runner stand-in captures no screen: the picture a runner would
        // leave is put in its place.
        writePicture(*library->snapshotScreenshotURL(busy, live.id), QColor(30, 60, 160));
        takeThroughSheet(*library, kStoppedVM, "disk one", host.get());
        ASSERT_EQ(library->record(dev)->snapshots.size(), 1u);
        const runtime::Snapshot disk = library->record(dev)->snapshots[0];
        EXPECT_FALSE(disk.includesMemoryState);

        // Both tabs show their snapshot with its screenshot.
        for (const auto& [vm, name] : {std::pair{kRunningVM, "live one"}, std::pair{kStoppedVM, "disk one"}}) {
            std::unique_ptr<QWidget> browser(makeSnapshotBrowserView(*library, vm, host.get()));
            browser->show();
            ASSERT_TRUE(pumpUntil([&] { return timelineOf(browser.get())->rowCount() == 1; }, 30s)) << name;
            const auto& item = timelineOf(browser.get())->items()[0];
            EXPECT_EQ(item.snapshot.name, name);
            EXPECT_FALSE(item.screenshot.isNull()) << name;
        }

        // The revert of the stopped VM with the safety snapshot first.
        platform::writeFileAtomically(*library->bundleURL(dev) / "disk.img", "changed disk");
        QDialog* revert = makeRevertSnapshotSheet(*library, kStoppedVM, disk.id.string(), host.get());
        ASSERT_NE(revert, nullptr);
        ui::openSheet(revert, host.get());
        widget_testing::settle();
        buttonNamed(revert, "Revert")->click();
        std::shared_ptr<VMOperationProgress> reverting;
        ASSERT_TRUE(pumpUntil([&] {
            for (const auto& operation : library->activeOperations())
                if (operation->title() == "Reverting snapshot") reverting = operation;
            return reverting && reverting->isComplete();
        }));
        EXPECT_EQ(reverting->detail(), "Snapshot reverted");
        EXPECT_EQ(reverting->errorMessage(), std::nullopt);
        EXPECT_EQ(platform::tryReadFile(*library->bundleURL(dev) / "disk.img"), "disk of dev");

        std::unique_ptr<QWidget> browser(makeSnapshotBrowserView(*library, kStoppedVM, host.get()));
        browser->resize(1000, 700);
        browser->show();
        ASSERT_TRUE(pumpUntil([&] { return timelineOf(browser.get())->rowCount() == 2; }, 30s));
        const auto safety = timelineOf(browser.get())->items()[0].snapshot;
        EXPECT_EQ(safety.name.rfind("Before revert — ", 0), 0u) << safety.name;

        // Its deletion from the tab removes the row.
        auto* list = browser->findChild<QListView*>("SnapshotTimeline");
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
        widget_testing::settle();
        ui::ScriptedAlertResponder responder({"Delete"});
        responder.install();
        QPushButton* remove = buttonNamed(browser.get(), "Delete Snapshot");
        ASSERT_NE(remove, nullptr);
        remove->click();
        ASSERT_TRUE(pumpUntil([&] { return timelineOf(browser.get())->rowCount() == 1; }, 60s));
        EXPECT_EQ(timelineOf(browser.get())->items()[0].snapshot.name, "disk one");
        EXPECT_FALSE(fs::exists(*library->bundleURL(dev) / "snapshots" / safety.id.string()));
        EXPECT_EQ(library->currentError(), std::nullopt);
    }

    // A location on a temporary folder, in the main window's storage browser.
    const fs::path folder = fs::path(std::getenv("HOME")) / "Lab VMs";
    writeVMBundle(folder / "sparse.corvane", "Sparse");
    writeSparse(folder / "sparse.corvane" / "disk.img", off_t(8) << 30, 1 << 20);
    library->startStorageMonitoring();
    library->addStorageLocation(folder, std::string("Lab"));
    ASSERT_EQ(library->currentError(), std::nullopt);
    std::optional<UUID> lab;
    for (const auto& location : library->storageLocations())
        if (location.url == folder) lab = location.id;
    ASSERT_TRUE(lab);
    {
        library->setNeedsEULAAcceptance(false);
        library->setConnectionPhase(ControlPlaneConnectionPhase::connected);
        MainWindow window(*library, makeWindowHooks(*library));
        window.resize(1280, 750);
        window.show();
        library->setSidebarCategory(SidebarCategory::storage);
        library->setSelectedStorageLocationID(lab);
        QTreeView* table = nullptr;
        const auto rowNames = [&] {
            std::vector<std::string> names;
            if (!table) return names;
            for (int row = 0; row < table->model()->rowCount(); ++row)
                names.push_back(table->model()->index(row, 0).data().toString().toStdString());
            return names;
        };
        ASSERT_TRUE(pumpUntil(
            [&] {
                QWidget* pane = window.findChild<QWidget*>("StorageBrowserView");
                table = pane ? pane->findChild<QTreeView*>("StorageTable") : nullptr;
                return table && table->isVisible() && rowNames() == std::vector<std::string>{"Sparse"} &&
                       !library->storageScansInFlight().count(folder);
            },
            60s))
            << "pane " << (window.findChild<QWidget*>("StorageBrowserView") != nullptr) << " table " << (table != nullptr)
            << " visible " << (table && table->isVisible()) << " detail " << static_cast<int>(window.shownDetail())
            << " rows " << rowNames().size() << " scans " << library->storageScans().count(folder) << " gate "
            << window.showsGate();
        const StorageEntry& entry = library->storageScans().at(folder).entries.at(0);
        ASSERT_TRUE(entry.sizes);
        // The disk counts what it holds, not its length.
        EXPECT_LT(entry.sizes->allocatedBytes, 64ll << 20);
        EXPECT_GE(entry.sizes->apparentBytes, 8ll << 30);
        EXPECT_EQ(table->model()->index(0, 3).data().toString().toStdString(),
                  storageByteText(entry.sizes->allocatedBytes));
        EXPECT_EQ(table->model()->index(0, 2).data().toString().toStdString(),
                  storageByteText(entry.sizes->apparentBytes));

        // A bundle copied in shows after the watcher's batch. It is put
        // together beside the folder and moved in whole, as a copy that
        // finishes does; its disk is written sparse, since a plain copy of
        // the 8 GiB disk would write every zero.
        const fs::path copy = fs::path(std::getenv("HOME")) / "copy.corvane";
        writeVMBundle(copy, "Copied");
        writeSparse(copy / "disk.img", off_t(8) << 30, 1 << 20);
        fs::rename(copy, folder / "copied.corvane");
        EXPECT_TRUE(pumpUntil([&] { return rowNames() == std::vector<std::string>{"Copied", "Sparse"}; }, 60s))
            << "rows: " << rowNames().size();
    }
    ui::setAlertResponder(nullptr);
    cell->library = nullptr;
    plane->detach();
    library.reset();
    ui::destroyApplication();
}

}  // namespace
}  // namespace corvane::app
