// A real guest booted as a computer boots: edk2's arm64 firmware finds
// systemd-boot on the test guest's own disk, which loads its kernel. The
// machine's EFI variable store keeps what the guest wrote into the
// firmware's variables across a stop and a save and restore. Skipped, saying
// why, without qemu, the firmware or the test guest's disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/firmware_store.h"
#include "platform/vz/identity.h"
#include "platform/vz/machine.h"
#include "platform/vz/qemu_test_support.h"
#include "platform/vz/vz_testing.h"

namespace corvane::vz {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = VirtualMachineState;
using qemu_testing::runOnMain;

// A variable of the guest's own, under a vendor GUID of the test's.
constexpr const char* kVariable = "/sys/firmware/efi/efivars/CorvaneTest-5e1b0a4c-7f3d-4e9a-9c61-2f0b6d8e4a17";

std::string utf16(const std::string& text)
{
    std::string out;
    for (char c : text) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// What qemu may spend from its start until the guest is ready (firmware,
// loader, kernel and the guest's start): about 5.7 to 6 s here, ten times
// over.
constexpr std::chrono::milliseconds kBootBudget = std::chrono::seconds(60);

class QEMUFirmwareBootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::reset();
        if (const auto why = qemu_testing::whyTheDiskCantBoot()) GTEST_SKIP() << *why;
        release_ = qemu_testing::readText(qemu_testing::testGuestFolder() / "release");
        qemu_testing::copyTestGuestDisk(disk());
        store_ = EFIVariableStore::create(folder_.path() / "efi-vars.bin");
        testing::setGuestProfile("", qemu_testing::firmwareProfile());
    }
    void TearDown() override { testing::reset(); }

    fs::path disk() const { return folder_.path() / "disk.img"; }
    fs::path endpoints() const { return folder_.path() / "vsock"; }

    VirtualMachineConfiguration configuration(qemu_testing::Console& console)
    {
        VirtualMachineConfiguration c;
        c.cpuCount = 2;
        c.memorySize = 512ull << 20;
        c.label = "Firmware guest";
        c.vmID = "6D1D3F2A-0000-4000-8000-0000000000F1";
        BootLoader loader;
        loader.variableStore = store_;
        c.bootLoader = loader;
        c.platform = PlatformConfiguration{GenericPlatformConfiguration{}, std::nullopt};
        c.serialPorts.push_back(console.serialPort());
        c.socketDevices.push_back({endpoints()});
        StorageDeviceConfiguration boot;
        boot.attachment = DiskImageStorageDeviceAttachment::fromFile(disk(), false);
        c.storageDevices.push_back(boot);
        c.usbControllers.push_back({});
        return c;
    }

    std::string askAgent(const std::string& path, std::chrono::seconds limit = 60s)
    {
        return qemu_testing::askAgent(endpoints(), path, limit);
    }

    corvane::testing::TempDir folder_;
    std::string release_;
    std::shared_ptr<EFIVariableStore> store_;
};

TEST_F(QEMUFirmwareBootTest, BootsItsDiskThroughTheFirmwareAndKeepsItsVariables)
{
    const auto began = std::chrono::steady_clock::now();
    {
        qemu_testing::Console console;
        auto machine = VirtualMachine::make(configuration(console));
        auto error = runOnMain([&](Completion done) { machine->start(done); });
        ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
        EXPECT_EQ(machine->state(), State::running);
        qemu_testing::ProcessorBudget budget(*machine, kBootBudget);
        ASSERT_TRUE(qemu_testing::waitUntilGuestReady(*machine, budget)) << budget.account() << ": " << console.text();
        std::cout << "the guest booted through the firmware: " << budget.account() << "\n";
        ASSERT_TRUE(console.waitFor("Corvane test guest ready: " + release_, 0, 10s));
        std::cout << "firmware, loader and kernel booted in "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s\n";
        const std::string& text = console.text();
        EXPECT_NE(text.find("UEFI firmware"), std::string::npos) << "the firmware's lines: " << text.substr(0, 2000);
        EXPECT_NE(text.find("EFI stub: Booting Linux Kernel"), std::string::npos) << "the loader started the kernel";
        EXPECT_NE(text.find("Booting Linux"), std::string::npos);
        EXPECT_NE(text.find("efi: EFI v"), std::string::npos) << "the kernel found the firmware";

        const std::string environment = askAgent("/api/v1/environment");
        EXPECT_NE(environment.find("200"), std::string::npos) << environment;
        EXPECT_NE(environment.find(release_), std::string::npos) << environment;

        // The guest writes a variable of its own (attributes: non-volatile,
        // boot service and runtime access).
        std::size_t mark = console.text().size();
        console.type(std::string("printf '\\007\\000\\000\\000corvane-%s' $((40+2)) > ") + kVariable + "; echo \"WROTE=$?\"\n");
        ASSERT_TRUE(console.waitFor("WROTE=0", mark)) << console.text().substr(mark);
        EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
    }
    // The store keeps the firmware's image, small, with the guest's variable in it.
    const std::string stored = platform::readFile(store_->path(), 64 << 20);
    EXPECT_EQ(stored.substr(0, 8), "CVZEFIV2");
    EXPECT_LT(stored.size(), 2u << 20) << "the 64 MiB flash is kept compact";
    EXPECT_NE(stored.find(utf16("CorvaneTest")), std::string::npos) << "the guest's variable is in the store";
    EXPECT_NE(stored.find(utf16("BootOrder")), std::string::npos) << "the firmware's boot order is in the store";

    // The next machine of the store reads it back: the engine's restore below,
    // and the end-to-end test's restart through the runner.
    std::cout << "the test took " << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s\n";
}

// Saved twice over (the guest runs for a moment between the two, its
// read-write raw disk and variable flash taken up again by qemu) and
// restored by a new machine: the store holds the variable the guest wrote
// before the save, and the restored guest reads it from the firmware.
TEST_F(QEMUFirmwareBootTest, ASavedAndRestoredMachineKeepsItsVariables)
{
    const auto began = std::chrono::steady_clock::now();
    const fs::path saved = folder_.path() / "state.vzvmsave";
    {
        qemu_testing::Console console;
        auto machine = VirtualMachine::make(configuration(console));
        ASSERT_FALSE(runOnMain([&](Completion done) { machine->start(done); }));
        qemu_testing::ProcessorBudget budget(*machine, kBootBudget);
        ASSERT_TRUE(qemu_testing::waitUntilGuestReady(*machine, budget)) << budget.account() << ": " << console.text();
        std::size_t mark = console.text().size();
        console.type(std::string("printf '\\007\\000\\000\\000corvane-%s' $((40+4)) > ") + kVariable + "; echo \"WROTE=$?\"\n");
        ASSERT_TRUE(console.waitFor("WROTE=0", mark)) << console.text().substr(mark);
        EXPECT_FALSE(runOnMain([&](Completion done) { machine->pause(done); }));
        auto error = runOnMain([&](Completion done) { machine->saveState(saved, done); });
        ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
        error = runOnMain([&](Completion done) { machine->saveState(saved, done); });
        ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
        EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
    }
    EXPECT_NE(platform::readFile(store_->path(), 64 << 20).find(utf16("CorvaneTest")), std::string::npos)
        << "the save kept the firmware's variables in the store";
    qemu_testing::Console console;
    auto machine = VirtualMachine::make(configuration(console));
    auto watcher = std::make_shared<qemu_testing::EndWatcher>();
    machine->setDelegate(watcher);
    auto error = runOnMain([&](Completion done) { machine->restoreState(saved, done); });
    ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
    EXPECT_EQ(machine->state(), State::paused);
    ASSERT_FALSE(runOnMain([&](Completion done) { machine->resume(done); }));
    std::size_t mark = console.text().size();
    console.type(std::string("echo \"AGAIN=$(tail -c 10 ") + kVariable + ")\"\n");
    EXPECT_TRUE(console.waitFor("AGAIN=corvane-44", mark)) << console.text().substr(mark);
    // The power button ends it as the guest's own shutdown.
    dispatch::Queue::main().post([&] { machine->requestStop(); });
    dispatch::runMainLoopUntil([&] { return machine->state() == State::stopped || machine->state() == State::error; }, 60s);
    EXPECT_EQ(machine->state(), State::stopped) << console.text().substr(mark);
    EXPECT_FALSE(watcher->failure) << (watcher->failure ? watcher->failure->what() : "");
    if (machine->state() != State::stopped) {
        EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
    }
    std::cout << "the test took " << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s\n";
}

// What qemu may spend from its start until the firmware refuses the loader:
// about 1.1 to 1.6 s here (of some 6 s on the clock: the firmware's own
// waits), at load 30 on 15 cores as on two cores beside two busy loops and
// three other boots.
constexpr std::chrono::milliseconds kSecureBootBudget = std::chrono::seconds(20);

// Secure Boot on in the store: the firmware runs with its store of the
// default keys and refuses the test guest's loader, which no key signed.
TEST_F(QEMUFirmwareBootTest, SecureBootRefusesALoaderNoKeySigned)
{
    store_->enrollDefaultSecureBootSignatures();
    store_->enableSecureBootUsingDefaultPlatformKey();
    qemu_testing::Console console;
    auto machine = VirtualMachine::make(configuration(console));
    auto watcher = std::make_shared<qemu_testing::EndWatcher>();
    machine->setDelegate(watcher);
    ASSERT_FALSE(runOnMain([&](Completion done) { machine->start(done); }));
    // The firmware's way to the loader is paid in qemu's processor time: on a
    // busy machine it comes later, not after more work.
    qemu_testing::ProcessorBudget budget(*machine, kSecureBootBudget);
    EXPECT_TRUE(console.waitFor("Access Denied", 0, budget)) << budget.account() << ": " << console.text();
    std::cout << "the firmware refused the loader: " << budget.account() << "\n";
    EXPECT_EQ(console.text().find("EFI stub: Booting Linux Kernel"), std::string::npos) << "the kernel never starts";
    // The machine's delegate hears why the guest didn't boot, once.
    dispatch::runMainLoopUntil([&] { return watcher->refusal().has_value(); }, 10s);
    const auto refusal = watcher->refusal();
    ASSERT_TRUE(refusal) << "the delegate heard of the firmware's refusal";
    EXPECT_EQ(refusal->localizedDescription(),
              "The guest didn't boot: Secure Boot refused its boot loader (\"UEFI Misc Device\"), which no key the firmware "
              "trusts has signed.");
    EXPECT_EQ(refusal->recoverySuggestion().value_or(""),
              "Turn Secure Boot off in the virtual machine's settings, or install a boot loader signed for Secure Boot, then "
              "start it again.");
    EXPECT_NE(refusal->failureReason().value_or("").find("BdsDxe: failed to load Boot"), std::string::npos);
    EXPECT_EQ(machine->state(), State::running) << "the machine runs on, in the firmware";
    EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
    // The store now holds that firmware store, keys and all.
    const fs::path back = folder_.path() / "back.fd";
    platform::UniqueFd fd(::open(back.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(store_->writeFirmwareImage(fd.get()), EFIFirmwareImage::defaultKeys);
    EXPECT_TRUE(store_->isSecureBootEnabled());
}

// The firmware's start of the disk's loader.
constexpr const char* kDiskLoaderStarted = "BdsDxe: starting Boot0001";

// A store of the default keys left damaged, as a power-off while the firmware
// rewrites its variables leaves it: with its volume's first block erased the
// firmware would format a new, empty store (no keys: every loader boots), and
// without its platform key it would run in setup mode (the same). The machine
// starts from the default keys again, says so in its log, and the firmware
// refuses the unsigned loader.
void secureBootStaysEnforcedOverADamagedStore(const std::shared_ptr<EFIVariableStore>& store, const fs::path& folder,
                                              const std::function<VirtualMachineConfiguration(qemu_testing::Console&)>& make,
                                              const std::function<void(std::string&)>& damage)
{
    store->enrollDefaultSecureBootSignatures();
    store->enableSecureBootUsingDefaultPlatformKey();
    std::string flash = platform::readFile(QEMUGuest{}.firmwareSecureBootVariables, 128u << 20);
    ASSERT_TRUE(detail::checkFirmwareStore(flash).enforcesSecureBoot);
    damage(flash);
    ASSERT_FALSE(detail::checkFirmwareStore(flash).enforcesSecureBoot);
    {
        platform::writeFileAtomically(folder / "damaged.fd", flash, 0600);
        platform::UniqueFd fd(::open((folder / "damaged.fd").c_str(), O_RDONLY | O_CLOEXEC));
        store->keepFirmwareImage(fd.get(), EFIFirmwareImage::defaultKeys);
    }
    std::mutex mutex;
    std::vector<std::string> notes;
    platform::setSystemLogHandler([&](const platform::SystemLogEntry& entry) {
        std::lock_guard lock(mutex);
        notes.push_back(entry.message);
    });
    qemu_testing::Console console;
    auto machine = VirtualMachine::make(make(console));
    ASSERT_FALSE(runOnMain([&](Completion done) { machine->start(done); }));
    qemu_testing::ProcessorBudget budget(*machine, kSecureBootBudget);
    // Until the firmware decides: it refuses the loader, or starts it.
    // (Refused, it goes on to its own shell, which is refused in turn.)
    const auto undecided = [&] { return budget() && console.text().find(kDiskLoaderStarted) == std::string::npos; };
    EXPECT_TRUE(console.waitFor("Access Denied", 0, undecided)) << budget.account() << ": " << console.text();
    EXPECT_EQ(console.text().find(kDiskLoaderStarted), std::string::npos) << "the unsigned loader never runs";
    EXPECT_EQ(console.text().find("EFI stub: Booting Linux Kernel"), std::string::npos) << "the kernel never starts";
    EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
    platform::setSystemLogHandler(nullptr);
    {
        std::lock_guard lock(mutex);
        const auto said = std::find_if(notes.begin(), notes.end(), [](const std::string& note) {
            return note.find("no longer enforce Secure Boot") != std::string::npos &&
                   note.find("the default Secure Boot keys are enrolled again from") != std::string::npos;
        });
        EXPECT_NE(said, notes.end()) << "the runner's log says the keys were enrolled again";
    }
    // What the firmware left this time has its keys again.
    const fs::path back = folder / "back.fd";
    platform::UniqueFd fd(::open(back.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(store->writeFirmwareImage(fd.get()), EFIFirmwareImage::defaultKeys);
    const auto check = detail::checkFirmwareStore(fd.get());
    EXPECT_TRUE(check.enforcesSecureBoot) << check.missing;
    EXPECT_TRUE(store->isSecureBootEnabled());
}

TEST_F(QEMUFirmwareBootTest, SecureBootStaysEnforcedOverAStoreLeftHalfWritten)
{
    secureBootStaysEnforcedOverADamagedStore(store_, folder_.path(), [this](qemu_testing::Console& console) { return configuration(console); },
                                             [](std::string& flash) { std::fill(flash.begin(), flash.begin() + 4096, '\xFF'); });
}

TEST_F(QEMUFirmwareBootTest, SecureBootStaysEnforcedOverAStoreThatLostItsPlatformKey)
{
    secureBootStaysEnforcedOverADamagedStore(store_, folder_.path(), [this](qemu_testing::Console& console) { return configuration(console); }, [](std::string& flash) {
        // The platform key's header, marked deleted.
        const std::string name("P\0K\0\0\0", 6);
        const auto at = flash.find(name);
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(static_cast<unsigned char>(flash[at - 60]), 0xAA);
        flash[at - 58] = '\x3C';
    });
}

// A firmware's Secure Boot store that holds no keys (here, its empty store in
// its place) never runs the machine: the start fails, saying what to do.
TEST_F(QEMUFirmwareBootTest, ASecureBootStoreWithoutKeysFailsTheStart)
{
    store_->enrollDefaultSecureBootSignatures();
    store_->enableSecureBootUsingDefaultPlatformKey();
    GuestProfile profile = qemu_testing::firmwareProfile();
    const std::string keyless = QEMUGuest{}.firmwareVariables;
    profile.qemu->firmwareSecureBootVariables = keyless;
    testing::setGuestProfile("", profile);
    qemu_testing::Console console;
    auto machine = VirtualMachine::make(configuration(console));
    const auto error = runOnMain([&](Completion done) { machine->start(done); });
    ASSERT_TRUE(error) << "the machine never runs";
    EXPECT_EQ(error->localizedDescription(), "The virtual machine can't start with Secure Boot because the arm64 EFI firmware's "
                                             "Secure Boot variables (" + keyless + ") hold no keys to enforce it.");
    EXPECT_EQ(error->recoverySuggestion().value_or(""),
              "Reinstall Debian's qemu-efi-aarch64 package, or turn Secure Boot off in the virtual machine's settings, then start it "
              "again.");
    EXPECT_EQ(error->failureReason().value_or(""), "The file's store: its volume header is missing or damaged.");
    EXPECT_NE(machine->state(), State::running);
    EXPECT_EQ(console.text().find("UEFI firmware"), std::string::npos) << "the firmware never ran";
}

// Refused, stopped (the firmware ignores the power button) and started again:
// the store the first run left enforces Secure Boot at the next start too.
TEST_F(QEMUFirmwareBootTest, SecureBootStaysEnforcedWhenTheRefusedMachineStartsAgain)
{
    store_->enrollDefaultSecureBootSignatures();
    store_->enableSecureBootUsingDefaultPlatformKey();
    for (int run = 0; run < 2; ++run) {
        qemu_testing::Console console;
        auto machine = VirtualMachine::make(configuration(console));
        ASSERT_FALSE(runOnMain([&](Completion done) { machine->start(done); })) << "run " << run;
        qemu_testing::ProcessorBudget budget(*machine, kSecureBootBudget, 35s);
        const auto undecided = [&] { return budget() && console.text().find(kDiskLoaderStarted) == std::string::npos; };
        EXPECT_TRUE(console.waitFor("Access Denied", 0, undecided)) << "run " << run << ", " << budget.account() << ": " << console.text();
        EXPECT_EQ(console.text().find(kDiskLoaderStarted), std::string::npos) << "run " << run << ": the unsigned loader never runs";
        EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
        platform::UniqueFd fd(::open((folder_.path() / "back.fd").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_EQ(store_->writeFirmwareImage(fd.get()), EFIFirmwareImage::defaultKeys) << "run " << run;
        const auto check = detail::checkFirmwareStore(fd.get());
        ASSERT_TRUE(check.enforcesSecureBoot) << "run " << run << ": " << check.missing;
        if (::testing::Test::HasFailure()) break;
    }
}

// An installer disc: the test guest's kernel behind systemd-boot on an EFI El
// Torito image of an ISO made here, plugged in as the USB mass storage the
// machine starts with beside a blank disk. The firmware finds nothing on the
// disk and boots the disc; the disc and a stick plugged in later come off
// while the guest runs.
TEST_F(QEMUFirmwareBootTest, AnInstallerDiscBootsBesideABlankDiskAndComesOffWhileRunning)
{
    for (const char* tool : {"/usr/bin/xorriso", "/usr/sbin/mkfs.fat", "/usr/bin/mcopy", "/usr/bin/mmd"}) {
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " isn't installed (scripts/install-deps.sh installs xorriso, dosfstools and mtools)";
    }
    const fs::path guest = qemu_testing::testGuestFolder();
    const fs::path tree = folder_.path() / "iso", esp = tree / "efiboot.img", iso = folder_.path() / "installer.iso";
    fs::create_directories(tree);
    {
        std::ofstream(esp).close();
        fs::resize_file(esp, 48 << 20);
        platform::writeFileAtomically(folder_.path() / "loader.conf", "timeout 0\ndefault installer.conf\n");
        platform::writeFileAtomically(folder_.path() / "installer.conf",
                                      "title Installer\nlinux /vmlinuz\ninitrd /initramfs.cpio.gz\noptions " +
                                          qemu_testing::readText(guest / "cmdline") + " corvane.installer=1\n");
        const std::string image = esp.string();
        const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
            {"/usr/sbin/mkfs.fat", {"-n", "INSTALLER", image}},
            {"/usr/bin/mmd", {"-i", image, "::/EFI", "::/EFI/BOOT", "::/loader", "::/loader/entries"}},
            {"/usr/bin/mcopy", {"-i", image, (guest / "BOOTAA64.EFI").string(), "::/EFI/BOOT/BOOTAA64.EFI"}},
            {"/usr/bin/mcopy", {"-i", image, (guest / "vmlinuz").string(), "::/vmlinuz"}},
            {"/usr/bin/mcopy", {"-i", image, (guest / "initramfs.cpio.gz").string(), "::/initramfs.cpio.gz"}},
            {"/usr/bin/mcopy", {"-i", image, (folder_.path() / "loader.conf").string(), "::/loader/loader.conf"}},
            {"/usr/bin/mcopy", {"-i", image, (folder_.path() / "installer.conf").string(), "::/loader/entries/installer.conf"}},
            {"/usr/bin/xorriso", {"-as", "mkisofs", "-quiet", "-V", "CORVANE_INSTALLER", "-e", "efiboot.img", "-no-emul-boot",
                                  "-o", iso.string(), tree.string()}},
        };
        for (const auto& [program, arguments] : steps) {
            const auto result = platform::runProcess(program, arguments);
            ASSERT_EQ(result.exitStatus, 0) << program << ": " << result.standardError;
        }
    }
    // A blank disk in place of the test guest's.
    fs::remove(disk());
    std::ofstream(disk()).close();
    fs::resize_file(disk(), 64 << 20);

    qemu_testing::Console console;
    auto c = configuration(console);
    StorageDeviceConfiguration installer;
    installer.kind = StorageDeviceConfiguration::Kind::usbMassStorage;
    installer.attachment = DiskImageStorageDeviceAttachment::fromFile(iso, true);
    c.storageDevices.push_back(installer);
    auto machine = VirtualMachine::make(std::move(c));
    auto error = runOnMain([&](Completion done) { machine->start(done); });
    ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
    qemu_testing::ProcessorBudget budget(*machine, kBootBudget);
    ASSERT_TRUE(qemu_testing::waitUntilGuestReady(*machine, budget)) << budget.account() << ": " << console.text();
    std::cout << "the guest booted from the disc: " << budget.account() << "\n";
    std::size_t mark = console.text().size();
    console.type("echo \"CMD=$(cat /proc/cmdline)\" \"DISK=$(cat /sys/block/vda/size)\"\n");
    ASSERT_TRUE(console.waitFor("corvane.installer=1", mark)) << "booted from the disc: " << console.text().substr(mark);
    EXPECT_TRUE(console.waitFor("DISK=131072", mark)) << "the blank disk is there to install onto";

    // The disc is the controller's device, and comes off while the guest runs.
    ASSERT_EQ(machine->usbControllers().size(), 1u);
    auto controller = machine->usbControllers().front();
    ASSERT_EQ(controller->usbDevices().size(), 1u);
    auto disc = controller->usbDevices().front();
    EXPECT_EQ(disc->kind(), USBDevice::Kind::massStorage);
    const auto drives = [&] {
        std::string names;
        if (auto block = testing::askMonitor(*machine, "query-block")) {
            for (const auto& entry : *block) names += entry.value("qdev", std::string()) + " ";
        }
        return names;
    };
    EXPECT_NE(drives().find("disk1-device"), std::string::npos) << drives();
    ASSERT_FALSE(runOnMain([&](Completion done) { controller->detach(disc, done); }));
    EXPECT_TRUE(controller->usbDevices().empty());
    EXPECT_FALSE(disc->usbController());
    EXPECT_EQ(drives().find("disk1-device"), std::string::npos) << "qemu let go of the disc: " << drives();

    // A stick plugged in while it runs, and pulled again.
    const fs::path stick = folder_.path() / "stick.img";
    std::ofstream(stick) << std::string(1 << 20, 'S');
    auto plugged = makeUSBMassStorageDevice({DiskImageStorageDeviceAttachment::fromFile(stick, true)});
    error = runOnMain([&](Completion done) { controller->attach(plugged, done); });
    ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
    EXPECT_EQ(controller->usbDevices().size(), 1u);
    EXPECT_NE(drives().find("usb0-device"), std::string::npos) << drives();
    // A restored machine wouldn't have the stick: no save while it is in.
    ASSERT_FALSE(runOnMain([&](Completion done) { machine->pause(done); }));
    error = runOnMain([&](Completion done) { machine->saveState(folder_.path() / "refused.vzvmsave", done); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "The virtual machine's state can't be saved while a USB disk is attached to it.");
    EXPECT_EQ(machine->state(), State::paused);
    ASSERT_FALSE(runOnMain([&](Completion done) { machine->resume(done); }));
    ASSERT_FALSE(runOnMain([&](Completion done) { controller->detach(plugged, done); }));
    EXPECT_TRUE(controller->usbDevices().empty());
    EXPECT_EQ(drives().find("usb0-device"), std::string::npos) << drives();

    // The guest runs on.
    mark = console.text().size();
    console.type("echo still-$((6*7))\n");
    EXPECT_TRUE(console.waitFor("still-42", mark));
    EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
    EXPECT_EQ(machine->state(), State::stopped);
}

}  // namespace
}  // namespace corvane::vz
