/*
 * Checks that a plain file with no image header can serve as the bottom layer of a disk stack.
 * Each test writes such a file into a temporary home and opens it directly or through a stack. The
 * expected bytes come from a computed pattern, so contents are compared without fixtures.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/diskimages/disk_image.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// The cast keeps the low eight bits, so values wrap: from seed 3 come 3, 10, 17, and index 37
// gives 262, stored as 6.
std::vector<std::uint8_t> bytesOf(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// The temporary stream closes at the end of its statement, so the bytes are in the file before the
// path is returned.
fs::path writeRaw(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return file;
}

class RawLayerTest : public ::testing::Test {
protected:
    corvane::testing::TempHome home_;
    // Initialized from home_, so it must stay declared after it.
    fs::path dir_ = home_.home();
};

TEST_F(RawLayerTest, ARawBottomReadsThroughAnOverlayAndIsNeverWritten) {
    const auto content = bytesOf(3 * 4096, 3);
    const fs::path raw = writeRaw(dir_ / "disk.img", content);
    const DiskImageStack base = DiskImageStack(DiskImage::openRaw(raw));
    EXPECT_EQ(base.blockSize(), 4096u);
    EXPECT_EQ(base.size(), content.size());
    // Eight blocks over a raw file of three: the stack takes the overlay's size, and blocks 3 to 7
    // have nothing beneath them.
    base.createOverlay(dir_ / "overlay.asif", 8);

    DiskImageStack stack = DiskImageStack::open({raw, dir_ / "overlay.asif"}, /*topWritable=*/true);
    EXPECT_EQ(stack.size(), 8u * 4096);
    std::vector<std::uint8_t> read(content.size());
    stack.read(0, read);
    EXPECT_EQ(read, content);

    // Seed 9 differs from the raw bytes here, which start at 73, so a read that missed the overlay
    // would fail.
    const auto written = bytesOf(100, 9);
    stack.write(4096 + 10, written);
    stack.read(4096 + 10, std::span<std::uint8_t>(read.data(), written.size()));
    EXPECT_TRUE(std::equal(written.begin(), written.end(), read.begin()));
    std::vector<std::uint8_t> past(4096);
    stack.read(5 * 4096, past);
    EXPECT_EQ(past, std::vector<std::uint8_t>(4096, 0));
    // Flushed first, so that the raw file is compared after the write has been pushed out.
    stack.flush();

    std::ifstream in(raw, std::ios::binary);
    std::vector<std::uint8_t> after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, content);
}

TEST_F(RawLayerTest, AShortLastBlockReadsPaddedWithZeros) {
    // 4796 bytes make one full block and 700 bytes of a second.
    const auto content = bytesOf(4096 + 700, 5);
    const fs::path raw = writeRaw(dir_ / "odd.img", content);
    const auto image = DiskImage::openRaw(raw);
    EXPECT_EQ(image->blockSize(), 4096u);
    EXPECT_EQ(image->blockCount(), 2u);
    std::vector<std::uint8_t> last(4096);
    image->readBlock(1, last);
    EXPECT_TRUE(std::equal(content.begin() + 4096, content.end(), last.begin()));
    EXPECT_TRUE(std::all_of(last.begin() + 700, last.end(), [](std::uint8_t b) { return b == 0; }));

    const auto sectors = writeRaw(dir_ / "sectors.img", bytesOf(3 * 512, 1));
    EXPECT_EQ(DiskImage::openRaw(sectors)->blockSize(), 512u);
}

TEST_F(RawLayerTest, OnlyTheBottomOfAStackMayBeRaw) {
    const fs::path raw = writeRaw(dir_ / "disk.img", bytesOf(4096, 1));
    // Alone, or above another layer, a raw file is no image of ours.
    EXPECT_THROW(DiskImageStack::open({raw}, false), DiskImageKitError);
    DiskImage::create(dir_ / "base.asif", 1)->flush();
    // Caught by hand because the error's code matters here, not just its type.
    try {
        DiskImageStack::open({dir_ / "base.asif", raw}, false);
        ADD_FAILURE() << "a raw file above another layer was opened";
    } catch (const DiskImageKitError& error) {
        EXPECT_TRUE(error.is(DiskImageErrorCode::notAnImage));
    }
}

}  // namespace
}  // namespace corvane::platform
