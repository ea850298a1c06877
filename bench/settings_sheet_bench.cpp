// Opening a VM's settings editor (offscreen: made, switched to the Storage or
// the Network section, laid out and drawn once) for a VM with 32 disks, 8
// adapters and 32 port forwards, beside one with one of each. Prints the
// times and their ratio; the large VM should open in under 100 ms and at
// most 3 times the small one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QImage>
#include <QWidget>

#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/settings/vm_settings_sheet.h"
#include "app/settings/widgets/vm_settings_view.h"
#include "app/viewkit/widgets/application_appearance.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/qt_application.h"

namespace corvane::app {
namespace {

using Clock = std::chrono::steady_clock;

VMConfig vmWith(int disks, int adapters, int forwards)
{
    VMConfig config;
    config.id = UUID::random();
    config.name = "Bench";
    config.os = OSKind::linux;
    config.cpuCount = 2;
    config.memoryMB = 4096;
    config.diskSizeGB = 64;
    config.diskFormat = DiskFormat::asif;
    config.macAddress = "02:00:5e:10:00:01";
    for (int i = 0; i < disks; ++i) {
        DiskAttachment disk;
        disk.id = UUID::random();
        disk.fileName = "disk-" + std::to_string(i) + ".asif";
        disk.sizeGB = 8;
        disk.format = i % 2 ? DiskFormat::raw : DiskFormat::asif;
        config.additionalDisks.push_back(disk);
    }
    for (int i = 0; i < adapters; ++i) {
        NICConfig nic;
        nic.id = UUID::random();
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:00:5e:10:01:%02x", i);
        nic.macAddress = mac;
        config.additionalNICs.push_back(nic);
    }
    for (int i = 0; i < forwards; ++i) {
        PortForwardConfig forward;
        forward.id = UUID::random();
        forward.name = "Forward " + std::to_string(i);
        forward.hostAddress = "127.0.0.1";
        forward.hostPort = static_cast<std::uint16_t>(2000 + i);
        forward.guestPort = static_cast<std::uint16_t>(20 + i);
        config.portForwards.push_back(forward);
    }
    return config;
}

void settle()
{
    for (int i = 0; i < 5; ++i) {
        dispatch::pollMainLoop();
        ui::processEvents();
    }
}

// Milliseconds from making the editor to its first picture of `section`,
// the median of `runs`.
double openEditor(VMLibrary& library, const UUID& vm, SettingsSection section, int runs)
{
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        QWidget window;
        window.resize(980, 720);
        window.show();
        const auto start = Clock::now();
        QWidget* view = makeVMSettingsView(library, vm.string(), &window);
        view->resize(980, 720);
        settingsSheetOf(view)->select(section);
        settle();
        const QImage picture = window.grab().toImage();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        (void)picture;
        delete view;
        settle();
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int benchMain()
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ui::setApplicationArguments({"Corvane"});
    ui::ensureApplication();
    configureApplicationAppearance(1.0);
    platform::UserDefaults defaults("com.halvorn.corvane.settings-sheet-bench");
    VMLibrary::Environment environment;
    environment.defaults = &defaults;
    VMLibrary library(environment);
    const VMConfig small = vmWith(1, 1, 1);
    const VMConfig large = vmWith(32, 8, 32);
    std::vector<LibraryRecord> records(2);
    records[0].config = small;
    records[1].config = large;
    library.setRecords(records);

    constexpr int kRuns = 15;
    bool within = true;
    for (const auto section : {SettingsSection::storage, SettingsSection::network}) {
        (void)openEditor(library, small.id, section, 2);  // fonts and styles loaded once
        const double one = openEditor(library, small.id, section, kRuns);
        const double many = openEditor(library, large.id, section, kRuns);
        const double ratio = many / std::max(one, 0.001);
        std::printf("settings editor (%s): one disk, adapter and forward %.1f ms, 32 disks + 8 adapters + 32 forwards "
                    "%.1f ms, ratio %.2f (limits: 100 ms, 3.00)\n",
                    std::string(sectionTitle(section)).c_str(), one, many, ratio);
        std::fflush(stdout);
        within = within && many < 100 && ratio <= 3.0;
    }
    defaults.removeDomain();
    return within ? 0 : 1;
}

}  // namespace
}  // namespace corvane::app

int main()
{
    const int status = corvane::app::benchMain();
    // The Qt application goes before the statics it uses.
    corvane::ui::destroyApplication();
    return status;
}
