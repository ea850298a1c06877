// The VM list on the offscreen platform: its forms, menus, sheets and drag,
// with screenshots in the light and the dark appearance.
#include <QAction>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <QHelpEvent>
#include <QApplication>

#include <set>

#include <gtest/gtest.h>

#include "app/detail/vm_row.h"
#include "app/detail/widgets/vm_row_painter.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library_environment.h"
#include "app/mainwindow/widgets/clone_sheet.h"
#include "app/mainwindow/widgets/sidebar_confirmations.h"
#include "app/mainwindow/widgets/sidebar_lists.h"
#include "app/mainwindow/widgets/vm_list_view.h"
#include "app/testsupport/scripted_service.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/sheet.h"

namespace corvane::app {
namespace {

using runtime::VMRuntimeState;
using ui::Appearance;

// Tests that take pictures loop over both values and build a new window in each pass, so its
// widgets are created under the appearance they are shot in. The library is kept between passes,
// so a pass has to leave it as the next one expects it.
constexpr Appearance kAppearances[] = {Appearance::light, Appearance::dark};

// Gives each test a fresh VMLibrary on its own defaults domain and, on request, a window with the
// list in it. A test usually fills the library with add(), calls makeWindow(), acts on the list or
// the library, and calls settle() before it looks at the outcome, because refreshes and answers
// arrive through the main queue and Qt's events. What the tests compare is either the list's model
// and sheet state or the library behind them.
class VMListWidgets : public ::testing::Test {
protected:
    // The application is made once for the whole suite, since Qt allows only one application
    // object at a time.
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }

    void SetUp() override
    {
        // The shared icon library is set before a window can ask for a symbol, and TearDown puts
        // it back.
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
        VMLibrary::Environment environment;
        // The library gets a pointer to the fixture's defaults, so defaults_ has to outlive it.
        environment.defaults = &defaults_;
        library_ = std::make_unique<VMLibrary>(std::move(environment));
    }
    void TearDown() override
    {
        // The list in the window holds a reference to the library, so the window goes first.
        window_.reset();
        library_.reset();
        ui::IconLibrary::resetShared();
        defaults_.removeDomain();
        // A test that loops over kAppearances ends in the dark one; this puts the light one back
        // for the next test.
        widget_testing::setAppearance(Appearance::light);
    }

    // Appends a stopped, running or other VM to the library and returns a copy of its record. The
    // copy does not follow later changes, so tests use it mainly for its id.
    LibraryRecord add(std::string name, VMRuntimeState state, OSKind os = OSKind::linux, int age = 0,
                      bool isTemplate = false)
    {
        LibraryRecord record;
        record.config.id = UUID::random();
        record.config.name = std::move(name);
        record.config.os = os;
        record.config.isTemplate = isTemplate;
        record.config.diskFormat = DiskFormat::asif;
        // A larger age makes an older VM, one second for each step: age 4 gives 1,699,999,996
        // seconds since 1970. Distinct ages keep the creation dates of a test's VMs apart.
        record.config.createdAt = Date::fromSecondsSince1970(1'700'000'000.0 - age);
        record.state = state;
        // The library takes its records as a whole list, so the present ones are read, extended by
        // one and written back.
        auto records = library_->records();
        records.push_back(record);
        library_->setRecords(records);
        return record;
    }

    // Five VMs in five different states, three of them Linux and two macOS, with ages that rise in
    // the order they are added. Tests rely on this order by index: row 0 is the running one, row 1
    // the stopped Sonoma, row 2 the suspended Fedora Dev.
    void addFive()
    {
        add("Ubuntu 24.04", VMRuntimeState::running, OSKind::linux, 0);
        add("Sonoma", VMRuntimeState::stopped, OSKind::macOS, 1);
        add("Fedora Dev", VMRuntimeState::suspended, OSKind::linux, 2);
        add("Sequoia Beta", VMRuntimeState::paused, OSKind::macOS, 3);
        add("Debian Build", VMRuntimeState::error, OSKind::linux, 4);
    }

    // Two storage locations with the first as default, so that a move has somewhere else to go and
    // the clone sheet has a choice to offer.
    void twoLocations()
    {
        StorageLocation internal;
        internal.id = UUID::random();
        internal.name = "Internal";
        internal.url = "/tmp/corvane-internal";
        StorageLocation external;
        external.id = UUID::random();
        external.name = "External SSD";
        external.url = "/tmp/corvane-external";
        library_->setStorageLocations({internal, external});
        library_->setDefaultStorageLocationID(internal.id);
    }

    // A 1280 × 750 window: the list in a 260-point column beside the detail.
    VMListView& makeWindow()
    {
        // Assigning the new window destroys the one from an earlier call together with its list,
        // so a reference returned before is no longer valid. Tests that loop therefore take the
        // list anew in each pass.
        window_ = std::make_unique<QWidget>();
        window_->resize(1280, 750);
        auto* row = new QHBoxLayout(window_.get());
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto* list = makeVMListView(*library_, {}, window_.get());
        list->setFixedWidth(260);
        row->addWidget(list);
        // The stretch factor of 1 gives this panel the width the fixed list leaves: 1280 - 260 =
        // 1020 points.
        row->addWidget(unavailablePanel("Select a VM", "macwindow", "Choose a virtual machine in the sidebar.",
                                        window_.get()),
                       1);
        window_->show();
        // Work queued while the window was built and shown runs here, so a test starts from a list
        // that has come to rest.
        settle();
        // The factory's result is used as a plain widget until here. VMListView declares no
        // Q_OBJECT, so qobject_cast is not available for it and a static_cast is used.
        return *static_cast<VMListView*>(list);
    }

    static void settle()
    {
        // Work on the main queue can post Qt events, and handling those can queue more work. Five
        // rounds let such chains run out, while a fixed count keeps the call from hanging on work
        // that renews itself.
        for (int i = 0; i < 5; ++i) {
            dispatch::pollMainLoop();
            ui::processEvents();
        }
    }

    // The window with `overlay` drawn over it at `at` (menus and sheets are
    // windows of their own offscreen).
    void shoot(const std::string& name, Appearance appearance, QWidget* overlay = nullptr, QPoint at = {})
    {
        QPixmap shot = window_->grab();
        if (overlay) {
            // The painter lives only in this block, so it has finished with the pixmap before the
            // label takes it.
            QPainter painter(&shot);
            // A null point means no position was given, and the overlay is centred at the top edge
            // as a sheet is: 400 wide over 1280 gives x = 440. QPoint(0, 0) is also null, so an
            // overlay cannot be placed in the corner.
            if (at.isNull()) at = QPoint((shot.width() - overlay->width()) / 2, 0);
            painter.drawPixmap(at, overlay->grab());
        }
        // saveScreenshot takes a widget, so the composed picture is put into a label of exactly
        // its size.
        QLabel holder;
        holder.setPixmap(shot);
        holder.resize(shot.size());
        widget_testing::saveScreenshot(&holder, "mainwindow", name, appearance);
    }

    // Lists the entries in order with "-" for a separator, so that one comparison checks texts,
    // order and dividers.
    static std::vector<std::string> titles(QMenu* menu)
    {
        std::vector<std::string> out;
        for (auto* action : menu->actions()) out.push_back(action->isSeparator() ? "-" : action->text().toStdString());
        return out;
    }
    // Finds the first entry with this exact text at the menu's top level, or null when there is
    // none. Entries of a submenu are reached through the menu() of the action that opens it.
    static QAction* action(QMenu* menu, const std::string& title)
    {
        for (auto* action : menu->actions())
            if (action->text().toStdString() == title) return action;
        return nullptr;
    }

    // Members are destroyed in reverse order, so the defaults outlast the library that points to
    // them even without TearDown.
    platform::UserDefaults defaults_{"com.halvorn.corvane.vm-list-widgets-test"};
    std::unique_ptr<VMLibrary> library_;
    std::unique_ptr<QWidget> window_;
};

TEST_F(VMListWidgets, FiveVMsInMixedStatesAreRowsOfOneList)
{
    addFive();
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        auto& list = makeWindow();
        ASSERT_EQ(list.content().form, VMListContent::Form::rows);
        ASSERT_EQ(list.model()->rowCount(), 5);
        EXPECT_EQ(list.model()->index(0).data().toString(), "Ubuntu 24.04");
        EXPECT_EQ(list.model()->index(4).data().toString(), "Debian Build");
        // Rows are painted by the delegate: the list holds no widget per row.
        EXPECT_TRUE(list.list()->findChildren<QLabel*>().isEmpty());
        // A change of the current row has to reach the library's selectedVMID. In the second pass
        // the library still has the selection of the first, while the list is new.
        list.list()->setCurrentIndex(list.model()->index(1));
        settle();
        EXPECT_EQ(library_->selectedVMID(), list.model()->rows()[1].id());
        shoot("vm-list-five", appearance);
    }
}

// The periodic state refresh writes every record, mostly with the state it
// had: rows that did not change are not redrawn, a row that did is, alone.
TEST_F(VMListWidgets, ARefreshThatChangesNothingRedrawsNoRow)
{
    addFive();
    auto& list = makeWindow();
    ASSERT_EQ(list.model()->rowCount(), 5);
    // Holds the first and last row of each dataChanged signal, so a redraw of the whole list would
    // show up as (0, 4) and one of a single row as a pair of equal numbers.
    std::vector<std::pair<int, int>> redrawn;
    QObject::connect(list.model(), &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to) { redrawn.emplace_back(from.row(), to.row()); });

    // Every state is written back unchanged, as the periodic refresh does.
    for (const auto& record : library_->records()) library_->setRecordState(record.id(), record.state);
    settle();
    EXPECT_TRUE(redrawn.empty());

    const UUID sonoma = list.model()->rows()[1].id();
    // Only row 1 gets a different state, from stopped to starting, so exactly one signal with the
    // range (1, 1) is expected.
    library_->setRecordState(sonoma, VMRuntimeState::starting);
    settle();
    ASSERT_EQ(redrawn.size(), 1u);
    EXPECT_EQ(redrawn[0], std::pair(1, 1));
    EXPECT_EQ(list.model()->index(1).data(VMListItemModel::stateRole).toInt(),
              static_cast<int>(VMRuntimeState::starting));
}

// The rows hold the library's own records, not copies of them: a reload that
// decodes every VM anew and changes one of them redraws that row alone, which
// then shows the change, and every other row keeps the record it had.
TEST_F(VMListWidgets, TheRowsAreTheLibrarysRecordsAndAReloadRedrawsOnlyTheVMThatChanged)
{
    addFive();
    auto& list = makeWindow();
    ASSERT_EQ(list.model()->rowCount(), 5);
    // Returns the address of the library's own record. Comparing it with the address of a row
    // shows whether both are one object, which a comparison of values could not.
    const auto heldByLibrary = [&](const UUID& id) -> const LibraryRecord* {
        for (const auto& record : library_->records())
            if (record.id() == id) return &record;
        return nullptr;
    };
    for (const auto& row : list.model()->rows()) EXPECT_EQ(&row, heldByLibrary(row.id())) << row.config.name;
    std::vector<std::pair<int, int>> redrawn;
    QObject::connect(list.model(), &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to) { redrawn.emplace_back(from.row(), to.row()); });
    // Kept only to be compared after the reload: if row 3 is still at this address, its record was
    // not replaced.
    const auto* fourth = &list.model()->rows()[3];

    // values() gives separate copies, so every record passed to setRecords below is a new object,
    // as after decoding from disk, though only one differs in content.
    auto reloaded = library_->records().values();
    const UUID fedora = list.model()->rows()[2].id();
    for (auto& record : reloaded)
        if (record.id() == fedora) record.config.name = "Fedora Workstation";
    library_->setRecords(reloaded);
    settle();
    // Five new records came in and one had a new name, so one redraw of row 2 is expected.
    ASSERT_EQ(redrawn.size(), 1u);
    EXPECT_EQ(redrawn[0], std::pair(2, 2));
    EXPECT_EQ(list.model()->index(2).data().toString(), "Fedora Workstation");
    EXPECT_EQ(&list.model()->rows()[3], fourth);
    for (const auto& row : list.model()->rows()) EXPECT_EQ(&row, heldByLibrary(row.id())) << row.config.name;
}

// A running VM's row shows its guest's address, which the host's neighbour
// table can bring without any write of the records: the row is redrawn with it.
TEST_F(VMListWidgets, AnAddressThatArrivesRedrawsItsRow)
{
    auto running = add("Ubuntu 24.04", VMRuntimeState::running);
    // The address is set while this VM is the only one, so index 0 is sure to be it; the second VM
    // is added afterwards.
    auto records = library_->records().values();
    records[0].config.macAddress = "02:00:00:00:00:2a";
    library_->setRecords(records);
    add("Sonoma", VMRuntimeState::stopped, OSKind::macOS, 1);
    auto& list = makeWindow();
    ASSERT_EQ(list.model()->rowCount(), 2);
    // The VM is running and has a MAC address, but no snapshot maps that to an IP yet.
    EXPECT_EQ(vmRowContent(*library_, list.model()->rows()[0]).stateText, "Acquiring IP…");
    std::vector<std::pair<int, int>> redrawn;
    QObject::connect(list.model(), &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to) { redrawn.emplace_back(from.row(), to.row()); });

    HostNetworkSnapshot snapshot;
    // The key is normalised in the same form the lookup needs; a raw string could miss although it
    // names the same address.
    snapshot.ipByMAC[normalizedMACAddress("02:00:00:00:00:2a")] = "192.168.64.7";
    snapshot.capturedAt = Date::now();
    // No record is written here, so the redraw can only come from the snapshot.
    library_->setNetworkSnapshot(snapshot);
    settle();
    // Only the running row shows an address. The stopped one beside it must not be redrawn.
    ASSERT_EQ(redrawn.size(), 1u);
    EXPECT_EQ(redrawn[0], std::pair(0, 0));
    EXPECT_NE(vmRowContent(*library_, list.model()->rows()[0]).stateText.find("192.168.64.7"), std::string::npos);
    (void)running;
}

// The list draws each row as the dashboard's VM row: its height, the state
// line without an address, and the help texts of the dot and the link.
TEST_F(VMListWidgets, EachRowIsTheDashboardsVMRowWithItsHelpTexts)
{
    auto running = add("Ubuntu 24.04", VMRuntimeState::running);
    auto records = library_->records().values();
    records[0].config.bootDiskLayers = DiskLayerStack{};
    DiskLayerRef source;
    source.vmID = UUID::random();
    // A base layer that belongs to another VM is what makes this row a linked clone. The id is
    // random and matches no record, so the mark does not depend on the source being in the
    // library.
    source.fileName = "source.asif";
    records[0].config.bootDiskLayers->bases.push_back(source);
    library_->setRecords(records);
    add("Sonoma", VMRuntimeState::stopped, OSKind::macOS, 1);
    auto& list = makeWindow();
    ASSERT_EQ(list.model()->rowCount(), 2);
    auto* view = list.list();
    const QRect first = view->visualRect(list.model()->index(0));
    EXPECT_EQ(first.height(), vmRowHeight(currentTextScale()));

    // Help texts by the part under the pointer, found by walking the row.
    const auto helpAt = [&](QPoint point) {
        QToolTip::hideText();
        // The tooltip event is sent straight to the viewport, so there is no need to wait for the
        // hover delay.
        QHelpEvent event(QEvent::ToolTip, point, view->viewport()->mapToGlobal(point));
        QApplication::sendEvent(view->viewport(), &event);
        return QToolTip::text().toStdString();
    };
    std::set<std::string> helps;
    // Walks the first row in steps of two pixels and gathers the distinct texts, so the test does
    // not have to know where the painter puts the dot or the link.
    for (int x = first.left(); x <= first.right(); x += 2)
        for (int y = first.top(); y <= first.bottom(); y += 2)
            if (auto text = helpAt({x, y}); !text.empty()) helps.insert(text);
    EXPECT_TRUE(helps.count("Running")) << "the state dot's help is the state's label";
    EXPECT_TRUE(helps.count("Linked clone \u2014 reads part of its disk from the VM it was forked from"));
    // Two texts in all: a third would mean that some other part of the row answers too.
    EXPECT_EQ(helps.size(), 2u);
    QToolTip::hideText();

    // The running row without an address says it is acquiring one.
    EXPECT_EQ(vmRowContent(*library_, list.model()->rows()[0]).stateText, "Acquiring IP\u2026");
    EXPECT_EQ(vmRowContent(*library_, list.model()->rows()[1]).stateText, "Stopped");
    shoot("vm-list-linked-clone", Appearance::light);
    (void)running;
}

TEST_F(VMListWidgets, ASearchWithNoMatchAndTheSearchedRows)
{
    addFive();
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        auto* list = &makeWindow();
        setVMListSearchText(list, "mac");
        // No name from addFive contains "mac", so the two rows, Sonoma and Sequoia Beta, are found
        // by something other than their names.
        EXPECT_EQ(list->model()->rowCount(), 2);
        // Dragging is turned off in the view and in the model's flags, as a place among some of
        // the rows says nothing about the order of all.
        EXPECT_FALSE(list->list()->dragEnabled());
        EXPECT_FALSE(list->model()->flags(list->model()->index(0)) & Qt::ItemIsDragEnabled);
        // The same list goes from rows to the placeholder, which shows that the form follows each
        // change of the text.
        setVMListSearchText(list, "windows");
        EXPECT_EQ(list->content().form, VMListContent::Form::placeholder);
        EXPECT_EQ(list->placeholderLabel()->text().toStdString(), "No matches.");
        EXPECT_TRUE(list->placeholderLabel()->isVisible());
        shoot("vm-list-no-match", appearance);
    }
}

TEST_F(VMListWidgets, TheLoadErrorFormAndItsRetry)
{
    // The library has no VMs here and keeps this error for both passes.
    library_->setLibraryLoadError("The library request timed out after 30 seconds.");
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        auto& list = makeWindow();
        ASSERT_TRUE(list.errorForm()->isVisible());
        EXPECT_EQ(list.retryButton()->text(), "Retry");
        EXPECT_TRUE(list.retryButton()->isEnabled());
        EXPECT_FALSE(list.errorForm()->findChild<QLabel*>() == nullptr);
        shoot("vm-list-load-error", appearance);
        // While a refresh runs, Retry must not start a second one.
        library_->setIsRefreshingLibrary(true);
        settle();
        EXPECT_FALSE(list.retryButton()->isEnabled());
        // Put back for the next pass too, which expects an enabled button at its start.
        library_->setIsRefreshingLibrary(false);
        settle();
    }
}

TEST_F(VMListWidgets, ContextMenusOfARunningAndAStoppedVM)
{
    addFive();
    twoLocations();
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        auto& list = makeWindow();
        // A copy, so the id stays usable whatever a refresh does to the rows.
        const auto running = list.model()->rows()[0];
        auto* menu = list.openContextMenu({running.id()}, window_->mapToGlobal(QPoint(180, 30)));
        ASSERT_NE(menu, nullptr);
        settle();
        // The list pins the order as well as the texts. A running VM can be shut down or suspended
        // but not started, so no Start entry appears.
        EXPECT_EQ(titles(menu), (std::vector<std::string>{"Shut Down", "Power Off", "Suspend", "Restart", "-",
                                                          "Open in Window", "Clone\u2026", "Linked Clone\u2026",
                                                          "Convert to Template", "Move to Location", "Export\u2026",
                                                          "Reveal in Finder", "-", "Move to Trash\u2026"}));
        EXPECT_TRUE(action(menu, "Open in Window")->isEnabled());
        // The entry stays in the menu but is disabled, since the VM is running.
        EXPECT_FALSE(action(menu, "Clone\u2026")->isEnabled());
        ASSERT_NE(action(menu, "Move to Location")->menu(), nullptr);
        EXPECT_EQ(titles(action(menu, "Move to Location")->menu()),
                  (std::vector<std::string>{"Internal", "External SSD"}));
        // The same point as for the popup above, so the picture shows the menu where it opened.
        shoot("vm-menu-running", appearance, menu, QPoint(180, 30));
        // Closing also deletes the menu, so the pointer is given a new one before it is used
        // again.
        menu->close();

        const auto stopped = list.model()->rows()[1];
        menu = list.openContextMenu({stopped.id()}, window_->mapToGlobal(QPoint(180, 70)));
        ASSERT_NE(menu, nullptr);
        settle();
        EXPECT_EQ(titles(menu).front(), "Start");
        EXPECT_EQ(titles(menu)[1], "Boot to Recovery");
        EXPECT_FALSE(action(menu, "Open in Window")->isEnabled());
        // The help text depends on the disk format, which add() sets to asif for every VM.
        EXPECT_EQ(action(menu, "Linked Clone\u2026")->toolTip().toStdString(), kLinkedCloneHelpASIF);
        shoot("vm-menu-stopped", appearance, menu, QPoint(180, 70));
        menu->close();
        // Two ids, or an id without a record: no menu.
        EXPECT_EQ(list.openContextMenu({running.id(), stopped.id()}, {}), nullptr);
        EXPECT_EQ(list.openContextMenu({UUID::random()}, {}), nullptr);
    }
}

TEST_F(VMListWidgets, TheCloneSheetInItsThreeModes)
{
    addFive();
    twoLocations();
    // The highest age of the six; the test reads row 1 as Sonoma, as it does without the template.
    const auto base = add("Ubuntu Template", VMRuntimeState::stopped, OSKind::linux, 9, true);
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        auto& list = makeWindow();
        const auto stopped = list.model()->rows()[1];
        // One line for each way to open the sheet, with the texts it must show. A clone is offered
        // the name "Copy of Sonoma", while the template "Ubuntu Template" yields "Ubuntu".
        const struct {
            const char* shot;
            VMMenuCommand command;
            bool fromTemplate;
            const char* title;
            const char* primary;
            const char* name;
        } modes[] = {
            {"clone-sheet-full", VMMenuCommand::clone, false, "Clone Virtual Machine", "Clone", "Copy of Sonoma"},
            {"clone-sheet-linked", VMMenuCommand::linkedClone, false, "Linked Clone", "Create Linked Clone",
             "Copy of Sonoma"},
            {"clone-sheet-template", VMMenuCommand::clone, true, "Create VM from Template", "Create VM", "Ubuntu"},
        };
        for (const auto& mode : modes) {
            // A fresh state for each mode, apart from the list's own, so nothing carries over from
            // the mode before.
            VMListSheetState presets;
            if (mode.fromTemplate) beginCloneFromTemplate(*library_, presets, base);
            else performVMMenuCommand(*library_, presets, stopped, mode.command);
            // The sheet is opened directly and not through the menu, which gives the test its
            // pointer.
            auto* sheet = presentCloneSheet(*library_, presets, window_.get());
            settle();
            ASSERT_EQ(ui::attachedSheet(window_.get()), sheet);
            EXPECT_TRUE(sheet->isModal());
            // Window modal blocks only the window it belongs to, not the whole application.
            EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
            EXPECT_EQ(sheet->content().title, mode.title);
            EXPECT_EQ(sheet->primaryButton()->text().toStdString(), mode.primary);
            EXPECT_EQ(sheet->nameField()->text().toStdString(), mode.name);
            ASSERT_NE(sheet->locationPicker(), nullptr);
            EXPECT_EQ(sheet->locationPicker()->currentText(), "Internal");
            EXPECT_TRUE(sheet->primaryButton()->isEnabled());
            // Blanks and tabs alone do not count as a name, so the primary button must go off at
            // once.
            sheet->nameField()->setText("  \t ");
            EXPECT_FALSE(sheet->primaryButton()->isEnabled());
            // The name is put back so that the picture shows the sheet ready for use.
            sheet->nameField()->setText(mode.name);
            shoot(mode.shot, appearance, sheet);
            // The sheet has to be gone before the next mode, which expects its own to be the
            // attached one.
            sheet->cancelButton()->click();
            settle();
            EXPECT_EQ(ui::attachedSheet(window_.get()), nullptr);
        }
    }
}

TEST_F(VMListWidgets, TheTrashRefusalOffersOnlyOK)
{
    const auto base = add("Base", VMRuntimeState::stopped, OSKind::linux, 0);
    // Five VMs read the disk of Base through a base layer with its id. That is more than the
    // refusal names, so both parts of its text are used.
    for (int i = 1; i <= 5; ++i) {
        auto clone = add("Dev-" + std::to_string(i), VMRuntimeState::stopped, OSKind::linux, i);
        library_->updateRecord(clone.id(), [&](LibraryRecord& record) {
            DiskLayerRef layer;
            layer.vmID = base.id();
            layer.fileName = "base.img";
            record.config.bootDiskLayers = DiskLayerStack{};
            record.config.bootDiskLayers->bases.push_back(layer);
        });
    }
    for (const auto appearance : kAppearances) {
        widget_testing::setAppearance(appearance);
        auto& list = makeWindow();
        auto* menu = list.openContextMenu({base.id()}, {});
        ASSERT_NE(menu, nullptr);
        action(menu, "Move to Trash\u2026")->trigger();
        menu->close();
        settle();
        auto* box = qobject_cast<QMessageBox*>(ui::attachedSheet(window_.get()));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text().toStdString(), "Can't Move VM to Trash");
        // Three names are written out and the rest are counted: 5 - 3 = 2 more.
        EXPECT_EQ(box->informativeText().toStdString(),
                  "\"Dev-1\", \"Dev-2\", \"Dev-3\" and 2 more were made from \"Base\" and read its disk. Flatten or "
                  "delete them first.");
        ASSERT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->buttons().front()->text(), "OK");
        // The field is still set while the box is up and is emptied only when it closes.
        EXPECT_TRUE(list.sheetState().pendingDelete);
        shoot("vm-trash-refusal", appearance, box);
        box->buttons().front()->click();
        settle();
        EXPECT_FALSE(list.sheetState().pendingDelete);
        // Base and its five clones are all still there, which the second pass needs as well.
        EXPECT_EQ(library_->records().size(), 6u);
    }
}

TEST_F(VMListWidgets, ADropReordersAndNothingMovesWhileSearching)
{
    addFive();
    auto& list = makeWindow();
    const auto third = list.model()->rows()[2];
    // Drops the given row just below the top edge of row 0, so that it should land before it. The
    // events are sent by hand, because a real drag would run a nested event loop.
    auto drop = [&](int row) {
        // The caller owns what mimeData returns, and the events only point to it, so it has to
        // live until both are sent.
        std::unique_ptr<QMimeData> mime(list.model()->mimeData({list.model()->index(row)}));
        const QRect top = list.list()->visualRect(list.model()->index(0));
        // A drop reaches the widget that accepted the drag's entry.
        const QPoint at(top.center().x(), top.top() + 2);
        QDragEnterEvent enter(at, Qt::MoveAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list.list()->viewport(), &enter);
        QDropEvent event(QPointF(top.center().x(), top.top() + 2), Qt::MoveAction, mime.get(), Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(list.list()->viewport(), &event);
        settle();
    };
    // Three names contain an "e", so row 1 exists while the search is on.
    list.setSearchText("e");
    drop(1);
    // An empty order means that none was set by hand, so the drop changed nothing.
    EXPECT_TRUE(library_->vmOrder().empty());
    list.setSearchText("");
    drop(2);
    EXPECT_EQ(list.model()->rows()[0].id(), third.id());
    // The first move writes down the order of all five VMs, not just of the one that moved.
    ASSERT_EQ(library_->vmOrder().size(), 5u);
    EXPECT_EQ(library_->vmOrder().front(), third.id());
}

TEST_F(VMListWidgets, TheWarmMoveTrashAndInstallerQuestionsEmptyTheirFieldOnCancel)
{
    addFive();
    twoLocations();
    auto& list = makeWindow();
    // One answer for each of the three questions below, used in turn. With the responder
    // installed, alerts are recorded and answered instead of shown.
    ui::ScriptedAlertResponder responder({"Cancel", "Cancel", "Cancel"});
    responder.install();

    // A running VM moved to the other location is asked about first.
    const auto running = list.model()->rows()[0];
    auto* menu = list.openContextMenu({running.id()}, {});
    ASSERT_NE(menu, nullptr);
    auto* move = action(menu, "Move to Location")->menu();
    action(move, "External SSD")->trigger();
    menu->close();
    // The command fills the field within trigger(), before the question is asked; the answer only
    // comes with settle().
    EXPECT_TRUE(list.sheetState().pendingWarmMigration);
    settle();
    ASSERT_EQ(responder.alerts().size(), 1u);
    EXPECT_EQ(responder.alerts()[0].messageText, "Move while running?");
    EXPECT_EQ(responder.alerts()[0].buttonTitles.front(), "Suspend, Move, and Resume");
    // Cancel empties the field as well, so a later question does not start from an old move.
    EXPECT_FALSE(list.sheetState().pendingWarmMigration);

    // A stopped VM's trash question: cancelled, nothing moves.
    const auto stopped = list.model()->rows()[1];
    menu = list.openContextMenu({stopped.id()}, {});
    action(menu, "Move to Trash\u2026")->trigger();
    menu->close();
    settle();
    ASSERT_EQ(responder.alerts().size(), 2u);
    EXPECT_EQ(responder.alerts()[1].messageText, "Move VM to Trash?");
    EXPECT_EQ(responder.alerts()[1].informativeText, "\"Sonoma\" and its whole bundle go to the Trash.");
    EXPECT_EQ(responder.alerts()[1].buttonTitles, (std::vector<std::string>{"Move to Trash", "Cancel"}));
    EXPECT_FALSE(list.sheetState().pendingDelete);
    EXPECT_EQ(library_->records().size(), 5u);

    // The installer's question gives its size in the file style.
    MacOSInstallerFilePayload installer;
    installer.name = "macOS Sequoia 15.1";
    installer.fileName = "UniversalMac_15.1.ipsw";
    // The file style counts in powers of ten: 15,300,000,000 bytes are 15.3 GB, where powers of
    // two would give about 14.2.
    installer.bytes = 15'300'000'000;
    bool cleared = false;
    // This question is not opened from the VM list and has no field in its state, so a flag shows
    // that the callback ran.
    presentInstallerTrashConfirmation(*library_, window_.get(), installer, [&] { cleared = true; });
    settle();
    ASSERT_EQ(responder.alerts().size(), 3u);
    EXPECT_EQ(responder.alerts()[2].messageText, "Move Installer to Trash?");
    // The first 33 characters reach exactly to the end of "goes", so the rest of the sentence is
    // left open.
    EXPECT_EQ(responder.alerts()[2].informativeText.substr(0, 33), "macOS Sequoia 15.1 (15.3 GB) goes");
    EXPECT_TRUE(cleared);
    // The responder is a local object, so it is taken out before it is destroyed.
    ui::setAlertResponder(nullptr);
}

TEST_F(VMListWidgets, ReturnAndDoubleClickOpenOnlyALiveVMsWindow)
{
    // Made before the service and destroyed after it, so the temporary home is there for the
    // service's whole life.
    corvane::testing::TempHome home;
    app::testing::ScriptedService service;
    VMLibrary::Environment environment;
    environment.defaults = &defaults_;
    // The launcher's functions are stubs with fixed answers, and the requests are read from the
    // scripted service.
    environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
        [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
    // Replaces the library from SetUp, which is possible here because no window refers to it yet.
    library_ = std::make_unique<VMLibrary>(std::move(environment));
    add("Live", VMRuntimeState::running, OSKind::linux, 0);
    add("Off", VMRuntimeState::stopped, OSKind::linux, 1);
    add("Saved", VMRuntimeState::suspended, OSKind::linux, 2);
    auto& list = makeWindow();
    // Waits up to 200 rounds of 10 ms, about two seconds, until that many requests have come in.
    // It returns the real number, so a missing request ends as a failed comparison and not as a
    // hang.
    const auto windowsAsked = [&](std::size_t count) {
        for (int i = 0; i < 200 && service.received("showWindow").size() < count; ++i) {
            settle();
            QTest::qWait(10);
        }
        return service.received("showWindow").size();
    };
    auto* rows = list.list();
    const auto doubleClick = [&](int row) {
        const QPointF at = rows->visualRect(list.model()->index(row)).center();
        const QPointF global = rows->viewport()->mapToGlobal(at);
        // Qt's order for a double click: press, release, double click, release. The view gets all
        // four as it would from a mouse.
        for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                                QEvent::MouseButtonRelease}) {
            // A release reports no button as held, since buttons() gives the state after the
            // event.
            const bool down = type != QEvent::MouseButtonRelease;
            QMouseEvent event(type, at, global, Qt::LeftButton, down ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(rows->viewport(), &event);
        }
    };
    // Counts the view's own signal. Without it, clicks that missed their row would look just like
    // clicks that were rightly ignored.
    int doubleClicks = 0;
    QObject::connect(rows, &QListView::doubleClicked, [&] { ++doubleClicks; });
    for (int row : {1, 2}) {
        rows->setCurrentIndex(list.model()->index(row));
        QTest::keyClick(rows, Qt::Key_Return);
        doubleClick(row);
    }
    // Nothing was asked of the service for the stopped and the suspended VM.
    QTest::qWait(200);
    settle();
    EXPECT_EQ(service.received("showWindow").size(), 0u);
    EXPECT_EQ(doubleClicks, 2);
    rows->setCurrentIndex(list.model()->index(0));
    QTest::keyClick(rows, Qt::Key_Return);
    // The count runs on from zero: Return brings the first request and the double click the
    // second.
    EXPECT_EQ(windowsAsked(1), 1u);
    doubleClick(0);
    EXPECT_EQ(windowsAsked(2), 2u);
    const auto asked = service.received("showWindow");
    ASSERT_FALSE(asked.empty());
    // The request has to name the VM of row 0, not just any VM.
    EXPECT_NE(asked[0].envelope.dump().find(list.model()->rows()[0].id().string()), std::string::npos);
    // The library's work after each answer ends before the library goes.
    for (int i = 0; i < 300; ++i) {
        settle();
        QTest::qWait(10);
        if (i > 30 && !library_->isRefreshingLibrary()) break;
    }
    EXPECT_FALSE(library_->isRefreshingLibrary());
}

TEST_F(VMListWidgets, ALinkedCloneMadeWhileTheTrashQuestionIsUpTurnsItIntoTheRefusal)
{
    const auto base = add("Base", VMRuntimeState::stopped, OSKind::linux, 0);
    auto& list = makeWindow();
    auto* menu = list.openContextMenu({base.id()}, {});
    ASSERT_NE(menu, nullptr);
    action(menu, "Move to Trash\u2026")->trigger();
    menu->close();
    settle();
    auto* box = qobject_cast<QMessageBox*>(ui::attachedSheet(window_.get()));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "Move VM to Trash?");
    // With no clone yet this is the ordinary question, with a button to go ahead and one to
    // cancel.
    EXPECT_EQ(box->buttons().size(), 2);

    // Base gets its first dependent VM while the question about it is still open.
    auto clone = add("Dev-1", VMRuntimeState::stopped, OSKind::linux, 1);
    library_->updateRecord(clone.id(), [&](LibraryRecord& record) {
        DiskLayerRef layer;
        // Only the id links the clone to Base here; the layer's file name is left empty.
        layer.vmID = base.id();
        record.config.bootDiskLayers = DiskLayerStack{};
        record.config.bootDiskLayers->bases.push_back(layer);
    });
    settle();
    // The box is looked up again, because the first one may have been replaced and its pointer may
    // no longer be valid.
    box = qobject_cast<QMessageBox*>(ui::attachedSheet(window_.get()));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "Can't Move VM to Trash");
    // With a single clone the sentence is in the singular and has no count, unlike the one for
    // five.
    EXPECT_EQ(box->informativeText().toStdString(),
              "\"Dev-1\" was made from \"Base\" and reads its disk. Flatten or delete it first.");
    ASSERT_EQ(box->buttons().size(), 1);
    // The change from question to refusal must not count as an answer, so the field is still set
    // until OK is clicked.
    EXPECT_TRUE(list.sheetState().pendingDelete);
    box->buttons().front()->click();
    settle();
    EXPECT_FALSE(list.sheetState().pendingDelete);
    EXPECT_EQ(ui::attachedSheet(window_.get()), nullptr);
    EXPECT_EQ(library_->records().size(), 2u);
}

// Looks the symbols up in the icon folder that SetUp installs, without a window. An image that is
// null means the name was not found there.
TEST_F(VMListWidgets, EverySymbolTheListUsesResolves)
{
    for (const char* name : {"exclamationmark.triangle", "macos", "linux", "macwindow"})
        EXPECT_FALSE(ui::symbolImage(name, QSize(16, 16)).isNull()) << name;
}

}  // namespace
}  // namespace corvane::app
