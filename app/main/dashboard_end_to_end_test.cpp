// The dashboard, the display tile and the development-VM card against the
// real background service and the real runner. A copy of the installed tree
// (the service, the runner, the launch agent's property list and this test
// program as Contents/MacOS/Corvane) runs under a temporary HOME and system
// root; the service comes up through the launchd stand-in, and this program,
// run again from the copy, assembles the application as its main does
// (offscreen) and drives its views. The test around it ends the service,
// the launchd stand-in, the network host and any runner left behind, by pid.
#include "app/main/app_assembly.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/dashboard/widgets/library_dashboard_view.h"
#include "app/detail/display_tile.h"
#include "app/detail/widgets/dev_vm_card_view.h"
#include "app/detail/widgets/vm_display_view.h"
#include "app/foundation/app_bundle.h"
#include "app/foundation/service_client.h"
#include "app/main/service_copy_testing.h"
#include "app/shell/eula_agreement.h"
#include "app/testsupport/installed_copy.h"
#include "app/viewkit/card_blocks.h"
#include "app/viewkit/widgets/application_appearance.h"
#include "models/config/vm_config.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/user_defaults.h"
#include "platform/hostinfo/host_resources.h"
#include "platform/launchd/launchd.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/workspace.h"
#include "platform/ui/qt_application.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/control_interface.h"
#include "protocol/requests/corvane_request.h"
#include "service/networking/testing/network_host_cleanup.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;
using runtime::VMRuntimeState;



class DashboardEndToEnd : public LaunchdCopyTest {
protected:
    void prepareCopy(InstalledCopy& copy) override
    {
        copy.withRunner(fs::path(CORVANE_APP_BUNDLE) / "Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner");
    }
    // The runner the service starts draws its window offscreen, so that
    // there is a screen to capture.
    void prepareService() override { ::setenv("QT_QPA_PLATFORM", "offscreen", 1); }
    void TearDown() override
    {
        LaunchdCopyTest::TearDown();
        if (!runsInsideCopy()) ::unsetenv("QT_QPA_PLATFORM");
    }
    void runInside(const std::string& name) { LaunchdCopyTest::runInside("DashboardEndToEnd." + name); }
};

// ----- The run inside the copy --------------------------------------------------------------

struct ProgramRun {
    ProgramRun()
    {
        adoptOuterHome();
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const fs::path runtime = fs::path(std::getenv("HOME")) / "xdg-runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ui::setApplicationArguments({"Corvane"});
        ui::ensureApplication();
        configureApplicationAppearance(1.0);
    }
    ~ProgramRun() { ui::destroyApplication(); }
};

template <class T>
T* widgetNamed(const char* name)
{
    for (QWidget* widget : QApplication::allWidgets())
        if (widget->objectName() == name)
            if (auto* found = dynamic_cast<T*>(widget)) return found;
    return nullptr;
}

bool waitOnMainLoop(const std::function<bool()>& done, std::chrono::seconds limit)
{
    return dispatch::runMainLoopUntil(done, limit);
}

TEST_F(DashboardEndToEnd, TheDashboardTileAndCardWorkAgainstTheServiceAndTheRunner)
{
    if (!runsInsideCopy()) return runInside("TheDashboardTileAndCardWorkAgainstTheServiceAndTheRunner");
    const ProgramRun run;
    CorvaneApplication application;
    auto& library = application.library();
    application.start();
    ASSERT_TRUE(waitOnMainLoop([&] { return library.bootstrapEnded() && library.serviceStatus().isReachable; }, 150s));

    // The stat cards read this machine's CPU and memory.
    auto* dashboard = widgetNamed<VMLibraryDashboardView>("VMLibraryDashboardView");
    ASSERT_TRUE(dashboard);
    ASSERT_TRUE(waitOnMainLoop([&] { return !dashboard->sampling().cpuHistory.empty(); }, 30s));
    const auto& sample = *dashboard->sampling().sample;
    ASSERT_TRUE(sample.cpuBusyFraction && sample.memoryUsedBytes);
    EXPECT_LE(*sample.memoryUsedBytes, hostinfo::physicalMemoryBytes());
    std::vector<QLabel*> values;
    for (QWidget* card : dashboard->findChildren<QWidget*>("HostStatCard"))
        values.push_back(card->findChild<QLabel*>("StatValue"));
    ASSERT_EQ(values.size(), 4u);
    EXPECT_TRUE(values[0]->text().endsWith("%")) << values[0]->text().toStdString();
    EXPECT_TRUE(values[1]->text().endsWith(" GB")) << values[1]->text().toStdString();
    EXPECT_EQ(dashboard->findChild<QLabel*>("State")->text(), "Running");

    // "Restart" brings the service back with another pid.
    const auto firstPID = library.serviceStatus().pid;
    ASSERT_TRUE(firstPID);
    auto* restart = dashboard->findChild<QPushButton*>("Restart");
    ASSERT_TRUE(restart);
    restart->click();
    ASSERT_TRUE(waitOnMainLoop(
        [&] { return library.serviceStatus().isReachable && library.serviceStatus().pid && library.serviceStatus().pid != firstPID; },
        90s))
        << library.currentError().value_or("");
    const auto pidText = QString::number(*library.serviceStatus().pid);
    EXPECT_TRUE(waitOnMainLoop([&] { return dashboard->findChild<QLabel*>("PID")->text() == pidText; }, 10s));
    EXPECT_EQ(dashboard->findChild<QLabel*>("State")->text(), "Running");

    // A VM made by the service, started: its tile shows the runner's frame.
    VMConfig created;
    created.id = UUID::random();
    created.name = "Tile";
    created.os = OSKind::linux;
    created.cpuCount = 1;
    created.memoryMB = 512;
    created.diskSizeGB = 1;
    created.macAddress = "02:00:00:00:00:3E";
    const auto creation = dispatch::runUntilReady(library.client().send(
        CorvaneRequest::make<RequestKind::createVM>({Bytes(writeVMConfigJSON(created)), std::nullopt}), 120), 200s);
    ASSERT_TRUE(creation.ok) << creation.error.value_or("");
    dispatch::runUntilReady(library.reloadLibrary(true), 60s);
    ASSERT_TRUE(library.record(created.id));
    dispatch::runUntilReady(library.start(created.id), 120s);
    ASSERT_TRUE(waitOnMainLoop([&] { return library.record(created.id)->state == VMRuntimeState::running; }, 60s))
        << library.currentError().value_or("");
    // The runner's window is what its frames are taken of, as the VM
    // window's launch step asks for it.
    dispatch::runUntilReady(library.openVMWindow(created.id), 60s);
    VMDisplayView tile(library, *library.record(created.id));
    tile.resize(480, 300);
    tile.show();
    ASSERT_TRUE(waitOnMainLoop([&] { return tile.hasFrame(); }, 30s));

    // Suspended, the tile offers "Resume".
    dispatch::runUntilReady(library.suspend(created.id), 120s);
    ASSERT_TRUE(waitOnMainLoop([&] { return library.record(created.id)->state == VMRuntimeState::suspended; }, 90s));
    tile.setRecord(*library.record(created.id));
    EXPECT_FALSE(tile.hasFrame());
    EXPECT_EQ(displayTileLook(tile.record().state).startTitle, "Resume");
    tile.hide();

    // "Open in Terminal" writes its script, and the workspace is asked to open it.
    std::vector<std::string> opened;
    ui::setWorkspaceRecorder({nullptr, [&](const std::string& path) { opened.push_back(path); }});
    DevVMCard card(library, *library.record(created.id));
    card.findChild<QPushButton*>("Open in Terminal")->click();
    ui::setWorkspaceRecorder({});
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(fs::path(opened[0]).filename(), "corvane-shell-" + created.id.lowercaseString().substr(0, 8) + ".command");
    const auto script = platform::tryReadFile(opened[0]);
    ASSERT_TRUE(script);
    EXPECT_NE(script->find(" shell " + created.id.lowercaseString() + "\n"), std::string::npos) << *script;
    EXPECT_NE(script->find("Contents/Helpers/corvane' shell"), std::string::npos) << *script;
    fs::remove(opened[0]);
    EXPECT_FALSE(library.currentError()) << *library.currentError();
}

}  // namespace
}  // namespace corvane::app
