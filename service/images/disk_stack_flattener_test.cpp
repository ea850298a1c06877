/*
 * Flattens small layered disks made on the spot and compares the new image with the stack's own
 * content or with a string of the expected bytes. The fixture builds a two-layer disk and lists
 * what a run may leave behind, so success and failure can both be checked for leftovers. Further
 * checks pin the bytes written, the blocks stored, the progress calls and the errors for an empty
 * list, an existing output and a disk that ends early.
 */
#include "service/images/disk_stack_flattener.h"

#include <gtest/gtest.h>

#include "platform/diskimages/disk_image.h"
#include "service/images/testing/disk_images.h"
#include "service/images/testing/image_test_files.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using image_testing::errorText;
using image_testing::imageContent;
using image_testing::makeImage;
using image_testing::noise;

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct FlattenerTest : ::testing::Test {
    image_testing::DiskutilHome home;
    fs::path at(const std::string& name) const { return home.folder() / name; }
    // Lists working files in the home folder and entries for attached disks; both should be gone
    // after a run, whether it succeeded or threw. A missing attachments directory counts as
    // holding nothing.
    std::vector<std::string> hidden() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(home.folder()))
            if (entry.path().filename().string().starts_with(".flattening-"))
                names.push_back(entry.path().filename().string());
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(home.attachments(), error))
            if (!entry.path().filename().string().starts_with(".")) names.push_back(entry.path().string());
        return names;
    }
    // base (data at 0 and 3 MiB) and an overlay over it writing 1 MiB + 10.
    std::vector<fs::path> twoLayers(std::uint32_t blockSize) {
        // With 512-byte blocks the overlay's block of t starts at 1048576 + 512 = 1049088. Of the
        // five 1 MiB chunks, 0, 1 and 3 then hold data, and 2 and 4 are holes.
        makeImage(at("base.asif"), 5 << 20, blockSize, noise(5000, 1), 0);
        // The writable image is a temporary that ends with this statement, before the stack opens
        // the same file.
        platform::DiskImage::open(at("base.asif"), platform::DiskImageAccess::readWrite)
            ->write(3 << 20, bytesOf(noise(4096, 2)));
        auto stack = platform::DiskImageStack::open({at("base.asif")}, false);
        stack.createOverlay(at("top.asif"))->write((1 << 20) + blockSize, bytesOf(std::string(blockSize, 't')));
        return {at("base.asif"), at("top.asif")};
    }
};

TEST_F(FlattenerTest, NoLayersIsRefusedBeforeAnything) {
    EXPECT_EQ(errorText([&] { DiskStackFlattener::flatten({}, at("out.asif"), {}); }), "There is no disk to flatten.");
    EXPECT_EQ(errorText([&] { DiskStackFlattener::stackGeometry({}); }), "There is no disk to flatten.");
    EXPECT_TRUE(hidden().empty());
}

TEST_F(FlattenerTest, TwoLayersBecomeOneSparseImage) {
    const auto layers = twoLayers(512);
    const std::string expected = imageContent(layers);
    std::vector<std::pair<std::string, double>> progress;
    const auto result = DiskStackFlattener::flatten(layers, at("flat.asif"), [&](const std::string& phase, double f) {
        progress.emplace_back(phase, f);
    });
    EXPECT_EQ(result.size, 5u << 20);
    // The layers were given 5,000 + 512 + 4,096 bytes, but a chunk counts whole as soon as one
    // byte in it isn't zero.
    EXPECT_EQ(result.dataWritten, 3u << 20);  // chunks 0, 1 and 3
    EXPECT_EQ(imageContent({at("flat.asif")}), expected);
    const auto flat = platform::DiskImage::open(at("flat.asif"), platform::DiskImageAccess::readOnly);
    EXPECT_EQ(flat->blockSize(), 512u);
    // Each of the five chunks moves the percentage by 20, so each makes a call, the two holes
    // included.
    ASSERT_EQ(progress.size(), 5u);
    EXPECT_EQ(progress.front(), (std::pair<std::string, double>{"Copying the disk", 0.2}));
    EXPECT_EQ(progress.back().second, 1.0);
    EXPECT_TRUE(hidden().empty());
}

TEST_F(FlattenerTest, OneLayerAndFourKiBBlocks) {
    // The size isn't a multiple of 1 MiB: two full chunks, both holes, then one of 12,288 bytes.
    // The 10,000 bytes of noise need three 4,096-byte blocks, which is all the new image may
    // store.
    makeImage(at("only.asif"), (2 << 20) + 4096 * 3, 4096, noise(10000, 3), (2 << 20));
    const auto result = DiskStackFlattener::flatten({at("only.asif")}, at("flat.asif"), {});
    EXPECT_EQ(result.size, (2u << 20) + 4096 * 3);
    EXPECT_EQ(result.dataWritten, 4096u * 3);  // the short last chunk
    EXPECT_EQ(imageContent({at("flat.asif")}), imageContent({at("only.asif")}));
    EXPECT_EQ(platform::DiskImage::open(at("flat.asif"), platform::DiskImageAccess::readOnly)->blockSize(), 4096u);
    EXPECT_EQ(platform::DiskImage::open(at("flat.asif"), platform::DiskImageAccess::readOnly)->allocatedBlockCount(),
              3u);
}

TEST_F(FlattenerTest, EachByteOfDataIsWrittenOnce) {
    // 3 MiB in the base and 1 MiB in the overlay, spread over a 64 MiB disk.
    const std::string data = noise(4 << 20, 8);
    // The pieces start at 0, 30 MiB and 60 MiB and fill whole chunks, so dataWritten can equal the
    // data's length exactly; data off the chunk grid would count for more.
    makeImage(at("base.asif"), 64 << 20, 4096, data.substr(0, 2 << 20), 0);
    platform::DiskImage::open(at("base.asif"), platform::DiskImageAccess::readWrite)
        ->write(30 << 20, bytesOf(data.substr(2 << 20, 1 << 20)));
    {
        auto stack = platform::DiskImageStack::open({at("base.asif")}, false);
        stack.createOverlay(at("top.asif"))->write(60 << 20, bytesOf(data.substr(3 << 20)));
    }
    const std::vector<fs::path> layers{at("base.asif"), at("top.asif")};
    DiskStackFlattener::Result result;
    const std::uint64_t handed = image_testing::bytesHandedToWrites(
        [&] { result = DiskStackFlattener::flatten(layers, at("flat.asif"), {}); });
    EXPECT_EQ(result.dataWritten, data.size());
    // The data once, beside the new image's header and map, the attachment
    // records and diskutil's output.
    EXPECT_GE(handed, data.size());
    // The margin is smaller than one chunk, so writing even a single chunk twice would fail here.
    EXPECT_LE(handed, data.size() + (256 << 10));
    EXPECT_TRUE(imageContent({at("flat.asif")}) == imageContent(layers));
    EXPECT_EQ(platform::DiskImage::open(at("flat.asif"), platform::DiskImageAccess::readOnly)->allocatedBlockCount(),
              1024u);
    EXPECT_TRUE(hidden().empty());
}

// Data across the 1 MiB chunks' boundaries, whole chunks of holes before
// and after it: each chunk with a byte of data counts whole, but the new
// image stores only the blocks holding data, and its first and last blocks
// stay holes.
TEST_F(FlattenerTest, DataAcrossChunkBoundariesKeepsTheHolesAroundIt) {
    const std::string below = noise(8192, 11), above = noise(1024, 12);
    // 2 MiB / 4096 = 512, so starting one block lower puts the data on both sides of the line
    // between chunks 1 and 2.
    makeImage(at("base.asif"), 6 << 20, 4096, below, (2 << 20) - 4096);  // blocks 511 and 512
    {
        auto stack = platform::DiskImageStack::open({at("base.asif")}, false);
        // 512 bytes fall on each side of 4 MiB. They fill an eighth of each block, and the rest of
        // both must still read as the base's zeros.
        stack.createOverlay(at("top.asif"))->write((4 << 20) - 512, bytesOf(above));  // blocks 1023 and 1024
    }
    const std::vector<fs::path> layers{at("base.asif"), at("top.asif")};
    const auto result = DiskStackFlattener::flatten(layers, at("flat.asif"), {});
    EXPECT_EQ(result.dataWritten, 4u << 20);  // chunks 1 to 4
    std::string expected(6 << 20, '\0');
    expected.replace((2 << 20) - 4096, below.size(), below);
    expected.replace((4 << 20) - 512, above.size(), above);
    EXPECT_TRUE(imageContent({at("flat.asif")}) == expected);
    std::vector<std::uint64_t> held;
    platform::DiskImage::open(at("flat.asif"), platform::DiskImageAccess::readOnly)
        ->forEachAllocatedBlock([&](std::uint64_t block) { held.push_back(block); });
    // Four chunks, or 1,024 blocks, went to the sink, but the zero blocks within them must not be
    // allocated.
    EXPECT_EQ(held, (std::vector<std::uint64_t>{511, 512, 1023, 1024}));
    EXPECT_TRUE(hidden().empty());
}

// With size 0 the copy loop and its division by size are skipped, but the finish, the check and
// the rename still run, so the output file appears.
TEST_F(FlattenerTest, AnEmptyDiskMakesNoProgressCall) {
    makeImage(at("empty.asif"), 0, 512);
    int calls = 0;
    const auto result =
        DiskStackFlattener::flatten({at("empty.asif")}, at("flat.asif"), [&](const std::string&, double) { ++calls; });
    EXPECT_EQ(result.size, 0u);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(fs::exists(at("flat.asif")));
}

// The clash shows up at the rename, after the whole copy, so a complete working image has to be
// removed while the existing file keeps its content.
TEST_F(FlattenerTest, AnExistingOutputFailsTheMove) {
    const auto layers = twoLayers(4096);
    image_testing::writeFile(at("flat.asif"), "keep");
    const std::string failure = errorText([&] { DiskStackFlattener::flatten(layers, at("flat.asif"), {}); });
    EXPECT_NE(failure.find("File exists"), std::string::npos) << failure;
    EXPECT_EQ(image_testing::readWholeFile(at("flat.asif")), "keep");
    EXPECT_TRUE(hidden().empty());
}

TEST_F(FlattenerTest, AStackThatEndsEarlyIsAReadFailure) {
    const auto layers = twoLayers(512);
    const fs::path real = corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/diskutil";
    // The read-only attach's disk is cut to 2 MiB and 512 bytes after it is made.
    const std::string root = home.attachments().string();
    // Runs the real tool, passes on its output, and edits the attachment's record if --readOnly
    // was given. The sink's attach is writable, so the stack's disk alone shrinks. The sed pattern
    // wants digits right before the closing tag and so passes over slice names.
    home.useDiskutilScript("out=$('" + real.string() + "' \"$@\") || exit 1; echo \"$out\"; case \"$*\" in *--readOnly*)"
                           " dev=$(echo \"$out\" | sed -n 's|.*<string>/dev/\\(disk[0-9]*\\)</string>.*|\\1|p');"
                           " sed -i 's/\"size\":[0-9]*/\"size\":2097664/' '" + root + "'/$dev.json;; esac");
    // 2097664 is 2 MiB + 512: the chunk at 2 MiB gets 512 bytes and then a read of 0, and the
    // message gives offset + got.
    EXPECT_EQ(errorText([&] { DiskStackFlattener::flatten(layers, at("flat.asif"), {}); }),
              "Couldn't read the layered disk: unexpected end of disk at 2097664");
    EXPECT_FALSE(fs::exists(at("flat.asif")));
    EXPECT_TRUE(hidden().empty());
}

// The overlay adds nothing to the size: the stack is as large as its 5 MiB base.
TEST_F(FlattenerTest, GeometryIsTheStacks) {
    const auto layers = twoLayers(4096);
    const auto geometry = DiskStackFlattener::stackGeometry(layers);
    EXPECT_EQ(geometry.size, 5u << 20);
    EXPECT_EQ(geometry.blockSize, 4096u);
}

}  // namespace
}  // namespace corvane::service
