// A machine booted through the firmware by the QEMU engine beside the same
// qemu invocation driven by a bare script (bench/qemu_firmware_bare.py), in
// one run: exec to the test guest's ready line (firmware, systemd-boot from
// the disk, kernel), the save of the paused 512 MiB guest, and the restore to
// a paused guest. The last lines:
//
//   ratio firmware boot engine/bare <r>     (target ≤ 1.1)
//   ratio firmware save engine/bare <r>     (target ≤ 1.1)
//   ratio firmware restore engine/bare <r>  (target ≤ 1.1)
//
//   ratio firmware loader engine/bare <r>   (the boot loader's start to the kernel's stub leaving the firmware)
//   ratio firmware kernel engine/bare <r>   (exec to the kernel's first line)
//
//   corvane_qemu_firmware_bench [--runs N] [--guest <test guest folder>] [--asif]
//
// `--asif` gives the engine's machine the disk as one of our images
// (`disk.asif`, converted from the raw copy), which it serves to qemu
// through its NBD export, while the script boots the raw copy: the boot
// loader's reads of kernel and initramfs go through the export. Those reads
// lie between the console's "BdsDxe: starting" and "EFI stub: Exiting boot
// services" (the loader's figure); the kernel's first line follows.
//
// Each side boots N times after one uncounted turn of each, the two taking
// turns at going first; each boot is followed by five saves and five
// restores. Each ratio is of the medians. The engine keeps its machine's EFI
// variable store between runs and the script its variable flash, so both
// boot a firmware that has seen the disk before.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/qemu_bench_support.h"
#include "platform/diskimages/disk_image.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/identity.h"
#include "platform/vz/machine.h"
#include "platform/vz/vz_testing.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using namespace corvane::bench;

namespace {

constexpr int kRepeats = 5;
// The console's marks of a boot, in the order they come: the firmware
// starts the boot loader, the kernel's stub leaves the firmware (kernel and
// initramfs read from the disk in between), the kernel's first line.
constexpr std::string_view kMarks[] = {"BdsDxe: starting", "EFI stub: Exiting boot services",
                                       "[    0.000000] Booting Linux"};
constexpr std::size_t kMarkCount = std::size(kMarks);

struct Options {
    bool asif = false;
};

// When the console said each mark, read from the machine's serial port on
// a thread of its own (its first boot only: restores say nothing new).
class ConsoleMarks {
public:
    ConsoleMarks()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        read_.reset(fds[0]);
        write_ = std::make_shared<platform::UniqueFd>(fds[1]);
        thread_ = std::thread([this] {
            std::string seen;
            char buffer[4096];
            std::size_t next = 0;
            for (ssize_t n; (n = ::read(read_.get(), buffer, sizeof buffer)) > 0;) {
                if (next == kMarkCount) continue;
                const auto now = Clock::now();
                seen.append(buffer, static_cast<std::size_t>(n));
                for (std::size_t at; next < kMarkCount && (at = seen.find(kMarks[next])) != std::string::npos; ++next) {
                    seen.erase(0, at + kMarks[next].size());
                    std::lock_guard lock(mutex_);
                    times_[next] = now;
                }
                if (seen.size() > 8192) seen.erase(0, seen.size() - 4096);
            }
        });
    }
    ~ConsoleMarks()
    {
        // A qemu still ending may hold the other end: the read ends here.
        if (read_) ::shutdown(read_.get(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    // The machine's console writes here.
    std::shared_ptr<platform::UniqueFd> writing() const { return write_; }
    std::optional<Clock::time_point> seen(std::size_t mark)
    {
        std::lock_guard lock(mutex_);
        return times_[mark];
    }

private:
    platform::UniqueFd read_;
    std::shared_ptr<platform::UniqueFd> write_;
    std::thread thread_;
    std::mutex mutex_;
    std::optional<Clock::time_point> times_[kMarkCount];
};

struct Times {
    // `loader`: from the firmware starting the boot loader to the kernel's
    // stub leaving the firmware, the part of the boot that reads the disk.
    double boot = 0, kernel = 0, loader = 0, save = 0, restore = 0;
};

vz::VirtualMachineConfiguration configuration(const fs::path& folder, const std::shared_ptr<vz::EFIVariableStore>& store,
                                              const Options& options, std::shared_ptr<platform::UniqueFd> console)
{
    vz::VirtualMachineConfiguration c;
    c.cpuCount = 2;
    c.memorySize = 512ull << 20;
    c.label = "bench";
    c.vmID = "6D1D3F2A-0000-4000-8000-0000000000B2";
    vz::BootLoader loader;
    loader.variableStore = store;
    c.bootLoader = loader;
    c.platform = vz::PlatformConfiguration{vz::GenericPlatformConfiguration{}, std::nullopt};
    c.socketDevices.push_back({folder / "vsock"});
    vz::GraphicsDeviceConfiguration graphics;
    graphics.kind = vz::GraphicsDeviceConfiguration::Kind::virtio;
    graphics.displays.push_back({1280, 800, 0});
    c.graphicsDevices.push_back(graphics);
    c.networkDevices.push_back({*vz::MACAddress::parse("52:54:00:c0:ff:ee"), vz::NetworkDeviceAttachment::nat()});
    c.memoryBalloonDevices.push_back({});
    vz::StorageDeviceConfiguration disk;
    disk.attachment = options.asif ? vz::DiskImageStorageDeviceAttachment::fromDiskImageFile(folder / "engine-disk.asif", false)
                                   : vz::DiskImageStorageDeviceAttachment::fromFile(folder / "engine-disk.img", false);
    c.storageDevices.push_back(disk);
    c.serialPorts.push_back({vz::FileHandleSerialAttachment{nullptr, std::move(console)}});
    return c;
}

Times engineRun(const fs::path& folder, const std::shared_ptr<vz::EFIVariableStore>& store, const Options& options)
{
    useOwnDisks();
    Times times;
    const fs::path state = folder / "engine.state";
    BootSaveRestore measured;
    {
        ConsoleMarks marks;
        auto settings = configuration(folder, store, options, marks.writing());
        measured = bootSaveRestore(settings, state, kRepeats);
        settings = {};
        if (const auto seen = marks.seen(2); seen && measured.boot > 0) times.kernel = seconds(*seen - measured.began);
        const auto started = marks.seen(0), left = marks.seen(1);
        if (started && left) times.loader = seconds(*left - *started);
    }
    times.boot = measured.boot;
    times.save = measured.save;
    times.restore = measured.restore;
    return times;
}

Times bareRun(const fs::path& folder)
{
    const std::string text =
        toolOutput({"python3", CORVANE_BENCH_DIR "/qemu_firmware_bare.py", "--repeats", std::to_string(kRepeats),
                    (folder / "bare-disk.img").string(), (folder / "bare-vars.fd").string(), (folder / "bare.state").string()});
    Times times;
    std::sscanf(text.c_str(), "loader %lf\nkernel %lf\nready %lf\nsave %lf\nrestore %lf", &times.loader, &times.kernel,
                &times.boot, &times.save, &times.restore);
    return times;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    fs::path guest = CORVANE_TEST_GUEST_DIR;
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--asif") == 0) {
            options.asif = true;
            continue;
        }
        if (i + 1 == argc) break;
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--guest") == 0) guest = argv[i + 1];
        ++i;
    }
    if (!fs::exists(guest / "disk.img") || ::access("/usr/share/AAVMF/AAVMF_CODE.fd", R_OK) != 0) {
        std::fprintf(stderr, "needs the test guest's disk (%s) and qemu-efi-aarch64\n", (guest / "disk.img").c_str());
        return 1;
    }
    char pattern[] = "/tmp/corvane-firmware-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    if (!sparseCopy(guest / "disk.img", folder / "engine-disk.img") || !sparseCopy(guest / "disk.img", folder / "bare-disk.img") ||
        !sparseCopy("/usr/share/AAVMF/AAVMF_VARS.fd", folder / "bare-vars.fd")) {
        std::fprintf(stderr, "the disks couldn't be copied into %s\n", folder.c_str());
        return 1;
    }
    if (options.asif) platform::convertImageToASIF(folder / "engine-disk.img", folder / "engine-disk.asif");
    auto store = vz::EFIVariableStore::create(folder / "efi-vars.bin");

    // One uncounted turn of each: the firmware's first boot makes its boot
    // entries, and the files come into the page cache.
    engineRun(folder, store, options);
    bareRun(folder);
    std::vector<double> engineLoader, bareLoader, engineKernel, bareKernel, engineBoot, bareBoot, engineSave, bareSave, engineRestore, bareRestore;
    for (int i = 0; i < runs; ++i) {
        Times engine, bare;
        if (i % 2 == 0) {
            engine = engineRun(folder, store, options);
            bare = bareRun(folder);
        } else {
            bare = bareRun(folder);
            engine = engineRun(folder, store, options);
        }
        std::printf("run %d: loader %.3f s / %.3f s, kernel %.3f s / %.3f s, boot %.3f s / %.3f s, save %.3f s / %.3f s, "
                    "restore %.3f s / %.3f s (engine / bare)\n",
                    i + 1, engine.loader, bare.loader, engine.kernel, bare.kernel, engine.boot, bare.boot, engine.save, bare.save,
                    engine.restore, bare.restore);
        std::fflush(stdout);
        engineLoader.push_back(engine.loader);
        bareLoader.push_back(bare.loader);
        engineKernel.push_back(engine.kernel);
        bareKernel.push_back(bare.kernel);
        engineBoot.push_back(engine.boot);
        bareBoot.push_back(bare.boot);
        engineSave.push_back(engine.save);
        bareSave.push_back(bare.save);
        engineRestore.push_back(engine.restore);
        bareRestore.push_back(bare.restore);
    }
    const auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
        const double floor = median(b);
        return floor > 0 ? median(a) / floor : 0.0;
    };
    std::printf("store %ju bytes for the 64 MiB flash\n", static_cast<std::uintmax_t>(fs::file_size(folder / "efi-vars.bin")));
    std::printf("engine's disk: %s\n", options.asif ? "disk.asif through the export" : "the raw copy");
    std::printf("ratio firmware loader engine/bare %.3f\n", ratio(engineLoader, bareLoader));
    std::printf("ratio firmware kernel engine/bare %.3f\n", ratio(engineKernel, bareKernel));
    std::printf("ratio firmware boot engine/bare %.3f\n", ratio(engineBoot, bareBoot));
    std::printf("ratio firmware save engine/bare %.3f\n", ratio(engineSave, bareSave));
    std::printf("ratio firmware restore engine/bare %.3f\n", ratio(engineRestore, bareRestore));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
