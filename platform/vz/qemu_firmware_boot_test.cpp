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

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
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

    // The agent's environment through the agent channel (the sync sentinel,
    // then HTTP), once its port is there.
    std::string askAgent(const std::string& path, std::chrono::seconds limit = 60s)
    {
        const std::string socketPath = (endpoints() / "1100").string();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                const std::string request = std::string("\xFF\x01\x02\x03\x04", 5) + "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n";
                if (::write(fd.get(), request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
                    std::string reply;
                    char buffer[4096];
                    pollfd p{fd.get(), POLLIN, 0};
                    while (::poll(&p, 1, 30000) > 0) {
                        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
                        if (n <= 0) break;
                        reply.append(buffer, static_cast<std::size_t>(n));
                        if (reply.find("\r\n\r\n") != std::string::npos && reply.find('}') != std::string::npos) break;
                    }
                    if (!reply.empty()) return reply;
                }
            }
            std::this_thread::sleep_for(200ms);
        }
        return {};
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
        ASSERT_TRUE(testing::waitUntilGuestReady(*machine, 90s)) << console.text();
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

    // A new machine of the same store reads it back; pause, save and restore
    // keep it as well.
    const fs::path saved = folder_.path() / "state.vzvmsave";
    {
        qemu_testing::Console console;
        auto machine = VirtualMachine::make(configuration(console));
        ASSERT_FALSE(runOnMain([&](Completion done) { machine->start(done); }));
        ASSERT_TRUE(testing::waitUntilGuestReady(*machine, 90s)) << console.text();
        std::size_t mark = console.text().size();
        console.type(std::string("echo \"READ=$(tail -c 10 ") + kVariable + ")\"\n");
        EXPECT_TRUE(console.waitFor("READ=corvane-42", mark)) << console.text().substr(mark);
        EXPECT_FALSE(runOnMain([&](Completion done) { machine->pause(done); }));
        auto error = runOnMain([&](Completion done) { machine->saveState(saved, done); });
        ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
        EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
    }
    {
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
        EXPECT_TRUE(console.waitFor("AGAIN=corvane-42", mark)) << console.text().substr(mark);
        // The power button ends it as the guest's own shutdown.
        dispatch::Queue::main().post([&] { machine->requestStop(); });
        dispatch::runMainLoopUntil([&] { return machine->state() == State::stopped || machine->state() == State::error; }, 60s);
        EXPECT_EQ(machine->state(), State::stopped) << console.text().substr(mark);
        EXPECT_FALSE(watcher->failure) << (watcher->failure ? watcher->failure->what() : "");
        if (machine->state() != State::stopped) EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
    }
    std::cout << "the test took " << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s\n";
}

}  // namespace
}  // namespace corvane::vz
