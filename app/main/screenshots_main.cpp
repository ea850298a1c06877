// corvane-screenshots: pictures of the application's windows over a fixed
// library, for review and for comparing two builds pixel by pixel. It draws
// offscreen with the pinned fonts, under a HOME of its own, with a scripted
// control service, a clock that stands still (dates are shown against a
// fixed now, and no sampler or refresh comes round again) and the host's
// figures, interfaces and name fixed, so that two runs of one build give the
// same pixels. Each view is made afresh per appearance and width: the main
// window on the dashboard (with the whole dashboard page apart), a VM's
// page, its settings editor at each section, the New Virtual Machine sheet
// over the window (and apart), the Networks category on an interface and on
// a custom network, the task history window and the VM window; light and
// dark, 1280 and 1900 pixels wide, and 900 where the window allows it (a
// VM's pages apart from the main window, whose minimum is 1280, and the VM
// window). Beside each <name>.png, <name>.txt lists the texts of the
// view that are shown but not whole (empty when every text is whole).
//
//   corvane-screenshots <folder>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include "app/create/cloud_image_form_model.h"
#include "app/create/create_vm_sheet_model.h"
#include "app/create/widgets/create_vm_sheet.h"
#include "app/dashboard/auto_start_readiness.h"
#include "app/dashboard/library_dashboard.h"
#include "app/dashboard/widgets/library_dashboard_view.h"
#include "app/detail/widgets/vm_display_view.h"
#include "app/detail/widgets/vm_window_view.h"
#include "app/foundation/app_bundle.h"
#include "app/foundation/service_client.h"
#include "app/library/resource_sampler.h"
#include "app/library/task_center.h"
#include "app/library/task_record.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/main/app_assembly.h"
#include "app/mainwindow/main_window_model.h"
#include "app/mainwindow/sidebar_model.h"
#include "app/mainwindow/widgets/main_window.h"
#include "app/networks/widgets/custom_network_view.h"
#include "app/networks/widgets/networks_services.h"
#include "app/networks/widgets/networks_views.h"
#include "app/settings/settings_rules.h"
#include "app/settings/vm_settings_sheet.h"
#include "app/settings/widgets/vm_settings_view.h"
#include "app/shell/log_viewer.h"
#include "app/shell/update_controller.h"
#include "app/shell/widgets/log_viewer_window.h"
#include "app/shell/widgets/settings_window.h"
#include "app/tasks/task_history.h"
#include "app/tasks/widgets/task_history_window.h"
#include "app/testsupport/scripted_service.h"
#include "app/viewkit/text_size.h"
#include "app/viewkit/widgets/text_scale_follower.h"
#include "app/viewkit/widgets/view_support.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "base/date.h"
#include "base/date_testing.h"
#include "models/config/cloud_init_config.h"
#include "models/networks/custom_network_config.h"
#include "models/networks/custom_network_library.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/sheet.h"
#include "protocol/payloads/cloud_image_payloads.h"
#include "protocol/payloads/vm_payloads.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using runtime::VMRuntimeState;
using testing::ScriptedService;
using ui::Appearance;

// The constant is 64 bits wide so that products such as 512 * kGiB (549,755,813,888) are reckoned
// without overflowing an int.
constexpr std::uint64_t kGiB = 1ull << 30;
// 900 is narrower than the main window's minimum (1280): at that width only
// the views whose windows allow it are drawn (a VM's page in a window with
// the main window's toolbar, and the VM window).
constexpr int kWidths[] = {900, 1280, 1900};
// The height of the main window and of a VM's page apart from it; the VM window, the task history
// and the log viewer set their own.
constexpr int kHeight = 1000;
constexpr Appearance kAppearances[] = {Appearance::light, Appearance::dark};

// 2026-12-19 10:00:00 UTC: every date shown is reckoned from here.
constexpr std::int64_t kNowMilliseconds = 1797674400000;
// A plain function, so that its address can serve as the clock of the library, of the task history
// and of the date code alike.
Date fixedNow() { return Date::fromMillisecondsSince1970(kNowMilliseconds); }
// Counts back from the fixed now: 135 minutes gives 07:45:00 UTC, the time at which the running
// VM's runner and its Start task are dated.
Date minutesAgo(double minutes) { return fixedNow().addingSeconds(-60.0 * minutes); }

// Makes an identifier that is the same in every run. The number fills the last group in decimal
// digits, so 20 gives 5C4E0000-0000-4000-8000-000000000020. It mustn't be negative: a minus sign
// would make the text unparsable, and the result is dereferenced without a check.
UUID fixedID(int n)
{
    // The text takes 36 characters and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "5C4E0000-0000-4000-8000-%012d", n);
    return *UUID::parse(text);
}

// The numbers are shared out by kind, and a new one must not repeat any: 1 to 4 are VMs, 20 to 23
// the networks and their rules, 30 the storage location, 41 to 43 snapshots, 50 to 53 the Debian
// VM's devices, 61 to 64 finished tasks and 70 the running copy.
const UUID kDebian = fixedID(1);
const UUID kUbuntu = fixedID(2);
const UUID kSequoia = fixedID(3);
const UUID kTemplate = fixedID(4);
const UUID kLabNetwork = fixedID(20);
const UUID kOfficeNetwork = fixedID(21);
const UUID kHomeLocation = fixedID(30);

// ---- The fixed library ---------------------------------------------------------

HostInterface hostInterface(std::string bsd, HostInterfaceKind kind, std::string name, std::vector<std::string> ipv4,
                            std::string mac)
{
    HostInterface interface;
    interface.bsdName = std::move(bsd);
    interface.kind = kind;
    interface.displayName = std::move(name);
    interface.ipv4 = std::move(ipv4);
    interface.mac = std::move(mac);
    // An interface counts as active when it has an IPv4 address. Wi-Fi and the VLAN are given
    // none, so they are up but inactive, which puts both kinds in the pictures.
    interface.isActive = !interface.ipv4.empty();
    interface.isUp = true;
    return interface;
}

// The host's interfaces as the library would have captured them. The MAC addresses in it tie in
// with those in fixedRecords(), so a change to one has to be made in the other.
HostNetworkSnapshot fixedNetworkSnapshot()
{
    HostNetworkSnapshot snapshot;
    auto en0 = hostInterface("en0", HostInterfaceKind::ethernet, "Ethernet", {"10.0.0.20"}, "3c:22:fb:10:20:30");
    en0.ipv6 = {"fe80::1c2a:bbff:fe01:2233"};
    auto en1 = hostInterface("en1", HostInterfaceKind::wifi, "Wi-Fi", {}, "3c:22:fb:10:20:31");
    // The VLAN has the MAC address of en0, its parent, as it is carried by that interface.
    auto vlan = hostInterface("vlan0", HostInterfaceKind::vlan, "Office VLAN", {}, "3c:22:fb:10:20:30");
    vlan.vlanTag = 100;
    vlan.vlanParent = "en0";
    auto bridge = hostInterface("bridge100", HostInterfaceKind::bridge, "bridge100", {"192.168.64.1"}, "3e:22:fb:10:20:64");
    bridge.bridgeMembers = {"vmenet0", "vmenet1"};
    // The two guest addresses are those of the Debian and Ubuntu VMs, each behind one member of
    // the bridge, which lets a view match a VM to its port.
    bridge.addressCache = {{"52:54:00:5c:4e:01", "vmenet0"}, {"52:54:00:5c:4e:02", "vmenet1"}};
    auto loopback = hostInterface("lo0", HostInterfaceKind::loopback, "lo0", {"127.0.0.1"}, "");
    // The helper always stores a string, and an empty one is still a value; the loopback must have
    // no MAC address at all.
    loopback.mac.reset();
    snapshot.interfaces = {en0, en1, vlan, bridge, loopback};
    // The Ubuntu VM's address is known by its MAC address both here and in the ARP entry below,
    // which names the bridge it was seen on.
    snapshot.ipByMAC = {{"52:54:00:5c:4e:02", "192.168.64.12"}};
    snapshot.arpInterfaceByMAC = {{"52:54:00:5c:4e:02", "bridge100"}};
    snapshot.capturedAt = fixedNow();
    return snapshot;
}

CustomNetworkConfig customNetwork(const UUID& id, std::string name, CustomNetworkConfig::NetworkMode mode,
                                  std::string subnet)
{
    CustomNetworkConfig network;
    network.id = id;
    network.name = std::move(name);
    network.mode = mode;
    network.ipv4Subnet = std::move(subnet);
    network.ipv4Mask = "255.255.255.0";
    network.dhcpEnabled = true;
    network.routerAdvertisementEnabled = true;
    // Address translation and the DNS proxy are turned on for a shared network alone. Lab, being
    // host only, keeps the defaults of the three fields, while DHCP and router advertisements are
    // on for both.
    if (mode == CustomNetworkConfig::NetworkMode::shared)
        network.nat44Enabled = network.nat66Enabled = network.dnsProxyEnabled = true;
    return network;
}

std::vector<CustomNetworkConfig> fixedCustomNetworks()
{
    auto lab = customNetwork(kLabNetwork, "Lab", CustomNetworkConfig::NetworkMode::hostOnly, "192.168.20.0");
    auto office = customNetwork(kOfficeNetwork, "Office NAT", CustomNetworkConfig::NetworkMode::shared, "192.168.30.0");
    NetworkPortForwardRule ssh;
    ssh.id = fixedID(22);
    ssh.externalPort = 2222;
    ssh.internalAddress = "192.168.30.9";
    ssh.internalPort = 22;
    office.portForwards = {ssh};
    DHCPReservation reservation;
    reservation.id = fixedID(23);
    reservation.macAddress = "52:54:00:5c:4e:01";
    reservation.ipAddress = "192.168.30.9";
    office.dhcpReservations = {reservation};
    return {lab, office};
}

runtime::Snapshot snapshotNamed(int n, std::string name, double minutes, bool memory)
{
    runtime::Snapshot snapshot;
    // Snapshot identifiers start after 40, so snapshot 3 gets fixedID(43).
    snapshot.id = fixedID(40 + n);
    snapshot.name = std::move(name);
    snapshot.createdAt = minutesAgo(minutes);
    snapshot.includesMemoryState = memory;
    return snapshot;
}

// The figures common to the library's VMs: two processors, 4 GB of memory, a 64 GB disk and a
// creation date 30 days back. fixedRecords() then changes what sets one VM apart.
LibraryRecord fixedRecord(const UUID& id, std::string name, OSKind os, VMRuntimeState state)
{
    LibraryRecord record;
    record.config.id = id;
    record.config.name = std::move(name);
    record.config.os = os;
    record.config.cpuCount = 2;
    record.config.memoryMB = 4096;
    record.config.diskSizeGB = 64;
    record.config.createdAt = minutesAgo(60.0 * 24 * 30);
    record.state = state;
    // The name is read from the record because the parameter was moved from above and no longer
    // holds it.
    record.bundlePath = "/home/dev/VMs/" + record.config.name + ".corvanevm";
    return record;
}

// One record for each thing a page can show: a stopped VM with nearly every option filled in, a
// running one, a suspended one and a template. The settings editor, too, is drawn on the first, so
// an option left out there appears empty in its section.
std::vector<LibraryRecord> fixedRecords()
{
    auto debian = fixedRecord(kDebian, "Debian Build Box", OSKind::linux, VMRuntimeState::stopped);
    debian.config.cpuCount = 4;
    debian.config.memoryMB = 8192;
    debian.config.macAddress = "52:54:00:5c:4e:01";
    debian.config.iconName = "debian";
    debian.config.notes = "Builds the release branch; the nightly job restores the newest snapshot before every run.";
    debian.config.memoryBallooning = true;
    debian.config.primaryNetworkMode = NICConfig::Mode::vmnet;
    // The primary adapter joins Office NAT, so this VM is the one that network's page can count as
    // its user.
    debian.config.primaryNetworkID = kOfficeNetwork;
    PortForwardConfig ssh;
    ssh.id = fixedID(50);
    ssh.name = "SSH";
    ssh.hostAddress = "127.0.0.1";
    ssh.hostPort = 2222;
    ssh.guestPort = 22;
    ssh.enabled = true;
    // This forward belongs to the VM's own settings and is separate from the rule of the same port
    // in the Office NAT network.
    debian.config.portForwards = {ssh};
    DiskAttachment data;
    data.id = fixedID(51);
    data.fileName = "data.img";
    data.sizeGB = 128;
    debian.config.additionalDisks = {data};
    NICConfig second;
    second.id = fixedID(52);
    second.macAddress = "52:54:00:5c:4e:11";
    debian.config.additionalNICs = {second};
    SharedFolder share;
    share.id = fixedID(53);
    share.tag = "src";
    share.hostPath = "/home/dev/src";
    debian.config.sharedFolders = {share};
    CloudInitConfig cloudInit;
    cloudInit.instanceID = "i-5c4e0000000040008000000000000001";
    cloudInit.hostname = "debian-build-box";
    cloudInit.username = "dev";
    cloudInit.fullName = "Dev User";
    cloudInit.sshAuthorizedKeys = {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBh5c4e0000000000000000000000000000000000000 dev@corvane-host"};
    cloudInit.installGuestAgent = true;
    debian.config.cloudInit = cloudInit;
    // Oldest first: six days, two days and 95 minutes before now. The last is the one with memory
    // state, and its 95 minutes match the task in fixedTasks() that took it.
    debian.snapshots = {snapshotNamed(1, "Clean install", 60.0 * 24 * 6, false),
                        snapshotNamed(2, "Toolchain ready", 60.0 * 24 * 2, false),
                        snapshotNamed(3, "Before upgrade", 95, true)};
    debian.diskLayers = 3;
    debian.reclaimableLayerBytes = 3 * kGiB;

    auto ubuntu = fixedRecord(kUbuntu, "Ubuntu Desktop", OSKind::linux, VMRuntimeState::running);
    ubuntu.config.macAddress = "52:54:00:5c:4e:02";
    ubuntu.config.iconName = "ubuntu";
    ubuntu.config.primaryNetworkMode = NICConfig::Mode::bridged;
    ubuntu.config.bridgedInterface = "en0";
    // Above the kernel's largest process id: its live figures read no
    // process of this machine.
    ubuntu.runnerPID = 4194305;
    // Now less 135 minutes, so an uptime reckoned against the fixed now is 2 hours 15 minutes in
    // every run.
    ubuntu.runnerStartedAt = minutesAgo(135);

    auto sequoia = fixedRecord(kSequoia, "macOS Sequoia", OSKind::macOS, VMRuntimeState::suspended);
    sequoia.config.macAddress = "52:54:00:5c:4e:03";
    sequoia.config.diskSizeGB = 120;
    sequoia.config.iconName = "macos";

    auto base = fixedRecord(kTemplate, "Debian 13 Base", OSKind::linux, VMRuntimeState::stopped);
    // The flag, not the name, makes this a template; makeLibrary() accordingly lists its
    // identifier in the template order and not among the VMs.
    base.config.isTemplate = true;
    base.config.iconName = "debian";
    return {debian, ubuntu, sequoia, base};
}

// Figures that agree with the records: one runner for the one running VM, and a start at 07:12:44,
// before that VM's runner started at 07:45.
CorvaneServiceStatus fixedServiceStatus()
{
    CorvaneServiceStatus status;
    status.isReachable = true;
    status.pid = 31337;
    status.runnerCount = 1;
    status.xpcServiceName = "com.halvorn.corvane.service";
    status.startedAt = "2026-12-19T07:12:44Z";
    status.logPath = "/home/dev/Library/Application Support/Corvane/logs/CorvaneService.log";
    status.guiLogPath = "/home/dev/Library/Application Support/Corvane/logs/CorvaneGUI.log";
    status.launchAgentInstalled = true;
    status.launchAgentStatus = "enabled";
    return status;
}

CloudImagesPayload fixedCloudImages()
{
    // The operating system is left unset unless an entry gives one, which the macOS entry alone
    // does.
    auto entry = [](std::string id, std::string name, std::string family, std::optional<std::string> os = {}) {
        CloudImageCatalogEntry value;
        value.id = std::move(id);
        value.name = std::move(name);
        value.family = std::move(family);
        value.os = std::move(os);
        return value;
    };
    CloudImagesPayload images;
    images.catalogSource = "bundled";
    images.catalog = {entry("ubuntu-26.04", "Ubuntu 26.04 LTS", "ubuntu"), entry("debian-13", "Debian 13", "debian"),
                      entry("macos-26", "macOS 26 Tahoe", "macos", "macos")};
    return images;
}

// The 8 and the 32 GiB are repeated as the processor count and the memory of the host in the
// create sheet's hooks; keep the two in step, or the pictures describe two different machines.
HostFacts fixedHostFacts()
{
    return {"ThinkCentre M90q", "Intel(R) Core(TM) i7-10700T", 8, 32 * kGiB, "Linux 6.1.0-28-amd64"};
}

// Feeds a sampling object the way the sampler would, one capture after another, so that the
// dashboard has a history to draw and not just a single value. There are 25 captures in all, the
// first one and the 24 of the loop.
DashboardSampling fixedSampling()
{
    DashboardSampling sampling;
    HostResourceSample::Capture capture;
    capture.sample.uptime = 93784;
    capture.sample.memoryUsedBytes = 11 * kGiB;
    capture.sample.volumeTotalBytes = 512 * kGiB;
    capture.sample.volumeFreeBytes = 301 * kGiB;
    capture.ticks = HostCPUTicks{100, 50, 850, 0};
    const auto facts = fixedHostFacts();
    sampling.apply(capture, facts);
    for (int i = 0; i < 24; ++i) {
        // The remainder steps through 0, 7, 4, 1, 8, 5, 2, 9, 6, 3 and repeats, which gives an
        // uneven curve without random numbers. The fraction stays between 0.2 and 0.425: capture 1
        // gives 0.2 + 0.25 * 0.7 = 0.375, and the last, 23, gives 0.225.
        capture.sample.cpuBusyFraction = 0.2 + 0.25 * ((i * 7) % 10) / 10.0;
        // Memory climbs from 11 to 15 GiB and falls back every five captures; the last one has 11
        // + 23 % 5 = 14 GiB.
        capture.sample.memoryUsedBytes = static_cast<std::uint64_t>(11 + (i % 5)) * kGiB;
        sampling.apply(capture, facts);
    }
    return sampling;
}

// The history that both the task history window and, after the running copy, the task pane show.
// It has completed, failed and cancelled tasks, so each of these outcomes is drawn.
std::vector<TaskRecord> fixedTasks()
{
    using K = DurableOperationKind;
    using S = DurableOperationState;
    auto make = [](int n, K kind, S state, std::string title, std::string vm, double minutes, double seconds,
                   std::optional<std::string> error = {}) {
        TaskRecord task;
        task.id = fixedID(60 + n);
        task.kind = kind;
        task.state = state;
        task.title = std::move(title);
        task.vmName = std::move(vm);
        // Odd numbers come from the application and even ones from the command line, so both
        // origins appear among the four.
        task.origin = n % 2 ? TaskOrigin::gui : TaskOrigin::cli;
        task.createdAt = minutesAgo(minutes);
        task.updatedAt = task.createdAt;
        // A finished task alone gets an end time. The snapshot begun at 08:25:00 with 12.3 seconds
        // ends at 08:25:12.3.
        if (isFinished(state)) task.completedAt = task.createdAt.addingSeconds(seconds);
        task.errorMessage = std::move(error);
        return task;
    };
    return {make(1, K::snapshot, S::completed, "Take snapshot \"Before upgrade\"", "Debian Build Box", 95, 12.3),
            make(2, K::clone, S::failed, "Clone Ubuntu Desktop", "Ubuntu Desktop", 180, 40,
                 "The disk is full. Free some space, then try again."),
            make(3, K::lifecycle, S::completed, "Start", "Ubuntu Desktop", 135, 2),
            make(4, K::exportVM, S::cancelled, "Export macOS Sequoia", "macOS Sequoia", 60.0 * 26, 90)};
}

// What the task pane shows: a copy under way and the history's tasks.
std::vector<TaskRecord> fixedPaneTasks()
{
    TaskRecord copy;
    copy.id = fixedID(70);
    copy.kind = DurableOperationKind::clone;
    copy.state = DurableOperationState::running;
    copy.title = "Clone Debian Build Box";
    copy.vmName = "Debian Build Box";
    copy.origin = TaskOrigin::gui;
    // The fraction agrees with the byte counts below: 24 GiB of 60 GiB is 0.4. Change the three
    // together.
    copy.fractionCompleted = 0.4;
    copy.completedBytes = 25769803776;
    copy.totalBytes = 64424509440;
    copy.createdAt = minutesAgo(3);
    copy.updatedAt = minutesAgo(0.5);
    std::vector<TaskRecord> tasks = fixedTasks();
    // The copy goes first, being the newest: it began three minutes ago, and the latest task of
    // the history 95 minutes ago.
    tasks.insert(tasks.begin(), copy);
    return tasks;
}

// A guest's screen: a login prompt on a dark gradient.
QImage guestFrame()
{
    QImage frame(640, 400, QImage::Format_RGB32);
    QPainter painter(&frame);
    QLinearGradient gradient(0, 0, 640, 400);
    gradient.setColorAt(0, QColor(40, 60, 90));
    gradient.setColorAt(1, QColor(20, 20, 30));
    painter.fillRect(frame.rect(), gradient);
    painter.setPen(QColor(220, 220, 220));
    painter.drawText(QRect(24, 24, 600, 40), Qt::AlignLeft, "ubuntu login: _");
    // The painter is declared after the image and would otherwise still be active on it while the
    // image is being returned.
    painter.end();
    return frame;
}

// ---- Waiting and drawing ---------------------------------------------------------

// Lets what was posted run, and what it posts in turn, with short real pauses
// for work the pool hands back; the pictures are taken only after this.
void quiesce()
{
    // Twelve rounds of 15 milliseconds make at least 180 milliseconds of real time. The number is
    // fixed and nothing is checked, so a step that depends on a particular result arriving uses
    // spinUntil() first and this afterwards.
    for (int round = 0; round < 12; ++round) {
        widget_testing::settle();
        QTest::qWait(15);
    }
    // Handles what arrived during the last pause, so that no event is left between it and the
    // picture.
    widget_testing::settle();
}

// Turns the event loop until the condition holds and tells whether it did within the limit. The
// condition is checked before the first turn, so one that already holds returns at once without
// handling any events; callers follow up with quiesce() where the view still has to be laid out.
bool spinUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30))
{
    // This is the real steady clock. The program's dispatch clock stands still, and a limit
    // measured by it would never be reached.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        widget_testing::settle();
        QTest::qWait(5);
    }
    return true;
}

// The texts of `root` shown but not whole: a one-line label or a button
// narrower than its text or cut by what holds it, a wrapped label shorter
// than its lines, a table header's title cut without its tooltip.
std::vector<std::string> textsNotWhole(const QWidget* root) { return widget_testing::textsNotWhole(root); }

// Writes the pictures and remembers whether anything went wrong. A failure doesn't stop the run:
// the remaining views are still drawn, and run() turns the flag into the exit status at the end.
class Shooter {
public:
    explicit Shooter(fs::path folder) : folder_(std::move(folder)) { fs::create_directories(folder_); }

    // Saves `picture` as <name>.png and the texts of `roots` not whole as
    // <name>.txt.
    void save(const QImage& picture, const std::string& name, const std::vector<const QWidget*>& roots)
    {
        const fs::path file = folder_ / (name + ".png");
        if (!picture.save(QString::fromStdString(file.string()))) {
            std::fprintf(stderr, "corvane-screenshots: couldn't write %s\n", file.c_str());
            failed_ = true;
        }
        std::ofstream texts(folder_ / (name + ".txt"));
        for (const QWidget* root : roots)
            for (const auto& line : textsNotWhole(root)) texts << line << "\n";
        std::printf("%s\n", file.c_str());
        // Flushed line by line, so that progress is visible even when the output goes to a pipe,
        // where it would be held back in a buffer.
        std::fflush(stdout);
        ++count_;
    }
    // Draws the widget with its children into an image of the widget's own size, whether or not it
    // would fit a screen.
    void saveWidget(QWidget* widget, const std::string& name) { save(widget->grab().toImage(), name, {widget}); }
    // `window` with `sheet` drawn where it sits over it.
    void saveWithSheet(QWidget* window, QWidget* sheet, const std::string& name)
    {
        // Grabbing the window leaves the sheet out, because a dialog is a window of its own. It is
        // drawn on top afterwards, at the place its corner has in the window's coordinates;
        // whatever reaches past the window's edge is cut off.
        QImage picture = window->grab().toImage();
        {
            // The inner block ends the painter before the picture is saved.
            QPainter painter(&picture);
            const QPoint at = window->mapFromGlobal(sheet->mapToGlobal(QPoint(0, 0)));
            painter.drawImage(at, sheet->grab().toImage());
        }
        save(picture, name, {window, sheet});
    }
    // Returns nothing, so that a void method can report a problem and leave in a single return
    // statement.
    void fail(const std::string& what)
    {
        std::fprintf(stderr, "corvane-screenshots: %s\n", what.c_str());
        failed_ = true;
    }
    bool failed() const { return failed_; }
    int count() const { return count_; }

private:
    fs::path folder_;
    bool failed_ = false;
    int count_ = 0;
};

// The first descendant of the C++ type T, or null; the root itself isn't considered. The cast is
// C++'s own, so it also tells apart classes that don't declare Q_OBJECT, which Qt's typed search
// can't.
template <class T>
T* findWidget(QWidget* root)
{
    for (QWidget* widget : root->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<T*>(widget)) return found;
    return nullptr;
}

// ---- The application's views ------------------------------------------------------

class Screenshots {
public:
    // Sets up what every picture shares: a bundle under the temporary HOME, the icons, the answers
    // of the scripted service and the stored networks. It needs HOME to be set and the Qt
    // application to exist already, as screenshotsMain() sees to.
    Screenshots(fs::path home, fs::path folder) : home_(std::move(home)), shooter_(std::move(folder))
    {
        // The built tree's resources: the agreement and the application's
        // icon, the guest icons in Icons and the symbols in Symbols.
        const fs::path bundle = home_ / "Corvane.app";
        const fs::path resources = bundle / "Contents" / "Resources";
        const fs::path built = fs::path(CORVANE_APP_BUNDLE) / "Contents" / "Resources";
        fs::create_directories(resources);
        // Only the files directly in the folder are copied here; of its subfolders, the two that
        // the views need are copied below with their contents.
        for (const auto& entry : fs::directory_iterator(built))
            if (entry.is_regular_file())
                fs::copy_file(entry.path(), resources / entry.path().filename(), fs::copy_options::overwrite_existing);
        for (const char* folder : {"Icons", "Symbols"})
            fs::copy(built / folder, resources / folder, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
        // This path and the icon library are global to the process. They outlive this object, and
        // screenshotsMain() resets them once it is gone.
        app_bundle_testing::setMainBundlePath(bundle);
        ui::IconLibrary::setShared(ui::bundleIconLibrary(bundle));
        // No alert is expected: one that comes up is named on the standard
        // error and answered with its cancelling button (else its first).
        ui::setAlertResponder([](const ui::Alert& alert) -> std::optional<std::string> {
            std::fprintf(stderr, "corvane-screenshots: an alert came up: %s\n", alert.messageText.c_str());
            if (alert.buttonTitles.empty()) return std::nullopt;
            if (alert.cancelButton && *alert.cancelButton < alert.buttonTitles.size())
                return alert.buttonTitles[*alert.cancelButton];
            return alert.buttonTitles.front();
        });
        // Only what the views ask of the service is answered: the library
        // keeps the records set here.
        service_.answer("cloudImages", ScriptedService::Answer::payload(fixedCloudImages()));
        service_.setResponder([this](const ScriptedService::Received& request)
                                  -> std::optional<ScriptedService::Answer> {
            // The request for the library gets no reply at all, so no answer can replace the
            // records that makeLibrary() sets.
            if (request.kind == "library") return ScriptedService::Answer::silence();
            // The insertion succeeds the first time a kind is seen, so a request that comes again
            // with every new window is named once and doesn't flood the output.
            if (seenKinds_.insert(request.kind).second)
                std::fprintf(stderr, "corvane-screenshots: the views asked the service for \"%s\"\n",
                             request.kind.c_str());
            return std::nullopt;
        });
        // Replaces the whole stored list. Every library made later gets these networks by reading
        // them back in reloadCustomNetworks().
        CustomNetworkLibrary::mutate([](std::vector<CustomNetworkConfig>& networks) { networks = fixedCustomNetworks(); });
    }

    // Draws each view for each appearance and width. The appearance and width members are set
    // before the views are made, since the size of the windows and the file names both come from
    // them.
    int run()
    {
        for (const auto appearance : kAppearances) {
            widget_testing::setAppearance(appearance);
            appearance_ = widget_testing::appearanceName(appearance);
            for (const int width : kWidths) {
                width_ = width;
                // With the minimum of 1280, the widths 1280 and 1900 take the first branch and 900
                // the second. The three calls after it run at every width, though settingsWindow()
                // returns at once for all but the first.
                if (width >= static_cast<int>(kMainWindowMinimumWidth)) {
                    mainWindowOnTheDashboard();
                    vmPage();
                    settingsEditor();
                    createSheet();
                    networks();
                    taskHistory();
                    largestText();
                } else {
                    vmPageApart();
                }
                vmWindow();
                logViewer();
                settingsWindow();
            }
        }
        widget_testing::setAppearance(Appearance::light);
        // The service's responder writes to seenKinds_, which is declared after service_ and
        // therefore destroyed before it, so the service is stopped while the members still exist.
        service_.stop();
        std::printf("%d pictures\n", shooter_.count());
        return shooter_.failed() ? 1 : 0;
    }

private:
    // The file name without its ending: at 1280 pixels "vm-page" becomes "vm-page-1280-" and the
    // appearance's name. vmPage() and vmPageApart() use the same view names, and the width keeps
    // their files apart.
    std::string name(const std::string& view) const
    {
        return view + "-" + std::to_string(width_) + "-" + appearance_;
    }

    // A library on empty defaults: what the last one chose (its category,
    // selection, tabs) is not carried over.
    std::unique_ptr<VMLibrary> makeLibrary()
    {
        // The defaults are one object shared by the libraries made here, so this also wipes the
        // choices of a library still alive. Each view lets go of its library before the next is
        // made.
        defaults_.removeDomain();
        VMLibrary::Environment environment;
        environment.defaults = &defaults_;
        environment.needsEULAAcceptance = [] { return false; };
        // Work asked for after a delay is dropped, not run early, so nothing changes a view once
        // it has settled.
        environment.after = [](double, std::function<void()>) {};
        environment.now = &fixedNow;
        environment.isApplicationActive = [] { return true; };
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        // From here on, each refresh either does nothing or returns the same fixed values again,
        // so what is set on the library below can't be overwritten by one.
        environment.refreshServiceStatus = [](double) -> asio::awaitable<void> { co_return; };
        environment.captureNetworkSnapshot = [] { return fixedNetworkSnapshot(); };
        environment.networkChangeStamp = [] { return std::optional<std::string>("fixed"); };
        environment.refreshGuestInfo = [](UUID) -> asio::awaitable<void> { co_return; };
        environment.refreshFirewallStatus = [](bool) -> asio::awaitable<void> { co_return; };
        environment.refreshCloudImages = [] {};
        environment.refreshSnapshots = [](const UUID&) {};
        environment.reloadLibrary = [](bool) {};
        environment.refreshVMStates = [] {};
        auto library = std::make_unique<VMLibrary>(std::move(environment));
        // The connection is set as established and the service as reachable, so the views show
        // their ordinary content and not that of a library waiting for its service.
        library->setConnectionPhase(ControlPlaneConnectionPhase::connected);
        library->setServiceStatus(fixedServiceStatus());
        library->setStorageLocations({StorageLocation{kHomeLocation, "VMs", "/home/dev/VMs"}});
        library->setDefaultStorageLocationID(kHomeLocation);
        library->setRecords(fixedRecords());
        // The sidebar's order is given outright. Templates have an order of their own, and the
        // four records are divided between the two lists.
        library->setVMOrder({kDebian, kUbuntu, kSequoia});
        library->setTemplateOrder({kTemplate});
        library->reloadCustomNetworks();
        library->setNetworkSnapshot(fixedNetworkSnapshot());
        library->setCloudImages(fixedCloudImages());
        // The tasks go through the task center as tasks do in the program, the running copy first.
        for (const auto& task : fixedPaneTasks()) library->taskCenter().apply(task);
        return library;
    }

    // The program's own hooks, with what reads this machine fixed.
    MainWindowHooks windowHooks(VMLibrary& library)
    {
        // Starting from the program's hooks keeps the pictures true to its real assembly; replace
        // a hook here when its view would read this machine or open something. The hooks refer to
        // the library and mustn't be used after it.
        MainWindowHooks hooks = makeWindowHooks(library);
        // A request to open another window is ignored, so a view can't bring up a window that
        // nobody here would draw or close.
        hooks.openWindow = [](std::string_view, std::string_view) {};
        // The sheet gets a host of fixed size and a fixed login, and finds no SSH keys, so whoever
        // runs the program doesn't show in the form. The window is passed to it as its parent.
        hooks.makeCreateSheet = [&library](QWidget* window) -> QDialog* {
            CreateSheetHost host;
            host.processorCount = 8;
            host.physicalMemoryBytes = 32 * kGiB;
            host.iconNames = {"debian", "linux", "macos", "ubuntu"};
            CloudImageFormEnvironment form;
            form.defaults = &library.defaults();
            form.loginName = "dev";
            form.fullName = "Dev User";
            form.uid = 1000;
            form.home = "/home/dev";
            form.discoverKeys = [](const fs::path&) { return std::vector<SSHKey>{}; };
            form.createKey = [](const fs::path&) -> SSHKey { return {"ssh-ed25519 AAAA made", "id_ed25519.pub"}; };
            auto model = std::make_shared<CreateVMSheetModel>(library, std::move(host), std::move(form));
            return new CreateVMSheet(std::move(model), window);
        };
        hooks.networks.sidebarSection = [](VMLibrary& library, QWidget* parent) {
            NetworksViewsServices services = defaultNetworksViewsServices();
            // The two physical interfaces of fixedNetworkSnapshot() are named again here and in
            // the services below, so the choices offered agree with the interfaces listed.
            services.bridgeableInterfaces = [] { return std::set<std::string>{"en0", "en1"}; };
            services.physicalInterfaces = [] {
                return std::vector<VLANInterfaceManager::PhysicalInterface>{{"en0", "Ethernet"}, {"en1", "Wi-Fi"}};
            };
            return makeNetworksSidebarSection(library, parent, std::move(services));
        };
        hooks.networks.customNetworkDetail = [](VMLibrary& library, QWidget* parent) {
            CustomNetworkViewServices services;
            services.uplinkInterfaces = [] {
                return std::vector<std::pair<std::string, std::string>>{{"en0", "Ethernet"}, {"en1", "Wi-Fi"}};
            };
            services.helperStatus = [] { return launchd::ServiceStatus::enabled; };
            services.registerAdminHelper = []() -> asio::awaitable<bool> { co_return true; };
            // No process is reported as existing, whatever the number, so the page doesn't depend
            // on what runs on this machine.
            services.processExists = [](std::int32_t) { return false; };
            return makeCustomNetworkDetailView(library, parent, std::move(services));
        };
        return hooks;
    }

    // A library with the window over it, torn down in a set order: the window refers to the
    // library and goes first, then the event loop turns so that what the window left behind runs
    // while the library still exists, and the library goes last.
    struct Scene {
        std::unique_ptr<VMLibrary> library;
        std::unique_ptr<MainWindow> window;
        ~Scene()
        {
            window.reset();
            widget_testing::settle();
            library.reset();
        }
    };

    // A main window over a fresh library, `prepare`d before it is shown.
    std::unique_ptr<Scene> scene(const std::function<void(VMLibrary&)>& prepare = {})
    {
        auto made = std::make_unique<Scene>();
        made->library = makeLibrary();
        // The category, selection and tab are chosen before the window exists, so it opens on the
        // wanted page and there is no change of page to wait out.
        if (prepare) prepare(*made->library);
        made->window = std::make_unique<MainWindow>(*made->library, windowHooks(*made->library));
        made->window->resize(width_, kHeight);
        made->window->show();
        quiesce();
        return made;
    }

    // The dashboard in `window` with this program's figures in place of the
    // host's, once its first capture and its start-up have landed (the clock
    // stands still: nothing samples again).
    bool fixDashboard(QWidget* root)
    {
        auto* dashboard = findWidget<VMLibraryDashboardView>(root);
        if (!dashboard) return false;
        // Both start-up results must be in before they are replaced; one that landed later would
        // put this machine's figures back over the fixed ones.
        if (!spinUntil([&] { return dashboard->sampling().sample.has_value() && dashboard->readiness().has_value(); }))
            return false;
        quiesce();
        dashboard->setSamplingForTesting(fixedSampling(), fixedHostFacts());
        dashboard->setReadinessForTesting(AutoStartReadiness{std::nullopt, false, true});
        quiesce();
        return true;
    }

    void mainWindowOnTheDashboard()
    {
        auto shown = scene();
        if (!fixDashboard(shown->window.get())) return shooter_.fail("the dashboard didn't come up in " + name("main-window"));
        // This picture is taken before the page is stretched below, which would spoil the window's
        // own layout.
        shooter_.saveWidget(shown->window.get(), name("main-window"));
        // The whole page, as tall as its content at the width it has.
        auto* page = shown->window->findChild<QWidget*>("DashboardPage");
        if (!page) return shooter_.fail("no dashboard page in " + name("dashboard"));
        // A scroll area holds its widget inside a viewport, so the area is the page's grandparent.
        // The cast gives null if the page is held in some other way, and the step below is then
        // left out.
        auto* scroll = qobject_cast<QScrollArea*>(page->parentWidget() ? page->parentWidget()->parentWidget() : nullptr);
        // As long as the area may resize its widget, it would set the page back to the size of the
        // viewport.
        if (scroll) scroll->setWidgetResizable(false);
        // The larger of the two hints, so that a page whose minimum exceeds its preferred height
        // isn't cut. The width stays as the window gave it, because the texts wrap by it.
        page->resize(page->width(), std::max(page->sizeHint().height(), page->minimumSizeHint().height()));
        if (page->layout()) page->layout()->activate();
        quiesce();
        shooter_.saveWidget(page, name("dashboard"));
    }

    // The stopped Debian VM's overview and snapshots, the running Ubuntu
    // VM's overview (its live figures unanswered: no runner) and the
    // suspended macOS VM's.
    void vmPage()
    {
        const std::vector<std::tuple<std::string, UUID, VMDetailTab>> pages = {
            {"vm-page", kDebian, VMDetailTab::overview},
            {"vm-page-snapshots", kDebian, VMDetailTab::snapshots},
            {"vm-page-running", kUbuntu, VMDetailTab::overview},
            {"vm-page-suspended", kSequoia, VMDetailTab::overview},
        };
        // Every page gets a new library and window, so neither the tab nor the scroll position of
        // one picture carries over to the next.
        for (const auto& [shot, id, tab] : pages) {
            auto shown = scene([&, id = id, tab = tab](VMLibrary& library) {
                library.setSidebarCategory(SidebarCategory::vms);
                library.setSelectedVMID(id);
                library.setVMDetailTab(tab);
            });
            // A running VM's display shows a fixed frame in place of the
            // spinner that waits for the runner's.
            if (auto* display = findWidget<VMDisplayView>(shown->window.get()); display && id == kUbuntu) {
                display->setFrameForTesting(guestFrame());
                quiesce();
            }
            shooter_.saveWidget(shown->window.get(), name(shot));
        }
    }

    // The same pages at a width the main window doesn't allow: the
    // program's page in a window whose toolbar holds the sidebar's two
    // items first, as the main window's does.
    void vmPageApart()
    {
        const std::vector<std::tuple<std::string, UUID, VMDetailTab>> pages = {
            {"vm-page", kDebian, VMDetailTab::overview},
            {"vm-page-snapshots", kDebian, VMDetailTab::snapshots},
            {"vm-page-running", kUbuntu, VMDetailTab::overview},
            {"vm-page-suspended", kSequoia, VMDetailTab::overview},
        };
        for (const auto& [shot, id, tab] : pages) {
            auto library = makeLibrary();
            library->setSidebarCategory(SidebarCategory::vms);
            library->setSelectedVMID(id);
            library->setVMDetailTab(tab);
            const auto hooks = windowHooks(*library);
            {
                // The block destroys the window before the event loop turns and before the library
                // goes, the same order that Scene keeps.
                QWidget window;
                window.setObjectName("main");
                auto* layout = new QVBoxLayout(&window);
                layout->setContentsMargins(0, 0, 0, 0);
                layout->setSpacing(0);
                auto* toolbar = new QToolBar(&window);
                toolbar->setObjectName("SidebarToolbar");
                toolbar->setIconSize(QSize(16, 16));
                toolbar->setMovable(false);
                for (const auto& button : {kToggleSidebarButton, kRefreshButton})
                    toolbar->addAction(ui::symbolIcon(button.symbol), QString::fromUtf8(button.label));
                layout->addWidget(toolbar);
                QWidget* page = hooks.details.vmDetail(*library, &window);
                // The stretch gives the page all the height that the toolbar leaves.
                layout->addWidget(page, 1);
                window.resize(width_, kHeight);
                window.show();
                quiesce();
                if (auto* display = findWidget<VMDisplayView>(&window); display && id == kUbuntu) {
                    display->setFrameForTesting(guestFrame());
                    quiesce();
                }
                shooter_.saveWidget(&window, name(shot));
            }
            widget_testing::settle();
        }
    }

    // The "vm-window" scene of the running VM (its tile with a fixed frame)
    // and of the stopped one (its Start overlay), at the width.
    void vmWindow()
    {
        for (const auto& [shot, id] : {std::pair<std::string, UUID>{"vm-window-running", kUbuntu},
                                       std::pair<std::string, UUID>{"vm-window-stopped", kDebian}}) {
            auto library = makeLibrary();
            {
                auto scene = makeVMWindow(*library, id);
                scene->show();
                QWidget* window = nullptr;
                // The scene object doesn't hand out its widget here, so the window is found among
                // the visible top-level ones by its object name.
                for (QWidget* top : QApplication::topLevelWidgets())
                    if (top->objectName() == "vm-window" && top->isVisible()) window = top;
                if (!window) {
                    shooter_.fail("no VM window in " + name(shot));
                    // Leaving the block destroys the scene before the library it was made from,
                    // and the next VM is tried.
                    continue;
                }
                window->resize(width_, 750);
                quiesce();
                if (auto* display = findWidget<VMDisplayView>(window); display && id == kUbuntu) {
                    display->setFrameForTesting(guestFrame());
                    quiesce();
                }
                shooter_.saveWidget(window, name(shot));
            }
            widget_testing::settle();
        }
    }

    void settingsEditor()
    {
        // Goes through the list of sections itself, so a section added to it gets its picture
        // without a change here.
        for (const auto section : allSettingsSections) {
            auto shown = scene([](VMLibrary& library) {
                library.setSidebarCategory(SidebarCategory::vms);
                library.setSelectedVMID(kDebian);
                library.setVMDetailTab(VMDetailTab::settings);
            });
            std::string title(sectionTitle(section));
            // Makes the title fit for a file name: a title of "Two Words" would give
            // "settings-two-words". The cast to unsigned char is needed because tolower is
            // undefined for negative values, which the bytes of non-ASCII text can be.
            for (auto& c : title) c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto* view = shown->window->findChild<QWidget*>("VMSettingsView");
            VMSettingsSheet* sheet = view ? settingsSheetOf(view) : nullptr;
            if (!sheet) {
                shooter_.fail("no settings editor in " + name("settings-" + title));
                continue;
            }
            // The section is chosen in the sheet behind the view, and the view follows while the
            // events are handled, so the picture has to wait for quiesce().
            sheet->select(section);
            quiesce();
            shooter_.saveWidget(shown->window.get(), name("settings-" + title));
        }
    }

    // The sheet over the window at each of its starting points, and its
    // whole form apart (as tall as its content).
    void createSheet()
    {
        using Source = CreateVMSheetModel::LinuxSource;
        // Each variant is a file name part and the change that leads to it from a newly opened
        // sheet. The first changes nothing and so shows the sheet as it opens.
        const std::vector<std::pair<std::string, std::function<void(CreateVMSheetModel&)>>> variants = {
            {"cloud-image", [](CreateVMSheetModel&) {}},
            {"installer", [](CreateVMSheetModel& model) { model.setLinuxSource(Source::installer); }},
            {"template", [](CreateVMSheetModel& model) { model.setLinuxSource(Source::templateCopy); }},
            {"macos", [](CreateVMSheetModel& model) { model.setOS(OSKind::macOS); }},
        };
        for (const auto& [variant, prepare] : variants) {
            const std::string shot = "create-" + variant;
            auto shown = scene();
            // The dashboard is visible behind the sheet, so its figures have to be fixed here as
            // well.
            if (!fixDashboard(shown->window.get())) {
                shooter_.fail("the dashboard didn't come up in " + name(shot));
                continue;
            }
            // The sheet is opened as the program opens it, by a flag in the library that the
            // window reacts to.
            shown->library->setPresentCreateSheet(true);
            quiesce();
            auto* sheet = dynamic_cast<CreateVMSheet*>(shown->window->createSheet());
            if (!sheet || !sheet->isVisible()) {
                shooter_.fail("the New Virtual Machine sheet didn't open in " + name(shot));
                continue;
            }
            prepare(sheet->model());
            quiesce();
            // The variant was set on the model directly and not through a control, so the sheet is
            // told to read it again.
            sheet->refresh();
            quiesce();
            shooter_.saveWithSheet(shown->window.get(), sheet, name(shot));
            if (auto* form = sheet->findChild<QScrollArea*>("CreateVMForm"); form && form->widget())
                shooter_.saveWidget(form->widget(), name(shot + "-form"));
        }
    }

    void networks()
    {
        {
            auto shown = scene([](VMLibrary& library) {
                library.setSidebarCategory(SidebarCategory::networks);
                // An interface is selected by its bare name, a custom network by a prefix and its
                // identifier, as in the next block.
                library.setSelectedNetworkID(std::string("en0"));
            });
            shooter_.saveWidget(shown->window.get(), name("networks-interface"));
        }
        {
            auto shown = scene([](VMLibrary& library) {
                library.setSidebarCategory(SidebarCategory::networks);
                library.setSelectedNetworkID(std::string(kCustomNetworkSelectionPrefix) + kOfficeNetwork.string());
            });
            shooter_.saveWidget(shown->window.get(), name("networks-custom"));
        }
    }

    void taskHistory()
    {
        auto library = makeLibrary();
        TaskHistoryWindowHooks hooks;
        hooks.now = &fixedNow;
        // The page of tasks is ready at once, but it still arrives through a coroutine, which is
        // why the window is drawn only after the wait below.
        hooks.fetch = [](HistoryQuery) -> asio::awaitable<HistoryPage> { co_return HistoryPage{fixedTasks(), false, std::nullopt}; };
        // Reports that no file was chosen, so an export would end there without a panel.
        hooks.savePanel = [](QWidget*, const std::string&, const std::string&,
                             std::function<void(std::optional<fs::path>)> done) { done(std::nullopt); };
        {
            // The window is declared in a block of its own so that it is gone before the library
            // it refers to.
            TaskHistoryWindow window(*library, std::move(hooks));
            window.resize(width_, 700);
            window.show();
            if (!spinUntil([&] { return !window.model().isLoading() && !window.model().tasks().empty(); }))
                return shooter_.fail("the task history didn't load in " + name("task-history"));
            quiesce();
            shooter_.saveWidget(&window, name("task-history"));
        }
        widget_testing::settle();
    }

    // The service's log with lines of every colour and one far wider than
    // the window, at its start and scrolled to that line's end.
    void logViewer()
    {
        // HOME points to this folder's parent, so the path is the one where the log viewer looks
        // for the service's log.
        const fs::path logs = home_ / "Library/Application Support/Corvane/logs";
        fs::create_directories(logs);
        std::string wide = "2026-12-19T09:59:58.000Z [Runner] [VM] dev: ";
        for (int n = 0; n < 30; ++n) wide += "argument-" + std::to_string(n) + " ";
        wide += "(end of the line)";
        // The stream is a temporary and is closed at the end of this statement, so the file is
        // complete before the window reads it. It is written anew for each width and appearance.
        std::ofstream(logs / "CorvaneService.log")
            << "2026-12-19T09:59:50.001Z [Service] CorvaneService started (build 1.4-212)\n"
               "2026-12-19T09:59:51.210Z [ControlPlane] Library loaded: 3 VMs, 1 template\n"
               "2026-12-19T09:59:52.500Z [Runner] WARN dev: the guest agent is out of date\n"
               "2026-12-19T09:59:53.000Z [Service] startVM failed after 2.1 seconds: The disk is locked.\n"
            << wide << "\n"
            << "2026-12-19T09:59:59.000Z [GuestAgent] ERROR web: clock correction refused";
        {
            LogViewerWindow window(LogSource::service());
            window.resize(width_, 560);
            window.show();
            // Six lines are expected: the four literal ones, the wide one and the last, which
            // counts although no newline ends it. Adjust the number when the text changes, or the
            // wait runs to its limit and the view fails.
            if (!spinUntil([&] { return window.state().lines.size() == 6; }))
                return shooter_.fail("the log didn't load in " + name("log-viewer"));
            quiesce();
            shooter_.saveWidget(&window, name("log-viewer"));
            auto* bar = window.list()->horizontalScrollBar();
            // The bar's maximum is known once the lines are laid out, so this has to come after
            // the first picture's quiesce().
            bar->setValue(bar->maximum());
            quiesce();
            shooter_.saveWidget(&window, name("log-viewer-scrolled"));
        }
        widget_testing::settle();
    }

    // The Settings window's General tab at each text size, chosen while it
    // is open (its size is fixed: drawn at the first width only).
    void settingsWindow()
    {
        // The first width is 900, so these files carry that number in their names although the
        // window isn't resized to it.
        if (width_ != kWidths[0]) return;
        auto library = makeLibrary();
        library->setLaunchGateCleared(true);
        auto& defaults = platform::UserDefaults::standard();
        // The text scale belongs to the whole process; it is kept here and put back at the end, or
        // the views drawn next would come out in the last size of the list.
        const double before = currentTextScale();
        {
            SettingsWindow window(*library, UpdateController::shared(), SettingsWindowHooks{});
            window.show();
            quiesce();
            for (const auto size : allTextSizePreferences()) {
                // The size is stored and then applied from the stored value, so the window's own
                // control and the text agree.
                const std::string raw(enumName(size));
                defaults.setString(kTextSizeDefaultsKey, raw);
                applyTextScale(storedTextScale(defaults));
                quiesce();
                shooter_.saveWidget(&window, name("settings-window-" + raw));
            }
        }
        // The stored choice lives in the standard defaults, which makeLibrary() doesn't clear, so
        // it is removed by hand.
        defaults.remove(kTextSizeDefaultsKey);
        applyTextScale(before);
        widget_testing::settle();
    }

    // The main window and the task history at the largest text size.
    void largestText()
    {
        const double before = currentTextScale();
        // The scale is set before the windows are made, so they are laid out with it from the
        // start, unlike the Settings window, which changes while open.
        applyTextScale(*textSizeScale(TextSizePreference::xxxLarge));
        {
            auto shown = scene();
            if (fixDashboard(shown->window.get())) shooter_.saveWidget(shown->window.get(), name("main-window-largest"));
            else shooter_.fail("the dashboard didn't come up in " + name("main-window-largest"));
        }
        {
            auto library = makeLibrary();
            TaskHistoryWindowHooks hooks;
            hooks.now = &fixedNow;
            hooks.fetch = [](HistoryQuery) -> asio::awaitable<HistoryPage> {
                co_return HistoryPage{fixedTasks(), false, std::nullopt};
            };
            TaskHistoryWindow window(*library, std::move(hooks));
            window.resize(width_, 700);
            window.show();
            if (spinUntil([&] { return !window.model().isLoading() && !window.model().tasks().empty(); })) {
                quiesce();
                shooter_.saveWidget(&window, name("task-history-largest"));
            } else {
                shooter_.fail("the task history didn't load in " + name("task-history-largest"));
            }
        }
        // Reached whether or not the two views came up, since neither block returns early.
        applyTextScale(before);
        widget_testing::settle();
    }

    fs::path home_;
    Shooter shooter_;
    testing::ScriptedService service_;
    // A domain of this program's own, apart from the standard defaults, so that makeLibrary() can
    // empty it without touching them.
    platform::UserDefaults defaults_{"com.halvorn.corvane.screenshots"};
    std::set<std::string> seenKinds_;
    std::string appearance_;
    int width_ = 0;
};

// The host name the sidebar and the dashboard show is this program's own, in
// a UTS namespace of its own (and, for a user other than root, a user
// namespace that maps the user to itself). Called while the process has one
// thread. False where the system allows neither: the machine's name shows.
bool nameTheHost(const std::string& name)
{
    if (::geteuid() != 0) {
        // The identifiers are read before entering the user namespace; inside it they would read
        // as the overflow identifiers until the maps are written.
        const auto uid = ::geteuid();
        const auto gid = ::getegid();
        // A process that isn't root may not make a UTS namespace directly. In a new user namespace
        // it holds the capabilities that this takes.
        if (::unshare(CLONE_NEWUSER) != 0) return false;
        const auto write = [](const char* file, const std::string& text) {
            std::ofstream out(file);
            out << text;
            // The kernel judges a map when the bytes reach it, so the buffer is flushed before the
            // stream's state is taken as the result.
            out.flush();
            return static_cast<bool>(out);
        };
        // The order is the kernel's: without privilege in the parent namespace, gid_map can't be
        // written until setgroups is denied. A map line reads inside, outside, length, so for user
        // 1000 it is "1000 1000 1", that user alone.
        if (!write("/proc/self/setgroups", "deny") ||
            !write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    }
    // The name is set after the new namespace is entered, so the machine's own host name stays as
    // it is.
    return ::unshare(CLONE_NEWUTS) == 0 && ::sethostname(name.data(), name.size()) == 0;
}

// Prepares the process, draws, and cleans up. The surroundings come first: host name, HOME,
// variables, time zone and clock are all settled before the Qt application is made and the first
// library reads them. The result is 2 for wrong usage, 1 for a failure and 0 when every view was
// drawn.
int screenshotsMain(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvane-screenshots <folder>\n");
        return 2;
    }
    // Made absolute at the start, so the folder stays the one the user named whatever happens to
    // the working directory.
    const fs::path folder = fs::absolute(argv[1]);
    if (!nameTheHost("corvane-host"))
        std::fprintf(stderr, "corvane-screenshots: the host name couldn't be fixed here, so the machine's shows\n");
    // A HOME of its own, emptied first: the library's defaults, the custom
    // networks and the scripted service's name live there.
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like a missing one. mkdtemp replaces the six X characters in this
    // very string, so it holds the real folder's name afterwards.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-screenshots-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("corvane-screenshots: mkdtemp");
        return 1;
    }
    const fs::path home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    // The XDG folders would take precedence over HOME and lead back to the user's own files, and
    // the display variables point to a screen that offscreen drawing must not use.
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                 "DISPLAY", "WAYLAND_DISPLAY"})
        ::unsetenv(variable);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    date_testing::setClock(&fixedNow);
    int status = 1;
    {
        // Timers never come due: no sampler, refresh or retry comes round.
        dispatch::ScopedClock still(std::make_shared<dispatch::ManualClock>());
        // Made while the clock already stands still, so timers started along with the application
        // fall under it too.
        widget_testing::prepareOffscreenApplication();
        // A focused field's cursor stays drawn instead of blinking.
        QApplication::setCursorFlashTime(0);
        {
            // The object and with it the service and defaults are gone before the shared icons and
            // the bundle path are reset below.
            Screenshots screenshots(home, folder);
            status = screenshots.run();
        }
        ui::IconLibrary::resetShared();
        app_bundle_testing::setMainBundlePath(std::nullopt);
        // Runs what is still queued while the temporary HOME exists; the folder is removed after
        // this block.
        widget_testing::settle();
    }
    std::error_code ignored;
    // A folder that can't be removed doesn't change the exit status, which speaks for the pictures
    // alone.
    fs::remove_all(home, ignored);
    return status;
}

}  // namespace
}  // namespace corvane::app

int main(int argc, char** argv)
{
    const int status = corvane::app::screenshotsMain(argc, argv);
    // The Qt application goes before the statics it uses.
    corvane::ui::destroyApplication();
    return status;
}
