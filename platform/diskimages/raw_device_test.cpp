// The raw devices of attached disks, in this process: what they read and
// write is the attachment's stack itself.
#include "platform/diskimages/raw_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/diskimages/disk_image.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string readImage(const fs::path& image, std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    DiskImage::open(image, DiskImageAccess::readOnly)
        ->read(offset, {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
    return bytes;
}

std::string readDevice(int fd, std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    const ssize_t n = rawDeviceRead(fd, bytes.data(), length, offset);
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
}

// Whether the device file holds any data: a device that only stands for
// the disk holds none.
bool deviceFileHoldsData(const std::string& name) {
    const int fd = ::open((diskAttachmentsDirectory() / ("r" + name)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool data = ::lseek(fd, 0, SEEK_DATA) >= 0;
    ::close(fd);
    return data;
}

struct RawDeviceTest : ::testing::Test {
    corvane::testing::TempHome home;
    fs::path at(const std::string& name) const { return home.home() / name; }
};

TEST_F(RawDeviceTest, AReadWriteDiskWritesStraightIntoItsImage) {
    {
        auto image = DiskImage::create(at("disk.asif"), 16, 4096);
        image->write(2 * 4096, bytesOf(std::string(4096, 'h')));  // held before the attach
    }
    const std::string name = attachDiskImage(at("disk.asif"), {}, false);
    const int writer = rawDeviceOpen("/dev/r" + name, O_WRONLY);
    ASSERT_GE(writer, 0);
    const std::string data(4096, 'd'), zeros(4096, '\0');
    EXPECT_EQ(rawDeviceWrite(writer, data.data(), 4096, 0), 4096);
    EXPECT_EQ(rawDeviceWrite(writer, zeros.data(), 4096, 4096), 4096);      // not held: stays a hole
    EXPECT_EQ(rawDeviceWrite(writer, zeros.data(), 4096, 2 * 4096), 4096);  // held: cleared
    EXPECT_FALSE(deviceFileHoldsData(name));
    // In the image before any eject, and seen by another descriptor of the disk.
    EXPECT_TRUE(readImage(at("disk.asif"), 0, 4096) == data);
    const int reader = rawDeviceOpen("/dev/r" + name, O_RDONLY);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(readDevice(reader, 0, 3 * 4096) == data + zeros + zeros);
    // The image is the disk's while it is open here: no other writer.
    try {
        DiskImage::open(at("disk.asif"), DiskImageAccess::readWrite);
        ADD_FAILURE() << "a second writer opened the image";
    } catch (const DiskImageKitError& error) {
        EXPECT_TRUE(error.is(DiskImageErrorCode::busy)) << error.what();
    }
    // A write-only descriptor reads nothing, and the disk ends where it ends.
    errno = 0;
    EXPECT_EQ(rawDeviceRead(writer, nullptr, 0, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(rawDeviceWrite(reader, data.data(), 4096, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(rawDeviceWrite(writer, data.data(), 4096, 16 * 4096), -1);
    EXPECT_EQ(errno, ENOSPC);
    const std::string two = data + data;
    EXPECT_EQ(rawDeviceWrite(writer, two.data(), two.size(), 15 * 4096), 4096);
    EXPECT_TRUE(readDevice(reader, 15 * 4096, 8192) == data);
    EXPECT_EQ(rawDeviceFullSync(writer), 0);
    EXPECT_EQ(rawDeviceClose(reader), 0);
    EXPECT_EQ(rawDeviceClose(writer), 0);
    ejectDisk(name, false);

    EXPECT_FALSE(attachedDisk(name));
    EXPECT_TRUE(readImage(at("disk.asif"), 0, 16 * 4096) == data + std::string(14 * 4096, '\0') + data);
    std::vector<std::uint64_t> held;
    DiskImage::open(at("disk.asif"), DiskImageAccess::readOnly)->forEachAllocatedBlock([&](std::uint64_t b) {
        held.push_back(b);
    });
    EXPECT_EQ(held, (std::vector<std::uint64_t>{0, 2, 15}));
    // Closed and ejected, the image is free for the next writer.
    EXPECT_NO_THROW(DiskImage::open(at("disk.asif"), DiskImageAccess::readWrite));
}

TEST_F(RawDeviceTest, AReadOnlyDiskReadsItsStackAndTellsWhereDataLies) {
    {
        auto base = DiskImage::create(at("base.asif"), 64, 512);
        base->write(0, bytesOf(std::string(1024, 'b')));
        base->write(40 * 512, bytesOf(std::string(512, 'c')));
    }
    {
        auto stack = DiskImageStack::open({at("base.asif")}, false);
        stack.createOverlay(at("top.asif"))->write(512, bytesOf(std::string(512, 't')));
        auto top = DiskImage::open(at("top.asif"), DiskImageAccess::readWrite);
        top->write(20 * 512, bytesOf(std::string(512, 'u')));
    }
    const std::string name = attachDiskImage(at("base.asif"), {at("top.asif")}, true);
    EXPECT_FALSE(deviceFileHoldsData(name));
    errno = 0;
    EXPECT_EQ(rawDeviceOpen("/dev/r" + name, O_WRONLY), -1);
    EXPECT_EQ(errno, EROFS);
    const int fd = rawDeviceOpen("/dev/r" + name, O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string expected(64 * 512, '\0');
    expected.replace(0, 512, std::string(512, 'b'));
    expected.replace(512, 512, std::string(512, 't'));
    expected.replace(20 * 512, 512, std::string(512, 'u'));
    expected.replace(40 * 512, 512, std::string(512, 'c'));
    EXPECT_TRUE(readDevice(fd, 0, 64 * 512) == expected);
    EXPECT_TRUE(readDevice(fd, 63 * 512, 4096) == std::string(512, '\0'));  // cut short at the end
    EXPECT_EQ(readDevice(fd, 64 * 512, 512), "");

    const struct {
        std::uint64_t from, next;
    } cases[] = {{0, 0}, {700, 700}, {1024, 20 * 512}, {21 * 512, 40 * 512}, {41 * 512, 64 * 512}, {99999, 99999}};
    for (const auto& c : cases) EXPECT_EQ(rawDeviceNextData(fd, c.from), c.next) << c.from;

    EXPECT_EQ(rawDeviceClose(fd), 0);
    ejectDisk(name, false);
    EXPECT_FALSE(attachedDisk(name));
}

// Bytes this thread has read from files so far.
std::uint64_t bytesReadByThisThread() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return std::numeric_limits<std::uint64_t>::max();
}

TEST_F(RawDeviceTest, AWalkOverTheDataReadsAnEmptyWrittenOutMapAboutOnce) {
    // 8 GiB with 16 MiB of data at its start under an overlay that holds
    // nothing but whose map (16 MiB) is written out with zeros, so its
    // file has no holes to skip.
    constexpr std::uint64_t kChunk = 1 << 20;
    constexpr std::uint64_t kBlocks = (8ull << 30) / 4096;
    constexpr std::uint64_t kMapBytes = kBlocks * 8;
    {
        auto base = DiskImage::create(at("base.asif"), kBlocks, 4096);
        for (std::uint64_t i = 0; i < 16; ++i) base->write(i * 2 * kChunk, bytesOf(std::string(kChunk, 'b')));
        auto stack = DiskImageStack::open({at("base.asif")}, false);
        (void)stack.createOverlay(at("top.asif"));
    }
    {
        std::fstream top(at("top.asif"), std::ios::in | std::ios::out | std::ios::binary);
        const std::string zeros(kMapBytes, '\0');
        top.seekp(4096);  // the map follows the header
        top.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        ASSERT_TRUE(top.good());
    }
    const std::string name = attachDiskImage(at("base.asif"), {at("top.asif")}, true);
    const int fd = rawDeviceOpen("/dev/r" + name, O_RDONLY);
    ASSERT_GE(fd, 0);

    // As the flattener walks: asked again whenever a chunk reaches the
    // place data was last said to lie.
    const std::uint64_t size = kBlocks * 4096;
    const std::uint64_t before = bytesReadByThisThread();
    std::vector<std::uint64_t> dataChunks;
    std::uint64_t next = rawDeviceNextData(fd, 0).value_or(0);
    for (std::uint64_t offset = 0; offset < size; offset += kChunk) {
        if (next < offset + kChunk && next < size) next = rawDeviceNextData(fd, offset).value_or(offset);
        if (next < offset + kChunk) dataChunks.push_back(offset / kChunk);
    }
    const std::uint64_t read = bytesReadByThisThread() - before;

    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 0; i < 16; ++i) expected.push_back(i * 2);
    EXPECT_EQ(dataChunks, expected);
    // Each question read the overlay's map from there to its end again:
    // about 16 MiB for each of 32 questions.
    EXPECT_LE(read, 2 * kMapBytes) << read << " bytes read";

    EXPECT_EQ(rawDeviceClose(fd), 0);
    ejectDisk(name, false);
}

}  // namespace
}  // namespace corvane::platform
