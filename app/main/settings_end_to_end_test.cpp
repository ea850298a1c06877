// A VM's Settings tab end to end: the built CorvaneService (with the built
// runner of its tree) under a temporary HOME and system root, and the
// library as the program assembles it driving the settings view the VM page
// makes. The service accepts only the programs of a tree it knows, so this
// test program runs itself again from a copy of the installed tree, as its
// Contents/MacOS/Corvane, with corvane-request as the copy's command-line
// tool; that run does the application's part.
#include "app/main/app_assembly.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QWidget>

#include <gtest/gtest.h>

#include "app/foundation/event_subscriber.h"
#include "app/foundation/service_client.h"
#include "app/main/assembled_library_testing.h"
#include "app/main/service_copy_testing.h"
#include "app/main/service_refresh.h"
#include "app/settings/nvram_section.h"
#include "app/settings/vm_settings_sheet.h"
#include "app/settings/widgets/vm_settings_view.h"
#include "app/testsupport/installed_copy.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/qt_application.h"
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

constexpr const char* kMacIDVariable = "CORVANE_SETTINGS_E2E_MAC";

class SettingsEndToEnd : public ServiceCopyTest {
protected:
    void prepareHome() override { macID_ = writeMacVM(); }
    // The settings test reaches the service's request driver from the copy.
    void prepareCopy(InstalledCopy& copy) override
    {
        fs::create_directories(copy.contents() / "Helpers");
        fs::copy_file(CORVANE_REQUEST_DRIVER, copy.contents() / "Helpers/corvane");
    }

    // A stopped macOS VM with one NVRAM variable.
    static UUID writeMacVM()
    {
        VMConfig config;
        config.id = UUID::random();
        config.name = "mac";
        config.os = OSKind::macOS;
        config.macAddress = "02:00:00:00:00:4D";
        const fs::path bundle = StorageLocationStore::defaultLocationURL() / "mac.corvane";
        fs::create_directories(bundle);
        platform::writeFileAtomically(bundle / "config.json", writeVMConfigJSON(config));
        const auto storage =
            vz::MacAuxiliaryStorage::create(bundle / "aux.bin", vz::MacHardwareModel::make("VirtualMac2,1"));
        vz::writeNVRAMTextVariable(*storage, "a9", "y");
        return config.id;
    }

    void runInside(const std::string& name)
    {
        ::setenv(kMacIDVariable, macID_.string().c_str(), 1);
        ServiceCopyTest::runInside("SettingsEndToEnd." + name);
    }

    UUID macID_;
};

// ----- Inside the copy ---------------------------------------------------------------------

// The library as the program assembles it, and the settings view the VM
// page makes, in a window.
struct AssembledSettings : AssembledLibrary {
    VMSettingsSheet& open(const UUID& id)
    {
        window = std::make_unique<QWidget>();
        window->resize(980, 720);
        auto* view = makeVMSettingsView(*library, id.string(), window.get());
        view->resize(980, 720);
        window->show();
        return *settingsSheetOf(view);
    }
};

TEST_F(SettingsEndToEnd, TheSettingsTabSavesMergesAndActsOnTheVM)
{
    if (!runsInsideCopy()) return runInside("TheSettingsTabSavesMergesAndActsOnTheVM");
    AssembledSettings app;
    auto& library = *app.library;

    VMConfig created;
    created.id = UUID::random();
    created.name = "Settings";
    created.os = OSKind::linux;
    created.cpuCount = 2;
    created.memoryMB = 512;
    created.diskSizeGB = 1;
    created.macAddress = "02:00:00:00:00:5E";
    const auto creation = app.run(library.client().send(
        CorvaneRequest::make<K::createVM>({Bytes(writeVMConfigJSON(created)), std::nullopt}), 120));
    ASSERT_TRUE(creation.ok) << creation.error.value_or("");
    app.run(library.reloadLibrary(true));
    const UUID id = created.id;
    ASSERT_TRUE(library.record(id));
    VMSettingsSheet& sheet = app.open(id);
    ASSERT_TRUE(sheet.draftConfig());

    // An unsaved name; meanwhile the command-line tool changes the memory.
    sheet.edit([](VMConfig& c) { c.name = "Settings Edited"; });
    {
        const VMConfig base = library.record(id)->config;
        VMConfig changed = base;
        changed.memoryMB = 1024;
        const auto request = CorvaneRequest::make<K::updateConfigMerge>(
            {id.string(), Bytes(writeVMConfigJSON(base)), Bytes(writeVMConfigJSON(changed))});
        const fs::path tool = thisTestProgram().parent_path().parent_path() / "Helpers/corvane";
        const auto result = platform::runProcess(tool, {"--timeout", "30", writeJSON(request.toJSON())});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    }
    ASSERT_TRUE(app.until([&] { return sheet.loadedConfig()->memoryMB == 1024; })) << app.errors();
    EXPECT_EQ(sheet.draftConfig()->memoryMB, 1024u);
    EXPECT_EQ(sheet.draftConfig()->name, "Settings Edited");

    // Save: the merge against the loaded base stores the edited name and
    // keeps the other change; the impact shows under the buttons.
    ASSERT_TRUE(sheet.canSave());
    sheet.save();
    ASSERT_TRUE(app.until([&] { return !sheet.saving(); })) << app.errors();
    EXPECT_EQ(app.errors(), "");
    EXPECT_EQ(library.record(id)->config.name, "Settings Edited");
    EXPECT_EQ(library.record(id)->config.memoryMB, 1024u);
    ASSERT_TRUE(sheet.savedImpact);
    EXPECT_EQ(sheet.savedImpact, library.lastConfigMutationImpact());
    EXPECT_FALSE(sheet.isDirty());
    app.until([&] { return app.window->findChild<QWidget*>("SavedImpact") != nullptr; }, 5s);
    EXPECT_TRUE(app.window->findChild<QWidget*>("SavedImpact"));

    // A disk added, grown and removed, each taken into the draft.
    sheet.openAddDiskSheet();
    sheet.newDiskSizeGB = 1;
    sheet.newDiskFormat = DiskFormat::raw;
    sheet.confirmAddDisk();
    ASSERT_TRUE(app.until([&] { return sheet.draftConfig()->additionalDisks.size() == 1; })) << app.errors();
    const DiskAttachment disk = sheet.draftConfig()->additionalDisks[0];
    sheet.beginDiskResize(disk);
    // A Linux guest's disks only grow, whatever their format.
    EXPECT_TRUE(sheet.resize.growOnlyReason);
    EXPECT_FALSE(sheet.resize.mayShrink());
    sheet.applyResize(2);
    ASSERT_TRUE(app.until([&] { return sheet.draftConfig()->additionalDisks.at(0).sizeGB == 2; })) << app.errors();
    sheet.requestDiskRemoval(sheet.draftConfig()->additionalDisks[0]);
    sheet.confirmDiskRemoval(true);
    ASSERT_TRUE(app.until([&] { return sheet.draftConfig()->additionalDisks.empty(); })) << app.errors();

    // An ISO attached and detached.
    const fs::path image = fs::path(std::getenv("HOME")) / "Downloads/installer.iso";
    fs::create_directories(image.parent_path());
    std::ofstream(image, std::ios::binary) << std::string(64 * 1024, '\0');
    sheet.attachISO(image.string());
    ASSERT_TRUE(app.until([&] { return sheet.draftConfig()->installerPath == image.string(); })) << app.errors();
    sheet.detachISO();
    ASSERT_TRUE(app.until([&] { return !sheet.draftConfig()->installerPath; })) << app.errors();
    ASSERT_EQ(app.errors(), "");

    // The running VM's adapter unplugged, then reconnected.
    app.run(library.start(id));
    ASSERT_EQ(app.errors(), "");
    ASSERT_TRUE(app.until([&] { return library.record(id)->state == VMRuntimeState::running; })) << app.errors();
    sheet.select(SettingsSection::network);
    sheet.setNICConnection(0, false, false);
    ASSERT_TRUE(app.until([&] { return !sheet.busyNICIndex; }));
    EXPECT_EQ(sheet.nicError, std::nullopt);
    EXPECT_FALSE(sheet.nicConnected(0));
    sheet.setNICConnection(0, true, true);
    ASSERT_TRUE(app.until([&] { return !sheet.busyNICIndex; }));
    EXPECT_EQ(sheet.nicError, std::nullopt);
    EXPECT_TRUE(sheet.nicConnected(0));
    app.run(library.stop(id));
    app.until([&] { return library.record(id)->state == VMRuntimeState::stopped; });
}

TEST_F(SettingsEndToEnd, NVRAMIsWrittenAndReadBackThroughTheServicesChild)
{
    if (!runsInsideCopy()) return runInside("NVRAMIsWrittenAndReadBackThroughTheServicesChild");
    AssembledSettings app;
    auto& library = *app.library;
    app.run(library.reloadLibrary(true));
    const auto mac = UUID::parse(std::getenv(kMacIDVariable));
    ASSERT_TRUE(mac && library.record(*mac));
    {
        MacNVRAMSection section(library, *mac);
        section.setUnavailable(false);
        ASSERT_TRUE(app.until([&] { return section.variables() || section.loadError(); }));
        ASSERT_FALSE(section.loadError()) << *section.loadError();
        EXPECT_TRUE(section.offersBootArgs());
        section.fillBootArgs();
        section.newValue = "-v";
        section.addVariable();
        ASSERT_TRUE(app.until([&] { return !section.busy(); }));
        EXPECT_FALSE(section.offersBootArgs()) << app.errors();
    }
    // A new section reads what the service's nvram-op child wrote.
    MacNVRAMSection again(library, *mac);
    again.setUnavailable(false);
    ASSERT_TRUE(app.until([&] { return again.variables() || again.loadError(); }));
    ASSERT_TRUE(again.variables());
    std::vector<std::pair<std::string, std::string>> variables;
    for (const auto& variable : *again.variables()) variables.emplace_back(variable.name, variable.value);
    EXPECT_EQ(variables, (std::vector<std::pair<std::string, std::string>>{{"a9", "y"}, {"boot-args", "-v"}}));
}

}  // namespace
}  // namespace corvane::app
