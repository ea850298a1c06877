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
//   corvane_qemu_firmware_bench [--runs N] [--guest <test guest folder>]
//
// Each side boots N times after one uncounted turn of each, the two taking
// turns at going first; each boot is followed by five saves and five
// restores. Each ratio is of the medians. The engine keeps its machine's EFI
// variable store between runs and the script its variable flash, so both
// boot a firmware that has seen the disk before.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/qemu_bench_support.h"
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

struct Times {
    double boot = 0, save = 0, restore = 0;
};

vz::VirtualMachineConfiguration configuration(const fs::path& folder, const std::shared_ptr<vz::EFIVariableStore>& store)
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
    disk.attachment = vz::DiskImageStorageDeviceAttachment::fromFile(folder / "engine-disk.img", false);
    c.storageDevices.push_back(disk);
    return c;
}

Times engineRun(const fs::path& folder, const std::shared_ptr<vz::EFIVariableStore>& store)
{
    useOwnDisks();
    Times times;
    const fs::path state = folder / "engine.state";
    const auto settings = configuration(folder, store);
    const auto measured = bootSaveRestore(settings, state, kRepeats);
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
    std::sscanf(text.c_str(), "ready %lf\nsave %lf\nrestore %lf", &times.boot, &times.save, &times.restore);
    return times;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    fs::path guest = CORVANE_TEST_GUEST_DIR;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--guest") == 0) guest = argv[i + 1];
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
    auto store = vz::EFIVariableStore::create(folder / "efi-vars.bin");

    // One uncounted turn of each: the firmware's first boot makes its boot
    // entries, and the files come into the page cache.
    engineRun(folder, store);
    bareRun(folder);
    std::vector<double> engineBoot, bareBoot, engineSave, bareSave, engineRestore, bareRestore;
    for (int i = 0; i < runs; ++i) {
        Times engine, bare;
        if (i % 2 == 0) {
            engine = engineRun(folder, store);
            bare = bareRun(folder);
        } else {
            bare = bareRun(folder);
            engine = engineRun(folder, store);
        }
        std::printf("run %d: boot %.3f s / %.3f s, save %.3f s / %.3f s, restore %.3f s / %.3f s (engine / bare)\n", i + 1,
                    engine.boot, bare.boot, engine.save, bare.save, engine.restore, bare.restore);
        std::fflush(stdout);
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
    std::printf("ratio firmware boot engine/bare %.3f\n", ratio(engineBoot, bareBoot));
    std::printf("ratio firmware save engine/bare %.3f\n", ratio(engineSave, bareSave));
    std::printf("ratio firmware restore engine/bare %.3f\n", ratio(engineRestore, bareRestore));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
