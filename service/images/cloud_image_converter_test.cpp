/*
 * Runs the converter on images written into a temporary folder and compares disks, digests and
 * error texts with content the tests build themselves. Whole conversions are checked by reading
 * the ASIF disk back, the skipping of zeros by handing copyRaw a sink that records offsets and
 * lengths. After failures the fixture's leftovers and attachments show whether the temporary image
 * and the attachment are gone. One test shrinks the source and another cancels from within the
 * progress callback, which runs in the middle of the copy.
 */
#include "service/images/cloud_image_converter.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/diskimages/disk_image.h"
#include "platform/foundation/unique_fd.h"
#include "service/core/cancelled_operations.h"
#include "service/images/testing/disk_images.h"
#include "service/images/testing/image_test_files.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using image_testing::errorText;
using image_testing::imageContent;
using image_testing::noise;
using image_testing::qemuImg;
using image_testing::readWholeFile;
using image_testing::sha256Hex;
using image_testing::writeFile;

// A sink that records its writes.
struct RecordingSink : DiskImageSink {
    // Offset and length of each write in call order; the bytes themselves are dropped.
    std::vector<std::pair<std::uint64_t, std::size_t>> writes;
    void write(std::span<const std::uint8_t> bytes, std::uint64_t offset) override {
        writes.emplace_back(offset, bytes.size());
    }
};

// 8,192 bytes with the GPT signature where asked.
std::string gptHead(bool at512, bool at4096) {
    std::string head(8192, '\0');
    if (at512) head.replace(512, 8, "EFI PART");
    if (at4096) head.replace(4096, 8, "EFI PART");
    return head;
}

struct ConverterTest : ::testing::Test {
    // googletest builds a new fixture per test, so each one starts with its own home.
    image_testing::DiskutilHome home;
    fs::path at(const std::string& name) const { return home.folder() / name; }
    // Matches the prefix convert gives its temporary image and has to change along with it.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(home.folder()))
            if (entry.path().filename().string().starts_with(".converting-"))
                names.push_back(entry.path().filename().string());
        return names;
    }
    // A folder that can't be read counts as no attachments, since the error_code constructor then
    // gives the end iterator. Names with a leading dot are not counted.
    std::size_t attachments() const {
        std::size_t count = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(home.attachments(), error))
            if (!entry.path().filename().string().starts_with(".")) ++count;
        return count;
    }
};

TEST_F(ConverterTest, ARawImageBecomesAnASIFDiskWithItsDigest) {
    // 510 + 2 + 9488 = 10000 bytes, with the MBR signature at 510 that makes the image
    // recognisable as raw.
    std::string content = std::string(510, 'm') + "\x55\xAA" + noise(10000 - 512, 9);
    writeFile(at("small.raw"), content);
    const auto result = CloudImageConverter::convert(at("small.raw"), at("disk.asif"));
    EXPECT_EQ(result.contentSize, 10000u);
    EXPECT_EQ(result.bytesWritten, 10000u);
    EXPECT_EQ(result.digest, "sha256:" + sha256Hex(content));
    const auto image = platform::DiskImage::open(at("disk.asif"), platform::DiskImageAccess::readOnly);
    EXPECT_EQ(image->size(), 12288u);
    EXPECT_EQ(image->blockSize(), 512u);
    // 10000 rounds up to 12288, and the 2288 bytes past the content read as zeros.
    EXPECT_EQ(imageContent({at("disk.asif")}), content + std::string(2288, '\0'));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(attachments(), 0u);

    RecordingSink sink;
    CloudImageConverter::copyRaw(at("small.raw"), sink, {});
    // 10000 bytes fit in one 64 KiB window, so there is one write of the true length, without
    // padding.
    EXPECT_EQ(sink.writes, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 10000}}));
}

TEST_F(ConverterTest, ZerosAreHashedButNeverWritten) {
    // Three chunks of 1 MiB. The signature falls into window 0 of the first, "abc" into window 3
    // of the second, and the third is zero throughout.
    std::string content(3 << 20, '\0');
    content.replace(510, 2, "\x55\xAA");
    content.replace((1 << 20) + 65536 * 3 + 5, 3, "abc");
    writeFile(at("zeros.raw"), content);
    RecordingSink sink;
    std::vector<double> fractions;
    const auto result = CloudImageConverter::copyRaw(at("zeros.raw"), sink, [&](double f) { fractions.push_back(f); });
    // Whole windows are written though they hold two and three nonzero bytes: 65536 bytes at 0 and
    // at 1048576 + 196608 = 1245184.
    EXPECT_EQ(sink.writes,
              (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 65536}, {(1 << 20) + 65536 * 3, 65536}}));
    EXPECT_EQ(result.bytesWritten, 2u * 65536);
    EXPECT_EQ(result.digest, "sha256:" + sha256Hex(content));
    // The last chunk writes nothing yet still brings the progress to the end.
    EXPECT_EQ(fractions.back(), 1.0);

    writeFile(at("empty.raw"), "");
    fs::resize_file(at("empty.raw"), 1 << 20);
    RecordingSink none;
    const auto empty = CloudImageConverter::copyRaw(at("empty.raw"), none, {});
    EXPECT_TRUE(none.writes.empty());
    EXPECT_EQ(empty.bytesWritten, 0u);
    EXPECT_EQ(empty.digest, "sha256:" + sha256Hex(std::string(1 << 20, '\0')));
}

TEST_F(ConverterTest, SectorSizeFollowsTheGPT) {
    EXPECT_EQ(CloudImageConverter::sectorSize(std::span<const std::uint8_t>()), 512u);
    const auto of = [](const std::string& text) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    const std::string only4096 = gptHead(false, true), both = gptHead(true, true);
    EXPECT_EQ(CloudImageConverter::sectorSize(of(only4096)), 4096u);
    EXPECT_EQ(CloudImageConverter::sectorSize(of(both)), 512u);
    // 4103 bytes cut off the last byte of the signature at 4096.
    EXPECT_EQ(CloudImageConverter::sectorSize(of(only4096.substr(0, 4103))), 512u);

    // No MBR signature here, so recognition rests on the GPT at 4096 alone.
    writeFile(at("4k.raw"), only4096 + std::string(8192, 'd'));
    CloudImageConverter::convert(at("4k.raw"), at("4k.asif"));
    EXPECT_EQ(platform::DiskImage::open(at("4k.asif"), platform::DiskImageAccess::readOnly)->blockSize(), 4096u);
    writeFile(at("both.raw"), both + std::string(8192, 'd'));
    CloudImageConverter::convert(at("both.raw"), at("both.asif"));
    EXPECT_EQ(platform::DiskImage::open(at("both.asif"), platform::DiskImageAccess::readOnly)->blockSize(), 512u);
}

TEST_F(ConverterTest, FormatsAreRecognised) {
    // One byte short of a sector, the least that is examined for a signature.
    writeFile(at("511"), std::string(511, 'x'));
    EXPECT_EQ(errorText([&] { CloudImageConverter::isRawDiskImage(at("511")); }),
              "511 isn't a qcow2 or raw disk image.");
    writeFile(at("mbr"), std::string(510, 'x') + "\x55\xAA");
    EXPECT_TRUE(CloudImageConverter::isRawDiskImage(at("mbr")));
    // 520 bytes end exactly with the signature, the shortest input in which a GPT at 512 is found.
    writeFile(at("gpt512"), std::string(512, 'x') + "EFI PART");
    EXPECT_TRUE(CloudImageConverter::isRawDiskImage(at("gpt512")));
    writeFile(at("text"), std::string(9000, 't'));
    EXPECT_EQ(errorText([&] { CloudImageConverter::convert(at("text"), at("text.asif")); }),
              "text isn't a qcow2 or raw disk image.");
    EXPECT_EQ(errorText([&] { CloudImageConverter::fileSize(at("missing")); }),
              "Couldn't read the disk image: missing: No such file or directory");
    EXPECT_EQ(CloudImageConverter::hexDigest(std::vector<std::uint8_t>{0x00, 0xab, 0x0f}), "00ab0f");
}

// A sparse file of `size` bytes in `folder`, or in a temporary folder of
// the memory file system when this one caps files below 16 TiB.
struct SparseHugeFile {
    // Empty when neither folder could hold the file; the test then skips.
    std::optional<fs::path> made;
    std::string folderMade;
    SparseHugeFile(const fs::path& folder, std::uint64_t size) {
        for (const fs::path& base : {folder, fs::path("/dev/shm")}) {
            std::string pattern = (base / "corvane-huge-XXXXXX").string();
            if (!::mkdtemp(pattern.data())) continue;
            const fs::path file = fs::path(pattern) / "huge.raw";
            std::error_code error;
            // The signature lets convert recognise the file as raw and go on to the size check.
            // The rest is a hole made by the resize.
            writeFile(file, std::string(510, '\0') + "\x55\xAA");
            fs::resize_file(file, size, error);
            if (!error) {
                made = file;
                folderMade = pattern;
                return;
            }
            fs::remove_all(pattern, error);
        }
    }
    ~SparseHugeFile() {
        std::error_code error;
        if (!folderMade.empty()) fs::remove_all(folderMade, error);
    }
};

TEST_F(ConverterTest, SixteenTebibytesIsTheLargestRawImage) {
    // 2^44 = 17592186044416 bytes is the limit itself; one byte more is refused.
    SparseHugeFile largest(home.folder(), std::uint64_t{1} << 44);
    SparseHugeFile tooLarge(home.folder(), (std::uint64_t{1} << 44) + 1);
    if (!largest.made || !tooLarge.made) GTEST_SKIP() << "no file system here holds a 16 TiB sparse file";
    EXPECT_EQ(CloudImageConverter::rawImageSize(*largest.made), std::uint64_t{1} << 44);
    const fs::path destination = tooLarge.made->parent_path() / "huge.asif";
    EXPECT_EQ(errorText([&] { CloudImageConverter::convert(*tooLarge.made, destination); }),
              "Couldn't read the disk image: huge.raw is 17592186044417 bytes, larger than any disk Corvane makes");
    EXPECT_FALSE(fs::exists(destination));
    // huge.raw is the one entry left. The destination lies in the same folder, so a temporary
    // image would be counted here too.
    EXPECT_EQ(std::distance(fs::directory_iterator(tooLarge.made->parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ConverterTest, AnExistingDestinationRunsNoDiskutil) {
    writeFile(at("mbr.raw"), std::string(510, 'x') + "\x55\xAA");
    writeFile(at("taken.asif"), "keep");
    // If diskutil were run it would leave the file ran behind; its absence shows that convert
    // stopped before making an image.
    home.useDiskutilScript("touch '" + at("ran").string() + "'; exit 1");
    EXPECT_EQ(errorText([&] { CloudImageConverter::convert(at("mbr.raw"), at("taken.asif")); }),
              "taken.asif already exists.");
    EXPECT_FALSE(fs::exists(at("ran")));
    EXPECT_EQ(readWholeFile(at("taken.asif")), "keep");
}

TEST_F(ConverterTest, AShrinkingSourceFailsAndLeavesNothing) {
    const std::string content = std::string(510, 'x') + "\x55\xAA" + noise((3 << 20) - 512, 3);
    writeFile(at("shrinking.raw"), content);
    bool cut = false;
    EXPECT_EQ(errorText([&] {
                  CloudImageConverter::convert(at("shrinking.raw"), at("out.asif"), [&](double) {
                      // The first report comes after 1 MiB has been copied. The next chunk then
                      // reads 100 bytes and meets the end of the file, with 3 MiB - (1 MiB + 100)
                      // = 2097052 bytes still due.
                      if (!cut) fs::resize_file(at("shrinking.raw"), (1 << 20) + 100), cut = true;
                  });
              }),
              "Couldn't read the disk image: shrinking.raw ended " + std::to_string((2 << 20) - 100) +
                  " bytes early");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(at("out.asif")));
    EXPECT_EQ(attachments(), 0u);
}

TEST_F(ConverterTest, AQCOW2ImageConvertsToItsContent) {
    std::string content = std::string(510, 'q') + "\x55\xAA" + noise(200000, 6);
    content.resize(3 << 20, '\0');
    content.replace(2 << 20, 4, "tail");
    writeFile(at("source.raw"), content);
    // -c makes qemu-img compress the clusters, so reading has to unpack them.
    qemuImg({"convert", "-f", "raw", "-O", "qcow2", "-c", at("source.raw").string(), at("image.qcow2").string()});
    const auto result = CloudImageConverter::convert(at("image.qcow2"), at("disk.asif"));
    EXPECT_EQ(result.contentSize, 3u << 20);
    EXPECT_EQ(result.digest, "sha256:" + sha256Hex(content));
    EXPECT_EQ(imageContent({at("disk.asif")}), content);
    EXPECT_LT(result.bytesWritten, 3u << 20);
}

TEST_F(ConverterTest, AQCOW2ImageIsWrittenOnceIntoTheNewDisk) {
    // 4 MiB of data in a 64 MiB disk, at its start and near its end.
    const std::string data = std::string(510, 'q') + "\x55\xAA" + noise((4 << 20) - 512, 9);
    std::string content(64 << 20, '\0');
    content.replace(0, 3 << 20, data.substr(0, 3 << 20));
    content.replace(50 << 20, 1 << 20, data.substr(3 << 20));
    writeFile(at("source.raw"), content);
    qemuImg({"convert", "-f", "raw", "-O", "qcow2", at("source.raw").string(), at("image.qcow2").string()});
    CloudImageConverter::Result result;
    const std::uint64_t handed = image_testing::bytesHandedToWrites(
        [&] { result = CloudImageConverter::convert(at("image.qcow2"), at("disk.asif")); });
    EXPECT_EQ(result.digest, "sha256:" + sha256Hex(content));
    EXPECT_EQ(result.bytesWritten, data.size());
    // The data once, beside the new image's header and map, the attachment's
    // record and diskutil's output.
    EXPECT_GE(handed, data.size());
    // The allowance of 256 KiB is far below the 4 MiB of data, so a second pass over the data
    // would exceed it.
    EXPECT_LE(handed, data.size() + (256 << 10));
    EXPECT_TRUE(imageContent({at("disk.asif")}) == content);
    // 8192 * 512 bytes = 4 MiB: the zero ranges take up no blocks.
    EXPECT_EQ(platform::DiskImage::open(at("disk.asif"), platform::DiskImageAccess::readOnly)->allocatedBlockCount(),
              8192u);  // 512-byte sectors
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(attachments(), 0u);
}

TEST_F(ConverterTest, ACancelledOperationStopsTheCopy) {
    writeFile(at("mbr.raw"), std::string(510, 'x') + "\x55\xAA" + noise(3 << 20, 8));
    const UUID operation = UUID::random();
    OperationScope scope(operation);
    // Marked before the conversion begins, so the format checks still run and the first
    // stopIfCancelled in the copy throws. The random id keeps the mark to this test.
    cancelledOperationIDs().insert(operation);
    EXPECT_EQ(errorText([&] { CloudImageConverter::convert(at("mbr.raw"), at("out.asif")); }),
              "Cancelled. What was downloaded so far is kept for next time.");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(at("out.asif")));
}

TEST_F(ConverterTest, ACancelledHugeZeroImageStopsWhileHashing) {
    // A tiny qcow2 file claiming 4 TiB of zeros: an L1 table, no data.
    qemuImg({"create", "-f", "qcow2", at("huge.qcow2").string(), "4T"});
    const UUID operation = UUID::random();
    OperationScope scope(operation);
    int reports = 0;
    EXPECT_EQ(errorText([&] {
                  CloudImageConverter::convert(at("huge.qcow2"), at("out.asif"), [&](double) {
                      // The mark is set by the first report, and the next check for it throws.
                      // Without a check inside the zero loop the copy could hash on through a long
                      // extent.
                      if (++reports == 1) cancelledOperationIDs().insert(operation);
                  });
              }),
              "Cancelled. What was downloaded so far is kept for next time.");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(at("out.asif")));
}

TEST(OSHintTest, FreeBSDPartitionsAreSeen) {
    // A GPT in 512-byte sectors: header at 512, entries from block 2.
    const auto table = [](std::uint32_t count, const std::vector<std::pair<int, std::string>>& types,
                          std::size_t length) {
        std::string bytes(length, '\0');
        bytes.replace(512, 8, "EFI PART");
        const auto putLE = [&](std::size_t at, std::uint64_t v, int n) {
            for (int i = 0; i < n; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
        };
        // Entries start at block 2, byte 1024, and take 128 bytes each, so entry n lies at 1024 +
        // 128 * n.
        putLE(512 + 72, 2, 8);
        putLE(512 + 80, count, 4);
        putLE(512 + 84, 128, 4);
        // Types that would lie past length are left out rather than growing the string.
        for (const auto& [index, guid] : types)
            if (1024 + static_cast<std::size_t>(index) * 128 + 16 <= length)
                bytes.replace(1024 + static_cast<std::size_t>(index) * 128, 16, guid);
        return bytes;
    };
    // The length 16 is given because a zero byte inside the literal would otherwise end the string
    // early.
    const std::string ufs("\xB6\x7C\x6E\x51\xCF\x6E\xD6\x11\x8F\xF8\x00\x02\x2D\x09\x71\x2B", 16);
    const std::string boot("\x9D\x6B\xBD\x83\x41\x7F\xDC\x11\xBE\x0B\x00\x15\x60\xB8\x4F\x0F", 16);
    const std::string linux("\xAF\x3D\xC6\x0F\x83\x84\x72\x47\x8E\x79\x3D\x69\xD8\x47\x7D\xE4", 16);
    const auto hint = [](const std::string& bytes) {
        return CloudImageConverter::osFamilyFromPartitionTable(
            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    };
    EXPECT_EQ(hint(table(128, {{1, ufs}}, 65536)), "freebsd");  // entry 0 empty
    EXPECT_EQ(hint(table(128, {{0, boot}}, 65536)), "freebsd");
    EXPECT_EQ(hint(table(128, {{0, linux}}, 65536)), std::nullopt);
    // Entry 128 lies at 17408, inside the 65536 bytes, so it's the cap on entries that hides it.
    EXPECT_EQ(hint(table(200, {{128, ufs}}, 65536)), std::nullopt);  // past the first 128 entries
    // Entries 0 to 23 fit and are zero; entry 24 would start at 4096, where the bytes end, and the
    // search stops.
    EXPECT_EQ(hint(table(128, {{100, ufs}}, 4096)), std::nullopt);   // entries beyond the bytes
    // A matching type is present, but a table that claims no entries is not searched.
    EXPECT_EQ(hint(table(0, {{0, ufs}}, 65536)), std::nullopt);
    EXPECT_EQ(hint(std::string(100, '\0')), std::nullopt);
}

}  // namespace
}  // namespace corvane::service
