// Opening the New Virtual Machine sheet (offscreen, made, laid out and
// drawn once) with a full library, 200 templates, 50 macOS installers and
// 100 catalogue images, beside opening it with an empty one. Prints the
// times and their ratio; the full sheet should open in under 100 ms and at
// most 3 times the empty one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>

#include "app/create/widgets/create_vm_sheet.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/viewkit/widgets/application_appearance.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/qt_application.h"

namespace corvane::app {
namespace {

using Clock = std::chrono::steady_clock;

// Every id is built from the loop index, so two calls give equal payloads and no id repeats within
// a list.
CloudImagesPayload fullList()
{
    CloudImagesPayload images;
    images.catalogSource = "bundled";
    for (int i = 0; i < 100; ++i) {
        CloudImageCatalogEntry entry;
        entry.id = "ubuntu-" + std::to_string(i);
        entry.name = "Ubuntu " + std::to_string(i);
        entry.family = "ubuntu";
        images.catalog.push_back(entry);
    }
    std::vector<std::string> downloaded;
    for (int i = 0; i < 50; ++i) {
        CloudImageCatalogEntry entry;
        entry.id = "macos-" + std::to_string(i);
        entry.name = "macOS " + std::to_string(i);
        entry.family = "macos";
        entry.os = "macos";
        images.catalog.push_back(entry);
        // Odd indices only, so 25 of the 50 installers (macos-1, macos-3 up to macos-49) count as
        // downloaded and the list holds both kinds.
        if (i % 2) downloaded.push_back(entry.id);
    }
    images.downloadedInstallers = downloaded;
    for (int i = 0; i < 100; ++i) {
        CloudImageTemplatePayload entry;
        entry.id = "template-" + std::to_string(i);
        entry.name = "Image " + std::to_string(i);
        // Must match an id from the first loop: template-7 points at ubuntu-7, so each template
        // has its catalogue entry.
        entry.source.catalogID = "ubuntu-" + std::to_string(i);
        images.templates.push_back(entry);
    }
    return images;
}

std::vector<LibraryRecord> templateRecords()
{
    std::vector<LibraryRecord> records;
    for (int i = 0; i < 100; ++i) {
        LibraryRecord record;
        record.config.id = UUID::random();
        record.config.name = "Template " + std::to_string(i);
        // A non-zero remainder gives Linux: indices 0, 4, 8 and so on are macOS, which makes 25
        // macOS and 75 Linux templates.
        record.config.os = i % 4 ? OSKind::linux : OSKind::macOS;
        record.config.isTemplate = true;
        records.push_back(record);
    }
    return records;
}

// Milliseconds from making the sheet to its first picture, the median of
// `runs`.
double openSheet(VMLibrary& library, OSKind os, int runs)
{
    // `runs` must be at least 1, since the median is read from this list without an empty check.
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        CreateSheetHost host;
        host.processorCount = 8;
        host.physicalMemoryBytes = 16ull << 30;
        host.iconNames = {"linux", "macos"};
        CloudImageFormEnvironment form;
        form.defaults = &library.defaults();
        form.loginName = "bench";
        // Answers no keys for whatever path it is given, so the form's key list doesn't depend on
        // the machine.
        form.discoverKeys = [](const std::filesystem::path&) { return std::vector<SSHKey>{}; };
        // The clock starts after the host and form values are filled in, so only the model, the
        // sheet and its drawing are timed.
        const auto start = Clock::now();
        auto model = std::make_shared<CreateVMSheetModel>(library, host, form);
        // Set before the sheet is made, so the sheet is built from a model that already has this
        // system.
        model->setOS(os);
        auto sheet = std::make_unique<CreateVMSheet>(model, nullptr);
        sheet->show();
        sheet->appeared();
        sheet->refresh();
        ui::processEvents();
        const QImage picture = sheet->grab().toImage();
        // Taken before the sheet is destroyed, so teardown is not part of the figure.
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        (void)picture;
        // The sheet goes first, then both queues are drained a few times, so that work it left
        // behind is not charged to the next run.
        sheet.reset();
        for (int i = 0; i < 5; ++i) {
            dispatch::pollMainLoop();
            ui::processEvents();
        }
    }
    std::sort(times.begin(), times.end());
    // With 15 runs this is index 7, the true middle; with an even count it is the upper of the two
    // middle values.
    return times[times.size() / 2];
}

int benchMain()
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The platform variable has to be set by now, because Qt reads it when the application is
    // constructed.
    ui::setApplicationArguments({"Corvane"});
    ui::ensureApplication();
    configureApplicationAppearance(1.0);
    // Both libraries keep a pointer to these defaults, so they are declared first and destroyed
    // last.
    platform::UserDefaults defaults("com.halvorn.corvane.create-sheet-bench");
    VMLibrary::Environment environment;
    environment.defaults = &defaults;
    environment.refreshCloudImages = [] {};
    VMLibrary empty(environment);
    empty.setCloudImages(CloudImagesPayload{});
    VMLibrary full(environment);
    full.setCloudImages(fullList());
    full.setRecords(templateRecords());

    constexpr int kRuns = 15;
    bool within = true;
    for (const OSKind os : {OSKind::linux, OSKind::macOS}) {
        (void)openSheet(empty, os, 2);  // fonts and styles loaded once
        const double none = openSheet(empty, os, kRuns);
        const double loaded = openSheet(full, os, kRuns);
        // The floor of 0.001 ms keeps the division defined if the empty time comes out as zero.
        const double ratio = loaded / std::max(none, 0.001);
        const char* system = os == OSKind::linux ? "linux" : "macOS";
        std::printf("create sheet (%s): empty %.1f ms, 200 templates + 50 installers + 100 images %.1f ms, ratio %.2f "
                    "(limits: 100 ms, 3.00)\n",
                    system, none, loaded, ratio);
        std::fflush(stdout);
        // Both limits must hold: 20 ms empty and 70 ms full fails on a ratio of 3.5 although 70 is
        // under 100. A failure sticks, but the loop goes on so both systems are printed.
        within = within && loaded < 100 && ratio <= 3.0;
    }
    defaults.removeDomain();
    return within ? 0 : 1;
}

}  // namespace
}  // namespace corvane::app

int main()
{
    // The libraries and sheets are locals below this call, so they are gone before the application
    // is destroyed.
    const int status = corvane::app::benchMain();
    // The Qt application goes before the statics it uses.
    corvane::ui::destroyApplication();
    return status;
}
