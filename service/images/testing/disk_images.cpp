/*
 * Makes and reads back disk images for tests, partly through the QEMU command-line tools and
 * partly through the platform's own image classes. Other helpers swap the diskutil entry in the
 * tool table, read an attached disk through its raw device and measure how many bytes a piece of
 * work wrote. Failures of the QEMU tools and of raw device reads are reported as GoogleTest
 * failures.
 */
#include "service/images/testing/disk_images.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/diskimages/disk_image.h"
#include "platform/diskimages/raw_device.h"
#include "platform/foundation/tools.h"

namespace corvane::service::image_testing {

namespace fs = std::filesystem;

namespace {
std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) text += " " + argument;
    return text;
}
}  // namespace

void qemuImg(const std::vector<std::string>& arguments) {
    const auto result = platform::runProcess("/usr/bin/qemu-img", arguments);
    // ASSERT_EQ returns from this helper only; the calling test runs on unless it checks for a
    // fatal failure itself.
    ASSERT_EQ(result.exitStatus, 0) << "qemu-img" << joined(arguments) << ": " << result.standardError;
}

void qemuIO(const fs::path& image, const std::string& command) {
    const auto result = platform::runProcess("/usr/bin/qemu-io", {"-f", "qcow2", "-c", command, image.string()});
    ASSERT_EQ(result.exitStatus, 0) << "qemu-io " << command << ": " << result.standardError;
}

std::string readWholeFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    // Setting the lowest bit makes every byte odd, so none is zero and no stretch can pass for an
    // empty block.
    for (auto& byte : bytes) byte = static_cast<char>(generator() | 1);
    return bytes;
}

DiskutilHome::DiskutilHome() {
    platform::setToolOverride("/usr/sbin/diskutil",
                              corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/diskutil");
}

DiskutilHome::~DiskutilHome() { platform::setToolOverride("/usr/sbin/diskutil", {}); }

fs::path DiskutilHome::attachments() const { return platform::diskAttachmentsDirectory(); }

void DiskutilHome::useDiskutilScript(const std::string& body) {
    const fs::path script = folder() / "diskutil-script";
    // The stream is a temporary that closes at the end of this statement, so the script is fully
    // written before it is made executable and used.
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    platform::setToolOverride("/usr/sbin/diskutil", script);
}

void makeImage(const fs::path& file, std::uint64_t size, std::uint32_t blockSize, const std::string& content,
               std::uint64_t at) {
    // The division rounds down, so size should be a multiple of blockSize: 1,000 bytes in 512-byte
    // blocks would give one block.
    auto image = platform::DiskImage::create(file, size / blockSize, blockSize);
    if (!content.empty())
        image->write(at, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    image->flush();
}

std::string imageContent(const std::vector<fs::path>& layers) {
    auto stack = platform::DiskImageStack::open(layers, false);
    std::string bytes(stack.size(), '\0');
    stack.read(0, {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
    return bytes;
}

std::string deviceContent(const std::string& name) {
    const auto disk = platform::attachedDisk(name);
    if (!disk) {
        // ADD_FAILURE is used because the ASSERT macros need a function returning void; the caller
        // gets an empty string.
        ADD_FAILURE() << name << " isn't attached";
        return {};
    }
    const int fd = platform::rawDeviceOpen("/dev/r" + name, O_RDONLY);
    if (fd < 0) {
        ADD_FAILURE() << "can't open /dev/r" << name;
        return {};
    }
    std::string bytes(disk->size, '\0');
    const ssize_t read = platform::rawDeviceRead(fd, bytes.data(), bytes.size(), 0);
    platform::rawDeviceClose(fd);
    EXPECT_EQ(read, static_cast<ssize_t>(bytes.size()));
    return bytes;
}

namespace {
std::uint64_t handedSoFar() {
    std::FILE* file = std::fopen("/proc/self/io", "re");
    if (!file) return 0;
    char name[64];
    unsigned long long value = 0, handed = 0;
    // Each line has the form "wchar: 4096". The width 63 leaves room for the terminator in name,
    // and the newline in the format skips to the next line.
    while (std::fscanf(file, "%63[^:]: %llu\n", name, &value) == 2)
        if (std::string(name) == "wchar") handed = value;
    std::fclose(file);
    return handed;
}
}  // namespace

// The counter only grows, so the difference is the work's share: 5,000 before and 9,096 after give
// 4,096. If the counter can't be read both times, the result is 0.
std::uint64_t bytesHandedToWrites(const std::function<void()>& work) {
    const std::uint64_t before = handedSoFar();
    work();
    return handedSoFar() - before;
}

}  // namespace corvane::service::image_testing
