/*
 * Checks the disk image layer against real files in a temporary folder: single images, resizing,
 * stacks of overlays, damaged files, injected failures, error texts, conversion and runs of
 * blocks. The usual path is to write patterned bytes, drop the writer, reopen the file and compare
 * both the bytes and the number of blocks stored. Dropping the writer matters, because an image
 * open for writing keeps out a second writer. Damaged images are made by editing the file's bytes
 * and recomputing the header checksum. Injected failures and the conversion observer are set
 * through free functions rather than the fixture, so they are cleared after each test.
 */
#include "platform/diskimages/disk_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is (seed + 7 * i) mod 256, so pattern(4, 1) is 1, 8, 15, 22. The sequence repeats after
// 256 bytes, which makes whole blocks cut from one pattern identical to each other. Seeds that
// differ mod 256 give bytes that differ at each position, so use another seed per block where a
// test must tell blocks apart.
Bytes pattern(std::size_t length, std::uint8_t seed) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// The length of the buffer sets how much is read. A failed read throws out of here, so refusals
// can be tested by wrapping the call in failureCode.
Bytes readAt(const DiskImage& image, std::uint64_t offset, std::size_t length) {
    Bytes bytes(length);
    image.read(offset, bytes);
    return bytes;
}

Bytes readAt(const DiskImageStack& stack, std::uint64_t offset, std::size_t length) {
    Bytes bytes(length);
    stack.read(offset, bytes);
    return bytes;
}

// A file that can't be opened yields no bytes rather than an error, so a comparison with non-empty
// contents fails instead.
Bytes fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so a shorter version leaves no tail of the longer one; tests that rewrite the
// same path for several cases depend on that.
void writeFileBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs `call` and returns the error code it fails with (or -1 when it succeeds).
long failureCode(const std::function<void()>& call) {
    // Only the layer's own error type is caught; another exception leaves the test body and fails
    // it. Each refusal tested through here also has its domain and its message checked. A call
    // that succeeds unexpectedly shows up as -1 in the caller's EXPECT_EQ.
    try {
        call();
    } catch (const DiskImageKitError& error) {
        EXPECT_EQ(error.domain(), kDiskImageErrorDomain);
        EXPECT_FALSE(std::string(error.what()).empty());
        return error.code();
    }
    return -1;
}

// Turns an enumerator into the type failureCode returns, so the two can be compared directly.
long code(DiskImageErrorCode c) { return static_cast<long>(c); }

// GoogleTest builds a new fixture for each test, so each starts in its own folder and file names
// can be reused between tests.
class DiskImageTest : public ::testing::Test {
protected:
    // Both hooks outlive the fixture. A failure left waiting would strike the next test, and an
    // observer that captured a test's local variables by reference would be called after they are
    // gone.
    void TearDown() override {
        diskimage_testing::clearInjectedFailure();
        diskimage_testing::setConversionObserver(nullptr);
    }
    std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }
    corvane::testing::TempDir dir_;
};

// --- single images -----------------------------------------------------------

class BlockSizeTest : public DiskImageTest, public ::testing::WithParamInterface<std::uint32_t> {};

// With 512-byte blocks the first write covers bytes 502 to 1033: the last 10 bytes of block 0, the
// whole of block 1 and the first 10 bytes of block 2. With 4096-byte blocks it falls the same way.
TEST_P(BlockSizeTest, WritesSurviveReopenAndUnwrittenBytesReadZero) {
    const std::uint32_t bs = GetParam();
    const auto path = file("disk.asif");
    {
        auto image = DiskImage::create(path, 16, bs);
        EXPECT_EQ(image->blockSize(), bs);
        EXPECT_EQ(image->blockCount(), 16u);
        EXPECT_EQ(image->size(), 16u * bs);
        EXPECT_TRUE(image->isWritable());
        // A range that starts and ends inside blocks and spans a whole one.
        image->write(bs - 10, pattern(bs + 20, 1));
        image->write(15 * bs, pattern(bs, 2));  // the very last block
    }
    auto image = DiskImage::open(path, DiskImageAccess::readOnly);
    EXPECT_EQ(image->blockSize(), bs);
    EXPECT_EQ(image->blockCount(), 16u);
    EXPECT_EQ(readAt(*image, bs - 10, bs + 20), pattern(bs + 20, 1));
    EXPECT_EQ(readAt(*image, 15 * bs, bs), pattern(bs, 2));
    // Two kinds of zeros: block 0 is stored, because its last 10 bytes were written, so its
    // remainder has to be filled with zeros; block 5 was never written and has nothing stored.
    EXPECT_EQ(readAt(*image, 0, bs - 10), Bytes(bs - 10, 0));
    EXPECT_EQ(readAt(*image, 5 * bs, bs), Bytes(bs, 0));
    EXPECT_EQ(image->allocatedBlockCount(), 4u);  // blocks 0, 1, 2 and 15
}

// The values apply to the whole suite, so the BlockSizeTest further down, about runs keeping
// holes, runs with both sizes too. GoogleTest joins tests and values at start-up, so their order
// in the source doesn't matter.
INSTANTIATE_TEST_SUITE_P(BothBlockSizes, BlockSizeTest, ::testing::Values(512u, 4096u));

TEST_F(DiskImageTest, BlocksAreAllocatedOnFirstWriteSoTheFileStaysSparse) {
    const auto path = file("big.asif");
    const std::uint64_t tenGiB = 10ull << 30;
    // Without a third argument blocks are 4096 bytes: 10,737,418,240 / 4096 = 2,621,440 blocks.
    auto image = DiskImage::create(path, tenGiB / 4096);
    EXPECT_EQ(image->blockCount(), 2'621'440u);
    EXPECT_EQ(image->allocatedBlockCount(), 0u);

    image->write(tenGiB - 100, pattern(100, 3));  // partial write of the last block
    image->write(tenGiB - 50, pattern(10, 4));    // same block again
    EXPECT_EQ(image->allocatedBlockCount(), 1u);
    EXPECT_TRUE(image->isBlockAllocated(image->blockCount() - 1));
    EXPECT_FALSE(image->isBlockAllocated(0));
    image->flush();

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes, whatever the file system's own block size. The limit of
    // 1 MiB also covers the block map: at 8 bytes an entry, 2,621,440 entries would take 20 MiB if
    // stored in full, so the map has to be sparse as well as the data. The temporary folder must
    // be on a file system that supports holes.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20) << "a 10 GiB image with one block written";
}

TEST_F(DiskImageTest, ImageOfNoBlocksCanBeCreatedAndOpened) {
    const auto path = file("empty.asif");
    // The returned image is dropped at the end of the statement, which gives up its hold as the
    // writer; otherwise the read-write open below would fail as busy.
    DiskImage::create(path, 0);
    auto image = DiskImage::open(path, DiskImageAccess::readWrite);
    EXPECT_EQ(image->size(), 0u);
    Bytes nothing;
    // Reading no bytes at offset 0 is allowed even though 0 is already the end of this image;
    // reading one byte there is not.
    image->read(0, nothing);
    EXPECT_EQ(failureCode([&] { readAt(*image, 0, 1); }), code(DiskImageErrorCode::outOfRange));
}

TEST_F(DiskImageTest, RefusesAccessOutsideTheImageAndWrongBlockBuffers) {
    auto image = DiskImage::create(file("d.asif"), 4);
    Bytes block(4096, 1);
    // The image ends at byte 16384, so the first of these two bytes, 16383, is inside and the
    // second is not. The write is refused as a whole.
    EXPECT_EQ(failureCode([&] { image->write(4 * 4096 - 1, Bytes(2, 1)); }), code(DiskImageErrorCode::outOfRange));
    // Offset 2^64 - 2 plus 4 wraps round to 2 in 64 bits, so a bounds check that simply added the
    // two would let this write through.
    EXPECT_EQ(failureCode([&] { image->write(~0ull - 1, Bytes(4, 1)); }), code(DiskImageErrorCode::outOfRange));
    EXPECT_EQ(failureCode([&] { image->writeBlock(4, block); }), code(DiskImageErrorCode::outOfRange));
    // writeBlock takes exactly one block; a buffer of 512 bytes is refused for a 4096-byte block
    // instead of being treated as a partial write.
    EXPECT_EQ(failureCode([&] { image->writeBlock(0, Bytes(512, 1)); }), code(DiskImageErrorCode::invalidArgument));
    EXPECT_EQ(image->allocatedBlockCount(), 0u) << "a refused write allocates nothing";
}

TEST_F(DiskImageTest, CreateRefusesBadArgumentsAndNeverReplacesAFile) {
    EXPECT_EQ(failureCode([&] { DiskImage::create(file("a.asif"), 8, 1024); }),
              code(DiskImageErrorCode::unsupportedBlockSize));
    // The refused call must not leave a file behind, because create never replaces one and a
    // corrected second attempt would then fail.
    EXPECT_FALSE(std::filesystem::exists(file("a.asif")));
    EXPECT_EQ(failureCode([&] { DiskImage::create(file("b.asif"), 1ull << 40); }),
              code(DiskImageErrorCode::invalidArgument));
    EXPECT_EQ(failureCode([&] { DiskImage::create(file("no-such-folder") / "c.asif", 8); }),
              code(DiskImageErrorCode::fileNotFound));

    writeFileBytes(file("taken"), pattern(100, 9));
    // The file in the way isn't a disk image at all, and it is still neither replaced nor changed.
    EXPECT_EQ(failureCode([&] { DiskImage::create(file("taken"), 8); }), code(DiskImageErrorCode::alreadyExists));
    EXPECT_EQ(fileBytes(file("taken")), pattern(100, 9));
}

TEST_F(DiskImageTest, ReadOnlyImagesRefuseWritesAndResizes) {
    const auto path = file("d.asif");
    DiskImage::create(path, 8);
    auto image = DiskImage::open(path, DiskImageAccess::readOnly);
    EXPECT_FALSE(image->isWritable());
    EXPECT_EQ(failureCode([&] { image->write(0, Bytes(10, 1)); }), code(DiskImageErrorCode::readOnly));
    EXPECT_EQ(failureCode([&] { image->writeBlock(0, Bytes(4096, 1)); }), code(DiskImageErrorCode::readOnly));
    EXPECT_EQ(failureCode([&] { image->setBlockCount(16); }), code(DiskImageErrorCode::readOnly));
    // Opened afresh, so the count comes from the file: the refused resize didn't reach the header.
    EXPECT_EQ(DiskImage::open(path, DiskImageAccess::readOnly)->blockCount(), 8u);
}

TEST_F(DiskImageTest, OnlyOneWriterAtATime) {
    const auto path = file("d.asif");
    {
        auto writer = DiskImage::create(path, 8);
        // Both handles belong to this process, so the lock has to work between handles of one
        // process. POSIX record locks belong to the process and wouldn't refuse this on their own.
        EXPECT_EQ(failureCode([&] { DiskImage::open(path, DiskImageAccess::readWrite); }), code(DiskImageErrorCode::busy));
        EXPECT_NO_THROW(DiskImage::open(path, DiskImageAccess::readOnly));
    }
    EXPECT_NO_THROW(DiskImage::open(path, DiskImageAccess::readWrite)) << "the lock goes with the writer";
}

TEST_F(DiskImageTest, ReaderSeesBlocksAWriterAddsLater) {
    const auto path = file("d.asif");
    auto writer = DiskImage::create(path, 8);
    auto reader = DiskImage::open(path, DiskImageAccess::readOnly);
    // The reader was opened while block 3 had no data, so it can't answer from what the map held
    // at that moment; it has to notice the new entry.
    writer->write(3 * 4096, pattern(4096, 5));
    EXPECT_EQ(readAt(*reader, 3 * 4096, 4096), pattern(4096, 5));
}

// The image's block map written out with zeros, as a copy that keeps no
// holes leaves it: a scan can no longer skip its empty parts unread.
void writeOutBlockMap(const std::filesystem::path& path) {
    // The helper returns void because the ASSERT macros need that. A failed one leaves only the
    // helper, and the test that called it carries on.
    Bytes bytes = fileBytes(path);
    std::uint64_t blockSize = 0, mapUnit = 0, capacity = 0;
    // The fields are little-endian, so the loops start from the highest byte. A block size of 4096
    // is stored as 00 10 00 00 at byte 16, and reading 00, 00, 10, 00 from the back gives 0x1000.
    for (int i = 3; i >= 0; --i) blockSize = (blockSize << 8) | bytes[16 + i];
    for (int i = 7; i >= 0; --i) mapUnit = (mapUnit << 8) | bytes[40 + i];
    for (int i = 7; i >= 0; --i) capacity = (capacity << 8) | bytes[48 + i];
    // The map starts at mapUnit * blockSize and has 8 bytes an entry. For 20000 blocks of 4096
    // bytes that is at least 160,000 bytes, spread over 40 units.
    ASSERT_LE((mapUnit * blockSize + capacity * 8), bytes.size());
    // Rewriting the whole file stores every byte of it, zeros included.
    writeFileBytes(path, bytes);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Confirms that the rewritten file has no holes left. If the file system had kept some, the
    // scans in the test would no longer have to read the empty parts of the map.
    ASSERT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, bytes.size());
}

TEST_F(DiskImageTest, NextDataBlockFollowsWritesAndKeepsWithinItsBound) {
    const auto path = file("d.asif");
    // The new image lives to the end of this statement, so the file is closed before its bytes are
    // rewritten below.
    DiskImage::create(path, 20000)->writeBlock(100, pattern(4096, 1));
    writeOutBlockMap(path);
    auto image = DiskImage::open(path, DiskImageAccess::readWrite);
    // One 4096-byte unit of the map holds 512 entries, so block 100 is in the map's first unit and
    // block 5000 in its tenth, with eight empty units to cross between them.
    image->writeBlock(5000, pattern(4096, 2));
    const std::optional<std::uint64_t> none;
    // Asked again and again further on, as a reader walking the disk does.
    EXPECT_EQ(image->nextDataBlock(0), 100u);
    EXPECT_EQ(image->nextDataBlock(50), 100u);
    EXPECT_EQ(image->nextDataBlock(100), 100u);
    EXPECT_EQ(image->nextDataBlock(101, 4000), none) << "nothing before the bound";
    EXPECT_EQ(image->nextDataBlock(101, 5000), none);
    // The bound is exclusive: 5000 leaves block 5000 out, 5001 takes it in.
    EXPECT_EQ(image->nextDataBlock(101, 5001), 5000u);
    EXPECT_EQ(image->nextDataBlock(2000), 5000u);
    EXPECT_EQ(image->nextDataBlock(5001), none);
    EXPECT_EQ(image->nextDataBlock(19999), none);
    // Starting at the block count itself, one past the last block, gives "none" rather than an
    // out-of-range error, so a walk can stop there without a special case.
    EXPECT_EQ(image->nextDataBlock(20000), none);
    EXPECT_EQ(image->nextDataBlock(0, 0), none);
    EXPECT_EQ(image->nextDataBlock(0), 100u) << "asked again from further back";

    // A write shows at once, before and after what was known.
    image->writeBlock(7000, pattern(4096, 3));
    // The same question was answered with "none" above, so whatever the image remembers of that
    // scan has to give way to the write.
    EXPECT_EQ(image->nextDataBlock(5001), 7000u);
    image->writeBlocks(300, pattern(2 * 4096, 4));
    EXPECT_EQ(image->nextDataBlock(101), 300u);
    // The run filled blocks 300 and 301, so the search from 302 goes past it to block 5000.
    EXPECT_EQ(image->nextDataBlock(302), 5000u);
    // Cut off and grown again, the blocks past the cut hold no data.
    image->setBlockCount(6000);
    image->setBlockCount(20000);
    // Cutting to 6000 keeps block 5000 but drops block 7000, the only data after 5001. Growing
    // back must not revive its map entry.
    EXPECT_EQ(image->nextDataBlock(5001), none);

    // A reader sees what a writer elsewhere adds after it asked.
    auto reader = DiskImage::open(path, DiskImageAccess::readOnly);
    // Asking before the write is the point: the reader now knows that nothing follows 5001, and
    // must still find block 9000 afterwards.
    EXPECT_EQ(reader->nextDataBlock(5001), none);
    image->writeBlock(9000, pattern(4096, 5));
    EXPECT_EQ(reader->nextDataBlock(5001), 9000u);
}

TEST_F(DiskImageTest, ConcurrentWritersToDifferentBlocksKeepEveryBlock) {
    auto image = DiskImage::create(file("d.asif"), 256);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Thread t takes blocks t, t + 4, t + 8 and so on. Neighbouring blocks thus belong to
            // different threads, which store new blocks and set adjacent map entries at the same
            // time.
            for (std::uint64_t b = static_cast<std::uint64_t>(t); b < 256; b += 4)
                image->writeBlock(b, pattern(4096, static_cast<std::uint8_t>(b)));
        });
    for (auto& thread : threads) thread.join();
    // The 256 seeds are all different, so a block lost or stored in another's place can't compare
    // equal.
    for (std::uint64_t b = 0; b < 256; ++b)
        ASSERT_EQ(readAt(*image, b * 4096, 4096), pattern(4096, static_cast<std::uint8_t>(b))) << "block " << b;
}

TEST_F(DiskImageTest, MissingFileFailsToOpen) {
    EXPECT_EQ(failureCode([&] { DiskImage::open(file("none.asif"), DiskImageAccess::readOnly); }),
              code(DiskImageErrorCode::fileNotFound));
}

// --- resizing ----------------------------------------------------------------

TEST_F(DiskImageTest, GrowingKeepsDataAndShowsZerosInTheNewPart) {
    const auto path = file("d.asif");
    {
        auto image = DiskImage::create(path, 4);
        image->write(0, pattern(3 * 4096, 1));
        image->setBlockCount(6);     // the map has room for this
        image->setBlockCount(5000);  // far beyond: the map moves
        EXPECT_EQ(image->blockCount(), 5000u);
        EXPECT_EQ(readAt(*image, 0, 3 * 4096), pattern(3 * 4096, 1));
        // Block 4 came with the first growth and was never written, so it stays a hole after the
        // map has moved.
        EXPECT_EQ(readAt(*image, 4 * 4096, 4096), Bytes(4096, 0));
        image->write(4999 * 4096, pattern(4096, 2));
    }
    // Reopening finds the map through the header, so this also checks that the file records where
    // the map moved to.
    auto image = DiskImage::open(path, DiskImageAccess::readWrite);
    EXPECT_EQ(image->blockCount(), 5000u);
    EXPECT_EQ(readAt(*image, 0, 3 * 4096), pattern(3 * 4096, 1));
    EXPECT_EQ(readAt(*image, 4999 * 4096, 4096), pattern(4096, 2));
    // Blocks 0 to 2 and block 4999; the space taken by the old and new maps is not counted.
    EXPECT_EQ(image->allocatedBlockCount(), 4u);

    image->setBlockCount(20000);  // a second move
    EXPECT_EQ(readAt(*image, 4999 * 4096, 4096), pattern(4096, 2));
}

TEST_F(DiskImageTest, ShrinkingForgetsTheBlocksCutOff) {
    const auto path = file("d.asif");
    auto image = DiskImage::create(path, 8);
    image->write(0, pattern(8 * 4096, 1));
    image->setBlockCount(3);
    EXPECT_EQ(image->size(), 3u * 4096);
    EXPECT_EQ(failureCode([&] { readAt(*image, 3 * 4096, 1); }), code(DiskImageErrorCode::outOfRange));
    // Blocks 3 to 7 had data before the cut. If their map entries survived it, growing back to 8
    // would show that data again, so they have to be cleared on the way.
    image->setBlockCount(8);
    const Bytes written = pattern(8 * 4096, 1);
    EXPECT_EQ(readAt(*image, 0, 3 * 4096), Bytes(written.begin(), written.begin() + 3 * 4096));
    EXPECT_EQ(readAt(*image, 3 * 4096, 5 * 4096), Bytes(5 * 4096, 0));
    // Only blocks 0 to 2 still count; a cut block gives up its entry as well as its contents.
    EXPECT_EQ(image->allocatedBlockCount(), 3u);
}

// --- stacks ------------------------------------------------------------------

class StackTest : public DiskImageTest {
protected:
    // base: blocks 0..3 = pattern seeds 10..13; middle: block 1 = seed 21.
    void SetUp() override {
        auto base = DiskImage::create(file("base.asif"), 4);
        for (std::uint64_t b = 0; b < 4; ++b) base->writeBlock(b, pattern(4096, static_cast<std::uint8_t>(10 + b)));
        // The base is opened read-only while its writer still exists, which the lock allows. The
        // handles are all gone when SetUp returns, so the tests can open the files as they like.
        DiskImageStack below(DiskImage::open(file("base.asif"), DiskImageAccess::readOnly));
        auto middle = below.createOverlay(file("middle.asif"));
        middle->writeBlock(1, pattern(4096, 21));
    }
    // Creates top.asif as an empty overlay and then opens all three files. A test can call this
    // only once, since createOverlay refuses a file that already exists.
    DiskImageStack openStack(bool topWritable) {
        auto stack = DiskImageStack::open({file("base.asif"), file("middle.asif")}, false);
        auto top = stack.createOverlay(file("top.asif"));
        // A new overlay is open for writing; it must be let go before the file can be opened
        // read-write as the top of the new stack.
        top.reset();
        return DiskImageStack::open({file("base.asif"), file("middle.asif"), file("top.asif")}, topWritable);
    }
};

TEST_F(StackTest, ReadsFallThroughToTheHighestLayerWithTheBlock) {
    auto stack = openStack(true);
    EXPECT_EQ(stack.layers().size(), 3u);
    EXPECT_EQ(stack.size(), 4u * 4096);
    EXPECT_EQ(stack.blockSize(), 4096u);
    stack.writeBlock(2, pattern(4096, 32));

    EXPECT_EQ(readAt(stack, 0, 4096), pattern(4096, 10));  // only the base has it
    EXPECT_EQ(readAt(stack, 4096, 4096), pattern(4096, 21));  // the middle hides the base
    EXPECT_EQ(readAt(stack, 2 * 4096, 4096), pattern(4096, 32));  // the top hides both
}

TEST_F(StackTest, PartialWritesCopyTheLowerBlockUpAndLeaveLowerFilesAlone) {
    const Bytes baseBefore = fileBytes(file("base.asif"));
    const Bytes middleBefore = fileBytes(file("middle.asif"));
    {
        auto stack = openStack(true);
        // Offset 4196 lies in block 1, whose highest copy is the middle layer's, seed 21. Bytes
        // 100 to 109 change, and the other 4086 have to come up from that copy.
        stack.write(4096 + 100, Bytes(10, 0xEE));
        Bytes expected = pattern(4096, 21);
        std::fill(expected.begin() + 100, expected.begin() + 110, 0xEE);
        EXPECT_EQ(readAt(stack, 4096, 4096), expected);
        // Ten written bytes cost one whole block in the top layer, because a layer holds a block
        // completely or not at all.
        EXPECT_EQ(stack.top()->allocatedBlockCount(), 1u);
    }
    EXPECT_EQ(fileBytes(file("base.asif")), baseBefore);
    EXPECT_EQ(fileBytes(file("middle.asif")), middleBefore);
}

TEST_F(StackTest, ReadOnlyStackRefusesWrites) {
    auto stack = openStack(false);
    EXPECT_FALSE(stack.isWritable());
    EXPECT_EQ(failureCode([&] { stack.write(0, Bytes(1, 1)); }), code(DiskImageErrorCode::readOnly));
}

TEST_F(StackTest, StackingRules) {
    DiskImageStack stack(DiskImage::open(file("base.asif"), DiskImageAccess::readOnly));
    // The same file twice would write through its own lower layer.
    EXPECT_EQ(failureCode([&] { stack.stackOnTop(DiskImage::open(file("base.asif"), DiskImageAccess::readOnly)); }),
              code(DiskImageErrorCode::mismatchedLayers));
    // 32 blocks of 512 bytes make 16384 bytes, the same size as the base's 4 blocks of 4096, so
    // the block size is the only difference that can cause the refusal.
    DiskImage::create(file("small-blocks.asif"), 32, 512);
    EXPECT_EQ(failureCode([&] { stack.stackOnTop(DiskImage::open(file("small-blocks.asif"), DiskImageAccess::readOnly)); }),
              code(DiskImageErrorCode::mismatchedLayers));

    // Stacking an image opened read-write makes the stack's top writable, which sets up the
    // refusal below.
    stack.stackOnTop(DiskImage::open(file("middle.asif"), DiskImageAccess::readWrite));
    auto another = stack.createOverlay(file("another.asif"));
    another.reset();
    EXPECT_EQ(failureCode([&] { stack.stackOnTop(DiskImage::open(file("another.asif"), DiskImageAccess::readOnly)); }),
              code(DiskImageErrorCode::invalidArgument))
        << "a writable layer can't go below another";
    // The base and the middle: none of the refused calls left a layer behind.
    EXPECT_EQ(stack.layers().size(), 2u);
    EXPECT_EQ(failureCode([&] { DiskImageStack::open({}, true); }), code(DiskImageErrorCode::invalidArgument));
}

TEST_F(StackTest, OverlaysStartEmptyWithTheStacksSizeOrAGivenCount) {
    auto stack = DiskImageStack::open({file("base.asif"), file("middle.asif")}, false);
    auto same = stack.createOverlay(file("same.asif"));
    EXPECT_EQ(same->blockCount(), 4u);
    EXPECT_EQ(same->blockSize(), 4096u);
    EXPECT_TRUE(same->isWritable());
    EXPECT_EQ(same->allocatedBlockCount(), 0u);
    EXPECT_EQ(stack.layers().size(), 2u) << "creating an overlay doesn't change the stack";

    auto larger = stack.createOverlay(file("larger.asif"), 10);
    larger.reset();
    auto grown = DiskImageStack::open({file("base.asif"), file("middle.asif"), file("larger.asif")}, true);
    // The stack takes its size from its top layer, here 10 blocks over layers that have 4.
    EXPECT_EQ(grown.size(), 10u * 4096);
    EXPECT_EQ(readAt(grown, 0, 4096), pattern(4096, 10));
    // Block 9 lies beyond the end of both lower layers, so it reads as zeros instead of failing.
    EXPECT_EQ(readAt(grown, 9 * 4096, 4096), Bytes(4096, 0));

    EXPECT_EQ(failureCode([&] { stack.createOverlay(file("base.asif")); }), code(DiskImageErrorCode::alreadyExists));

    DiskImage::create(file("small.asif"), 64, 512);
    DiskImageStack smallStack(DiskImage::open(file("small.asif"), DiskImageAccess::readOnly));
    // The overlay takes its block size from the stack; the default of 4096 couldn't be stacked on
    // these 512-byte blocks.
    EXPECT_EQ(smallStack.createOverlay(file("small-overlay.asif"))->blockSize(), 512u);
}

TEST_F(StackTest, GrowingTheOverlayGrowsTheStack) {
    {
        // The stack is a temporary and is gone after this statement, while the overlay can still
        // be used and resized on its own.
        auto overlay = DiskImageStack::open({file("base.asif"), file("middle.asif")}, false).createOverlay(file("top.asif"));
        overlay->setBlockCount(8);
    }
    auto stack = DiskImageStack::open({file("base.asif"), file("middle.asif"), file("top.asif")}, true);
    EXPECT_EQ(stack.size(), 8u * 4096);
    EXPECT_EQ(readAt(stack, 4096, 4096), pattern(4096, 21));
    EXPECT_EQ(readAt(stack, 6 * 4096, 4096), Bytes(4096, 0));
    stack.write(7 * 4096, pattern(4096, 40));
    EXPECT_EQ(readAt(stack, 7 * 4096, 4096), pattern(4096, 40));
    EXPECT_EQ(DiskImage::open(file("base.asif"), DiskImageAccess::readOnly)->blockCount(), 4u);
}

TEST_F(StackTest, AnOverlayCutShortAndRegrownDoesNotShowTheLowerLayersThere) {
    {
        auto overlay = DiskImageStack::open({file("base.asif"), file("middle.asif")}, false).createOverlay(file("top.asif"));
        overlay->setBlockCount(1);
        // The overlay never held data, so before the cut blocks 1 to 3 showed the lower layers.
        // Once they have been cut off, the growth must give zeros there, as on a plain disk. The
        // overlay therefore has to record in its file that only block 0 still falls through, since
        // the check is made after reopening.
        overlay->setBlockCount(4);
    }
    auto stack = DiskImageStack::open({file("base.asif"), file("middle.asif"), file("top.asif")}, false);
    EXPECT_EQ(readAt(stack, 0, 4096), pattern(4096, 10));
    EXPECT_EQ(readAt(stack, 4096, 3 * 4096), Bytes(3 * 4096, 0));
}

// --- damaged files -----------------------------------------------------------

// The header checksum, recomputed so that a test can forge header fields.
std::uint32_t crc32(const std::uint8_t* data, std::size_t length) {
    // CRC-32 worked out bit by bit in its reflected form: it starts with all bits set and is
    // inverted at the end. It gives the same result as zlib's crc32; the digits "123456789" give
    // 0xCBF43926.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

// Writes the lowest byte first, as the header stores its numbers: 1000 becomes E8 03 00 00. The
// bytes must already reach past the field, because nothing here makes them longer.
void setU32(Bytes& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void setU64(Bytes& bytes, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The checksum covers bytes 0 to 63 and is stored at byte 64. Call this after the last change to
// those bytes; otherwise the image can be refused for its checksum and the check that a test aims
// at is never reached.
void reseal(Bytes& bytes) { setU32(bytes, 64, crc32(bytes.data(), 64)); }

// One way to spoil an intact image: `damage` edits a copy of its bytes, and `expected` is the code
// that opening the result must give, read-only and read-write alike.
struct DamageCase {
    const char* name;
    std::function<void(Bytes&)> damage;
    DiskImageErrorCode expected;
};

TEST_F(DiskImageTest, DamagedFilesFailToOpenWithAClearError) {
    const auto good = file("good.asif");
    {
        auto image = DiskImage::create(good, 16);
        image->writeBlock(0, pattern(4096, 1));
    }
    const Bytes original = fileBytes(good);
    // Bytes that don't start with the magic are "not an image"; with the magic in place, anything
    // wrong is "damaged", except a version above the known one. The intact file has its map at
    // unit 1, byte 4096. So map unit 1000 means byte 4,096,000, past the end; unit 0 is the header
    // itself; and 4096 + 8 bytes leave room for one map entry. In "huge count" the count and the
    // capacity agree, but the capacity times 8 no longer fits in 64 bits.
    const std::vector<DamageCase> cases = {
        {"empty file", [](Bytes& b) { b.clear(); }, DiskImageErrorCode::notAnImage},
        {"raw data", [](Bytes& b) { b.assign(8192, 0x41); }, DiskImageErrorCode::notAnImage},
        {"magic only", [](Bytes& b) { b.resize(8); }, DiskImageErrorCode::damaged},
        {"header cut short", [](Bytes& b) { b.resize(4000); }, DiskImageErrorCode::damaged},
        {"flipped header byte", [](Bytes& b) { b[30] ^= 0x01; }, DiskImageErrorCode::damaged},
        {"newer version", [](Bytes& b) { setU32(b, 8, 2); reseal(b); }, DiskImageErrorCode::unsupportedVersion},
        {"version 0", [](Bytes& b) { setU32(b, 8, 0); reseal(b); }, DiskImageErrorCode::damaged},
        {"odd block size", [](Bytes& b) { setU32(b, 16, 1000); reseal(b); }, DiskImageErrorCode::damaged},
        {"zero block size", [](Bytes& b) { setU32(b, 16, 0); reseal(b); }, DiskImageErrorCode::damaged},
        {"count above map", [](Bytes& b) { setU64(b, 24, 17); reseal(b); }, DiskImageErrorCode::damaged},
        {"huge count", [](Bytes& b) { setU64(b, 24, ~0ull); setU64(b, 48, ~0ull); reseal(b); }, DiskImageErrorCode::damaged},
        {"map past end", [](Bytes& b) { setU64(b, 40, 1000); reseal(b); }, DiskImageErrorCode::damaged},
        {"map in header", [](Bytes& b) { setU64(b, 40, 0); reseal(b); }, DiskImageErrorCode::damaged},
        {"map cut off", [](Bytes& b) { b.resize(4096 + 8); }, DiskImageErrorCode::damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the intact bytes, so the damage doesn't add up from one case to
        // the next.
        Bytes bytes = original;
        c.damage(bytes);
        const auto path = file("damaged.asif");
        writeFileBytes(path, bytes);
        EXPECT_EQ(failureCode([&] { DiskImage::open(path, DiskImageAccess::readOnly); }), code(c.expected));
        EXPECT_EQ(failureCode([&] { DiskImage::open(path, DiskImageAccess::readWrite); }), code(c.expected));
    }
    // A folder is refused with the same code as a file of other data, not with an error of the
    // file system.
    EXPECT_EQ(failureCode([&] { DiskImage::open(dir_.path(), DiskImageAccess::readOnly); }),
              code(DiskImageErrorCode::notAnImage));
}

TEST_F(DiskImageTest, BadMapEntriesFailTheReadInsteadOfReadingElsewhere) {
    const auto path = file("d.asif");
    {
        auto image = DiskImage::create(path, 16);
        image->writeBlock(0, pattern(4096, 1));
    }
    const Bytes original = fileBytes(path);
    // The map is unit 1 (at byte 4096); entry 1 is forged to point into the
    // map itself and past the end of the file.
    for (std::uint64_t forged : std::vector<std::uint64_t>{0, 1, 1000, ~0ull}) {
        SCOPED_TRACE(forged);
        Bytes bytes = original;
        // Entries are 8 bytes, so entry 1 is at byte 4104. An entry names a unit of the file: 1 is
        // the map, 1000 would be byte 4,096,000, and the largest value times 4096 doesn't fit in
        // 64 bits, so the range check must not be fooled by wrapping.
        setU64(bytes, 4096 + 8, forged);
        writeFileBytes(path, bytes);
        auto image = DiskImage::open(path, DiskImageAccess::readOnly);
        // Opening succeeds and block 0 still reads: a bad entry affects only the block it belongs
        // to, and only when that block is read.
        EXPECT_EQ(readAt(*image, 0, 4096), pattern(4096, 1));
        if (forged == 0) {
            EXPECT_EQ(readAt(*image, 4096, 4096), Bytes(4096, 0));  // 0 means "no data"
            continue;
        }
        EXPECT_EQ(failureCode([&] { readAt(*image, 4096, 4096); }), code(DiskImageErrorCode::damaged));
    }
}

// --- injected failures -------------------------------------------------------

TEST_F(DiskImageTest, InjectedExhaustionFailsTheChosenCallOnce) {
    const auto path = file("d.asif");
    // With no argument the very next call that can be made to fail does so, and the failure is
    // then used up.
    diskimage_testing::injectResourceExhaustion();
    try {
        DiskImage::create(path, 8);
        FAIL() << "create should fail";
    } catch (const DiskImageKitError& error) {
        EXPECT_TRUE(error.is(DiskImageErrorCode::resourcesExhausted));
        EXPECT_EQ(error.code(), 150);
        EXPECT_NE(std::string(error.what()).find("kIOReturnNoResources"), std::string::npos);
        // How callers describe an error: the domain names disk images.
        EXPECT_NE(std::string(error.domain()).find("DiskImages"), std::string::npos);
    }
    // The failed create left no file, which lets the next line create the same path.
    EXPECT_FALSE(std::filesystem::exists(path));
    auto image = DiskImage::create(path, 8);  // once only
    image.reset();

    // The argument is the number of calls to let through first: the read-only open passes, the
    // read-write open fails, and the one after that passes again.
    diskimage_testing::injectResourceExhaustion(1);  // the second call
    EXPECT_NO_THROW(DiskImage::open(path, DiskImageAccess::readOnly));
    EXPECT_EQ(failureCode([&] { DiskImage::open(path, DiskImageAccess::readWrite); }),
              code(DiskImageErrorCode::resourcesExhausted));
    EXPECT_NO_THROW(DiskImage::open(path, DiskImageAccess::readWrite));

    auto writer = DiskImage::open(path, DiskImageAccess::readWrite);
    diskimage_testing::injectResourceExhaustion();
    EXPECT_EQ(failureCode([&] { writer->setBlockCount(16); }), code(DiskImageErrorCode::resourcesExhausted));
    // The image is still usable after the failed resize and keeps its old count.
    EXPECT_EQ(writer->blockCount(), 8u);

    diskimage_testing::injectResourceExhaustion();
    diskimage_testing::clearInjectedFailure();
    // Had the failure still been waiting, this resize would have used it up and thrown.
    EXPECT_NO_THROW(writer->setBlockCount(16));
}

TEST_F(DiskImageTest, AnyErrorCanBeInjected) {
    diskimage_testing::failNextOperation(DiskImageKitError("com.example.Other", -536870210, "No resources."));
    try {
        // The file doesn't exist, yet the result isn't "file not found": the injected error is
        // raised before the layer gets that far, with its domain, code and text unchanged.
        DiskImageStack::open({file("x.asif")}, false);
        FAIL() << "open should fail";
    } catch (const DiskImageKitError& error) {
        EXPECT_EQ(error.domain(), "com.example.Other");
        EXPECT_EQ(error.code(), -536870210);
        EXPECT_STREQ(error.what(), "No resources.");
    }
}

// --- errors ------------------------------------------------------------------

TEST_F(DiskImageTest, FailuresArePlatformErrorsOfTheDiskImageDomain) {
    // `call` must fail with `code`. An empty `reason` or `suggestion` means that the error must
    // carry none, not that the check is left out.
    struct Case {
        const char* name;
        std::function<void()> call;
        DiskImageErrorCode code;
        const char* description;
        std::optional<std::string> reason;
        std::optional<std::string> suggestion;
    };
    const std::vector<Case> cases = {
        {"missing file", [&] { DiskImage::open(file("none.asif"), DiskImageAccess::readOnly); },
         DiskImageErrorCode::fileNotFound,
         "The disk image \u201cnone.asif\u201d couldn't be opened because there is no such file.",
         "No such file or directory", std::nullopt},
        {"no folder", [&] { DiskImage::create(file("no-folder") / "d.asif", 1); }, DiskImageErrorCode::fileNotFound,
         "The disk image \u201cd.asif\u201d couldn't be created because its folder doesn't exist.",
         "No such file or directory", std::nullopt},
        {"exhausted", [&] {
             // Injected inside the call, so the failure is used up by its own case and can't hit
             // one of the others.
             diskimage_testing::injectResourceExhaustion();
             DiskImage::create(file("x.asif"), 1);
         },
         DiskImageErrorCode::resourcesExhausted,
         "The disk image couldn't be attached because the system has run out of resources (kIOReturnNoResources).",
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            // The error is caught as the general Error and is still the layer's own type, so
            // callers that know only the base class get the same texts.
            EXPECT_NE(dynamic_cast<const DiskImageKitError*>(&error), nullptr);
            EXPECT_EQ(error.domain(), "com.halvorn.corvane.DiskImages.ErrorDomain");
            EXPECT_EQ(error.code(), static_cast<long>(c.code));
            EXPECT_TRUE(error.is(c.code));
            // No case in the table uses `damaged`, so this shows that is() compares codes and not
            // merely the domain.
            EXPECT_FALSE(error.is(DiskImageErrorCode::damaged));
            EXPECT_EQ(error.localizedDescription(), c.description);
            EXPECT_EQ(error.failureReason(), c.reason);
            EXPECT_EQ(error.recoverySuggestion(), c.suggestion);
            // Without a suggestion what() is the description alone; the failure reason of the
            // first two cases is not part of it.
            EXPECT_STREQ(error.what(), c.description);
        }
    }
    // A newer format says what to do next apart from what went wrong.
    DiskImage::create(file("newer.asif"), 1);
    Bytes newer = fileBytes(file("newer.asif"));
    // The version is the 32-bit number at byte 8. The header must be resealed after the change, so
    // that the version is what the open objects to.
    setU32(newer, 8, 2);
    reseal(newer);
    writeFileBytes(file("newer.asif"), newer);
    try {
        DiskImage::open(file("newer.asif"), DiskImageAccess::readOnly);
        FAIL() << "a newer image opened";
    } catch (const DiskImageKitError& error) {
        EXPECT_TRUE(error.is(DiskImageErrorCode::unsupportedVersion));
        EXPECT_EQ(error.localizedDescription(),
                  "The disk image \u201cnewer.asif\u201d was made by a newer version of Corvane.");
        EXPECT_EQ(error.recoverySuggestion(), "Update Corvane, then try again.");
        // With a suggestion, what() is the description followed by the suggestion. The log text
        // further adds the domain, the code (112 here) and the suggestion once more under its own
        // label.
        EXPECT_STREQ(error.what(),
                     "The disk image \u201cnewer.asif\u201d was made by a newer version of Corvane. "
                     "Update Corvane, then try again.");
        EXPECT_EQ(error.logDescription(),
                  "The disk image \u201cnewer.asif\u201d was made by a newer version of Corvane. "
                  "(com.halvorn.corvane.DiskImages.ErrorDomain error 112) "
                  "Suggestion: Update Corvane, then try again.");
    }
}

// --- conversion --------------------------------------------------------------

struct RawCase {
    // A raw file of `length` bytes, and the block size and block count its conversion must choose.
    std::uint64_t length;
    std::uint32_t blockSize;
    std::uint64_t blockCount;
};

TEST_F(DiskImageTest, RawImagesConvertWithTheirContentsAndSize) {
    const std::vector<RawCase> cases = {
        {1ull << 20, 4096, 256},    // a whole number of 4096-byte blocks
        {1536, 512, 3},             // only 512-byte blocks fit exactly
        {5000, 4096, 2},            // neither: rounded up, nothing lost
        {0, 4096, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const auto raw = file("raw.img");
        const auto out = file("out.asif");
        // All cases use the same destination, and a conversion refuses one that exists.
        std::filesystem::remove(out);
        {
            std::ofstream f(raw, std::ios::binary | std::ios::trunc);
        }
        // Extending the empty file fills it with zeros, so the bytes read back are a zeroed buffer
        // of the right length to put the data into.
        std::filesystem::resize_file(raw, c.length);
        Bytes contents = fileBytes(raw);
        if (c.length > 0) {
            // Data at the start and at the very end; the rest is a hole.
            const Bytes head = pattern(std::min<std::uint64_t>(c.length, 700), 1);
            std::copy(head.begin(), head.end(), contents.begin());
            // A non-zero last byte shows whether the end survives when the length isn't a whole
            // number of blocks: for 5000 bytes it is byte 4999, inside the second block.
            contents.back() = 0x5A;
            writeFileBytes(raw, contents);
        }
        convertImageToASIF(raw, out);
        auto image = DiskImage::open(out, DiskImageAccess::readOnly);
        EXPECT_EQ(image->blockSize(), c.blockSize);
        EXPECT_EQ(image->blockCount(), c.blockCount);
        EXPECT_EQ(readAt(*image, 0, c.length), contents);
        if (image->size() > c.length) {
            // The padding added by rounding up has to be zeros: 5000 bytes become 8192, so 3192
            // bytes are checked.
            EXPECT_EQ(readAt(*image, c.length, image->size() - c.length), Bytes(image->size() - c.length, 0));
        }
        std::uint64_t blocksWithData = 0;
        for (std::uint64_t b = 0; b * c.blockSize < contents.size(); ++b) {
            const auto first = contents.begin() + static_cast<std::ptrdiff_t>(b * c.blockSize);
            // The end is capped at the length of the contents, because the last block may be short
            // and the iterator mustn't run past the buffer.
            const auto last = contents.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>((b + 1) * c.blockSize, contents.size()));
            if (std::any_of(first, last, [](std::uint8_t x) { return x != 0; })) ++blocksWithData;
        }
        // For 1 MiB only the first and the last of 256 blocks hold data. For 1536 bytes the 700 at
        // the start reach into block 1 and the last byte is in block 2, so all 3 are stored.
        EXPECT_EQ(image->allocatedBlockCount(), blocksWithData) << "zero blocks are not stored";
        EXPECT_EQ(fileBytes(raw), contents) << "the source is only read";
    }
}

TEST_F(DiskImageTest, OurImagesConvertKeepingBlockSize) {
    {
        auto source = DiskImage::create(file("src.asif"), 64, 512);
        source->write(512 * 10, pattern(1000, 3));
        source->writeBlock(20, Bytes(512, 0));  // stored zeros need not be copied
    }
    convertImageToASIF(file("src.asif"), file("out.asif"));
    auto out = DiskImage::open(file("out.asif"), DiskImageAccess::readOnly);
    EXPECT_EQ(out->blockSize(), 512u);
    EXPECT_EQ(out->blockCount(), 64u);
    EXPECT_EQ(readAt(*out, 512 * 10, 1000), pattern(1000, 3));
    // Bytes 5120 to 6119 fall in blocks 10 and 11. The source also stores block 20, but it is all
    // zeros and is left out of the copy.
    EXPECT_EQ(out->allocatedBlockCount(), 2u);
}

TEST_F(DiskImageTest, FailedConversionsLeaveNoDestinationAndNeverOverwrite) {
    // The magic is there but the header is cut short. Such a file is refused as a damaged image;
    // without that check it would pass for a raw disk and be converted byte for byte.
    writeFileBytes(file("damaged.asif"), Bytes{'C', 'O', 'R', 'V', 'A', 'S', 'I', 'F', 1, 2, 3});
    EXPECT_EQ(failureCode([&] { convertImageToASIF(file("damaged.asif"), file("out.asif")); }),
              code(DiskImageErrorCode::damaged));
    EXPECT_EQ(failureCode([&] { convertImageToASIF(file("missing.img"), file("out.asif")); }),
              code(DiskImageErrorCode::fileNotFound));
    EXPECT_FALSE(std::filesystem::exists(file("out.asif")));

    writeFileBytes(file("raw.img"), pattern(4096, 1));
    writeFileBytes(file("taken.asif"), pattern(10, 2));
    EXPECT_EQ(failureCode([&] { convertImageToASIF(file("raw.img"), file("taken.asif")); }),
              code(DiskImageErrorCode::alreadyExists));
    EXPECT_EQ(fileBytes(file("taken.asif")), pattern(10, 2));
    // Converting a file onto itself is stopped by the rule that the destination mustn't exist, so
    // the source is never opened for writing.
    EXPECT_EQ(failureCode([&] { convertImageToASIF(file("raw.img"), file("raw.img")); }),
              code(DiskImageErrorCode::alreadyExists));
    EXPECT_EQ(fileBytes(file("raw.img")), pattern(4096, 1));
}

// The temporary files that conversions have left in `folder`.
std::vector<std::string> temporaryFiles(const std::filesystem::path& folder) {
    // Looks for ".tmp-" anywhere in the name, so it finds leftovers whatever destination they were
    // meant for.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp-") != std::string::npos) names.push_back(name);
    }
    return names;
}

TEST_F(DiskImageTest, ConversionsWriteBesideTheDestinationAndNameItOnlyWhenComplete) {
    writeFileBytes(file("raw.img"), pattern(16 * 4096, 1));
    const auto destination = file("out.asif");
    std::uint64_t seen = 0;
    // The observer gets the number of blocks written so far and runs in the middle of the
    // conversion, when the unfinished state is there to be seen. An ASSERT that fails in here ends
    // only this call of the observer.
    diskimage_testing::setConversionObserver([&](std::uint64_t written) {
        seen = written;
        EXPECT_FALSE(std::filesystem::exists(destination)) << "the destination appeared half written";
        const auto temporaries = temporaryFiles(dir_.path());
        ASSERT_EQ(temporaries.size(), 1u);
        EXPECT_TRUE(temporaries[0].starts_with(".out.asif.tmp-")) << temporaries[0];
    });
    convertImageToASIF(file("raw.img"), destination);
    // All 16 blocks hold data, so the last report is 16. This also proves that the observer ran,
    // and its checks with it.
    EXPECT_EQ(seen, 16u);
    EXPECT_EQ(readAt(*DiskImage::open(destination, DiskImageAccess::readOnly), 0, 16 * 4096), pattern(16 * 4096, 1));
    EXPECT_TRUE(temporaryFiles(dir_.path()).empty());
}

TEST_F(DiskImageTest, AConversionThatFailsMidwayLeavesTheDestinationAsItWas) {
    // A source image whose ninth block points past the end of its file: the
    // copy fails after eight blocks.
    {
        auto source = DiskImage::create(file("truncated.asif"), 16);
        for (std::uint64_t b = 0; b < 16; ++b) source->writeBlock(b, pattern(4096, static_cast<std::uint8_t>(b)));
    }
    Bytes truncated = fileBytes(file("truncated.asif"));
    // Entry 8 is at 4096 + 8 * 8 = 4160. Unit 1000 would start at byte 4,096,000, far past the end
    // of this small file.
    setU64(truncated, 4096 + 8 * 8, 1000);
    writeFileBytes(file("truncated.asif"), truncated);
    writeFileBytes(file("raw.img"), pattern(16 * 4096, 1));
    writeFileBytes(file("taken.asif"), pattern(100, 7));

    struct Case {
        const char* name;
        std::filesystem::path source, destination;
        std::function<void(std::uint64_t)> observer;
        DiskImageErrorCode code;
        std::optional<Bytes> destinationAfter;  // none: no file there
    };
    const std::vector<Case> cases = {
        {"truncated source", file("truncated.asif"), file("out.asif"), nullptr, DiskImageErrorCode::damaged,
         std::nullopt},
        {"a write fails", file("raw.img"), file("out.asif"),
         [](std::uint64_t written) {
             // Throwing from the observer stands in for a write that fails partway; the conversion
             // must clean up and pass on the same error.
             if (written == 5) throw DiskImageKitError(DiskImageErrorCode::ioFailure, "The disk is full.");
         },
         DiskImageErrorCode::ioFailure, std::nullopt},
        {"existing destination", file("raw.img"), file("taken.asif"), nullptr, DiskImageErrorCode::alreadyExists,
         pattern(100, 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each case, so the null observer of the last one also removes the throwing
        // observer of the case before it.
        diskimage_testing::setConversionObserver(c.observer);
        EXPECT_EQ(failureCode([&] { convertImageToASIF(c.source, c.destination); }), code(c.code));
        if (c.destinationAfter) {
            EXPECT_EQ(fileBytes(c.destination), *c.destinationAfter);
        } else {
            EXPECT_FALSE(std::filesystem::exists(c.destination));
        }
        // No temporary file may remain, whether the failure came from the source, from a write or
        // from a taken destination.
        EXPECT_EQ(temporaryFiles(dir_.path()), std::vector<std::string>{});
    }
}

TEST_F(DiskImageTest, ConversionErrorsNameTheDestination) {
    writeFileBytes(file("raw.img"), pattern(4096, 1));
    try {
        convertImageToASIF(file("raw.img"), file("no-folder") / "out.asif");
        FAIL() << "converted into a missing folder";
    } catch (const DiskImageKitError& error) {
        EXPECT_TRUE(error.is(DiskImageErrorCode::fileNotFound));
        // The data goes to a temporary file beside the destination, but the message has to use the
        // name the caller gave, not the temporary one.
        EXPECT_STREQ(error.what(),
                     "The disk image \u201cout.asif\u201d couldn't be created because its folder doesn't exist.");
        EXPECT_EQ(error.failureReason(), "No such file or directory");
    }
}

// --- runs of blocks ------------------------------------------------------------

// A run of blocks is written as block-by-block writes would write it, over
// blocks with and without data, and survives reopening; its length must be
// whole blocks and inside the disk.
TEST_F(DiskImageTest, ARunOfBlocksIsWrittenAsBlockByBlockWritesWouldBe) {
    constexpr std::uint32_t bs = 512;
    const auto path = file("run.asif");
    Bytes expected(32 * bs, 0);
    {
        auto image = DiskImage::create(path, 32, bs);
        // These blocks hold data before the run is written, so the run meets both stored and
        // unstored blocks.
        for (const std::uint64_t block : {3u, 4u, 9u}) {
            const Bytes data = pattern(bs, static_cast<std::uint8_t>(block));
            image->writeBlock(block, data);
            std::copy(data.begin(), data.end(), expected.begin() + static_cast<std::ptrdiff_t>(block * bs));
        }
        const Bytes run = pattern(8 * bs, 77);  // blocks 2..9: new, held, held, new ..., held
        image->writeBlocks(2, run);
        std::copy(run.begin(), run.end(), expected.begin() + 2 * bs);
        // Blocks 30 and 31 would fit, block 32 doesn't, and the whole run is refused. The run is
        // all zeros, so a partial write wouldn't show in the bytes; it would show in the count of
        // stored blocks below.
        EXPECT_EQ(failureCode([&] { image->writeBlocks(30, Bytes(3 * bs)); }), code(DiskImageErrorCode::outOfRange));
        // 513 bytes aren't a whole number of blocks. This is an invalid argument, not a range
        // error, since the run would fit in the disk.
        EXPECT_EQ(failureCode([&] { image->writeBlocks(0, Bytes(bs + 1)); }),
                  code(DiskImageErrorCode::invalidArgument));
        image->writeBlocks(31, {});
        image->flush();
    }
    auto image = DiskImage::open(path, DiskImageAccess::readOnly);
    EXPECT_EQ(readAt(*image, 0, expected.size()), expected);
    // Blocks 2 to 9. Blocks 3, 4 and 9 were written over and don't count twice, and the empty run
    // at block 31 stored nothing.
    EXPECT_EQ(image->allocatedBlockCount(), 8u);
    EXPECT_EQ(failureCode([&] { image->writeBlocks(0, Bytes(bs)); }), code(DiskImageErrorCode::readOnly));
}

// A run written keeping holes: all-zero blocks without data stay holes (at
// the run's start, inside it and at its end), all-zero blocks over data
// clear it, the others are written as writeBlocks writes them; the blocks
// written anew lie side by side, one unit after the other, in both block
// sizes.
TEST_P(BlockSizeTest, ARunKeepingHolesLeavesZerosOverNothingUnstored) {
    const std::uint32_t bs = GetParam();
    const auto path = file("holes.asif");
    const Bytes zero(bs, 0);
    // Blocks 1..10 of 12: z = zeros, d = data; blocks 2 and 7 held before.
    const std::string shape = "zzddzddzdz";
    Bytes expected(12 * bs, 0);
    {
        auto image = DiskImage::create(path, 12, bs);
        image->writeBlock(2, pattern(bs, 20));
        image->writeBlock(7, pattern(bs, 70));
        Bytes run;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            // Character i stands for block i + 1: the data blocks are 3, 4, 6, 7 and 9, with seeds
            // 102, 103, 105, 106 and 108, so a block put in the wrong place would show.
            const Bytes block = shape[i] == 'd' ? pattern(bs, static_cast<std::uint8_t>(100 + i)) : zero;
            run.insert(run.end(), block.begin(), block.end());
        }
        // Taken after blocks 2 and 7 were stored, so the growth measured is that of the run alone;
        // block 7 is written over where it already lies.
        const auto before = std::filesystem::file_size(path);
        image->writeBlocksKeepingHoles(1, run);
        std::copy(run.begin(), run.end(), expected.begin() + bs);
        // Four new blocks (3, 4, 6, 9), appended together at the file's end.
        EXPECT_EQ(std::filesystem::file_size(path), before + 4 * bs);
        EXPECT_EQ(failureCode([&] { image->writeBlocksKeepingHoles(11, Bytes(2 * bs)); }),
                  code(DiskImageErrorCode::outOfRange));
        // An empty run may start at 12, one past the last block.
        image->writeBlocksKeepingHoles(12, {});
        image->flush();
    }
    auto image = DiskImage::open(path, DiskImageAccess::readOnly);
    EXPECT_EQ(readAt(*image, 0, expected.size()), expected);
    std::vector<std::uint64_t> held;
    image->forEachAllocatedBlock([&](std::uint64_t block) { held.push_back(block); });
    // Block 2 stays in the list: zeros written over it cleared its contents, but it is still
    // stored. Blocks 1, 5, 8 and 10 were zeros over nothing and stay out. The blocks are reported
    // in ascending order.
    EXPECT_EQ(held, (std::vector<std::uint64_t>{2, 3, 4, 6, 7, 9}));
    EXPECT_EQ(failureCode([&] { image->writeBlocksKeepingHoles(0, zero); }), code(DiskImageErrorCode::readOnly));
}

// A stack's run of blocks reads as its blocks one by one: from the highest
// layer holding each, zeros above a layer's fall-through bound, a raw
// bottom's short last block padded.
TEST_F(DiskImageTest, AStacksRunOfBlocksReadsAsItsBlocksOneByOne) {
    constexpr std::uint32_t bs = 4096;
    // Ten whole blocks and 100 bytes more, so the raw file counts as 11 blocks, the last one
    // short.
    writeFileBytes(file("base.raw"), pattern(10 * bs + 100, 5));
    auto base = DiskImage::openRaw(file("base.raw"));
    DiskImageStack below(base);
    {
        // The overlay is longer than its base: 16 blocks over 11, so blocks 11 to 15 exist only
        // from this layer up.
        auto middle = below.createOverlay(file("middle.asif"), 16);
        middle->writeBlocks(2, pattern(2 * bs, 40));
        middle->writeBlock(12, pattern(bs, 41));
        middle->flush();
    }
    DiskImageStack stack = DiskImageStack::open({file("base.raw"), file("middle.asif")}, false);
    {
        auto top = stack.createOverlay(file("top.asif"));
        top->writeBlock(3, pattern(bs, 50));
        top->writeBlock(7, pattern(bs, 51));
        top->setBlockCount(6);  // blocks 6 and up now show the top's own zeros...
        top->setBlockCount(16);
        top->writeBlock(7, pattern(bs, 52));  // ...except those it writes again
        top->flush();
    }
    const auto layers = DiskImageStack::open({file("base.raw"), file("middle.asif"), file("top.asif")}, false);
    // Reading block by block gives the reference; the runs below must produce the same bytes.
    Bytes oneByOne(16 * bs);
    for (std::uint64_t block = 0; block < 16; ++block)
        layers.readBlock(block, std::span(oneByOne.data() + block * bs, bs));
    // The pairs are a first block and a count: the whole disk, blocks 1 to 5 where all three
    // layers supply data, and blocks 5 to 15, which cross the point where the top stops falling
    // through.
    for (const auto& [first, count] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 16}, {1, 5}, {5, 11}}) {
        SCOPED_TRACE(first);
        // Filled with 0xEE first, so a block that readBlocks leaves untouched isn't mistaken for
        // zeros.
        Bytes run(count * bs, 0xEE);
        layers.readBlocks(first, run);
        EXPECT_TRUE(std::equal(run.begin(), run.end(), oneByOne.begin() + static_cast<std::ptrdiff_t>(first * bs)));
    }
    EXPECT_EQ(failureCode([&] {
                  Bytes run(2 * bs);
                  // Block 15 exists and block 16 doesn't; the run is refused even though it starts
                  // inside the disk.
                  layers.readBlocks(15, run);
              }),
              code(DiskImageErrorCode::outOfRange));
}

// A byte range of a stack reads what its layers hold there, however it falls
// on blocks: a part of a block at either end, whole blocks between (from the
// highest layer holding each, a raw bottom's short last block padded, zeros
// above a layer's fall-through bound and in holes), and a range longer than
// the blocks whose map the reader holds at a time.
TEST_F(DiskImageTest, AStacksByteRangesReadWhatItsLayersHold) {
    constexpr std::uint32_t bs = 4096;
    const Bytes raw = pattern(10 * bs + 100, 5);
    writeFileBytes(file("base.raw"), raw);
    {
        DiskImageStack below(DiskImage::openRaw(file("base.raw")));
        auto middle = below.createOverlay(file("middle.asif"), 16);
        middle->writeBlocks(2, pattern(2 * bs, 40));
        middle->writeBlock(12, pattern(bs, 41));
    }
    {
        const auto both = DiskImageStack::open({file("base.raw"), file("middle.asif")}, false);
        auto top = both.createOverlay(file("top.asif"));
        top->writeBlock(3, pattern(bs, 50));
        top->writeBlock(9, pattern(bs, 51));
        top->setBlockCount(6);  // blocks 6 and up now show the top's own zeros...
        top->setBlockCount(16);
        top->writeBlock(7, pattern(bs, 52));  // ...except what it writes again
    }
    // What each block of the disk holds, from what was written above.
    Bytes disk(16 * bs, 0);
    // Block 3 is supplied by all three layers and the top wins. The middle's block 12 and the
    // base's blocks from 6 up are hidden by the top's cut, and so is the top's own first write to
    // block 9; of these only block 7, written again, holds data.
    std::copy(raw.begin(), raw.begin() + 6 * bs, disk.begin());  // the base's blocks 0-5
    const Bytes middle = pattern(2 * bs, 40);
    std::copy(middle.begin(), middle.begin() + bs, disk.begin() + 2 * bs);  // block 2 from the middle
    const Bytes top3 = pattern(bs, 50), top7 = pattern(bs, 52);
    std::copy(top3.begin(), top3.end(), disk.begin() + 3 * bs);
    std::copy(top7.begin(), top7.end(), disk.begin() + 7 * bs);
    const auto layers = DiskImageStack::open({file("base.raw"), file("middle.asif"), file("top.asif")}, false);
    const std::vector<std::pair<std::uint64_t, std::size_t>> ranges = {
        {0, 16 * bs},               // the whole disk, whole blocks
        {0, 1},                     // one byte
        {bs - 1, 2},                // two bytes across a block's end
        {100, 3 * bs},              // a part of a block at each end
        {2 * bs + 7, 5 * bs - 7},   // a part at the start, whole blocks to the end
        {2 * bs, 5 * bs + 9},       // whole blocks, then a part
        {5 * bs + 1, bs - 2},       // within one block
        {6 * bs - 3, 10 * bs + 3},  // from the base's data into the top's zeros, to the end
    };
    for (const auto& [offset, length] : ranges) {
        SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
        // As with the runs, the filling makes bytes that were never set stand out from real zeros.
        Bytes bytes(length, 0xEE);
        layers.read(offset, bytes);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), disk.begin() + static_cast<std::ptrdiff_t>(offset)));
    }
    // The range ends at 16 * 4096 + 1, a single byte past the disk.
    EXPECT_EQ(failureCode([&] { readAt(layers, 15 * bs + 1, bs); }), code(DiskImageErrorCode::outOfRange));

    // 512-byte blocks: 12 MiB is 24576 blocks, past what one map read takes.
    constexpr std::uint64_t small = 512, count = 24576;
    auto base = DiskImage::create(file("small-base.asif"), count, small);
    const Bytes data = pattern(count * small, 9);
    base->writeBlocks(0, data);
    DiskImageStack stack(DiskImage::open(file("small-base.asif"), DiskImageAccess::readOnly));
    // Drops the base's writer; the stack has its own read-only handle and no longer needs it.
    base.reset();
    auto over = stack.createOverlay(file("small-top.asif"));
    const Bytes late = pattern(small, 77);
    // The first block, two neighbours on either side of block 8192, a third of the way through the
    // disk, and one in the last third, so the overlay's data is spread over a long read.
    for (const std::uint64_t block : {std::uint64_t(0), std::uint64_t(8191), std::uint64_t(8192), std::uint64_t(20000)})
        over->writeBlock(block, late);
    stack.stackOnTop(over);
    // Seeds 9 and 77 give different bytes at each position, so a block taken from the wrong layer
    // can't pass.
    Bytes expected = data;
    for (const std::uint64_t block : {std::uint64_t(0), std::uint64_t(8191), std::uint64_t(8192), std::uint64_t(20000)})
        std::copy(late.begin(), late.end(), expected.begin() + static_cast<std::ptrdiff_t>(block * small));
    // The whole disk; then all but 300 bytes at either end; then from the second byte of block
    // 8191 to the first byte of block 20191, which passes over the overlay's blocks 8192 and
    // 20000.
    for (const auto& [offset, length] : std::vector<std::pair<std::uint64_t, std::size_t>>{
             {0, count * small}, {300, count * small - 600}, {8191 * small + 1, 12000 * small}}) {
        SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
        const Bytes bytes = readAt(stack, offset, length);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset)));
    }
}

}  // namespace
}  // namespace corvane::platform
