// Which engine runs a machine, and how the end of qemu reaches the machine's
// callers. No guest boots here: qemu is a stand-in script that speaks just
// enough of qemu's monitor and console to reach "running", then ends the way
// a case asks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/diskimages/disk_image.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_info.h"
#include "platform/testsupport/temp_home.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/identity.h"
#include "platform/vz/machine.h"
#include "platform/vz/profiles.h"
#include "platform/vz/qemu_test_support.h"
#include "platform/vz/vz_testing.h"

namespace corvane::vz {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = VirtualMachineState;
using qemu_testing::runOnMain;

TEST(EngineChoiceTest, TheGuestProfileNamesTheEngine)
{
    const GuestProfile full = decodeGuestProfile(R"({"engine": "qemu", "kernel": "/guest/vmlinuz",
        "initramfs": "/guest/initramfs.cpio.gz", "commandLine": "console=ttyAMA0 quiet", "cpuModel": "max",
        "readyLine": "Guest up", "bootDeadlineSeconds": 12, "qemu": "/opt/qemu/bin/qemu-system-aarch64"})");
    ASSERT_TRUE(full.qemu);
    EXPECT_EQ(full.qemu->kernel, "/guest/vmlinuz");
    EXPECT_EQ(full.qemu->initramfs, "/guest/initramfs.cpio.gz");
    EXPECT_EQ(full.qemu->commandLine, "console=ttyAMA0 quiet");
    EXPECT_EQ(full.qemu->cpuModel, "max");
    EXPECT_EQ(full.qemu->readyLine, "Guest up");
    EXPECT_EQ(full.qemu->bootDeadline.count(), 12.0);
    EXPECT_EQ(full.qemu->program, "/opt/qemu/bin/qemu-system-aarch64");

    // The engine alone: no kernel, so the machine boots through Debian's
    // arm64 firmware from its own disks, under TCG with a Cortex-A57; tests
    // wait for the test guest's ready line up to a minute.
    const GuestProfile bare = decodeGuestProfile(R"({"engine": "qemu"})");
    ASSERT_TRUE(bare.qemu);
    EXPECT_EQ(bare.qemu->kernel, "");
    EXPECT_EQ(bare.qemu->initramfs, "");
    EXPECT_FALSE(bare.qemu->commandLine);
    EXPECT_EQ(bare.qemu->cpuModel, "cortex-a57");
    EXPECT_EQ(bare.qemu->readyLine, "Corvane test guest ready");
    EXPECT_EQ(bare.qemu->bootDeadline.count(), 60.0);
    EXPECT_EQ(bare.qemu->program, "qemu-system-aarch64");
    EXPECT_EQ(bare.qemu->firmware, "/usr/share/AAVMF/AAVMF_CODE.fd");
    EXPECT_EQ(bare.qemu->firmwareVariables, "/usr/share/AAVMF/AAVMF_VARS.fd");
    EXPECT_EQ(bare.qemu->firmwareSecureBootVariables, "/usr/share/AAVMF/AAVMF_VARS.ms.fd");
    const GuestProfile elsewhere = decodeGuestProfile(encodeGuestProfile(decodeGuestProfile(
        R"({"engine": "qemu", "firmware": "/fw/code.fd", "firmwareVariables": "/fw/vars.fd", "firmwareSecureBootVariables": "/fw/sb.fd"})")));
    ASSERT_TRUE(elsewhere.qemu);
    EXPECT_EQ(elsewhere.qemu->firmware, "/fw/code.fd");
    EXPECT_EQ(elsewhere.qemu->firmwareVariables, "/fw/vars.fd");
    EXPECT_EQ(elsewhere.qemu->firmwareSecureBootVariables, "/fw/sb.fd");
    EXPECT_EQ(elsewhere.qemu->kernel, "");
    // And it survives a round trip through the profile's JSON.
    const GuestProfile again = decodeGuestProfile(encodeGuestProfile(full));
    ASSERT_TRUE(again.qemu);
    EXPECT_EQ(again.qemu->commandLine, "console=ttyAMA0 quiet");
    EXPECT_EQ(again.qemu->bootDeadline.count(), 12.0);
    EXPECT_EQ(again.qemu->program, "/opt/qemu/bin/qemu-system-aarch64");

    // Without the key, or with "simulated", the guest is simulated.
    for (const char* json : {"{}", R"({"engine": "simulated"})", R"({"bootSeconds": 1, "kernel": "/guest/vmlinuz"})"}) {
        EXPECT_FALSE(decodeGuestProfile(json).qemu) << json;
    }
    EXPECT_EQ(encodeGuestProfile(decodeGuestProfile("{}")).find("engine"), std::string::npos);
}

// The stand-in for qemu-system-aarch64. It finds its monitor and console in
// its arguments, as qemu does (`socket,id=qmp,fd=N`), runs `BEFORE`, greets,
// and then answers commands as the form that follows says.
const std::string kStandInMonitor = R"(#!/bin/sh
touch "$0.ran"
for argument; do
  case $argument in
    socket,id=qmp,fd=*) qmp=${argument##*=} ;;
    socket,id=serial0,fd=*) serial=${argument##*=} ;;
  esac
done
BEFORE
answer() {
  read -r line <&$qmp || exit 0
  id=${line##*\"id\":}
  id=${id%%[!0-9]*}
  printf '{"return": {}, "id": %s}\n' "$id" >&$qmp
}
printf '{"QMP": {"version": {"qemu": {"major": 7, "minor": 2, "micro": 0}}, "capabilities": []}}\n' >&$qmp
)";
// A start: it answers every command the start sends, prints the guest's
// ready line on the console and waits for one line typed there; then it does
// what `END` says.
const std::string kStandIn = kStandInMonitor + R"(answer
answer
printf 'Corvane test guest ready: stand-in\n' >&$serial
read -r line <&$serial
END
)";
// A restore of a saved state (`-incoming defer`): it answers the restore's
// four commands (the capabilities, the migration's capabilities, the state
// file's descriptor and the incoming migration), then does what `END` says.
const std::string kRestoringStandIn = kStandInMonitor + R"(answer
answer
answer
answer
END
)";

// The descriptors this process holds.
std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

class EngineChoiceMachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::reset();
        // The engine's run folders go to TMPDIR: here, not the machine's /tmp.
        const char* old = std::getenv("TMPDIR");
        if (old) keptTemporary_ = old;
        fs::create_directories(home_.home() / "tmp");
        ::setenv("TMPDIR", (home_.home() / "tmp").c_str(), 1);
        // The engine only checks that the guest's files are there.
        std::ofstream(home_.home() / "vmlinuz") << "kernel";
        std::ofstream(home_.home() / "initramfs.cpio.gz") << "initramfs";
    }
    void TearDown() override
    {
        testing::reset();
        if (keptTemporary_) ::setenv("TMPDIR", keptTemporary_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

    // A stand-in that runs `before` ahead of its monitor's greeting and `end`
    // once a line is typed on its console.
    fs::path standIn(const std::string& name, const std::string& before, const std::string& end,
                     const std::string& form = kStandIn)
    {
        std::string script = form;
        script.replace(script.find("BEFORE"), 6, before);
        script.replace(script.find("END"), 3, end);
        const fs::path path = home_.home() / name;
        std::ofstream(path) << script;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    GuestProfile profile(const fs::path& program)
    {
        QEMUGuest qemu;
        qemu.kernel = (home_.home() / "vmlinuz").string();
        qemu.initramfs = (home_.home() / "initramfs.cpio.gz").string();
        qemu.commandLine = "console=ttyAMA0";
        qemu.bootDeadline = Seconds(30);
        qemu.program = program.string();
        GuestProfile guest;
        guest.qemu = std::move(qemu);
        return guest;
    }

    VirtualMachineConfiguration linuxConfiguration(const std::string& vmID = "6D1D3F2A-0000-4000-8000-0000000000C1")
    {
        VirtualMachineConfiguration c;
        c.cpuCount = 1;
        c.memorySize = 256ull << 20;
        c.label = "Engine choice";
        c.vmID = vmID;
        c.bootLoader = BootLoader{};
        c.platform = PlatformConfiguration{GenericPlatformConfiguration{}, std::nullopt};
        c.serialPorts.push_back(console_.serialPort());
        return c;
    }

    VirtualMachineConfiguration macOS()
    {
        VirtualMachineConfiguration c = linuxConfiguration("6D1D3F2A-0000-4000-8000-0000000000C2");
        c.bootLoader = BootLoader{BootLoader::Kind::macOS, nullptr, {}, {}};
        const auto model = MacHardwareModel::make("Mac14,2");
        c.platform = PlatformConfiguration{
            std::nullopt, MacPlatformConfiguration{model, MacMachineIdentifier::make(),
                                                   MacAuxiliaryStorage::create(home_.home() / "aux.bin", model)}};
        return c;
    }

    corvane::testing::TempHome home_;
    std::optional<std::string> keptTemporary_;
    qemu_testing::Console console_;
};

TEST_F(EngineChoiceMachineTest, AProfileFileChoosesQEMUForALinuxGuestOnly)
{
    const fs::path program = standIn("qemu-stand-in", "", "exit 0");
    const std::string chosen = "6D1D3F2A-0000-4000-8000-0000000000C1";
    const fs::path guests = home_.systemRoot() / "var/db/corvane-vz/guests";
    fs::create_directories(guests);
    platform::writeFileAtomically(guests / (chosen + ".json"),
                                  R"({"engine": "qemu", "qemu": ")" + program.string() + R"("})");
    EXPECT_TRUE(guestProfile(chosen).qemu);
    EXPECT_FALSE(guestProfile("6D1D3F2A-0000-4000-8000-0000000000C3").qemu);
    // The machine with the profile draws its own screen (qemu's); one without stays simulated.
    EXPECT_TRUE(VirtualMachine::make(linuxConfiguration(chosen))->drawsItsOwnScreen());
    EXPECT_FALSE(VirtualMachine::make(linuxConfiguration("6D1D3F2A-0000-4000-8000-0000000000C3"))->drawsItsOwnScreen());
}

TEST_F(EngineChoiceMachineTest, AMacOSConfigurationRunsSimulatedWhateverItsProfile)
{
    const fs::path program = standIn("qemu-stand-in", "", "exit 0");
    testing::setGuestProfile("", profile(program));
    auto machine = VirtualMachine::make(macOS());
    EXPECT_FALSE(machine->drawsItsOwnScreen());
    auto error = runOnMain([&](Completion done) { machine->start(done); });
    ASSERT_FALSE(error) << error->what();
    EXPECT_EQ(machine->state(), State::running);
    // The simulated guest's banner, and qemu never ran.
    EXPECT_TRUE(console_.waitFor("Corvane simulated guest ready.", 0, 30s)) << console_.text();
    EXPECT_FALSE(fs::exists(program.string() + ".ran"));
    EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
    EXPECT_EQ(machine->state(), State::stopped);
}

// Both kinds of disk let the guest's trims through: a raw file by its
// descriptor, and our own image through the NBD export (which offers trim).
TEST_F(EngineChoiceMachineTest, RawAndNBDDisksBothPassTheGuestsTrims)
{
    const fs::path raw = home_.home() / "raw.img", image = home_.home() / "disk.asif";
    {
        std::ofstream(raw) << std::string(1 << 20, '\0');
    }
    platform::DiskImage::create(image, 256, 4096);
    const fs::path program = standIn("qemu-records", R"(printf '%s\n' "$@" > "$0.args")", "answer; exit 0");
    testing::setGuestProfile("", profile(program));
    auto c = linuxConfiguration();
    for (const fs::path& file : {raw, image}) {
        StorageDeviceConfiguration disk;
        disk.attachment = DiskImageStorageDeviceAttachment::fromFile(file, false);
        c.storageDevices.push_back(disk);
    }
    auto machine = VirtualMachine::make(std::move(c));
    auto error = runOnMain([&](Completion done) { machine->start(done); }, 60s);
    ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");

    std::vector<std::string> drives;
    {
        std::ifstream in(program.string() + ".args");
        for (std::string line, last; std::getline(in, line); last = line) {
            if (last == "-drive") drives.push_back(line);
        }
    }
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0], "file=/dev/fdset/1,format=raw,discard=unmap,file.locking=off,if=none,id=disk0");
    EXPECT_EQ(drives[1].rfind("file=nbd+unix:", 0), 0u) << drives[1];
    EXPECT_NE(drives[1].find(",format=raw,discard=unmap,if=none,id=disk1"), std::string::npos) << drives[1];

    console_.type("end\n");
    EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
    EXPECT_EQ(machine->state(), State::stopped);
}

// Booted through the firmware: its code read-only as the first flash, the
// machine's variables as the second (by descriptor), the boot disk first in
// the boot order and the installer disc (USB mass storage on the xHCI
// controller, which comes last of all) after it; when qemu ends, the store
// holds the flash, which started as the firmware's own empty store.
TEST_F(EngineChoiceMachineTest, AFirmwareBootHasTheFirmwaresFlashAndTheDisksInBootOrder)
{
    const fs::path boot = home_.home() / "disk.img", extra = home_.home() / "extra.img", installer = home_.home() / "installer.iso";
    for (const fs::path& file : {boot, extra, installer}) std::ofstream(file) << std::string(1 << 20, '\0');
    const fs::path code = home_.home() / "code.fd", variables = home_.home() / "vars.fd";
    std::ofstream(code) << std::string(4096, 'c');
    const std::string blank = std::string(8192, '\xFF') + std::string(8192, '\0') + "end";
    std::ofstream(variables, std::ios::binary) << blank;
    const fs::path program = standIn("qemu-records", R"(printf '%s\n' "$@" > "$0.args")", "answer; exit 0");
    GuestProfile guest = profile(program);
    guest.qemu->kernel.clear();
    guest.qemu->firmware = code.string();
    guest.qemu->firmwareVariables = variables.string();
    testing::setGuestProfile("", guest);
    auto c = linuxConfiguration();
    auto store = EFIVariableStore::create(home_.home() / "efi-vars.bin");
    c.bootLoader->variableStore = store;
    const std::pair<fs::path, StorageDeviceConfiguration::Kind> disks[] = {
        {boot, StorageDeviceConfiguration::Kind::virtioBlock},
        {extra, StorageDeviceConfiguration::Kind::virtioBlock},
        {installer, StorageDeviceConfiguration::Kind::usbMassStorage}};
    for (const auto& [file, kind] : disks) {
        StorageDeviceConfiguration disk;
        disk.kind = kind;
        disk.attachment = DiskImageStorageDeviceAttachment::fromFile(file, file != boot);
        c.storageDevices.push_back(disk);
    }
    c.usbControllers.push_back({});
    c.keyboards.push_back(KeyboardKind::usb);
    auto machine = VirtualMachine::make(std::move(c));
    auto error = runOnMain([&](Completion done) { machine->start(done); }, 60s);
    ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");

    std::vector<std::string> args;
    {
        std::ifstream in(program.string() + ".args");
        for (std::string line; std::getline(in, line);) args.push_back(line);
    }
    const auto at = [&](const std::string& value) {
        return static_cast<std::size_t>(std::find(args.begin(), args.end(), value) - args.begin());
    };
    EXPECT_EQ(at("-kernel"), args.size()) << "no kernel is handed to qemu";
    EXPECT_LT(at("if=pflash,format=raw,unit=0,readonly=on,file=" + code.string()), args.size());
    EXPECT_LT(at("if=pflash,format=raw,unit=1,file=/dev/fdset/1000,file.locking=off"), args.size());
    EXPECT_LT(at("virtio-blk-pci,drive=disk0,bootindex=0"), args.size());
    EXPECT_LT(at("virtio-blk-pci,drive=disk1"), args.size()) << "an additional disk isn't booted";
    EXPECT_LT(at("file=/dev/fdset/2,format=raw,discard=unmap,file.locking=off,readonly=on,if=none,id=disk1"), args.size());
    EXPECT_LT(at("file=/dev/fdset/3,format=raw,discard=unmap,file.locking=off,readonly=on,if=none,id=disk2"), args.size());
    const std::size_t usb = at("usb-storage,bus=usb0.0,drive=disk2,id=disk2-device,removable=on,bootindex=3");
    EXPECT_LT(usb, args.size());
    const std::size_t controller = at("qemu-xhci,id=usb0");
    EXPECT_LT(controller, usb);
    EXPECT_GT(controller, at("virtio-keyboard-pci")) << "the controller comes after every other device";

    console_.type("end\n");
    EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
    EXPECT_EQ(machine->state(), State::stopped);
    // The flash qemu ran with is the machine's now.
    const fs::path back = home_.home() / "back.fd";
    platform::UniqueFd fd(::open(back.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(store->writeFirmwareImage(fd.get()), EFIFirmwareImage::blank);
    EXPECT_TRUE(platform::readFile(back) == blank);
}

// qemu's own words and its exit status reach the start's error, or the
// delegate's when the guest was running.
TEST_F(EngineChoiceMachineTest, QemusErrorsAndExitStatusBecomeTheMachinesError)
{
    const std::string refusal = "qemu-system-aarch64: -drive if=none,id=disk0: Could not open the stand-in's disk";
    {
        const fs::path program = standIn("qemu-refuses", "echo \"" + refusal + "\" >&2; exit 1", "exit 0");
        testing::setGuestProfile("", profile(program));
        auto machine = VirtualMachine::make(linuxConfiguration());
        EXPECT_TRUE(machine->drawsItsOwnScreen());
        auto error = runOnMain([&](Completion done) { machine->start(done); });
        ASSERT_TRUE(error);
        EXPECT_TRUE(fs::exists(program.string() + ".ran"));
        EXPECT_EQ(error->domain(), "VZErrorDomain");
        // Our words with qemu's after them: how it ended, then what it said.
        EXPECT_EQ(error->failureReason().value_or(""), "qemu exited with status 1; it said: " + refusal + ".");
        EXPECT_EQ(error->localizedDescription().back(), '.');
        EXPECT_TRUE(error->recoverySuggestion()) << "the error says what to do next";
        EXPECT_EQ(machine->state(), State::error);
    }
    struct Case {
        const char* name;
        std::string end;
        std::string reason;  // the delegate's error's
    };
    const Case cases[] = {
        {"a line on stderr, exit 3", "echo 'qemu-system-aarch64: stand-in: the guest hit an internal error' >&2; exit 3",
         "qemu exited with status 3; it said: qemu-system-aarch64: stand-in: the guest hit an internal error."},
        {"exit 3, nothing said", "exit 3", "qemu exited with status 3."},
        {"exit 0 without the guest's power-off", "exit 0", "qemu exited with status 0."},
        {"killed by SIGKILL", "kill -9 $$", "qemu was ended by signal 9."},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::setGuestProfile("", profile(standIn("qemu-ends-" + std::to_string(index++), "", c.end)));
        auto machine = VirtualMachine::make(linuxConfiguration());
        auto watcher = std::make_shared<qemu_testing::EndWatcher>();
        machine->setDelegate(watcher);
        const std::size_t mark = console_.text().size();
        auto error = runOnMain([&](Completion done) { machine->start(done); }, 60s);
        ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
        EXPECT_EQ(machine->state(), State::running);
        EXPECT_TRUE(console_.waitFor("Corvane test guest ready: stand-in", mark, 10s));
        console_.type("end\n");
        dispatch::runMainLoopUntil([&] { return watcher->failure.has_value() || watcher->stopped.load(); }, 30s);
        ASSERT_TRUE(watcher->failure) << "the delegate heard of the end as an error";
        EXPECT_FALSE(watcher->stopped);
        EXPECT_EQ(machine->state(), State::error);
        EXPECT_EQ(watcher->failure->domain(), "VZErrorDomain");
        EXPECT_EQ(watcher->failure->localizedDescription(), "The virtual machine stopped unexpectedly.");
        EXPECT_EQ(watcher->failure->failureReason().value_or(""), c.reason);
        EXPECT_TRUE(watcher->failure->recoverySuggestion()) << "the error says what to do next";
    }
}

// The guest's own power-off: qemu reports the guest's shutdown on its monitor
// and exits 0 at once, as a real qemu may, so its end can be noticed before
// the monitor's last event is read. Once plainly, once after a burst of
// events that keeps the monitor's reader busy while qemu is already gone.
TEST_F(EngineChoiceMachineTest, AGuestPowerOffEndsAsGuestDidStop)
{
    const std::string shutdown = R"(printf '{"event": "SHUTDOWN", "data": {"guest": true, "reason": "guest-shutdown"}}\n' >&$qmp; exit 0)";
    const std::string burst = R"(yes '{"event": "RTC_CHANGE", "data": {"offset": 0}}' | head -n 4000 >&$qmp; )";
    int index = 0;
    for (const std::string& end : {shutdown, burst + shutdown}) {
        SCOPED_TRACE(end);
        testing::setGuestProfile("", profile(standIn("qemu-powers-off-" + std::to_string(index++), "", end)));
        auto machine = VirtualMachine::make(linuxConfiguration());
        auto watcher = std::make_shared<qemu_testing::EndWatcher>();
        machine->setDelegate(watcher);
        const std::size_t mark = console_.text().size();
        ASSERT_FALSE(runOnMain([&](Completion done) { machine->start(done); }, 60s));
        ASSERT_TRUE(console_.waitFor("Corvane test guest ready: stand-in", mark, 10s));
        console_.type("end\n");
        dispatch::runMainLoopUntil([&] { return watcher->failure.has_value() || watcher->stopped.load(); }, 30s);
        EXPECT_TRUE(watcher->stopped);
        EXPECT_FALSE(watcher->failure) << watcher->failure->localizedDescription() << " "
                                       << watcher->failure->failureReason().value_or("");
        EXPECT_EQ(machine->state(), State::stopped);
    }
}

// A restore that qemu doesn't finish reads as a start that qemu doesn't
// finish: how qemu ended, then what it said.
TEST_F(EngineChoiceMachineTest, AFailedRestoreSaysHowQemuEnded)
{
    const std::string refusal = "qemu-system-aarch64: -incoming defer: the stand-in refuses its arguments";
    const std::string loadFailure = "qemu-system-aarch64: load of migration failed: Invalid argument";
    struct Case {
        const char* name;
        std::string before, end;
        std::string reason;
    };
    const Case cases[] = {
        {"its arguments refused, exit 1", "echo \"" + refusal + "\" >&2; exit 1", "exit 0",
         "qemu exited with status 1; it said: " + refusal + "."},
        {"the state refused, exit 1", "", "echo \"" + loadFailure + "\" >&2; exit 1",
         "qemu exited with status 1; it said: " + loadFailure + "."},
        {"exit 3, nothing said", "", "exit 3", "qemu exited with status 3."},
        {"killed by SIGKILL", "", "kill -9 $$", "qemu was ended by signal 9."},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path program = standIn("qemu-restores-" + std::to_string(index++), c.before, c.end, kRestoringStandIn);
        testing::setGuestProfile("", profile(program));
        auto machine = VirtualMachine::make(linuxConfiguration());
        const fs::path state = home_.home() / "state.vzvmsave";
        const nlohmann::json header = {{"fingerprint", machine->configuration().fingerprint()}};
        platform::writeFileAtomically(state, "CVZSAVE1\n" + header.dump() + "\nthe guest's memory");
        auto error = runOnMain([&](Completion done) { machine->restoreState(state, done); }, 60s);
        ASSERT_TRUE(error);
        EXPECT_TRUE(fs::exists(program.string() + ".ran"));
        EXPECT_EQ(error->domain(), "VZErrorDomain");
        EXPECT_EQ(error->localizedDescription(), "The virtual machine couldn't be restored.");
        EXPECT_EQ(error->failureReason().value_or(""), c.reason);
        EXPECT_TRUE(error->recoverySuggestion()) << "the error says what to do next";
        EXPECT_EQ(machine->state(), State::error);
    }
}

// A start that fails at any step leaves no descriptor of its own behind:
// qemu missing, a disk that can't be opened or read (after the machine's
// channels were made), qemu that can't be executed, and qemu that refuses
// its arguments.
// A runner killed while qemu started left its run folder (with a disk's
// socket) in TMPDIR; the next start removes it, and keeps the folder of a
// runner that still runs (here, this process).
TEST_F(EngineChoiceMachineTest, AStartRemovesTheRunFoldersOfRunnersThatAreGone)
{
    const fs::path temporary = home_.home() / "tmp";
    const auto [gone, goneStart] = qemu_testing::goneProcess();
    const auto ownStart = platform::processStartTicks(::getpid());
    ASSERT_TRUE(ownStart);
    const std::pair<fs::path, std::string> planted[] = {
        {temporary / "corvane-qemu-Gone01", qemu_testing::ownerRecord(qemu_testing::bootID(), gone, goneStart)},
        {temporary / "corvane-qemu-Live01", qemu_testing::ownerRecord(qemu_testing::bootID(), ::getpid(), *ownStart)},
    };
    for (const auto& [folder, record] : planted) {
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        std::ofstream(folder / "disk0.sock") << "";
        std::ofstream(folder / "owner") << record;
    }
    // It answers the stop's command before it ends: ended at once, it could
    // be gone before the stop, which then has no machine to stop.
    testing::setGuestProfile("", profile(standIn("qemu-stand-in", "", "answer; exit 0")));
    auto machine = VirtualMachine::make(linuxConfiguration());
    auto error = runOnMain([&](Completion done) { machine->start(done); });
    ASSERT_FALSE(error) << error->what();
    EXPECT_FALSE(fs::exists(planted[0].first)) << "the gone runner's folder is still there";
    EXPECT_TRUE(fs::exists(planted[1].first / "disk0.sock")) << "a running runner's folder was removed";
    console_.type("end\n");
    EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
}

TEST_F(EngineChoiceMachineTest, AFailedStartLeavesNoDescriptorOpen)
{
    const fs::path raw = home_.home() / "raw.img", gone = home_.home() / "gone.img", damaged = home_.home() / "damaged.asif";
    for (const fs::path& file : {raw, gone}) std::ofstream(file) << std::string(1 << 20, '\0');
    // An image's magic, then nothing an image holds.
    std::ofstream(damaged) << "CORVASIF" << std::string(4096 - 8, '\xff');
    const fs::path notAProgram = home_.home() / "qemu-not-a-program";
    std::ofstream(notAProgram) << std::string(64, '\x7f');
    fs::permissions(notAProgram, fs::perms::owner_all);
    const fs::path refuses = standIn("qemu-refuses", "echo 'qemu-system-aarch64: refused' >&2; exit 1", "exit 0");

    struct Case {
        const char* name;
        fs::path program;
        std::vector<fs::path> disks;
        std::string description;
    };
    // Where the machine boots through the firmware, its sentence names what to install.
    const std::vector<Case> cases = {
        {"qemu missing", home_.home() / "no-qemu-here", {}, "The virtual machine can't start because"},
        {"a disk that is gone", refuses, {raw, gone}, ""},
        {"a damaged image", refuses, {raw, damaged}, ""},
        {"qemu can't be executed", notAProgram, {raw}, "qemu couldn't be started."},
        {"qemu refuses its arguments", refuses, {raw}, "qemu ended before the virtual machine started."},
        {"the firmware missing", refuses, {raw}, "The virtual machine can't start because the arm64 EFI firmware (" +
                                                      (home_.home() / "no-firmware.fd").string() +
                                                      ") isn't installed: install Debian's qemu-efi-aarch64 package."},
    };
    auto failedStart = [&](const Case& c) {
        GuestProfile guest = profile(c.program);
        if (std::string(c.name) == "the firmware missing") {
            // Booted through the firmware, which isn't there.
            guest.qemu->kernel.clear();
            guest.qemu->firmware = (home_.home() / "no-firmware.fd").string();
        }
        testing::setGuestProfile("", guest);
        auto configuration = linuxConfiguration();
        for (const fs::path& file : c.disks) {
            StorageDeviceConfiguration disk;
            // Read-only: the machine itself opens (and locks) only the disks it writes.
            disk.attachment = DiskImageStorageDeviceAttachment::fromFile(file, true);
            configuration.storageDevices.push_back(disk);
        }
        fs::remove(gone);  // after its attachment was made: the open at the start fails
        auto machine = VirtualMachine::make(std::move(configuration));
        auto error = runOnMain([&](Completion done) { machine->start(done); }, 60s);
        std::ofstream(gone) << std::string(1 << 20, '\0');
        EXPECT_TRUE(error) << "the start failed";
        // The engine's own errors; a disk's are its layer's, passed on.
        if (error && !c.description.empty()) {
            EXPECT_EQ(error->localizedDescription().rfind(c.description, 0), 0u) << error->localizedDescription();
            EXPECT_TRUE(error->recoverySuggestion()) << error->localizedDescription();
        }
        EXPECT_EQ(machine->state(), State::error);
    };
    // The first start makes what the process keeps for every machine (its
    // queues' descriptors).
    failedStart(cases.front());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = openDescriptors();
        failedStart(c);
        EXPECT_EQ(openDescriptors(), before);
    }
}

}  // namespace
}  // namespace corvane::vz
