// The snapshot and storage browsers on the offscreen platform: the snapshots
// tab in its states, its dialogs and sheets, the banner of an operation, and
// the storage browser over real scans of temporary folders, with pictures of
// each in both appearances. A scripted service answers the library.
#include <chrono>
#include <filesystem>
#include <map>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QStackedWidget>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "app/library/storage_test_bundles.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/snapshots/widgets/snapshot_browser_view.h"
#include "app/snapshots/widgets/snapshot_sheets.h"
#include "app/snapshots/widgets/snapshot_timeline.h"
#include "app/snapshots/widgets/snapshot_view_parts.h"
#include "app/testsupport/scripted_service.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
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
namespace fs = std::filesystem;
// Light comes first and dark last, so a loop over these leaves the application dark; shoot and
// TearDown put light back.
constexpr Appearance kAppearances[] = {Appearance::light, Appearance::dark};
// Kept as text because the view and sheet factories take the id that way. Where a UUID is needed
// the parse result is dereferenced unchecked, so this must stay a well-formed UUID.
const char* const kVM = "D0D0D0D0-0000-4000-8000-000000000001";

// Builds a stored snapshot of the one test VM. `live` decides whether memory state is included,
// and `createdAt` is in seconds since 1970. Private size and captured configuration stay at their
// defaults; a test that needs them sets them on the result.
runtime::Snapshot snapshot(const std::string& name, bool live, double createdAt, std::uint64_t size,
                           const std::string& notes = "")
{
    runtime::Snapshot s;
    // A new id for each call, so two snapshots with the same name and time are still different
    // rows, and each has its own screenshot folder.
    s.id = UUID::random();
    s.vmID = *UUID::parse(kVM);
    s.name = name;
    s.notes = notes;
    s.includesMemoryState = live;
    s.createdAt = Date::fromSecondsSince1970(createdAt);
    s.sizeBytes = size;
    return s;
}

// A small picture standing for a guest's screen.
void writeScreenshot(const fs::path& file, QColor colour)
{
    // QImage::save doesn't create folders, so the snapshot's folder has to exist before the
    // picture is written.
    fs::create_directories(file.parent_path());
    QImage image(320, 200, QImage::Format_RGB32);
    // A QImage made from a size and a format starts with uninitialised pixels; without the fill
    // the picture would differ from run to run.
    image.fill(colour);
    // The format comes from the file's suffix. A fatal assertion only returns from this helper, so
    // the calling test still goes on after a failed write.
    ASSERT_TRUE(image.save(QString::fromStdString(file.string())));
}

// The shared setting of all tests here: one library with one VM, a scripted service and an empty
// window. A test gives the library its records, puts a view or sheet into the window, lets the
// event loop run, and then reads widgets by object name.
struct SnapshotViewsWidgets : ::testing::Test {
    // Runs once per suite, not per test. The storage fixture below inherits this pair, so it runs
    // again for that suite.
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }

    // A settings domain of the tests' own. TearDown removes it, so nothing stored by one test
    // reaches the next. The library keeps a pointer to this member, so it must outlive the
    // library.
    platform::UserDefaults defaults{"com.halvorn.corvane.snapshot-views-test"};
    std::unique_ptr<testing::ScriptedService> service;
    std::unique_ptr<VMLibrary> library;
    std::unique_ptr<QWidget> window;
    // Paths the code under test asked to reveal, in order; the recorder set in SetUp appends to
    // it.
    std::vector<std::string> revealed;
    fs::path bundle;

    void SetUp() override
    {
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
        // The recorder captures this fixture, so TearDown has to replace it before the fixture
        // goes away.
        ui::setWorkspaceRecorder({[this](const std::string& path) { revealed.push_back(path); }, nullptr, nullptr});
        service = std::make_unique<testing::ScriptedService>();
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.needsEULAAcceptance = [] { return false; };
        // Drops each delayed callback instead of scheduling it: whatever the library would do
        // after a wait doesn't happen in these tests, and no timer can fire into a later one.
        environment.after = [](double, std::function<void()>) {};
        // Ends at once without storing anything, so the VM has no guest information. The
        // new-snapshot test relies on this for its guest tools warning.
        environment.refreshGuestInfo = [](UUID) -> asio::awaitable<void> { co_return; };
        library = std::make_unique<VMLibrary>(std::move(environment));
        // HOME must be set, as a path can't be built from a null pointer. Snapshot screenshots are
        // written below this folder, and setVM gives the same folder to the record.
        bundle = fs::path(std::getenv("HOME")) / "VMs" / "Dev.corvane";
        fs::create_directories(bundle);
        window = std::make_unique<QWidget>();
        window->setObjectName("Window");
        window->resize(1000, 700);
        // Constructed with the window as parent, the layout installs itself there and the window
        // owns it; that is why the pointer can be dropped and the layout fetched through layout()
        // afterwards.
        new QVBoxLayout(window.get());
        window->layout()->setContentsMargins(0, 0, 0, 0);
    }
    void TearDown() override
    {
        // The views in the window were made with a reference to the library, so the window goes
        // first and the library after it.
        window.reset();
        library.reset();
        service.reset();
        // The responders and the recorder are global and may hold references to locals of a test
        // that has ended, so each is cleared here, even after a test that stopped at a fatal
        // assertion.
        setSnapshotFolderResponder(nullptr);
        ui::setWorkspaceRecorder({});
        ui::setAlertResponder(nullptr);
        ui::IconLibrary::resetShared();
        defaults.removeDomain();
        widget_testing::setAppearance(Appearance::light);
    }

    void setVM(VMRuntimeState state, std::vector<runtime::Snapshot> snapshots)
    {
        // Replaces the library's whole record list with this one VM. A second call with another
        // state therefore acts as a state change of the same VM, and snapshots that should remain
        // must be passed again.
        LibraryRecord record;
        record.config.id = *UUID::parse(kVM);
        record.config.name = "Dev";
        record.state = state;
        record.snapshots = std::move(snapshots);
        record.bundlePath = bundle.string();
        library->setRecords({record});
    }

    QWidget* showBrowser()
    {
        // The window owns the view. Records should be set before this call, because the events
        // handled in settle are what bring the first state on screen.
        QWidget* view = makeSnapshotBrowserView(*library, kVM, window.get());
        window->layout()->addWidget(view);
        window->show();
        settle();
        return view;
    }

    template <class T>
    T* child(QWidget* root, const char* name)
    {
        // The search goes through all descendants and finds hidden widgets too, so a result says
        // nothing about visibility; tests check isVisible separately.
        T* found = root->findChild<T*>(name);
        // A fatal assertion can't be used in a function that returns a value, so a failed search
        // is recorded and null is still returned. Use findChild directly where the absence of a
        // widget is the expected result.
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    void shoot(QWidget* widget, const std::string& name)
    {
        // Takes the picture in both appearances. Events are settled after the switch so that
        // colours are resolved again, then the widget is painted at once rather than at some later
        // turn.
        for (const auto appearance : kAppearances) {
            widget_testing::setAppearance(appearance);
            settle();
            widget->repaint();
            EXPECT_TRUE(fs::exists(saveScreenshot(widget, "snapshots", name, appearance)));
            // Also a layout check: a label whose text is cut at this size fails the test under the
            // picture's name.
            EXPECT_EQ(widget_testing::cutLabels(widget), std::vector<std::string>{}) << name;
        }
        widget_testing::setAppearance(Appearance::light);
    }
};

TEST_F(SnapshotViewsWidgets, ABrowserWithoutSnapshotsOffersTheFirstOne)
{
    setVM(VMRuntimeState::running, {});
    QWidget* view = showBrowser();
    EXPECT_EQ(child<QLabel>(view, "BrowserTitle")->text().toStdString(), "Snapshots — Dev");
    EXPECT_EQ(child<QLabel>(view, "BrowserSubtitle")->text().toStdString(), "0 snapshots · Current state: Running");
    QWidget* empty = child<QWidget>(view, "No Snapshots");
    EXPECT_TRUE(empty->isVisible());
    // Looked up inside the panel, not the whole view, since the other panels may have a
    // description with the same object name.
    EXPECT_EQ(empty->findChild<QLabel*>("UnavailableDescription")->text().toStdString(),
              "Take your first snapshot to capture the VM's disk and memory state.");
    EXPECT_TRUE(child<QLabel>(view, "SelectASnapshot")->isVisible());
    // The load task asked for the list as the tab came on screen.
    EXPECT_TRUE(spinUntil([&] { return !service->received("listSnapshots").empty(); }));
    shoot(window.get(), "no-snapshots");

    // A VM in a transitional state can't take one now.
    setVM(VMRuntimeState::stopping, {});
    settle();
    // `empty` was found before the state changed, so this also expects the panel to be updated in
    // place rather than built again.
    EXPECT_FALSE(child<QPushButton>(empty, "Take Snapshot")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(view, "New Snapshot")->isEnabled());

    // Without a record the browser says so.
    library->setRecords({});
    settle();
    EXPECT_TRUE(child<QWidget>(view, "VM no longer exists")->isVisible());
}

// Behind another tab of the VM's page the browser does nothing for the
// library's changes, and shows them once it is shown again.
TEST_F(SnapshotViewsWidgets, BehindAnotherTabTheBrowserWaitsAndCatchesUpWhenShown)
{
    setVM(VMRuntimeState::running, {});
    auto* tabs = new QStackedWidget(window.get());
    window->layout()->addWidget(tabs);
    auto* other = new QWidget(tabs);
    tabs->addWidget(other);
    // Made with the stack as parent instead of through showBrowser, which would put it straight
    // into the window where no other tab could hide it.
    QWidget* view = makeSnapshotBrowserView(*library, kVM, tabs);
    tabs->addWidget(view);
    // The browser is current before the window opens, so it has shown the running state once; the
    // later check for stale text needs that starting point.
    tabs->setCurrentWidget(view);
    window->show();
    settle();
    auto* subtitle = child<QLabel>(view, "BrowserSubtitle");
    ASSERT_TRUE(subtitle);
    EXPECT_EQ(subtitle->text().toStdString(), "0 snapshots · Current state: Running");
    tabs->setCurrentWidget(other);
    settle();
    // The library changes while the browser is hidden. The old text must still stand after this,
    // and being shown again must be enough to update it, as no further library change follows.
    setVM(VMRuntimeState::stopped, {});
    settle();
    EXPECT_EQ(subtitle->text().toStdString(), "0 snapshots · Current state: Running") << "the hidden browser refreshed";
    tabs->setCurrentWidget(view);
    settle();
    EXPECT_EQ(subtitle->text().toStdString(), "0 snapshots · Current state: Stopped");
}

TEST_F(SnapshotViewsWidgets, ThreeSnapshotsOneSelectedSearchAndTheDetailPane)
{
    // A fixed time, noon UTC, so ages don't depend on when the test runs. Subtracting 86400
    // seconds goes back one day: Nightly is a day older than the live snapshot, Fresh install a
    // week.
    const double day = 1797595200;
    auto live = snapshot("Before kernel update", true, day, 3ull << 30, "Working tree clean, all services up.");
    // 420 << 20 is 440401920 bytes. The detail pane is expected to show 420 MB, so this text
    // counts by 1024; counting by 1000 would give 440.
    live.privateSizeBytes = 420ull << 20;
    auto nightly = snapshot("Nightly", false, day - 86400, 1536ull << 20);
    auto fresh = snapshot("Fresh install", false, day - 7 * 86400, 900ull << 20,
                          "Right after the installer finished and the first updates were applied, before any of "
                          "the development tools went in.");
    // The picture's path is built from the bundle folder and the snapshot's id. It is written
    // before the record is set, so it is there when the browser first looks.
    writeScreenshot(bundle / "snapshots" / live.id.string() / "screenshot.png", QColor(40, 90, 160));
    // A screenshot that is no image falls back to the placeholder.
    testing::writeText(bundle / "snapshots" / nightly.id.string() / "screenshot.png", "not an image");
    // Passed out of order on purpose of the check below: the timeline has to put the newest first,
    // giving live, nightly, fresh.
    setVM(VMRuntimeState::running, {nightly, live, fresh});
    QWidget* view = showBrowser();
    EXPECT_EQ(child<QLabel>(view, "BrowserSubtitle")->text().toStdString(), "3 snapshots · Current state: Running");
    // Found as a QListView by name, then cast. The cast checks nothing, so this object name must
    // belong to a SnapshotTimelineList.
    auto* list = static_cast<SnapshotTimelineList*>(child<QListView>(view, "SnapshotTimeline"));
    ASSERT_EQ(list->timeline()->rowCount(), 3);
    const auto& items = list->timeline()->items();
    EXPECT_EQ(items[0].snapshot.name, "Before kernel update");
    EXPECT_FALSE(items[0].screenshot.isNull());
    EXPECT_TRUE(items[1].screenshot.isNull());
    // The line that joins the rows has nothing to join above the newest or below the oldest, so
    // those two ends are clear.
    EXPECT_TRUE(items[0].row.topSegmentClear);
    EXPECT_TRUE(items[2].row.bottomSegmentClear);

    // A click on a row selects it; the detail pane shows it.
    const QRect first = list->visualRect(list->model()->index(0, 0));
    // Item views take mouse events on their viewport, and visualRect is in the viewport's
    // coordinates; sending the click to the list itself would miss the row.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first.center());
    settle();
    EXPECT_TRUE(list->timeline()->items()[0].row.isSelected);
    QWidget* detail = child<QWidget>(view, "SnapshotDetail");
    EXPECT_NE(detail->findChild<QLabel*>("Screenshot"), nullptr);
    EXPECT_EQ(child<QLabel>(detail, "SnapshotName")->text().toStdString(), "Before kernel update");
    // CapsuleBadge declares no Q_OBJECT, so findChild can't tell it from other widgets. It is
    // looked up as a QWidget by name and cast.
    EXPECT_EQ(static_cast<CapsuleBadge*>(child<QWidget>(detail, "ModeBadge"))->badge().text, "Live snapshot");
    EXPECT_EQ(child<QWidget>(detail, "Private Size")->findChild<QLabel*>("Value")->text().toStdString(), "420 MB");
    // rfind with position 0 can only match at the start, so this is a prefix test; the rest of the
    // tooltip is left open.
    EXPECT_EQ(child<QPushButton>(detail, "Revert…")->toolTip().toStdString().rfind("Restore this snapshot's disk", 0), 0u);
    shoot(window.get(), "three-snapshots");

    // A search without a match, the selection kept.
    child<QLineEdit>(view, "SearchSnapshots")->setText("no such snapshot");
    settle();
    EXPECT_TRUE(child<QWidget>(view, "No Matching Snapshots")->isVisible());
    // The selected row is filtered out of the list, yet the detail pane must go on showing its
    // snapshot.
    EXPECT_EQ(child<QLabel>(child<QWidget>(view, "SnapshotDetail"), "SnapshotName")->text().toStdString(),
              "Before kernel update");
    shoot(window.get(), "no-match");
    // None of the three names or notes contains this word, so the two rows must be found by other
    // text. Two is also the number of snapshots here without memory state.
    child<QLineEdit>(view, "SearchSnapshots")->setText("stopped");
    settle();
    EXPECT_EQ(list->timeline()->rowCount(), 2);
}

TEST_F(SnapshotViewsWidgets, TheBannerFollowsTheOperationAndTheDeletionLocksTheActions)
{
    auto nightly = snapshot("Nightly", false, 1797595200, 1 << 30);
    setVM(VMRuntimeState::stopped, {nightly});
    // The entry carries the same VM id as the browser and starts at 0.4, which the banner shows as
    // 40%. The test keeps its own pointer to drive the entry while the library lists it.
    auto entry = std::make_shared<VMOperationProgress>(std::nullopt, *UUID::parse(kVM), "Creating snapshot",
                                                       "Nightly build", 0.4, true, std::nullopt, nullptr);
    library->setActiveOperations({entry});
    QWidget* view = showBrowser();
    auto* banner = child<QWidget>(view, "SnapshotOperationBanner");
    EXPECT_EQ(child<QLabel>(banner, "BannerPercent")->text().toStdString(), "40%");
    EXPECT_FALSE(child<QPushButton>(view, "New Snapshot")->isEnabled());
    shoot(window.get(), "banner-40");
    // 99.9 percent must read 99%, not 100%: the figure is cut, not rounded, so the banner doesn't
    // claim completion early.
    entry->setFractionCompleted(0.999);
    settle();
    EXPECT_EQ(child<QLabel>(banner, "BannerPercent")->text().toStdString(), "99%");
    // The entry is finished but still listed, so the banner stays without its percentage and the
    // actions are free again. Only taking the entry off the list removes the banner.
    entry->succeed("Snapshot created");
    settle();
    EXPECT_FALSE(child<QLabel>(banner, "BannerPercent")->isVisible());
    EXPECT_TRUE(child<QPushButton>(view, "New Snapshot")->isEnabled()) << "a finished entry holds no lock";
    library->setActiveOperations({});
    settle();
    // Plain findChild, because child would record a failure for the null that is wanted here.
    EXPECT_EQ(view->findChild<QWidget*>("SnapshotOperationBanner"), nullptr);

    // The deletion: confirmed, its banner while the service works, the
    // selection gone with the row.
    auto* list = static_cast<SnapshotTimelineList*>(child<QListView>(view, "SnapshotTimeline"));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    settle();
    // The request is taken but left unanswered, which holds the deletion in progress long enough
    // to look at the banner and the locked button.
    service->answer("deleteSnapshot", testing::ScriptedService::Answer::silence());
    // Must be installed before the click, since it answers the alert by pressing Delete in place
    // of a user and records what the alert said.
    ui::ScriptedAlertResponder responder({"Delete"});
    responder.install();
    child<QPushButton>(child<QWidget>(view, "SnapshotDetail"), "Delete Snapshot")->click();
    ASSERT_TRUE(spinUntil([&] { return service->heldCount() == 1; }));
    ASSERT_EQ(responder.alerts().size(), 1u);
    EXPECT_EQ(responder.alerts()[0].messageText, "Delete this snapshot?");
    EXPECT_EQ(responder.alerts()[0].informativeText, "Nightly — this cannot be undone.");
    settle();
    auto* local = child<QWidget>(view, "SnapshotLocalActivityBanner");
    EXPECT_EQ(child<QLabel>(local, "BannerTitle")->text().toStdString(), "Deleting snapshot");
    EXPECT_FALSE(child<QPushButton>(view, "New Snapshot")->isEnabled());
    // Releases the only held request, index 0, with a success; until then the row has to stay.
    service->answerHeld(0, testing::ScriptedService::Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}));
    ASSERT_TRUE(spinUntil([&] { return library->record(*UUID::parse(kVM))->snapshots.empty(); }));
    // The row goes while the library's deletion still runs (it reads the
    // list again); the banner goes when the deletion has ended.
    EXPECT_TRUE(spinUntil([&] { return view->findChild<QWidget*>("SnapshotLocalActivityBanner") == nullptr; }));
    settle();
    EXPECT_TRUE(child<QLabel>(view, "SelectASnapshot")->isVisible());
    EXPECT_TRUE(child<QPushButton>(view, "New Snapshot")->isEnabled());
}

TEST_F(SnapshotViewsWidgets, TheCloneAlertSendsTheNameAsTypedAndExportAsksForAFolder)
{
    auto nightly = snapshot("Nightly", false, 1797595200, 1 << 30);
    setVM(VMRuntimeState::stopped, {nightly});
    QWidget* view = showBrowser();
    auto* list = static_cast<SnapshotTimelineList*>(child<QListView>(view, "SnapshotTimeline"));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    settle();
    // With no responder the alert opens as a real sheet on the window, so the test can type into
    // its field and press its buttons.
    ui::setAlertResponder(nullptr);
    child<QPushButton>(child<QWidget>(view, "SnapshotDetail"), "Clone as New VM")->click();
    settle();
    QWidget* alert = ui::attachedSheet(window.get());
    ASSERT_NE(alert, nullptr);
    auto* field = child<QLineEdit>(alert, "AlertTextField");
    // The suggested name is put together from the VM's name and the snapshot's.
    EXPECT_EQ(field->text().toStdString(), "Copy of Dev - Nightly");
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        settle();
        saveScreenshot(alert, "snapshots", "clone-alert", appearance);
    }
    QPushButton* clone = nullptr;
    for (auto* button : alert->findChildren<QPushButton*>())
        if (button->text() == "Clone") clone = button;
    ASSERT_NE(clone, nullptr);
    // A name of blanks alone counts as empty and disables the button.
    field->setText("   ");
    EXPECT_FALSE(clone->isEnabled());
    // Blanks matter only for the emptiness check: this name enables the button and has to reach
    // the service with its outer blanks. The click follows without a settle, and a disabled button
    // ignores click(), so the button must be enabled at once.
    field->setText("  Web 2 ");
    clone->click();
    ASSERT_TRUE(spinUntil([&] { return !service->received("cloneFromSnapshot").empty(); }));
    EXPECT_EQ(service->received("cloneFromSnapshot")[0].arguments["newName"], "  Web 2 ");
    // Then the status and a reload with snapshots.
    EXPECT_TRUE(spinUntil([&] {
        // Looks through all library requests, as some may ask without snapshots. A request that
        // lacks the argument counts as false.
        for (const auto& request : service->received("library"))
            if (request.arguments.value("includeSnapshots", false)) return true;
        return false;
    }));

    // The export's folder: cancelled starts nothing, chosen starts one.
    int asked = 0;
    // Empty stands for a cancelled folder panel. The responder captures this by reference, so
    // assigning a path later changes its next answer without installing it again.
    std::optional<fs::path> answer;
    setSnapshotFolderResponder([&] {
        ++asked;
        return answer;
    });
    // The reload asked for above may be answered at any time, and the detail
    // pane is built anew with the answer: the button is looked up for each
    // click.
    const auto exportButton = [&] {
        return child<QPushButton>(child<QWidget>(view, "SnapshotDetail"), "Export Snapshot");
    };
    exportButton()->click();
    settle();
    // Shows that the question was really put; otherwise the empty request list below could also
    // mean that the click did nothing.
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(service->received("exportSnapshot").empty());
    answer = fs::path(std::getenv("HOME")) / "Exports";
    exportButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !service->received("exportSnapshot").empty(); }));
}

TEST_F(SnapshotViewsWidgets, TheRevertSheetForALiveAndADiskOnlySnapshot)
{
    auto live = snapshot("Before update", true, 1797595200, 1 << 30);
    VMConfig captured;
    captured.id = *UUID::parse(kVM);
    captured.name = "Dev";
    // The captured configuration has no additional disks. The revert sheet compares it with the
    // VM's present one, which is how the disk added below is known to be newer than the snapshot.
    live.capturedConfig = captured;
    auto disk = snapshot("Nightly", false, 1797595200, 1 << 30);
    setVM(VMRuntimeState::running, {live, disk});
    {
        // A disk added since the live snapshot.
        auto record = *library->record(*UUID::parse(kVM));
        // Works on a copy of the record and hands it back through setRecords, so the library sees
        // the new disk as an ordinary change.
        DiskAttachment added;
        added.id = UUID::random();
        added.fileName = "data.img";
        added.sizeGB = 64;
        record.config.additionalDisks = {added};
        library->setRecords({record});
    }
    window->show();
    // Each round opens the sheet for one snapshot over the same running VM, so the differences in
    // the texts come from the snapshot alone.
    for (const auto& [snapshotValue, name] :
         {std::pair{live, std::string("revert-live")}, std::pair{disk, std::string("revert-disk-only")}}) {
        auto* sheet = static_cast<RevertSnapshotSheet*>(
            makeRevertSnapshotSheet(*library, kVM, snapshotValue.id.string(), window.get()));
        ASSERT_NE(sheet, nullptr);
        ui::openSheet(sheet, window.get());
        settle();
        const bool isLive = snapshotValue.includesMemoryState;
        // The choice between resuming and staying powered off exists only when there is memory
        // state to resume from.
        EXPECT_EQ(sheet->findChild<QRadioButton*>("ResumeChoice") != nullptr, isLive);
        EXPECT_TRUE(child<QCheckBox>(sheet, "SafetySnapshot")->isChecked());
        // Notes are checked by position, so their order is part of what is tested: the second one
        // tells what happens to the running VM.
        EXPECT_EQ(sheet->shown().notes[1].text,
                  isLive ? "The VM is running now; its current memory state is discarded and replaced with the "
                           "snapshot's."
                         : "The VM is running now and will be powered off to revert.");
        if (isLive) {
            EXPECT_EQ(sheet->shown().notes.back().text,
                      "This disk was added after the snapshot and is moved to the Trash: data.img (64 GB).");
        }
        shoot(sheet, name);
        // The sheet has to be gone before the next round opens another on the same window.
        sheet->close();
        settle();
    }

    // Leave powered off, no safety snapshot: the revert goes at once.
    auto* sheet = static_cast<RevertSnapshotSheet*>(makeRevertSnapshotSheet(*library, kVM, live.id.string(), window.get()));
    ui::openSheet(sheet, window.get());
    settle();
    child<QRadioButton>(sheet, "PowerOffChoice")->click();
    // The box starts checked, as the loop above verified, so one click turns it off.
    child<QCheckBox>(sheet, "SafetySnapshot")->click();
    // A live snapshot reverted without resuming gets the same warning as a disk-only one.
    EXPECT_EQ(sheet->shown().notes[1].text, "The VM is running now and will be powered off to revert.");
    EXPECT_EQ(sheet->shown().notes[2].text, "Changes made since this snapshot are lost.");
    child<QPushButton>(sheet, "Revert")->click();
    ASSERT_TRUE(spinUntil([&] { return !service->received("revertSnapshot").empty(); }));
    // With the safety snapshot off, only the revert may reach the service, and it must carry
    // resume as false.
    EXPECT_TRUE(service->received("takeSnapshot").empty());
    EXPECT_EQ(service->received("revertSnapshot")[0].arguments["resume"], false);
    EXPECT_TRUE(spinUntil([&] { return ui::attachedSheet(window.get()) == nullptr; }));
}

TEST_F(SnapshotViewsWidgets, TheNewSnapshotSheetBeforeAndWhileTaking)
{
    setVM(VMRuntimeState::running, {});
    window->show();
    auto* sheet = static_cast<NewSnapshotSheet*>(makeNewSnapshotSheet(*library, kVM, window.get()));
    ui::openSheet(sheet, window.get());
    settle();
    // The VM is running and so the sheet starts with memory included; the request checked further
    // down names the same mode.
    EXPECT_EQ(sheet->shown().badge.text, "Live · RAM + Disk");
    EXPECT_TRUE(child<QWidget>(sheet, "GuestToolsWarning")->isVisible()) << "no guest information";
    EXPECT_TRUE(child<QWidget>(sheet, "CaptureMode")->isVisible());
    shoot(sheet, "new-snapshot");

    child<QLineEdit>(sheet, "SnapshotName")->setText(" \t ");
    settle();
    EXPECT_FALSE(child<QPushButton>(sheet, "TakeSnapshot")->isEnabled());
    child<QLineEdit>(sheet, "SnapshotName")->setText(" nightly ");
    // Set before Return is pressed, so that the request is held and the sheet stays in its taking
    // state.
    service->answer("takeSnapshot", testing::ScriptedService::Answer::silence());
    // Return in the name field has to start the snapshot just as the button does.
    QTest::keyClick(child<QLineEdit>(sheet, "SnapshotName"), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return service->heldCount() == 1; }));
    settle();
    EXPECT_TRUE(sheet->isTakingSnapshot());
    EXPECT_EQ(child<QLabel>(sheet, "ProgressText")->text().toStdString(), "Capturing disk and memory…");
    EXPECT_EQ(child<QPushButton>(sheet, "TakeSnapshot")->text().toStdString(), "Taking Snapshot…");
    EXPECT_FALSE(child<QPushButton>(sheet, "Cancel")->isEnabled());
    // Both ways out are tried, the Escape key and close(); the sheet must refuse each while the
    // request is open.
    QTest::keyClick(sheet, Qt::Key_Escape);
    sheet->close();
    settle();
    EXPECT_TRUE(sheet->isVisible()) << "no closing while taking";
    shoot(sheet, "new-snapshot-taking");
    const auto sent = service->received("takeSnapshot").at(0).arguments;
    EXPECT_EQ(sent["name"], " nightly ");
    EXPECT_EQ(sent["mode"], "diskAndMemory");
    // Ends the held request with an error. The sheet closes all the same; it doesn't stay open for
    // another try.
    service->answerHeld(0, testing::ScriptedService::Answer::failure("The runner is busy."));
    EXPECT_TRUE(spinUntil([&] { return ui::attachedSheet(window.get()) == nullptr; }))
        << "a failed snapshot closes the sheet too";
}

// ---- The prominent buttons --------------------------------------------------------

// A prominent button's text must read on its fill at 4.5:1 or better (WCAG's
// ratio for body text) in both appearances, enabled and disabled, and the two
// states must not look alike: fill and text both change.
TEST_F(SnapshotViewsWidgets, TheProminentButtonsReadOnTheirFillAndLookDisabledWhenDisabled)
{
    const auto nightly = snapshot("Nightly", false, 1797595200, 1536ull << 20);
    setVM(VMRuntimeState::stopped, {nightly});
    QWidget* view = showBrowser();
    auto* list = static_cast<SnapshotTimelineList*>(child<QListView>(view, "SnapshotTimeline"));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    settle();
    auto* sheet = makeNewSnapshotSheet(*library, kVM, window.get());
    ui::openSheet(sheet, window.get());
    settle();
    // The buttons as they are found at the moment: the pane is made again
    // when the VM's state changes.
    const auto buttons = [&] {
        // Names are kept beside the pointers because a button may be a new object after a state
        // change, and the name is what links its enabled colours to its disabled ones.
        std::vector<std::pair<std::string, QPushButton*>> found;
        found.emplace_back("New Snapshot", child<QPushButton>(view, "New Snapshot"));
        found.emplace_back("Revert…", child<QPushButton>(child<QWidget>(view, "SnapshotDetail"), "Revert…"));
        found.emplace_back("Take Snapshot", child<QPushButton>(sheet, "TakeSnapshot"));
        return found;
    };
    const auto shown = [](QPushButton* button) {
        // Painted right away, so the colours read next belong to the present state and not to an
        // earlier painting.
        button->repaint();
        return widget_testing::shownColours(button->window(), button);
    };
    for (const auto appearance : kAppearances) {
        SCOPED_TRACE(widget_testing::appearanceName(appearance));
        widget_testing::setAppearance(appearance);
        // The round before ended with a stopping VM and a blank name, so both are set back here;
        // without this the second appearance would start with disabled buttons.
        setVM(VMRuntimeState::stopped, {nightly});
        child<QLineEdit>(sheet, "SnapshotName")->setText("Nightly");
        settle();
        std::map<std::string, widget_testing::ShownColours> enabled;
        for (const auto& [name, button] : buttons()) {
            ASSERT_TRUE(button->isEnabled()) << name;
            // Stored by value, since the button itself may be gone by the time of the comparison.
            enabled[name] = shown(button);
        }
        saveScreenshot(window.get(), "snapshots", "buttons-enabled", appearance);
        saveScreenshot(sheet, "snapshots", "sheet-button-enabled", appearance);
        // A VM that is stopping locks the browser's actions; a blank name
        // the sheet's.
        setVM(VMRuntimeState::stopping, {nightly});
        child<QLineEdit>(sheet, "SnapshotName")->setText(" ");
        settle();
        saveScreenshot(window.get(), "snapshots", "buttons-disabled", appearance);
        saveScreenshot(sheet, "snapshots", "sheet-button-disabled", appearance);
        for (const auto& [name, button] : buttons()) {
            SCOPED_TRACE(name);
            ASSERT_FALSE(button->isEnabled());
            const auto disabled = shown(button);
            // The same three names are used in both passes, so this finds a stored entry and
            // doesn't insert an empty one.
            const auto& on = enabled[name];
            EXPECT_GE(on.contrast(), 4.5) << "enabled: " << on.text.name().toStdString() << " on "
                                          << on.background.name().toStdString();
            EXPECT_GE(disabled.contrast(), 4.5) << "disabled: " << disabled.text.name().toStdString() << " on "
                                                << disabled.background.name().toStdString();
            // Equal colours give a ratio of 1, so 1.5 asks for a difference in brightness that can
            // be seen, not merely for another hue.
            EXPECT_GE(widget_testing::contrastRatio(on.background, disabled.background), 1.5)
                << "fills " << on.background.name().toStdString() << " and " << disabled.background.name().toStdString();
            EXPECT_GE(widget_testing::contrastRatio(on.text, disabled.text), 1.5)
                << "texts " << on.text.name().toStdString() << " and " << disabled.text.name().toStdString();
        }
    }
    widget_testing::setAppearance(Appearance::light);
    sheet->close();
}

// ---- The storage browser ----------------------------------------------------------

struct StorageBrowserWidgets : SnapshotViewsWidgets {
    // Set when the fixture is constructed, before SetUp runs, so HOME has to be in place by then.
    // The folder itself is created only by the tests that write into it.
    fs::path folder = fs::path(std::getenv("HOME")) / "Fast SSD";
    UUID locationID = *UUID::parse("5A5A5A5A-0000-4000-8000-000000000001");

    QWidget* showStorage(const fs::path& where)
    {
        // Lists and selects a single location, then shows the browser on it. Unlike showBrowser
        // this returns without settling, so a caller can still catch the scan under way; others
        // wait with scanFinished.
        library->setStorageLocations({StorageLocation{locationID, "Fast SSD", where}});
        library->setSelectedStorageLocationID(locationID);
        QWidget* view = makeStorageBrowserView(*library, window.get());
        window->layout()->addWidget(view);
        window->show();
        return view;
    }
    bool scanFinished(const fs::path& where)
    {
        // Both parts are needed: during a repeated scan the earlier result is still stored, and
        // before the first one nothing is in flight although there is no result yet.
        return library->storageScans().count(where) && !library->storageScansInFlight().count(where);
    }
};

TEST_F(StorageBrowserWidgets, ALocationWithVMsTemplatesADamagedBundleAndAFile)
{
    auto config = testing::bundleConfig("Build Agent");
    testing::writeBundle(folder / "Build Agent.corvane", config);
    // A file 8 GiB long of which only 3 MiB are written, so its length and the space it takes
    // differ widely.
    testing::writeSparse(folder / "Build Agent.corvane" / "disk.img", 8ll << 30, 3 << 20);
    testing::writeText(folder / "Build Agent.corvane" / "snapshots" / "A" / "meta.json", "{}");
    testing::writeBundle(folder / "web.corvane", testing::bundleConfig("Web Server"));
    testing::writeBundle(folder / "Templates" / "ubuntu.corvane", testing::bundleConfig("Ubuntu 24.04", true));
    // The text isn't valid JSON, so the bundle can't be read and its row has to use the folder's
    // name and the kind Damaged.
    testing::writeText(folder / "broken.corvane" / "config.json", "{ not json");
    testing::writeText(folder / "README.txt", "notes");
    QWidget* view = showStorage(folder);
    ASSERT_TRUE(spinUntil([&] { return scanFinished(folder); }));
    settle();
    auto* table = child<QTreeView>(view, "StorageTable");
    ASSERT_TRUE(table->isVisible());
    auto* model = table->model();
    std::vector<std::string> rows;
    // Only top-level rows are counted; the template inside Templates is a child row and doesn't
    // appear in this list.
    for (int row = 0; row < model->rowCount(); ++row) rows.push_back(model->index(row, 0).data().toString().toStdString());
    // Readable bundles go by their configured name, so web.corvane reads Web Server. Templates
    // leads, and the lower-case broken.corvane comes last, where an order that ignores case would
    // put it before Build Agent.
    EXPECT_EQ(rows, (std::vector<std::string>{"Templates", "Build Agent", "README.txt", "Web Server", "broken.corvane"}));
    EXPECT_EQ(model->index(1, 1).data().toString().toStdString(), "VM");
    // The written 3 << 20 bytes are 3145728, which is 3.15 in units of a million bytes. The file's
    // length would give over 8 GB instead.
    EXPECT_EQ(model->index(1, 3).data().toString().toStdString(), "3.15 MB") << "the allocated size of the sparse disk";
    EXPECT_EQ(model->index(4, 1).data().toString().toStdString(), "Damaged");
    table->setExpanded(model->index(0, 0), true);
    EXPECT_NE(child<QLabel>(view, "ScanTime")->text().toStdString().find("Scanned "), std::string::npos);
    const std::string footer = child<QLabel>(view, "FooterSizeText")->text().toStdString();
    // Sizes and free space depend on the machine's disk, so only the fixed words of the footer are
    // checked.
    EXPECT_NE(footer.find(" on disk"), std::string::npos) << footer;
    EXPECT_NE(footer.find(" free of "), std::string::npos) << footer;
    shoot(window.get(), "storage-location");

    // A header click sorts by size first; filters narrow the rows.
    table->header()->sectionClicked(3);
    settle();
    EXPECT_EQ(model->index(0, 0).data().toString().toStdString(), "Templates") << "kept first under all";
    // Outer blanks and case are ignored. No name here contains "vm", so the two rows that remain
    // match by their kind.
    child<QLineEdit>(view, "Filter")->setText("  vm ");
    settle();
    EXPECT_TRUE(child<QToolButton>(view, "ClearFilter")->isVisible());
    EXPECT_EQ(model->rowCount(), 2);
    child<QToolButton>(view, "ClearFilter")->click();
    settle();
    EXPECT_EQ(model->rowCount(), 5);

    // The reveal menu: the selection, worded by its count.
    table->selectionModel()->select(model->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Added to the selection, not put in its place, and the Rows flag takes in all columns, so two
    // whole rows are selected.
    table->selectionModel()->select(model->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // A point just above the viewport's lower edge, below the few rows, so the menu is asked for
    // on empty ground and has to go by the selection.
    const QPoint below(5, table->viewport()->height() - 2);
    QContextMenuEvent click(QContextMenuEvent::Mouse, below, table->viewport()->mapToGlobal(below));
    QApplication::sendEvent(table->viewport(), &click);
    settle();
    QMenu* menu = nullptr;
    // An open menu is a window of its own, so it is sought among the top-level widgets; the
    // visibility check passes over any that is closed.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == "RevealMenu" && top->isVisible()) menu = static_cast<QMenu*>(top);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Reveal 2 Items in Finder");
    menu->actions()[0]->trigger();
    // One recorded path for each selected item, though the menu has a single action.
    EXPECT_EQ(revealed.size(), 2u);
    menu->close();
}

TEST_F(StorageBrowserWidgets, AnUnreadableLocationAndAScanUnderWay)
{
    const fs::path missing = fs::path(std::getenv("HOME")) / "Gone";
    QWidget* view = showStorage(missing);
    // Before the listing is published: the spinner, the button disabled.
    QApplication::processEvents();
    // One turn of the event loop has started the scan but not yet published its result. The checks
    // that follow have to come before any longer wait.
    EXPECT_TRUE(library->storageScansInFlight().count(missing));
    EXPECT_TRUE(child<QWidget>(view, "ScanningPlaceholder")->isVisible());
    EXPECT_FALSE(child<QPushButton>(view, "Scan")->isEnabled());
    // Drawn at once, each appearance over a location of its own: the listing
    // would replace the spinner at the next turn.
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        settle();
        const fs::path gone = fs::path(std::getenv("HOME")) / (std::string("Gone ") + widget_testing::appearanceName(appearance));
        const UUID id = UUID::random();
        library->setStorageLocations({StorageLocation{id, "Fast SSD", gone}});
        library->setSelectedStorageLocationID(id);
        // The frame lives for one round and owns the view in it, so the view is destroyed before
        // the next location is set.
        QWidget frame;
        frame.resize(1000, 700);
        auto* layout = new QVBoxLayout(&frame);
        layout->setContentsMargins(0, 0, 0, 0);
        QWidget* fresh = makeStorageBrowserView(*library, &frame);
        layout->addWidget(fresh);
        frame.show();
        // Checked straight after show, with no settle in between, since handling events could let
        // the scan end.
        EXPECT_TRUE(child<QWidget>(fresh, "ScanningPlaceholder")->isVisible());
        saveScreenshot(&frame, "snapshots", "storage-scanning", appearance);
        // Waits for this round's scan, so that none is still running when the frame goes away.
        ASSERT_TRUE(spinUntil([&] { return scanFinished(gone); }));
    }
    widget_testing::setAppearance(Appearance::light);
    library->setStorageLocations({StorageLocation{locationID, "Fast SSD", missing}});
    library->setSelectedStorageLocationID(locationID);
    // The view answers the selection on its next turn by scanning the
    // location again; until then the earlier scan's result reads finished.
    settle();
    ASSERT_TRUE(spinUntil([&] { return scanFinished(missing); }));
    settle();
    QWidget* unreadable = child<QWidget>(view, "Location Unreadable");
    EXPECT_TRUE(unreadable->isVisible());
    EXPECT_EQ(unreadable->findChild<QLabel*>("UnavailableDescription")->text().toStdString(),
              "Corvane couldn't read " + missing.string() + ". The folder may be missing, or permission was denied.");
    // With nothing listed there are no sizes to sum up, so the footer is hidden, while Scan is
    // enabled again for another try.
    EXPECT_FALSE(child<QWidget>(view, "StorageFooter")->isVisible());
    EXPECT_TRUE(child<QPushButton>(view, "Scan")->isEnabled());
    shoot(window.get(), "storage-unreadable");
}

}  // namespace
}  // namespace corvane::app
