// The Debian arm64 cloud image (scripts/cloud-image.sh): its assembly time
// and size as the script recorded them (or measured here with --assemble),
// and a VM's first boot from it through the firmware to cloud-init's final
// line (provisioning finished, read from the serial console) by the QEMU
// engine beside the same qemu invocation driven by a bare script
// (bench/cloud_image_bare.py), in one run. The last lines:
//
//   assembly <s> s, image <MiB> MiB (qcow2), <MiB> MiB in use on its disk
//   ratio cloud first boot engine/bare <r>   (target ≤ 1.1)
//   bare first SSH login <s> s (median)
//
//   corvane_cloud_image_bench [--runs N] [--image <qcow2>] [--assemble]
//
// Each side boots N times (default 3) from a fresh raw copy of the image and
// a fresh variable store, the two taking turns at going first; both read the
// same seed disc (one user with a key, its host name, DHCP by MAC). The ratio
// is of the medians.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/qemu_bench_support.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/identity.h"
#include "platform/vz/machine.h"
#include "platform/vz/vz_testing.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using namespace corvane::bench;

namespace {

bool ran(const std::string& program, const std::vector<std::string>& arguments)
{
    const auto result = platform::runProcess(program, arguments);
    if (result.exitStatus != 0) std::fprintf(stderr, "%s failed: %s\n", program.c_str(), result.standardError.c_str());
    return result.exitStatus == 0;
}

// The serial console's output, for the final line.
class Console {
public:
    Console()
    {
        int out[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) return;
        shown_ = out[0];
        attachment.writing = std::make_shared<platform::UniqueFd>(out[1]);
        reader_ = std::thread([this] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(shown_, buffer, sizeof buffer)) > 0;) {
                std::lock_guard lock(mutex_);
                seen_.append(buffer, static_cast<std::size_t>(n));
                if (seen_.size() > 65536) seen_.erase(0, seen_.size() - 8192);
                changed_.notify_all();
            }
        });
    }
    ~Console()
    {
        if (shown_ >= 0) ::shutdown(shown_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (shown_ >= 0) ::close(shown_);
    }
    bool waitForFinalLine(std::chrono::seconds limit)
    {
        static const std::regex final("Cloud-init v\\. \\S+ finished at ");
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return std::regex_search(seen_, final); });
    }

    vz::FileHandleSerialAttachment attachment;

private:
    int shown_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string seen_;
};

// The engine's machine for the same devices as the bare script's command line.
double engineRun(const fs::path& folder, const fs::path& disk, const fs::path& seed)
{
    useOwnDisks();
    Console console;
    vz::VirtualMachineConfiguration c;
    c.cpuCount = 2;
    c.memorySize = 1024ull << 20;
    c.label = "bench";
    c.vmID = "6D1D3F2A-0000-4000-8000-0000000000C1";
    vz::BootLoader loader;
    fs::remove(folder / "efi-vars.bin");
    loader.variableStore = vz::EFIVariableStore::create(folder / "efi-vars.bin");
    c.bootLoader = loader;
    c.platform = vz::PlatformConfiguration{vz::GenericPlatformConfiguration{}, std::nullopt};
    c.socketDevices.push_back({folder / "vsock"});
    c.serialPorts.push_back({console.attachment});
    vz::GraphicsDeviceConfiguration graphics;
    graphics.kind = vz::GraphicsDeviceConfiguration::Kind::virtio;
    graphics.displays.push_back({1280, 800, 0});
    c.graphicsDevices.push_back(graphics);
    c.networkDevices.push_back({*vz::MACAddress::parse("52:54:00:c0:ff:ee"), vz::NetworkDeviceAttachment::nat()});
    c.memoryBalloonDevices.push_back({});
    vz::StorageDeviceConfiguration boot;
    boot.attachment = vz::DiskImageStorageDeviceAttachment::fromFile(disk, false);
    c.storageDevices.push_back(boot);
    vz::StorageDeviceConfiguration seedDisc;
    seedDisc.attachment = vz::DiskImageStorageDeviceAttachment::fromFile(seed, true);
    c.storageDevices.push_back(seedDisc);
    auto machine = vz::VirtualMachine::make(c);
    const auto began = Clock::now();
    if (!run([&](vz::Completion done) { machine->start(done); })) return 0;
    const bool finished = console.waitForFinalLine(900s);
    const double taken = seconds(Clock::now() - began);
    run([&](vz::Completion done) { machine->stop(done); });
    if (!finished) std::fprintf(stderr, "the engine's guest never printed cloud-init's final line\n");
    return finished ? taken : 0;
}

// The bare boot's final line and, where its SSH server took the seed's key
// through a forwarded port, its first login (0 without one).
struct BareRun {
    double provisioned = 0, login = 0;
};

BareRun bareRun(const fs::path& disk, const fs::path& seed, const fs::path& flash, const fs::path& key)
{
    const auto result = platform::runProcess("/usr/bin/python3", {CORVANE_BENCH_DIR "/cloud_image_bare.py", disk.string(),
                                                                  seed.string(), flash.string(), key.string(), "bench"});
    BareRun run;
    if (std::sscanf(result.standardOutput.c_str(), "provisioned %lf", &run.provisioned) != 1)
        std::fprintf(stderr, "the bare script said: %s%s\n", result.standardOutput.c_str(), result.standardError.c_str());
    if (const auto at = result.standardOutput.find("\nssh "); at != std::string::npos)
        std::sscanf(result.standardOutput.c_str() + at, "\nssh %lf", &run.login);
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    bool assemble = false;
    fs::path image = CORVANE_CLOUD_IMAGE_DIR "/debian-12-arm64.qcow2";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--image") == 0 && i + 1 < argc) image = argv[++i];
        else if (std::strcmp(argv[i], "--assemble") == 0) assemble = true;
    }
    char pattern[] = "/tmp/corvane-cloud-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    std::optional<double> assembly;
    if (assemble) {
        // A cache of its own: every package downloaded and installed again.
        const auto began = Clock::now();
        if (!ran(CORVANE_SOURCE_DIR "/scripts/cloud-image.sh", {(folder / "out").string(), (folder / "cache").string()}))
            return 1;
        assembly = seconds(Clock::now() - began);
        image = folder / "out/debian-12-arm64.qcow2";
    } else if (const auto recorded = platform::tryReadFile(image.parent_path() / "assembly-seconds", 64)) {
        assembly = std::atof(recorded->c_str());
    }
    if (!fs::exists(image) || ::access("/usr/share/AAVMF/AAVMF_CODE.fd", R_OK) != 0) {
        std::fprintf(stderr, "needs the cloud image (%s: build the corvane_cloud_image target) and qemu-efi-aarch64\n",
                     image.c_str());
        return 1;
    }
    // The image as a raw disk, and the seed disc both sides read.
    const fs::path raw = folder / "image.raw", seed = folder / "seed.iso", seedFolder = folder / "seed";
    if (!ran("/usr/bin/qemu-img", {"convert", "-O", "raw", image.string(), raw.string()})) return 1;
    if (!ran("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (folder / "key").string()})) return 1;
    fs::create_directories(seedFolder);
    platform::writeFileAtomically(seedFolder / "meta-data", "instance-id: i-bench\nlocal-hostname: bench\n");
    platform::writeFileAtomically(
        seedFolder / "user-data",
        "#cloud-config\nusers:\n  - name: bench\n    lock_passwd: true\n    sudo: \"ALL=(ALL) NOPASSWD:ALL\"\n"
        "    ssh_authorized_keys:\n      - \"" +
            platform::tryReadFile(folder / "key.pub", 4096).value_or("") + "\"\n");
    platform::writeFileAtomically(seedFolder / "network-config",
                                  "version: 2\nethernets:\n  nic0:\n    match:\n      macaddress: \"52:54:00:c0:ff:ee\"\n"
                                  "    dhcp4: true\n");
    if (!ran("/usr/bin/xorriso", {"-as", "mkisofs", "-quiet", "-V", "CIDATA", "-J", "-r", "-o", seed.string(),
                                  seedFolder.string()}))
        return 1;
    const auto freshCopies = [&](const std::string& side) {
        const fs::path disk = folder / (side + "-disk.img");
        fs::remove(disk);
        ran("/bin/cp", {"--sparse=always", raw.string(), disk.string()});
        fs::copy_file("/usr/share/AAVMF/AAVMF_VARS.fd", folder / (side + "-vars.fd"), fs::copy_options::overwrite_existing);
        return disk;
    };

    std::vector<double> engine, bare, bareLogins;
    for (int i = 0; i < runs; ++i) {
        double e = 0;
        BareRun b;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (i % 2 == 0)) e = engineRun(folder, freshCopies("engine"), seed);
            else b = bareRun(freshCopies("bare"), seed, folder / "bare-vars.fd", folder / "key");
        }
        std::printf("run %d: first boot to cloud-init's final line %.1f s / %.1f s (engine / bare); bare first SSH login "
                    "%.1f s\n",
                    i + 1, e, b.provisioned, b.login);
        std::fflush(stdout);
        if (e > 0) engine.push_back(e);
        if (b.provisioned > 0) bare.push_back(b.provisioned);
        if (b.login > 0) bareLogins.push_back(b.login);
    }
    const auto inUse = platform::runProcess("/usr/bin/du", {"-m", raw.string()}).standardOutput;
    if (assembly) std::printf("assembly %.0f s, ", *assembly);
    else std::printf("assembly not recorded (--assemble measures it), ");
    std::printf("image %ju MiB (qcow2), %d MiB in use on its disk\n",
                static_cast<std::uintmax_t>(fs::file_size(image) >> 20), std::atoi(inUse.c_str()));
    const double floor = median(bare);
    std::printf("ratio cloud first boot engine/bare %.3f\n", floor > 0 ? median(engine) / floor : 0.0);
    // The floor of a VM's first login through the service (`ssh <vm>.corvane`,
    // the cloud test's "start to the first ssh login"): the bare guest's sshd
    // on a forwarded port.
    std::printf("bare first SSH login %.1f s (median)\n", bareLogins.empty() ? 0.0 : median(bareLogins));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return engine.empty() || bare.empty() ? 1 : 0;
}
