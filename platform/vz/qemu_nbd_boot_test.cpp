// A real guest on a linked clone of our own images: a base with data and an
// overlay on top, served to qemu through the machine's NBD export. The guest
// reads the layers' bytes and a hole through /dev/vda, writes over a base
// block and into a hole; afterwards the stack holds its writes and the base
// file is as it was. Skipped, saying why, without qemu or the test guest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/diskimages/disk_image.h"
#include "platform/dispatch/queue.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vz/machine.h"
#include "platform/vz/qemu_test_support.h"
#include "platform/vz/vz_testing.h"

namespace corvane::vz {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = VirtualMachineState;
using qemu_testing::runOnMain;

constexpr std::uint64_t kBlockSize = 4096, kBlocks = 256;  // 1 MiB: 2048 sectors of 512 bytes

std::string fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A block that starts with `text` and is `fill` after it.
std::vector<std::uint8_t> block(const std::string& text, char fill)
{
    std::vector<std::uint8_t> bytes(kBlockSize, static_cast<std::uint8_t>(fill));
    std::copy(text.begin(), text.end(), bytes.begin());
    return bytes;
}

std::string readBlock(const platform::DiskImageStack& stack, std::uint64_t index)
{
    std::vector<std::uint8_t> bytes(kBlockSize);
    stack.readBlock(index, bytes);
    return std::string(bytes.begin(), bytes.end());
}

class QEMUNBDBootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::reset();
        if (const auto why = qemu_testing::whyTheGuestCantBoot()) GTEST_SKIP() << *why;
    }
    void TearDown() override { testing::reset(); }

    corvane::testing::TempDir folder_;
    qemu_testing::Console console_;
};

TEST_F(QEMUNBDBootTest, AGuestReadsAndWritesALinkedCloneThroughTheNBDExport)
{
    const fs::path base = folder_.path() / "base.asif", clone = folder_.path() / "clone.asif";
    {
        auto image = platform::DiskImage::create(base, kBlocks, kBlockSize);
        image->writeBlock(0, block("CORVANE-BASE-0", '.'));
        image->writeBlock(10, block("CORVANE-BASE-A", '.'));
        image->flush();
    }
    {
        // The clone's own data from before the boot: a block of its own, and
        // one that hides the base's.
        auto overlay = platform::DiskImageStack::open({base}, false).createOverlay(clone);
        overlay->writeBlock(1, block("CORVANE-CLONE1", '-'));
        overlay->writeBlock(10, block("CORVANE-CLONEA", '-'));
        overlay->flush();
    }
    const std::string baseBefore = fileBytes(base);

    testing::setGuestProfile("", qemu_testing::testGuestProfile());
    VirtualMachineConfiguration c;
    c.cpuCount = 2;
    c.memorySize = 512ull << 20;
    c.label = "NBD guest";
    c.vmID = "6D1D3F2A-0000-4000-8000-0000000000D1";
    c.bootLoader = BootLoader{};
    c.platform = PlatformConfiguration{GenericPlatformConfiguration{}, std::nullopt};
    c.serialPorts.push_back(console_.serialPort());
    StorageDeviceConfiguration disk;
    disk.attachment = DiskImageStorageDeviceAttachment::fromStack(
        std::make_shared<platform::DiskImageStack>(platform::DiskImageStack::open({base, clone}, true)));
    c.storageDevices.push_back(disk);

    // The engine's run folder (and the export's socket in it) under the test's folder.
    const fs::path temporary = folder_.path() / "tmp";
    fs::create_directories(temporary);
    const char* oldTemporary = std::getenv("TMPDIR");
    const std::string keptTemporary = oldTemporary ? oldTemporary : "";
    ::setenv("TMPDIR", temporary.c_str(), 1);
    {
        auto machine = VirtualMachine::make(std::move(c));
        auto watcher = std::make_shared<qemu_testing::EndWatcher>();
        machine->setDelegate(watcher);
        const auto began = std::chrono::steady_clock::now();
        auto error = runOnMain([&](Completion done) { machine->start(done); });
        if (oldTemporary) ::setenv("TMPDIR", keptTemporary.c_str(), 1);
        else ::unsetenv("TMPDIR");
        ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
        ASSERT_EQ(machine->state(), State::running);
        qemu_testing::ProcessorBudget budget(*machine, qemu_testing::kDirectBootBudget);
        ASSERT_TRUE(qemu_testing::waitUntilGuestReady(*machine, budget)) << budget.account() << ": " << console_.text();
        std::cout << "the guest booted: " << budget.account() << "\n";
        std::cout << "booted in " << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s\n";

        // The clone is the running machine's: a second writer is refused.
        try {
            platform::DiskImage::open(clone, platform::DiskImageAccess::readWrite);
            ADD_FAILURE() << "the clone opened for writing while the guest runs";
        } catch (const platform::DiskImageKitError& refused) {
            EXPECT_TRUE(refused.is(platform::DiskImageErrorCode::busy)) << refused.what();
        }

        // What the guest reads: each marker printed after "=" so that the
        // typed line's echo never holds the expected text.
        std::size_t mark = console_.text().size();
        console_.type("r() { dd if=/dev/vda bs=4096 skip=$1 count=1 2>/dev/null | head -c 14; }; "
                      "echo \"SIZE=$(cat /sys/block/vda/size)\" \"B0=$(r 0)\" \"B1=$(r 1)\" \"B10=$(r 10)\" "
                      "\"HOLE=$(dd if=/dev/vda bs=4096 skip=5 count=1 2>/dev/null | tr -d '\\000' | wc -c)\" END=$((6*7))\n");
        ASSERT_TRUE(console_.waitFor("END=42", mark)) << console_.text().substr(mark);
        const std::string reads = console_.text().substr(mark);
        EXPECT_NE(reads.find("SIZE=2048"), std::string::npos) << reads;
        EXPECT_NE(reads.find("B0=CORVANE-BASE-0"), std::string::npos) << "a block of the base: " << reads;
        EXPECT_NE(reads.find("B1=CORVANE-CLONE1"), std::string::npos) << "a block of the clone: " << reads;
        EXPECT_NE(reads.find("B10=CORVANE-CLONEA"), std::string::npos) << "the clone's block over the base's: " << reads;
        EXPECT_NE(reads.find("HOLE=0"), std::string::npos) << "a hole reads zeros: " << reads;

        // The guest writes over the start of a base block and into a hole,
        // syncs, and reads the hole's new bytes back from the disk.
        mark = console_.text().size();
        console_.type("printf GUEST | dd of=/dev/vda bs=1 seek=0 conv=notrunc 2>/dev/null; "
                      "printf 'GUEST-WROTE-%s' $((40+2)) | dd of=/dev/vda bs=4096 seek=20 conv=notrunc 2>/dev/null; "
                      "sync; echo 3 > /proc/sys/vm/drop_caches; echo \"B20=$(r 20)\" WROTE=$((6*7))\n");
        ASSERT_TRUE(console_.waitFor("WROTE=42", mark)) << console_.text().substr(mark);
        EXPECT_NE(console_.text().find("B20=GUEST-WROTE-42", mark), std::string::npos) << console_.text().substr(mark);
        // The guest's sync flushed the export: the clone's file holds the
        // bytes while the guest still runs (a read-only open takes no lock).
        {
            auto running = platform::DiskImageStack::open({base, clone}, false);
            EXPECT_EQ(readBlock(running, 20).substr(0, 14), "GUEST-WROTE-42");
        }

        // The power button: the guest syncs and powers off, qemu ends, the export with it.
        dispatch::Queue::main().post([&] { machine->requestStop(); });
        dispatch::runMainLoopUntil([&] { return machine->state() == State::stopped || machine->state() == State::error; }, 60s);
        EXPECT_EQ(machine->state(), State::stopped);
        EXPECT_FALSE(watcher->failure) << (watcher->failure ? watcher->failure->what() : "");
        if (machine->state() != State::stopped) {
            EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
        }
        std::cout << "the guest's life took " << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s\n";
    }
    EXPECT_TRUE(fs::is_empty(temporary)) << "the run folder and its socket outlived qemu";

    // The base is byte for byte what it was; the clone holds the guest's writes.
    EXPECT_EQ(fileBytes(base), baseBefore) << "the base was written";
    auto stack = platform::DiskImageStack::open({base, clone}, false);
    std::string expected0(kBlockSize, '.');
    expected0.replace(0, 14, "GUESTNE-BASE-0");
    EXPECT_EQ(readBlock(stack, 0), expected0) << "the guest's bytes over the base's, the rest of the block kept";
    EXPECT_EQ(readBlock(stack, 20), std::string("GUEST-WROTE-42") + std::string(kBlockSize - 14, '\0'));
    EXPECT_EQ(readBlock(stack, 1).substr(0, 14), "CORVANE-CLONE1");
    EXPECT_EQ(readBlock(stack, 10).substr(0, 14), "CORVANE-CLONEA");
    EXPECT_EQ(readBlock(stack, 5), std::string(kBlockSize, '\0'));
    auto top = platform::DiskImage::open(clone, platform::DiskImageAccess::readOnly);
    EXPECT_TRUE(top->isBlockAllocated(0)) << "the written base block was copied up into the clone";
    EXPECT_TRUE(top->isBlockAllocated(20));
    // Holes stay holes: what the guest only read was never stored.
    EXPECT_FALSE(top->isBlockAllocated(5));
    EXPECT_FALSE(top->isBlockAllocated(kBlocks - 1));
}

}  // namespace
}  // namespace corvane::vz
