// One VM's page against the real background service and the real runner:
// the page the program's assembly makes for the main window, in a window with
// the main window's toolbar, driven by its own buttons. The service answers
// only the product's programs, so the test runs this program again from a
// copy of the installed tree (as Contents/MacOS/Corvane) under a temporary
// HOME and system root; the test around it ends the service, the network
// host and any runner left behind, by pid.
#include "app/main/app_assembly.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/detail/widgets/page/overview_view.h"
#include "app/detail/widgets/page/vm_detail_page.h"
#include "app/foundation/event_subscriber.h"
#include "app/foundation/service_client.h"
#include "app/main/assembled_library_testing.h"
#include "app/main/service_copy_testing.h"
#include "app/main/service_refresh.h"
#include "app/settings/widgets/vm_settings_view.h"
#include "app/testsupport/installed_copy.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "models/config/vm_config.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/qt_application.h"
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

class VMPageEndToEnd : public ServiceCopyTest {
protected:
    void runInside(const std::string& name) { ServiceCopyTest::runInside("VMPageEndToEnd." + name); }
};

// ----- Inside the copy ---------------------------------------------------------------------

// The library as the program assembles it, its event loop running, and the
// VM page the assembly gives the main window, in a window with its toolbar.
struct AssembledPage : AssembledLibrary {
    VMDetailPage* page = nullptr;
    std::vector<std::string> opened;

    void showPage()
    {
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        auto* toolbar = new QToolBar(window.get());
        toolbar->setObjectName("SidebarToolbar");
        layout->addWidget(toolbar);
        const auto factory = vmDetailPageFactory([this](std::string_view scene, std::string_view value) {
            opened.emplace_back(std::string(scene) + " " + std::string(value));
        });
        page = dynamic_cast<VMDetailPage*>(factory(*library, window.get()));
        layout->addWidget(page, 1);
        window->resize(1400, 900);
        window->show();
        widget_testing::settle();
    }
    // Presses the page's toolbar control of that title, once it shows.
    bool press(const QString& title)
    {
        QToolButton* found = nullptr;
        until([&] {
            for (auto* button : page->toolbarHost()->findChildren<QToolButton*>("Lifecycle"))
                if (button->text() == title && button->isVisibleTo(page->toolbarHost()) && button->isEnabled())
                    found = button;
            return found != nullptr;
        }, 30s);
        if (found) found->click();
        return found != nullptr;
    }
    template <class T>
    T* overviewChild(const char* name) const
    {
        return page->overview() ? page->overview()->findChild<T*>(name) : nullptr;
    }
};

TEST_F(VMPageEndToEnd, TheToolbarRunsTheVMAndTheOverviewReachesItsRunner)
{
    if (!runsInsideCopy()) return runInside("TheToolbarRunsTheVMAndTheOverviewReachesItsRunner");
    AssembledPage app;
    auto& library = *app.library;

    VMConfig created;
    created.id = UUID::random();
    created.name = "Pagevm";
    created.os = OSKind::linux;
    created.cpuCount = 2;
    created.memoryMB = 2048;
    created.diskSizeGB = 1;
    created.macAddress = "02:00:00:00:00:3c";
    created.memoryBallooning = true;
    PortForwardConfig forward;
    forward.id = UUID::random();
    forward.name = "SSH";
    forward.hostAddress = "127.0.0.1";
    forward.hostPort = 28022;
    forward.guestPort = 22;
    forward.enabled = true;
    created.portForwards = {forward};
    const auto creation = app.run(library.client().send(
        CorvaneRequest::make<K::createVM>({Bytes(writeVMConfigJSON(created)), std::nullopt}), 120));
    ASSERT_TRUE(creation.ok) << creation.error.value_or("");
    app.run(library.reloadLibrary(true));
    const UUID id = created.id;
    ASSERT_TRUE(library.record(id));
    library.setSidebarCategory(SidebarCategory::vms);
    library.setSelectedVMID(id);
    app.showPage();
    ASSERT_TRUE(app.page);
    ASSERT_TRUE(app.until([&] { return app.page->record() && app.page->record()->id() == id; }));

    // Start, pause, resume from the toolbar, each state as the service's events say.
    auto before = app.eventSequence(id);
    ASSERT_TRUE(app.press("Start"));
    ASSERT_TRUE(app.reachesByEvent(id, VMRuntimeState::running, before)) << app.errors();
    before = app.eventSequence(id);
    ASSERT_TRUE(app.press("Pause"));
    ASSERT_TRUE(app.reachesByEvent(id, VMRuntimeState::paused, before)) << app.errors();
    before = app.eventSequence(id);
    ASSERT_TRUE(app.press("Resume"));
    ASSERT_TRUE(app.reachesByEvent(id, VMRuntimeState::running, before)) << app.errors();

    // The runner's CPU and memory, measured by the overview itself.
    ASSERT_TRUE(app.until([&] {
        const auto& stats = app.page->overview()->state()->stats;
        return stats.hostMemoryBytes && *stats.hostMemoryBytes > 0 && stats.cpuPercentOfAllocated;
    })) << app.errors();

    // A balloon target set from the card and read back from the VM.
    ASSERT_TRUE(app.until([&] { return app.overviewChild<QPushButton>("BalloonApply") != nullptr; }));
    auto* field = app.page->overview()->balloonField();
    field->setText("1");
    emit field->textEdited("1");
    emit field->returnPressed();
    ASSERT_TRUE(app.until([&] { return app.page->overview()->state()->currentBalloonTargetMB == 1024u; }))
        << app.errors();
    EXPECT_EQ(app.run(library.memoryBalloonStatus(id)), 1024);

    // A disk image attached through the card and ejected again.
    const fs::path image = fs::path(std::getenv("HOME")) / "usb.img";
    std::ofstream(image, std::ios::binary) << std::string(1 << 20, '\0');
    setPagePanelResponder([&](const std::vector<std::string>&) { return std::optional<std::string>(image.string()); });
    ASSERT_TRUE(app.until([&] { return app.overviewChild<QPushButton>("AttachDiskImage") != nullptr; }));
    app.overviewChild<QPushButton>("AttachDiskImage")->click();
    ASSERT_TRUE(app.until([&] { return app.page->overview()->state()->attachedUSBDevices.size() == 1; }))
        << app.errors();
    ASSERT_TRUE(app.until([&] { return app.overviewChild<QToolButton>("EjectUSB") != nullptr; }));
    app.overviewChild<QToolButton>("EjectUSB")->click();
    EXPECT_TRUE(app.until([&] { return app.page->overview()->state()->attachedUSBDevices.empty(); })) << app.errors();
    setPagePanelResponder(nullptr);

    // A forward's switch, saved as the service lists it.
    ASSERT_TRUE(app.until([&] { return app.overviewChild<QCheckBox>("ForwardToggle") != nullptr; }));
    app.overviewChild<QCheckBox>("ForwardToggle")->click();
    ASSERT_TRUE(app.until([&] {
        const auto record = library.record(id);
        return record && !record->config.portForwards.empty() && !record->config.portForwards[0].enabled;
    })) << app.errors();
    app.run(library.reloadLibrary(false));
    ASSERT_EQ(library.record(id)->config.portForwards.size(), 1u);
    EXPECT_FALSE(library.record(id)->config.portForwards[0].enabled);

    // "Runner Log" asks for the runner's log window.
    app.overviewChild<QPushButton>("RunnerLog")->click();
    ASSERT_EQ(app.opened.size(), 1u);
    EXPECT_EQ(app.opened[0], "log-viewer {\"runner\":{\"_0\":\"" + id.string() + "\"}}");

    // Shut down from the toolbar.
    before = app.eventSequence(id);
    ASSERT_TRUE(app.press("Shut Down"));
    EXPECT_TRUE(app.reachesByEvent(id, VMRuntimeState::stopped, before)) << app.errors();
    EXPECT_EQ(app.errors(), "");

    // The program's own page holds the settings editor and the snapshot
    // browser in its tabs, made for this VM.
    library.setVMDetailTab(VMDetailTab::settings);
    ASSERT_TRUE(app.until([&] {
        auto* pane = app.page->tabPane(VMDetailTab::settings);
        return pane && pane->isVisible() && settingsSheetOf(pane) != nullptr;
    }));
    library.setVMDetailTab(VMDetailTab::snapshots);
    ASSERT_TRUE(app.until([&] {
        auto* pane = app.page->tabPane(VMDetailTab::snapshots);
        return pane && pane->isVisible() && pane->findChild<QAbstractItemView*>() != nullptr;
    }));
}

}  // namespace
}  // namespace corvane::app
