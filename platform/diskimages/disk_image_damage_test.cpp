// Damaged image files met after they opened: a block map entry that points
// where no data can be, a file cut short under its blocks, and block numbers
// past the end of the disk. Every way of reaching such a block must fail with
// the image layer's own error, never crash, hang or return bytes from
// elsewhere in the file; the blocks that are whole stay readable.
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/diskimages/disk_image.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The image every case starts from: 8 blocks of 512 bytes. The header takes
// units 0-7 and the map unit 8; block 1 is written first (unit 9), then
// block 5 (unit 10), the last unit of the file.
constexpr std::uint32_t kBlockSize = 512;
constexpr std::uint64_t kBlocks = 8;
constexpr std::uint64_t kMapOffset = 8 * kBlockSize;
constexpr std::uint64_t kLastUnit = 10;

Bytes pattern(std::uint8_t seed) {
    Bytes bytes(kBlockSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 3);
    return bytes;
}

Bytes fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFileBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void setU64(Bytes& bytes, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Header fields are sealed by the standard CRC-32 of bytes 0-63 at byte 64.
void reseal(Bytes& bytes) {
    const auto crc = static_cast<std::uint32_t>(::crc32(0L, bytes.data(), 64));
    for (int i = 0; i < 4; ++i) bytes[64 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

struct Failure {
    long code = -1;  // -1: the call succeeded
    std::string description;
};

Failure failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const DiskImageKitError& error) {
        EXPECT_EQ(error.domain(), kDiskImageErrorDomain);
        return {error.code(), error.localizedDescription()};
    }
    return {};
}

long code(DiskImageErrorCode c) { return static_cast<long>(c); }

class DiskImageDamageTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto image = DiskImage::create(path_, kBlocks, kBlockSize);
        image->writeBlock(1, pattern(0x10));
        image->writeBlock(5, pattern(0x50));
        pristine_ = fileBytes(path_);
        ASSERT_EQ(pristine_.size(), (kLastUnit + 1) * kBlockSize);
    }

    fs::path file(const char* name) const { return dir_.path() / name; }

    testing::TempDir dir_;
    const fs::path path_ = file("d.asif");
    Bytes pristine_;
};

struct DamageCase {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string reason;  // the end of the description
};

// Each damage hits block 5 only. The calls below reach it on every path: its
// own reads and writes, a range across it, a stack that has it as a lower
// layer, and a conversion.
TEST_F(DiskImageDamageTest, EveryPathToADamagedBlockFailsWithTheLayersError) {
    const std::vector<DamageCase> cases = {
        {"map entry into the header", [](Bytes& b) { setU64(b, kMapOffset + 5 * 8, 3); },
         "its block map points into the header or the map"},
        {"map entry into the map", [](Bytes& b) { setU64(b, kMapOffset + 5 * 8, 8); },
         "its block map points into the header or the map"},
        {"map entry past the end of the file", [](Bytes& b) { setU64(b, kMapOffset + 5 * 8, 1000); },
         "its block map points past the end of the file"},
        {"map entry at the largest unit", [](Bytes& b) { setU64(b, kMapOffset + 5 * 8, ~0ull); },
         "its block map points past the end of the file"},
        {"file cut before the block", [](Bytes& b) { b.resize(kLastUnit * kBlockSize); },
         "its block map points past the end of the file"},
        {"file cut inside the block", [](Bytes& b) { b.resize(kLastUnit * kBlockSize + 100); },
         "the file ends before its last block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = pristine_;
        c.damage(bytes);
        writeFileBytes(path_, bytes);
        const std::string expected = "The disk image \u201cd.asif\u201d is damaged: " + c.reason + ".";
        const auto expectDamaged = [&](const char* what, const std::function<void()>& call) {
            SCOPED_TRACE(what);
            const Failure failure = failureOf(call);
            EXPECT_EQ(failure.code, code(DiskImageErrorCode::damaged));
            EXPECT_EQ(failure.description, expected);
        };
        Bytes block(kBlockSize);
        Bytes range(20);
        const Bytes few(3, 0xee);
        {
            const auto image = DiskImage::open(path_, DiskImageAccess::readWrite);
            expectDamaged("readBlock", [&] { image->readBlock(5, block); });
            expectDamaged("read across", [&] { image->read(5 * kBlockSize - 10, range); });
            expectDamaged("partial write", [&] { image->write(5 * kBlockSize + 1, few); });
            // The whole block is still readable.
            image->readBlock(1, block);
            EXPECT_EQ(block, pattern(0x10));
        }
        {
            DiskImageStack stack(DiskImage::open(path_, DiskImageAccess::readOnly));
            stack.stackOnTop(stack.createOverlay(file("overlay.asif")));
            expectDamaged("stack read", [&] { stack.readBlock(5, block); });
            expectDamaged("stack read of whole blocks across", [&] {
                Bytes run(3 * kBlockSize);
                stack.read(4 * kBlockSize, run);
            });
            expectDamaged("stack read of parts across", [&] {
                Bytes run(2 * kBlockSize);
                stack.read(4 * kBlockSize + 100, run);
            });
            expectDamaged("stack partial write", [&] { stack.write(5 * kBlockSize + 1, few); });
            stack.readBlock(1, block);
            EXPECT_EQ(block, pattern(0x10));
        }
        fs::remove(file("overlay.asif"));
        {
            SCOPED_TRACE("conversion");
            EXPECT_EQ(failureOf([&] { convertImageToASIF(path_, file("out.asif")); }).code,
                      code(DiskImageErrorCode::damaged));
            EXPECT_FALSE(fs::exists(file("out.asif")));
        }
    }
}

// The whole map read once, before any block is: each damage above is found
// without reading block 5, and an image cut short (half its length and 7
// bytes, as a copy that stopped) is told as cut short.
TEST_F(DiskImageDamageTest, ReadingTheWholeMapFindsEveryBlockOutsideTheFile) {
    const std::vector<DamageCase> cases = {
        {"map entry into the header", [](Bytes& b) { setU64(b, kMapOffset + 5 * 8, 3); },
         "its block map points into the header or the map"},
        {"map entry into the map", [](Bytes& b) { setU64(b, kMapOffset + 5 * 8, 8); },
         "its block map points into the header or the map"},
        {"map entry past the end of the file", [](Bytes& b) { setU64(b, kMapOffset + 5 * 8, 1000); },
         "the file ends before blocks its map names (it was cut short)"},
        {"map entry at the largest unit", [](Bytes& b) { setU64(b, kMapOffset + 5 * 8, ~0ull); },
         "the file ends before blocks its map names (it was cut short)"},
        {"file cut before the block", [](Bytes& b) { b.resize(kLastUnit * kBlockSize); },
         "the file ends before blocks its map names (it was cut short)"},
        {"file cut inside the block", [](Bytes& b) { b.resize(kLastUnit * kBlockSize + 100); },
         "the file ends before blocks its map names (it was cut short)"},
        {"half the file and 7 bytes", [](Bytes& b) { b.resize(b.size() / 2 + 7); }, "its header is truncated"},
    };
    EXPECT_NO_THROW(DiskImage::open(path_, DiskImageAccess::readOnly)->verifyBlockMap()) << "the image as written";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = pristine_;
        c.damage(bytes);
        writeFileBytes(path_, bytes);
        const Failure failure = failureOf([&] {
            for (auto access : {DiskImageAccess::readOnly, DiskImageAccess::readWrite}) DiskImage::open(path_, access)->verifyBlockMap();
        });
        EXPECT_EQ(failure.code, code(DiskImageErrorCode::damaged));
        EXPECT_EQ(failure.description, "The disk image \u201cd.asif\u201d is damaged: " + c.reason + ".");
    }
}

// A large sparse image: the map's holes are skipped, its written parts read
// however far apart they lie, and a file cut short (half its length and 7
// bytes, the map whole) is found, the lost blocks named near the map's end.
TEST_F(DiskImageDamageTest, TheMapOfALargeSparseImageIsReadWhereItWasWritten) {
    const fs::path large = file("large.asif");
    constexpr std::uint64_t blocks = (4ull << 30) / 4096;  // 4 GiB: an 8 MiB map
    {
        const auto image = DiskImage::create(large, blocks, 4096);
        const Bytes run(1 << 20, 0x5a);  // 256 blocks
        // 16 MiB of data in runs spread over the disk, the last run's blocks
        // last in the file.
        for (std::uint64_t i = 0; i < 16; ++i) image->writeBlocks(i * (blocks / 16), run);
    }
    EXPECT_NO_THROW(DiskImage::open(large, DiskImageAccess::readWrite)->verifyBlockMap());
    fs::resize_file(large, fs::file_size(large) / 2 + 7);
    const auto image = DiskImage::open(large, DiskImageAccess::readWrite);
    const Failure failure = failureOf([&] { image->verifyBlockMap(); });
    EXPECT_EQ(failure.code, code(DiskImageErrorCode::damaged));
    EXPECT_EQ(failure.description,
              "The disk image \u201clarge.asif\u201d is damaged: the file ends before blocks its map names (it was cut short).");
    // Its reads fail the same way, never zeros.
    Bytes block(4096);
    EXPECT_EQ(failureOf([&] { image->readBlock(blocks - blocks / 16, block); }).code, code(DiskImageErrorCode::damaged));
}

// A block number or byte range at or past the end of the disk fails with
// `outOfRange` and touches nothing.
TEST_F(DiskImageDamageTest, BlockNumbersPastTheEndAreOutOfRange) {
    const auto image = DiskImage::open(path_, DiskImageAccess::readWrite);
    const DiskImageStack stack(DiskImage::open(path_, DiskImageAccess::readOnly));
    Bytes block(kBlockSize);
    Bytes one(1), eight(8);
    const std::string expected = "The requested range lies beyond the end of the disk image \u201cd.asif\u201d.";
    struct Call {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Call> calls = {
        {"readBlock at the end", [&] { image->readBlock(kBlocks, block); }},
        {"readBlock at the largest number", [&] { image->readBlock(~0ull, block); }},
        {"writeBlock at the end", [&] { image->writeBlock(kBlocks, block); }},
        {"read from the end", [&] { image->read(kBlocks * kBlockSize, one); }},
        {"read over the end", [&] { image->read(kBlocks * kBlockSize - 4, eight); }},
        {"read whose end wraps around", [&] { image->read(~0ull - 3, eight); }},
        {"write over the end", [&] { image->write(kBlocks * kBlockSize - 4, eight); }},
        {"stack readBlock at the end", [&] { stack.readBlock(kBlocks, block); }},
        {"stack read over the end", [&] { stack.read(kBlocks * kBlockSize - 4, eight); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        const Failure failure = failureOf(c.call);
        EXPECT_EQ(failure.code, code(DiskImageErrorCode::outOfRange));
        EXPECT_EQ(failure.description, expected);
    }
    EXPECT_FALSE(image->isBlockAllocated(kBlocks));
    EXPECT_FALSE(image->isBlockAllocated(~0ull));
    EXPECT_EQ(fileBytes(path_).size(), pristine_.size());  // nothing was written
}

// Cut short anywhere before its last block, a file fails to open, with
// `damaged` once its magic is there and `notAnImage` before.
TEST_F(DiskImageDamageTest, TruncatedFilesFailToOpen) {
    struct Cut {
        std::uint64_t length;
        long expected;
        std::string reason;
    };
    const std::vector<Cut> cuts = {
        {0, code(DiskImageErrorCode::notAnImage), ""},
        {7, code(DiskImageErrorCode::notAnImage), ""},
        {8, code(DiskImageErrorCode::damaged), "its header is truncated"},
        {67, code(DiskImageErrorCode::damaged), "its header is truncated"},
        {68, code(DiskImageErrorCode::damaged), "its header is truncated"},
        {4095, code(DiskImageErrorCode::damaged), "its header is truncated"},
        {kMapOffset, code(DiskImageErrorCode::damaged), "its block map lies outside the file"},
        {kMapOffset + kBlocks * 8 - 1, code(DiskImageErrorCode::damaged), "its block map lies outside the file"},
    };
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.length);
        Bytes bytes = pristine_;
        bytes.resize(cut.length);
        writeFileBytes(path_, bytes);
        for (const auto access : {DiskImageAccess::readOnly, DiskImageAccess::readWrite}) {
            const Failure failure = failureOf([&] { DiskImage::open(path_, access); });
            EXPECT_EQ(failure.code, cut.expected);
            if (cut.expected == code(DiskImageErrorCode::notAnImage)) {
                EXPECT_EQ(failure.description, "The file \u201cd.asif\u201d isn't a Corvane disk image.");
            } else {
                EXPECT_EQ(failure.description, "The disk image \u201cd.asif\u201d is damaged: " + cut.reason + ".");
            }
        }
    }
}

// A header that claims more blocks than the file can map, sealed with a
// valid checksum, is refused at open rather than read past the file's end.
TEST_F(DiskImageDamageTest, ForgedSizesInASealedHeaderFailToOpen) {
    struct Forgery {
        const char* name;
        std::function<void(Bytes&)> forge;
        std::string reason;
    };
    const std::vector<Forgery> forgeries = {
        {"map capacity beyond the file", [](Bytes& b) { setU64(b, 24, 1000); setU64(b, 48, 1000); },
         "its block map lies outside the file"},
        {"block count beyond the map", [](Bytes& b) { setU64(b, 24, kBlocks + 1); }, "its block map is too small"},
        {"map beyond the file", [](Bytes& b) { setU64(b, 40, kLastUnit + 1); }, "its block map lies outside the file"},
        {"map at the largest unit", [](Bytes& b) { setU64(b, 40, ~0ull); }, "its block map lies outside the file"},
        {"fall-through beyond the blocks", [](Bytes& b) { setU64(b, 32, kBlocks + 1); },
         "its layer bounds are out of range"},
    };
    for (const auto& f : forgeries) {
        SCOPED_TRACE(f.name);
        Bytes bytes = pristine_;
        f.forge(bytes);
        reseal(bytes);
        writeFileBytes(path_, bytes);
        const Failure failure = failureOf([&] { DiskImage::open(path_, DiskImageAccess::readOnly); });
        EXPECT_EQ(failure.code, code(DiskImageErrorCode::damaged));
        EXPECT_EQ(failure.description, "The disk image \u201cd.asif\u201d is damaged: " + f.reason + ".");
    }
}

// A file whose map still names blocks past its end (written by something
// other than this layer, or damaged) opens, since those entries are never
// read; growing over them must show zeros, as growing always does, and
// leave the file saying so.
TEST_F(DiskImageDamageTest, GrowingOverStaleMapEntriesShowsZeros) {
    // Two blocks left, in a map with room for eight whose entry for block 5
    // still points at that block's data.
    Bytes bytes = pristine_;
    setU64(bytes, 24, 2);
    setU64(bytes, 32, 2);
    reseal(bytes);
    writeFileBytes(path_, bytes);

    const Bytes zeros(kBlockSize, 0);
    Bytes block(kBlockSize);
    struct Growth {
        const char* name;
        std::uint64_t blocks;
    };
    const std::vector<Growth> growths = {
        {"within the map", kBlocks},
        {"past the map, which moves", kBlocks * 4},
    };
    for (const auto& growth : growths) {
        SCOPED_TRACE(growth.name);
        writeFileBytes(path_, bytes);
        {
            const auto image = DiskImage::open(path_, DiskImageAccess::readWrite);
            ASSERT_EQ(image->blockCount(), 2u);
            image->setBlockCount(growth.blocks);
            EXPECT_FALSE(image->isBlockAllocated(5));
            EXPECT_EQ(image->allocatedBlockCount(), 1u);
            image->readBlock(5, block);
            EXPECT_EQ(block, zeros);
            image->readBlock(1, block);
            EXPECT_EQ(block, pattern(0x10));
        }
        // Opened again, alone and under an overlay, the file still shows zeros there.
        const auto image = DiskImage::open(path_, DiskImageAccess::readOnly);
        EXPECT_EQ(image->blockCount(), growth.blocks);
        EXPECT_FALSE(image->isBlockAllocated(5));
        image->readBlock(5, block);
        EXPECT_EQ(block, zeros);
        DiskImageStack stack(image);
        fs::remove(file("overlay.asif"));
        stack.stackOnTop(stack.createOverlay(file("overlay.asif")));
        stack.readBlock(5, block);
        EXPECT_EQ(block, zeros);
    }
}

}  // namespace
}  // namespace corvane::platform
