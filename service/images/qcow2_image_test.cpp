/*
 * Tests the qcow2 reader in two ways: with headers built by hand, where one field at a time is
 * pushed to or past its limit, and with images made by qemu-img, whose own raw conversion gives
 * the expected bytes. Header cases and the main content cases run both from a file and from
 * memory, since the two take different read paths. The remaining tests pin down how extents are
 * joined, where readPrefix stops and what a damaged table reports.
 */
#include "service/images/qcow2_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <span>

#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/temp_home.h"
#include "service/images/disk_image_sink.h"
#include "service/images/testing/disk_images.h"
#include "service/images/testing/image_test_files.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using image_testing::errorText;
using image_testing::noise;
using image_testing::qemuImg;
using image_testing::qemuIO;
using image_testing::readWholeFile;
using image_testing::writeFile;

void putBE32(std::string& bytes, std::size_t at, std::uint32_t value) {
    // The highest byte goes first: 65536 is written as 00 01 00 00. It overwrites in place, so the
    // string must already reach at + 4.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}
void putBE64(std::string& bytes, std::size_t at, std::uint64_t value) {
    putBE32(bytes, at, static_cast<std::uint32_t>(value >> 32));
    putBE32(bytes, at + 4, static_cast<std::uint32_t>(value));
}

// A header of `length` bytes (the L1 table of one entry at 64 KiB, after it),
// for a disk of 1 MiB in 64 KiB clusters, changed by `edit`.
std::span<const std::uint8_t> asBytes(const std::string& text) {
    // Borrows the string's memory, so the string must live as long as any image made from the
    // span.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The defaults describe an image the reader accepts, so a case changes only the fields it is
// about. One L1 entry is enough because it covers 512 MiB at 64 KiB clusters.
struct HeaderFile {
    std::uint32_t version = 3;
    std::uint32_t clusterBits = 16;
    std::uint64_t virtualSize = 1 << 20;
    std::uint32_t l1Size = 1;
    std::uint64_t l1Offset = 65536;
    std::uint64_t features = 0;
    std::uint64_t backing = 0;
    std::uint32_t encryption = 0;
    std::size_t length = 112;
    // Ends exactly after the single L1 entry, which leaves no slack: four bytes fewer and the
    // table no longer fits.
    std::uint64_t fileLength = 65536 + 8;

    std::string bytes() const {
        // The full header is built first and then cut to `length`, so a truncated case still has
        // correct bytes up to the cut.
        std::string h(length, '\0');
        const std::string full = [&] {
            std::string b(112, '\0');
            b[0] = 'Q', b[1] = 'F', b[2] = 'I', b[3] = '\xFB';
            putBE32(b, 4, version);
            putBE64(b, 8, backing);
            putBE32(b, 20, clusterBits);
            putBE64(b, 24, virtualSize);
            putBE32(b, 32, encryption);
            putBE32(b, 36, l1Size);
            putBE64(b, 40, l1Offset);
            putBE64(b, 72, features);
            // The header length field says 112 even when `length` cuts the header shorter.
            putBE32(b, 100, 112);
            return b;
        }();
        std::memcpy(h.data(), full.data(), std::min(length, full.size()));
        return h;
    }
    fs::path write(const fs::path& file) const {
        writeFile(file, bytes());
        // Growing the file fills it with zeros, so the L1 entry reads as "nothing allocated". A
        // fileLength that isn't larger than `length` leaves the file as written.
        if (fileLength > length) fs::resize_file(file, fileLength);
        return file;
    }
};

struct QCOW2HeaderTest : ::testing::Test {
    corvane::testing::TempDir folder;
    // Only the constructor runs, so the text comes from the header checks and not from a walk over
    // the tables.
    std::string opened(const HeaderFile& header) {
        const fs::path file = header.write(folder.path() / "image.qcow2");
        return errorText([&] { QCOW2Image image(file); });
    }
    // The same image handed over as bytes.
    std::string openedInMemory(const HeaderFile& header) {
        // Goes through the same file as opened, so both paths see identical bytes. The local
        // string stays alive for the whole call.
        const std::string bytes = readWholeFile(header.write(folder.path() / "image.qcow2"));
        return errorText([&] { QCOW2Image::fromBytes(asBytes(bytes)); });
    }
};

// Compares whole messages, since they are the sentences shown to users. Cases with two faults also
// fix the order of the checks: features of 6 sets both the corrupt and the external data bit, and
// corrupt must win.
TEST_F(QCOW2HeaderTest, EachHeaderCaseHasItsText) {
    struct Case {
        const char* what;
        std::function<void(HeaderFile&)> edit;
        std::string text;
    };
    const std::string ok = "(no failure)";
    // Accepted cases sit right at the limits and need matching tables. With 512-byte clusters an
    // L1 entry covers 32 KiB, so 1 MiB takes 32 entries, or 256 bytes. At 64 KiB clusters 2^44
    // bytes take 32768 entries.
    const std::vector<Case> cases = {
        {"71 bytes", [](HeaderFile& h) { h.length = 71, h.fileLength = 71; }, "The file isn't a qcow2 disk image."},
        {"72-byte version 2", [](HeaderFile& h) { h.version = 2, h.length = 72, h.fileLength = 72, h.virtualSize = 0, h.l1Offset = 0, h.l1Size = 0; }, ok},
        {"version 3 of 103 bytes", [](HeaderFile& h) { h.length = 103, h.fileLength = 103; }, "The qcow2 header is invalid: version 3 header is truncated."},
        {"version 3 of 72 bytes", [](HeaderFile& h) { h.length = 72, h.fileLength = 72, h.virtualSize = 0, h.l1Offset = 0; }, "The qcow2 header is invalid: version 3 header is truncated."},
        {"version 4", [](HeaderFile& h) { h.version = 4; }, "qcow2 version 4 isn't supported (versions 2 and 3 are)."},
        {"backing file", [](HeaderFile& h) { h.backing = 512; }, "This qcow2 image depends on a backing file, so it isn't a complete disk on its own."},
        {"cluster bits 8", [](HeaderFile& h) { h.clusterBits = 8; }, "The qcow2 header is invalid: cluster size 2^8 is out of range."},
        {"cluster bits 22", [](HeaderFile& h) { h.clusterBits = 22; }, "The qcow2 header is invalid: cluster size 2^22 is out of range."},
        {"cluster bits 9", [](HeaderFile& h) { h.clusterBits = 9, h.l1Size = 32, h.l1Offset = 512, h.fileLength = 512 + 256; }, ok},
        {"cluster bits 21", [](HeaderFile& h) { h.clusterBits = 21, h.l1Offset = 2 << 20, h.fileLength = (2 << 20) + 8; }, ok},
        {"2^44 bytes", [](HeaderFile& h) { h.virtualSize = std::uint64_t{1} << 44, h.l1Size = 32768, h.fileLength = 65536 + 8 * 32768; }, ok},
        {"2^44 bytes and one", [](HeaderFile& h) { h.virtualSize = (std::uint64_t{1} << 44) + 1; }, "The qcow2 header is invalid: the virtual size (17592186044417 bytes) is larger than any disk Corvane makes."},
        {"encryption", [](HeaderFile& h) { h.encryption = 1; }, "Encrypted qcow2 images aren't supported."},
        {"dirty bit", [](HeaderFile& h) { h.features = 1; }, ok},
        {"corrupt and external data", [](HeaderFile& h) { h.features = 6; }, "The qcow2 image is damaged: the image is marked corrupt by the tool that wrote it."},
        {"external data", [](HeaderFile& h) { h.features = 4; }, "This qcow2 image uses an external data file, which Corvane doesn't read."},
        {"subclusters", [](HeaderFile& h) { h.features = 16; }, "This qcow2 image uses extended L2 entries (subclusters), which Corvane doesn't read."},
        {"bit 5", [](HeaderFile& h) { h.features = 32; }, "This qcow2 image uses unknown incompatible features (0x20), which Corvane doesn't read."},
        {"L1 too small", [](HeaderFile& h) { h.l1Size = 0; }, "The qcow2 header is invalid: L1 table has 0 entries but the disk needs 1."},
        {"L1 past the end", [](HeaderFile& h) { h.fileLength = 65536 + 4; }, "The qcow2 header is invalid: L1 table lies outside the file."},
        {"L1 not on a cluster", [](HeaderFile& h) { h.l1Offset = 512; }, "The qcow2 header is invalid: L1 table lies outside the file."},
        {"not the magic", [](HeaderFile& h) { h.length = 112; }, ok},
    };
    for (const auto& c : cases) {
        // A new header for each case, so no edit carries over into the next.
        HeaderFile header;
        c.edit(header);
        EXPECT_EQ(opened(header), c.text) << c.what;
        EXPECT_EQ(openedInMemory(header), c.text) << c.what << ", in memory";
    }
    // At 200 bytes the text is past the 72-byte minimum, so it is the magic comparison that turns
    // it away.
    writeFile(folder.path() / "text", std::string(200, 'x'));
    EXPECT_EQ(errorText([&] { QCOW2Image image(folder.path() / "text"); }), "The file isn't a qcow2 disk image.");
    EXPECT_FALSE(QCOW2Image::isQCOW2File(folder.path() / "text"));
    // A missing file is a plain false here, where the constructor would throw.
    EXPECT_FALSE(QCOW2Image::isQCOW2File(folder.path() / "missing"));
}

TEST_F(QCOW2HeaderTest, HeaderFieldsAreRead) {
    HeaderFile header;
    // The dirty bit is the one feature flag accepted without a further condition, so it can show
    // that the field is stored.
    header.features = 1;
    const QCOW2Image image(header.write(folder.path() / "image.qcow2"));
    // In the order of the Header fields: version, cluster bits, virtual size, L1 entries, L1
    // offset, features.
    EXPECT_EQ(image.header(), (QCOW2Image::Header{3, 16, 1 << 20, 1, 65536, 1}));
    EXPECT_EQ(image.fileSize(), 65536u + 8);
    EXPECT_TRUE(QCOW2Image::isQCOW2File(image.url()));
}

// Images made by qemu-img read exactly as qemu-img's own raw conversion.
struct QCOW2ContentTest : ::testing::Test {
    corvane::testing::TempDir folder;
    fs::path at(const std::string& name) const { return folder.path() / name; }

    // A raw disk of `size` bytes: data in a few places, zeros elsewhere.
    fs::path rawSource(std::uint64_t size) {
        const fs::path raw = at("source.raw");
        writeFile(raw, "");
        // Extends the empty file without writing, so whatever put leaves alone reads as zeros.
        fs::resize_file(raw, size);
        platform::UniqueFd fd(::open(raw.c_str(), O_WRONLY));
        const auto put = [&](std::uint64_t offset, const std::string& bytes) {
            // Pieces past the end are dropped and one that crosses it is cut, so the same pattern
            // works for other disk sizes.
            if (offset >= size) return;
            const std::size_t n = std::min<std::uint64_t>(bytes.size(), size - offset);
            EXPECT_EQ(::pwrite(fd.get(), bytes.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
        };
        // Random bytes for 70,000 bytes end partway through the second 64 KiB cluster, so that
        // cluster holds both data and zeros.
        put(0, noise(70000, 1));
        // Repeated letters compress well, unlike the noise around them, so the compressed images
        // get both kinds of content.
        put(1 << 20, std::string(300000, 'a'));
        // Starts off any sector or cluster boundary.
        put(3 * (1 << 20) + 777, noise(5000, 2));
        // Puts data at the very end, so a short last cluster has content that would be missed if
        // the walk stopped early.
        put(size - 1000, noise(1000, 3));
        return raw;
    }

    std::string ours(const fs::path& image) { return walked(QCOW2Image(image)); }
    std::string oursInMemory(const fs::path& image) {
        // Must stay in a named variable: the image only borrows these bytes while walked reads
        // them.
        const std::string bytes = readWholeFile(image);
        return walked(QCOW2Image::fromBytes(asBytes(bytes)));
    }

    // Rebuilds the raw disk from the extents alone and returns it whole. It also checks that each
    // extent starts where the one before it ended and that together they reach the virtual size.
    std::string walked(const QCOW2Image& qcow) {
        const fs::path out = at("ours.raw");
        fs::remove(out);
        platform::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT, 0600));
        // Sets the full size up front. Zero extents are then never written, because the untouched
        // parts of the file already read as zeros.
        EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(qcow.header().virtualSize)), 0);
        SparseFileSink sink(fd.get());
        std::uint64_t expected = 0;
        // With 2 MiB clusters this 1 MiB chunk is raised to the cluster size, so larger extents
        // can arrive here too.
        qcow.copyData(1 << 20, {}, [&](std::uint64_t offset, const QCOW2Image::Extent& extent) {
            EXPECT_EQ(offset, expected);
            expected += extent.length();
            if (extent.kind == QCOW2Image::Extent::Kind::data) sink.write(extent.bytes, offset);
        });
        EXPECT_EQ(expected, qcow.header().virtualSize);
        return readWholeFile(out);
    }

    std::string theirs(const fs::path& image) {
        const fs::path out = at("theirs.raw");
        fs::remove(out);
        qemuImg({"convert", "-f", "qcow2", "-O", "raw", image.string(), out.string()});
        return readWholeFile(out);
    }
};

TEST_F(QCOW2ContentTest, QemuImagesReadAsQemuConvertsThem) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::uint64_t size;
    };
    // compat=0.10 gives version 2 and compat=1.1 version 3. The sizes that aren't whole clusters
    // matter: 4 MiB plus 1536 bytes leaves a last cluster of 1536 bytes, and 5 MiB in 2 MiB
    // clusters leaves one of 1 MiB.
    const std::vector<Case> cases = {
        {"version 2", {"-o", "compat=0.10"}, 4 << 20},
        {"version 3", {"-o", "compat=1.1"}, 4 << 20},
        {"compressed", {"-c", "-o", "compat=1.1"}, 4 << 20},
        {"compressed version 2", {"-c", "-o", "compat=0.10"}, 4 << 20},
        {"512-byte clusters", {"-o", "cluster_size=512"}, 4 << 20},
        {"2 MiB clusters", {"-o", "cluster_size=2M"}, 5 << 20},
        {"a short last cluster", {"-o", "cluster_size=65536"}, (4 << 20) + 512 * 3},
        {"compressed short last cluster", {"-c", "-o", "cluster_size=65536"}, (4 << 20) + 512 * 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path raw = rawSource(c.size);
        const fs::path image = at("image.qcow2");
        fs::remove(image);
        std::vector<std::string> arguments{"convert", "-f", "raw", "-O", "qcow2"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(raw.string());
        arguments.push_back(image.string());
        qemuImg(arguments);
        const std::string expected = theirs(image);
        // Stops the test if qemu-img's output has another size, since comparing contents would
        // then say little.
        ASSERT_EQ(expected.size(), c.size);
        // Compared as a bool, so a mismatch doesn't print megabytes of binary data.
        EXPECT_TRUE(ours(image) == expected);
        EXPECT_TRUE(oursInMemory(image) == expected);
    }
}

TEST_F(QCOW2ContentTest, ZeroClustersReadAsZeros) {
    const fs::path raw = rawSource(4 << 20);
    const fs::path image = at("image.qcow2");
    qemuImg({"convert", "-f", "raw", "-O", "qcow2", "-o", "compat=1.1", raw.string(), image.string()});
    // Replaces the first cluster, which held noise, with one that must read as zeros. The next
    // write does the same to two clusters of letters at 1 MiB.
    qemuIO(image, "write -z 0 64k");
    qemuIO(image, "write -z 1M 128k");
    const std::string expected = theirs(image);
    // Makes sure the write took effect in qemu-img's own view before the reader is compared with
    // it.
    EXPECT_EQ(expected.substr(0, 65536), std::string(65536, '\0'));
    EXPECT_TRUE(ours(image) == expected);
}

TEST_F(QCOW2ContentTest, ExtentsAreCoalescedAndNeverAllZeroData) {
    const fs::path raw = rawSource(4 << 20);
    const fs::path image = at("image.qcow2");
    qemuImg({"convert", "-f", "raw", "-O", "qcow2", raw.string(), image.string()});
    const QCOW2Image qcow(image);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> data;
    int zeroRuns = 0;
    bool lastWasZero = false;
    std::vector<std::uint64_t> progress;
    qcow.copyData(
        1 << 20, [&](std::uint64_t covered) { progress.push_back(covered); },
        [&](std::uint64_t offset, const QCOW2Image::Extent& extent) {
            if (extent.kind == QCOW2Image::Extent::Kind::zeros) {
                EXPECT_FALSE(lastWasZero) << "two zero runs side by side at " << offset;
                lastWasZero = true;
                ++zeroRuns;
                return;
            }
            lastWasZero = false;
            // Clusters are smaller than the 1 MiB chunk here, so the chunk is the limit on a data
            // extent.
            EXPECT_LE(extent.bytes.size(), 1u << 20);
            EXPECT_TRUE(std::any_of(extent.bytes.begin(), extent.bytes.end(), [](std::uint8_t b) { return b != 0; }));
            data.emplace_back(offset, extent.bytes.size());
        });
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 131072}));  // 70,000 bytes in two clusters
    EXPECT_GT(zeroRuns, 0);
    // Progress comes once per L1 entry, and one entry covers this whole disk, so the last report
    // equals its size.
    EXPECT_EQ(progress.back(), 4u << 20);
}

TEST_F(QCOW2ContentTest, ReadPrefixStopsAtTheCount) {
    const fs::path raw = rawSource(4 << 20);
    const fs::path image = at("image.qcow2");
    qemuImg({"convert", "-f", "raw", "-O", "qcow2", raw.string(), image.string()});
    const QCOW2Image qcow(image);
    const std::string source = readWholeFile(raw);
    // Smaller than a cluster, so the walk still works in whole clusters and the copy is cut at
    // 8192.
    const auto prefix = qcow.readPrefix(8192);
    EXPECT_EQ(std::string(prefix.begin(), prefix.end()), source.substr(0, 8192));
    // Crosses the zero gap after the first noise and ends 100 bytes into the letters at 1 MiB, so
    // it takes several extents to fill.
    const auto longer = qcow.readPrefix((1 << 20) + 100);
    EXPECT_EQ(std::string(longer.begin(), longer.end()), source.substr(0, (1 << 20) + 100));
    EXPECT_TRUE(qcow.readPrefix(0).empty());

    // Damage past the first megabyte: a prefix covered by the first extent never reaches it.
    const QCOW2Image::Header& header = qcow.header();
    (void)header;
    std::string bytes = readWholeFile(image);
    platform::UniqueFd fd(::open(image.c_str(), O_WRONLY));
    // Cuts 64 KiB off the end. The header and L1 table must survive, because the constructor still
    // checks them.
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(bytes.size() - 65536)), 0);
    const QCOW2Image shortened(image);
    // The first cluster is handed over as soon as the second arrives, since the two don't fit in
    // one 64 KiB chunk. It covers the prefix, so the walk ends there.
    EXPECT_EQ(shortened.readPrefix(8192).size(), 8192u);
}

TEST_F(QCOW2ContentTest, DamagedTablesAreCorrupt) {
    // The one L1 entry points at an L2 table past the end of the file.
    HeaderFile header;
    const fs::path file = header.write(at("bad.qcow2"));
    {
        std::string entry(8, '\0');
        // 1 MiB is a multiple of the cluster size, so the alignment check passes. The file has
        // only 65544 bytes, so it is the bounds check that fails.
        putBE64(entry, 0, 1 << 20);
        platform::UniqueFd fd(::open(file.c_str(), O_WRONLY));
        EXPECT_EQ(::pwrite(fd.get(), entry.data(), 8, 65536), 8);
    }
    // Opening succeeds: the constructor checks where the L1 table lies but not what its entries
    // say. The error appears only once copyData follows the entry.
    const QCOW2Image image(file);
    EXPECT_EQ(errorText([&] { image.copyData(1 << 20, {}, [](std::uint64_t, const QCOW2Image::Extent&) {}); }),
              "The qcow2 image is damaged: an L2 table lies outside the file.");
}

}  // namespace
}  // namespace corvane::service
