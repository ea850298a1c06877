// Rebuilding one VM's page (offscreen, shown in a window with the main
// window's toolbar) after a change of its record: a VM with 32 disks, 16
// port forwards and 50 snapshots beside one with one of each. Prints the
// median times and their ratio; the large VM should take under 16 ms and at
// most 2 times the small one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/detail/widgets/page/vm_detail_page.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/viewkit/widgets/application_appearance.h"
#include "bench/bench_home.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/qt_application.h"

namespace corvane::app {
namespace {

using Clock = std::chrono::steady_clock;

// Each call draws fresh random IDs, so two records from here never stand for the same VM, even
// with equal counts. The counts alone set the size of the record; the other settings are the same
// for the small and the large VM.
LibraryRecord vmWith(int disks, int forwards, int snapshots)
{
    LibraryRecord record;
    record.config.id = UUID::random();
    record.config.name = "Bench";
    record.config.cpuCount = 4;
    record.config.memoryMB = 8192;
    record.config.diskSizeGB = 64;
    record.config.memoryBallooning = true;
    record.state = runtime::VMRuntimeState::running;
    for (int i = 0; i < disks; ++i) {
        DiskAttachment disk;
        disk.id = UUID::random();
        disk.sizeGB = 16;
        record.config.additionalDisks.push_back(disk);
    }
    for (int i = 0; i < forwards; ++i) {
        PortForwardConfig forward;
        forward.id = UUID::random();
        forward.name = "Forward " + std::to_string(i);
        forward.hostAddress = "127.0.0.1";
        // The index keeps the ports apart: 16 forwards take host ports 20000 to 20015 and guest
        // ports 8000 to 8015.
        forward.hostPort = static_cast<std::uint16_t>(20000 + i);
        forward.guestPort = static_cast<std::uint16_t>(8000 + i);
        // Even indexes are enabled, so 16 forwards give 8 enabled and 8 disabled, and a single
        // forward is enabled.
        forward.enabled = i % 2 == 0;
        record.config.portForwards.push_back(forward);
    }
    for (int i = 0; i < snapshots; ++i) {
        runtime::Snapshot snapshot;
        snapshot.id = UUID::random();
        snapshot.vmID = record.config.id;
        snapshot.name = "Snapshot " + std::to_string(i);
        // One minute apart, newest first: the last of 50 lies 49 minutes back.
        snapshot.createdAt = Date::now().addingSeconds(-60.0 * i);
        record.snapshots.push_back(snapshot);
    }
    return record;
}

// Work from the main loop can post Qt events and the other way round, so the two are drained in
// turn. The count is fixed: this returns after five rounds even if something is still pending.
void settle()
{
    for (int i = 0; i < 5; ++i) {
        dispatch::pollMainLoop();
        ui::processEvents();
    }
}

// Milliseconds from a record change to the page drawn anew, the median of `runs`.
double rebuildTime(VMLibrary& library, const LibraryRecord& record, int runs)
{
    library.setRecords({record});
    library.setSidebarCategory(SidebarCategory::vms);
    library.setSelectedVMID(record.id());
    // Declared after the library was passed in and destroyed on return, the window takes its
    // layout, toolbar and page with it, so no page outlives the library it refers to.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* toolbar = new QToolBar(&window);
    toolbar->setObjectName("SidebarToolbar");
    layout->addWidget(toolbar);
    auto* page = new VMDetailPage(library, {}, {}, &window);
    layout->addWidget(page, 1);
    window.resize(1400, 900);
    window.show();
    // The first show and layout are worked off here, outside the first measured run.
    settle();

    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        // The text differs from run to run, so each update really changes the record.
        library.updateRecord(record.id(), [run](LibraryRecord& changed) {
            changed.config.notes = "Run " + std::to_string(run);
        });
        page->refresh();
        ui::processEvents();
        // repaint() draws at once instead of queueing a paint event, which puts the drawing inside
        // the measured time.
        window.repaint();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Leftover work is finished off the clock, so that it isn't charged to the next run.
        settle();
    }
    std::sort(times.begin(), times.end());
    // With 41 runs this is index 20, the middle one; an even count gives the upper of the two
    // middle values. `runs` must be at least 1.
    return times[times.size() / 2];
}

int benchMain()
{
    (void)bench::environment();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ui::setApplicationArguments({"Corvane"});
    // Qt picks its platform plugin when the application object is constructed, so QT_QPA_PLATFORM
    // has to be set before this call.
    ui::ensureApplication();
    configureApplicationAppearance(1.0);
    platform::UserDefaults defaults("com.halvorn.corvane.vm-page-bench");
    VMLibrary::Environment environment;
    // Only the address is handed over, so `defaults` is declared outside the block that holds the
    // library and outlives it.
    environment.defaults = &defaults;
    // Nothing answers: the page's requests fail at once, and nothing is launched.
    environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
        [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
    environment.refreshGuestInfo = [](UUID) -> asio::awaitable<void> { co_return; };
    int status = 0;
    {
        VMLibrary library(std::move(environment));
        const int runs = 41;
        (void)rebuildTime(library, vmWith(1, 1, 1), 5);  // warm the caches of fonts and symbols
        const double small = rebuildTime(library, vmWith(1, 1, 1), runs);
        const double large = rebuildTime(library, vmWith(32, 16, 50), runs);
        // The lower bound keeps the division defined if the small time comes out as zero.
        const double ratio = large / std::max(small, 1e-6);
        std::printf("page rebuild, 1 disk / 1 forward / 1 snapshot:       %8.2f ms\n", small);
        std::printf("page rebuild, 32 disks / 16 forwards / 50 snapshots: %8.2f ms\n", large);
        std::printf("ratio large / small: %.2f (at most 2), large under 16 ms: %s\n", ratio,
                    large < 16 ? "yes" : "no");
        // Both targets must hold: 5 ms and 9 ms give 1.8 and exit status 0, while 3 ms and 9 ms
        // give 3.0 and status 1, although 9 is under 16.
        status = large < 16 && ratio <= 2 ? 0 : 1;
        settle();
    }
    // The library is gone by here, so the benchmark's settings are removed after their last user.
    defaults.removeDomain();
    ui::destroyApplication();
    return status;
}

}  // namespace
}  // namespace corvane::app

int main() { return corvane::app::benchMain(); }
