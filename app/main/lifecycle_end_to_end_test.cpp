// The library's actions against the real background service and the real
// runner. The service answers only the product's programs, so the test makes
// a small copy of the installed tree (its property list and this test
// program as Contents/MacOS/Corvane), starts the built service under a
// temporary HOME and system root, and runs this program from the copy with
// the test's name: that run assembles the library as the program's main does
// (offscreen, its alerts answered by the responder) and drives it. The test
// around it ends the service, the network host it started and any runner
// left behind, by pid.
#include "app/main/app_assembly.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/foundation/event_subscriber.h"
#include "app/foundation/service_client.h"
#include "app/library/menu_bar.h"
#include "app/library/task_center.h"
#include "app/main/assembled_library_testing.h"
#include "app/main/service_copy_testing.h"
#include "app/main/service_refresh.h"
#include "app/mainwindow/widgets/clone_sheet.h"
#include "app/mainwindow/widgets/vm_list_view.h"
#include "app/tasks/widgets/task_pane_view.h"
#include "app/tasks/widgets/task_table_view.h"
#include "app/testsupport/installed_copy.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "base/json_coding.h"
#include "models/config/config_mutation_impact.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/sheet.h"
#include "platform/vz/identity.h"
#include "platform/vz/nvram_variables.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/control_interface.h"
#include "protocol/requests/corvane_request.h"
#include "service/networking/testing/network_host_cleanup.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::VMRuntimeState;
using K = RequestKind;
using namespace end_to_end_testing;

constexpr const char* kMacIDVariable = "CORVANE_LIBRARY_ACTIONS_MAC";
constexpr const char* kPhaseVariable = "CORVANE_LIBRARY_ACTIONS_PHASE";



class LifecycleEndToEnd : public ServiceCopyTest {
protected:
    void prepareHome() override { macID_ = writeMacVM(); }

    // A stopped macOS VM in the default location, with one NVRAM variable.
    static UUID writeMacVM()
    {
        VMConfig config;
        config.id = UUID::random();
        config.name = "mac";
        config.os = OSKind::macOS;
        const fs::path bundle = StorageLocationStore::defaultLocationURL() / "mac.corvane";
        fs::create_directories(bundle);
        platform::writeFileAtomically(bundle / "config.json", writeVMConfigJSON(config));
        const auto storage =
            vz::MacAuxiliaryStorage::create(bundle / "aux.bin", vz::MacHardwareModel::make("VirtualMac2,1"));
        vz::writeNVRAMTextVariable(*storage, "a9", "y");
        return config.id;
    }

    // Runs this program's test `name` from the copy and expects it to pass.
    // `phase` tells a test that runs from the copy more than once which run
    // this is (each run is a start of the application).
    void runInside(const std::string& name, const std::string& phase = "1")
    {
        // The run from the copy inherits the VM's id with the environment.
        ::setenv(kMacIDVariable, macID_.string().c_str(), 1);
        ::setenv(kPhaseVariable, phase.c_str(), 1);
        ServiceCopyTest::runInside("LifecycleEndToEnd." + name);
    }

    UUID macID_;
};

// ----- Inside the copy ---------------------------------------------------------------------

TEST_F(LifecycleEndToEnd, ACreatedVMIsEditedGivenADiskAndAnImageAndRunsThroughItsLifecycle)
{
    if (!runsInsideCopy()) return runInside("ACreatedVMIsEditedGivenADiskAndAnImageAndRunsThroughItsLifecycle");
    AssembledLibrary app;
    auto& library = *app.library;

    // A VM created through the service.
    VMConfig created;
    created.id = UUID::random();
    created.name = "Endtoend";
    created.os = OSKind::linux;
    created.cpuCount = 2;
    created.memoryMB = 512;
    created.diskSizeGB = 1;
    created.macAddress = "02:00:00:00:00:2E";
    const auto creation = app.run(library.client().send(
        CorvaneRequest::make<K::createVM>({Bytes(writeVMConfigJSON(created)), std::nullopt}), 120));
    ASSERT_TRUE(creation.ok) << creation.error.value_or("");
    app.run(library.reloadLibrary(true));
    const UUID id = created.id;
    ASSERT_TRUE(app.record(id)) << "the created VM isn't listed";

    // The edited configuration, merged against the record's, with its impact.
    auto edited = app.record(id)->config;
    edited.memoryMB = 1024;
    edited.notes = "Edited by the library.";
    const auto impact = app.run(library.updateConfig(edited));
    ASSERT_TRUE(impact) << app.errors();
    EXPECT_EQ(library.lastConfigMutationImpact(), impact);
    EXPECT_EQ(app.record(id)->config.memoryMB, 1024u);
    EXPECT_EQ(app.record(id)->config.notes, "Edited by the library.");

    // A data disk and an installer image, added and removed.
    app.run(library.addDisk(id, 1, DiskFormat::raw));
    ASSERT_EQ(app.record(id)->config.additionalDisks.size(), 1u) << app.errors();
    const UUID disk = app.record(id)->config.additionalDisks[0].id;
    app.run(library.removeDisk(id, disk));
    EXPECT_TRUE(app.record(id)->config.additionalDisks.empty()) << app.errors();
    const fs::path image = fs::path(std::getenv("HOME")) / "Downloads/debian.iso";
    fs::create_directories(image.parent_path());
    std::ofstream(image, std::ios::binary) << std::string(64 * 1024, '\0');
    app.run(library.attachISO(id, image.string()));
    EXPECT_EQ(app.record(id)->config.installerPath, image.string()) << app.errors();
    app.run(library.detachISO(id));
    EXPECT_FALSE(app.record(id)->config.installerPath) << app.errors();
    ASSERT_EQ(app.errors(), "");

    // Start, then running as the service's events say; suspend, resume,
    // stop; start again and power off once the question is answered.
    const fs::path home = std::getenv("HOME");
    const auto runnerGone = [&] {
        return dispatch::runMainLoopUntil([&] { return runnersUnder(home).empty(); }, 60s);
    };
    auto before = app.eventSequence(id);
    app.run(library.start(id));
    ASSERT_EQ(app.errors(), "");
    ASSERT_TRUE(app.reachesByEvent(id, VMRuntimeState::running, before)) << app.errors();
    ASSERT_FALSE(runnersUnder(home).empty());

    before = app.eventSequence(id);
    app.run(library.suspend(id));
    ASSERT_EQ(app.errors(), "");
    EXPECT_TRUE(app.reachesByEvent(id, VMRuntimeState::suspended, before));
    ASSERT_TRUE(runnerGone()) << "the suspended VM's runner didn't end";

    before = app.eventSequence(id);
    app.run(library.resume(id));
    ASSERT_EQ(app.errors(), "");
    EXPECT_TRUE(app.reachesByEvent(id, VMRuntimeState::running, before));

    before = app.eventSequence(id);
    app.run(library.stop(id));
    ASSERT_EQ(app.errors(), "");
    EXPECT_TRUE(app.reachesByEvent(id, VMRuntimeState::stopped, before)) << "state " << static_cast<int>(app.state(id));
    ASSERT_TRUE(runnerGone()) << "the stopped VM's runner didn't end";

    before = app.eventSequence(id);
    app.run(library.start(id));
    ASSERT_EQ(app.errors(), "");
    ASSERT_TRUE(app.reachesByEvent(id, VMRuntimeState::running, before));
    ui::ScriptedAlertResponder responder({"Power Off"});
    responder.install();
    library.askPowerOff(id);
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return app.state(id) == VMRuntimeState::stopped; }, 60s));
    EXPECT_TRUE(runnerGone()) << "the powered-off VM's runner didn't end";
    ASSERT_EQ(responder.alerts().size(), 1u);
    EXPECT_EQ(responder.alerts()[0].messageText, "Power off \u201CEndtoend\u201D?");
    // The service agrees once the late refresh has come.
    dispatch::runMainLoopUntil([] { return false; }, 1s);
    EXPECT_EQ(app.state(id), VMRuntimeState::stopped);
    EXPECT_EQ(app.errors(), "");
}

TEST_F(LifecycleEndToEnd, NVRAMIsReadAndChangedThroughTheServicesOwnChild)
{
    if (!runsInsideCopy()) return runInside("NVRAMIsReadAndChangedThroughTheServicesOwnChild");
    AssembledLibrary app;
    auto& library = *app.library;
    const auto mac = UUID::parse(std::getenv(kMacIDVariable));
    ASSERT_TRUE(mac);

    const auto changed = app.run(library.setNVRAMVariable(*mac, "boot-args", std::string("-v")));
    ASSERT_TRUE(changed) << app.errors();
    std::vector<std::pair<std::string, std::string>> variables;
    for (const auto& variable : *changed) variables.emplace_back(variable.name, variable.value);
    EXPECT_EQ(variables, (std::vector<std::pair<std::string, std::string>>{{"a9", "y"}, {"boot-args", "-v"}}));

    const auto read = app.run(library.nvramVariables(*mac));
    ASSERT_FALSE(read.error) << *read.error;
    EXPECT_EQ(read.variables.size(), 2u);

    app.run(library.setNVRAMVariable(*mac, "boot-args", std::nullopt));
    const auto after = app.run(library.nvramVariables(*mac));
    ASSERT_EQ(after.variables.size(), 1u);
    EXPECT_EQ(after.variables[0].name, "a9");

    // A refused name shows the service's own text.
    EXPECT_FALSE(app.run(library.setNVRAMVariable(*mac, "a=b", std::string("x"))));
    EXPECT_NE(app.errors(), "");
}

// The sidebar's VM list over the service's library: the rows are the
// service's VMs; "Start" from a row's menu turns the row running (green) by
// the service's event; a drop reorders and the order is the one shown after
// the application starts again; the clone sheet's copy is listed, and the
// task pane shows the clone while the service runs it.
TEST_F(LifecycleEndToEnd, TheVMListShowsStartsReordersAndClonesTheServicesVMs)
{
    if (!runsInsideCopy()) {
        runInside("TheVMListShowsStartsReordersAndClonesTheServicesVMs", "1");
        if (HasFailure()) return;
        return runInside("TheVMListShowsStartsReordersAndClonesTheServicesVMs", "2");
    }
    AssembledLibrary app;
    auto& library = *app.library;
    const bool restarted = std::string(std::getenv(kPhaseVariable)) == "2";
    QWidget window;
    window.resize(1280, 750);
    auto* list = new VMListView(library, {}, &window);
    list->resize(260, 750);
    window.show();
    const auto settle = [](std::chrono::milliseconds time) {
        dispatch::runMainLoopUntil([] {
            ui::processEvents();
            return false;
        }, time);
    };
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& record : list->model()->rows()) out.push_back(record.config.name);
        return out;
    };

    if (restarted) {
        // A new start of the application: the saved order is the list's.
        app.run(library.reloadLibrary(true));
        settle(300ms);
        const auto shown = names();
        const auto saved = platform::tryReadFile(fs::path(std::getenv("HOME")) / "vm-list-order.txt").value_or("");
        std::string joined;
        for (const auto& name : shown) joined += name + "\n";
        EXPECT_EQ(joined, saved);
        const auto order = platform::UserDefaults::standard().stringArrayForKey(kVMOrderKey);
        ASSERT_TRUE(order);
        EXPECT_EQ(order->size(), shown.size());
        return;
    }

    int count = 0;
    for (const char* name : {"Alpha", "Beta", "Gamma"}) {
        VMConfig created;
        created.macAddress = "02:00:00:00:00:3" + std::to_string(++count);
        created.id = UUID::random();
        created.name = name;
        created.os = OSKind::linux;
        created.cpuCount = 2;
        created.memoryMB = 512;
        created.diskSizeGB = 1;
        const auto creation = app.run(library.client().send(
            CorvaneRequest::make<K::createVM>({Bytes(writeVMConfigJSON(created)), std::nullopt}), 120));
        ASSERT_TRUE(creation.ok) << creation.error.value_or("");
        // Newest first until the first reorder.
        std::this_thread::sleep_for(20ms);
    }
    app.run(library.reloadLibrary(true));
    settle(300ms);
    // The service's library, the macOS VM of the fixture included.
    auto shown = names();
    ASSERT_EQ(shown.size(), 4u) << ::testing::PrintToString(shown);
    EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()),
              (std::set<std::string>{"mac", "Alpha", "Beta", "Gamma"}));

    // "Start" from the row's menu; the row follows the service's event.
    const auto alpha = *std::find_if(list->model()->rows().begin(), list->model()->rows().end(),
                                     [](const auto& record) { return record.config.name == "Alpha"; });
    const auto before = app.eventSequence(alpha.id());
    auto* menu = list->openContextMenu({alpha.id()}, window.mapToGlobal(QPoint(100, 20)));
    ASSERT_NE(menu, nullptr);
    QAction* start = nullptr;
    for (auto* action : menu->actions())
        if (action->text() == "Start") start = action;
    ASSERT_NE(start, nullptr);
    start->trigger();
    menu->close();
    ASSERT_TRUE(app.reachesByEvent(alpha.id(), VMRuntimeState::running, before)) << app.errors();
    // A library reply made before the runner said "running" may still come
    // in after the event and show the state it was made with, until the
    // state refresh that follows every state event (0.75 s later).
    const auto rowState = [&]() -> std::optional<int> {
        const auto row = list->model()->rowOf(alpha.id());
        if (!row) return std::nullopt;
        return list->model()->index(*row).data(VMListItemModel::stateRole).toInt();
    };
    dispatch::runMainLoopUntil([&] { return rowState() == static_cast<int>(VMRuntimeState::running); }, 10s);
    ASSERT_TRUE(rowState());
    EXPECT_EQ(*rowState(), static_cast<int>(VMRuntimeState::running));
    EXPECT_EQ(MenuBarController::stateColor(VMRuntimeState::running), ui::NamedColour::systemGreen);
    app.run(library.stop(alpha.id()));
    dispatch::runMainLoopUntil([&] { return app.state(alpha.id()) == VMRuntimeState::stopped; }, 60s);

    // Drag the third row to the top.
    shown = names();
    const std::string third = shown[2];
    {
        std::unique_ptr<QMimeData> mime(list->model()->mimeData({list->model()->index(2)}));
        const QRect top = list->list()->visualRect(list->model()->index(0));
        const QPoint at(top.center().x(), top.top() + 2);
        QDragEnterEvent enter(at, Qt::MoveAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list->list()->viewport(), &enter);
        QDropEvent drop(QPointF(at), Qt::MoveAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list->list()->viewport(), &drop);
    }
    settle(100ms);
    ASSERT_EQ(names().front(), third);

    // The clone sheet's copy of a stopped VM is listed, and the task pane
    // under the list shows the clone while the service runs it.
    auto* pane = new TaskPaneView(library, {}, &window);
    pane->setGeometry(260, 450, 1020, 300);
    pane->show();
    const auto isRunningClone = [](const TaskRecord& task) {
        return task.kind == DurableOperationKind::clone && task.state == DurableOperationState::running &&
               task.title == "Clone \"Beta\"";
    };
    bool paneShowedRunningClone = false;
    std::string badgeWhileRunning;
    // At the change that reports the clone running, the pane refreshed then
    // must list it as running.
    const auto watching = library.taskCenter().observers().add([&](TaskCenter::Field) {
        const auto& tasks = library.taskCenter().tasks();
        if (std::none_of(tasks.begin(), tasks.end(), isRunningClone)) return;
        pane->refresh();
        const auto& shown = pane->table()->tasks();
        if (std::any_of(shown.begin(), shown.end(), isRunningClone)) {
            paneShowedRunningClone = true;
            badgeWhileRunning = pane->runningBadge()->text().toStdString();
        }
    });
    const auto beta = *std::find_if(list->model()->rows().begin(), list->model()->rows().end(),
                                    [](const auto& record) { return record.config.name == "Beta"; });
    menu = list->openContextMenu({beta.id()}, window.mapToGlobal(QPoint(100, 60)));
    ASSERT_NE(menu, nullptr);
    for (auto* action : menu->actions())
        if (action->text() == QString::fromUtf8("Clone\u2026")) action->trigger();
    menu->close();
    settle(100ms);
    auto* sheet = dynamic_cast<CloneSheet*>(ui::attachedSheet(&window));
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->nameField()->text(), "Copy of Beta");
    sheet->nameField()->setText("  Beta copy ");
    sheet->primaryButton()->click();
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] {
        ui::processEvents();
        const auto now = names();
        return std::find(now.begin(), now.end(), "Beta copy") != now.end();
    }, 120s)) << app.errors();
    // The clone ended: the pane keeps it as completed.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] {
        ui::processEvents();
        for (const auto& task : pane->table()->tasks())
            if (task.kind == DurableOperationKind::clone && task.state == DurableOperationState::completed)
                return true;
        return false;
    }, 60s));
    library.taskCenter().observers().remove(watching);
    EXPECT_TRUE(paneShowedRunningClone);
    EXPECT_EQ(badgeWhileRunning, "1 running");
    // The dragged VM stays ahead of the others; the copy is shown first.
    shown = names();
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0], "Beta copy");
    EXPECT_EQ(shown[1], third);
    // What the next start of the application has to show.
    std::string joined;
    for (const auto& name : shown) joined += name + "\n";
    platform::writeFileAtomically(fs::path(std::getenv("HOME")) / "vm-list-order.txt", joined);
}

}  // namespace
}  // namespace corvane::app
