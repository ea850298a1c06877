// images-harness's disk commands driven from outside: qcow2 headers, qcow2
// content into raw files, conversions and flattening.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/diskimages/disk_image.h"
#include "platform/foundation/tools.h"
#include "service/images/testing/disk_images.h"
#include "service/images/testing/image_test_files.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using image_testing::imageContent;
using image_testing::makeImage;
using image_testing::noise;
using image_testing::qemuImg;
using image_testing::readWholeFile;
using image_testing::sha256Hex;
using image_testing::writeFile;

// Runs the harness program as a separate process and answers its exit status and output. The tests
// expect 0 for success, 1 for a refused input or target, and 2 for a call that lacks arguments.
platform::ProcessResult harness(const std::vector<std::string>& arguments) {
    return platform::runProcess(CORVANE_IMAGES_HARNESS, arguments);
}

// Each test gets its own home folder. qcow2() also leaves disk.raw there, and some tests use that
// file afterwards, so it has to be called first.
struct DiskHarnessTest : ::testing::Test {
    image_testing::DiskutilHome home;
    fs::path at(const std::string& name) const { return home.folder() / name; }

    // A raw disk with an MBR signature and some data, and its qcow2 form.
    std::string content() const {
        // 510 + 2 bytes fill the first sector, and the noise takes the data up to byte 100,512.
        // The rest is zeros except for "later" at 1 MiB + 4,096, which gives one distant island of
        // data.
        std::string bytes = std::string(510, 'h') + "\x55\xAA" + noise(100000, 11);
        bytes.resize(2 << 20, '\0');
        bytes.replace((1 << 20) + 4096, 5, "later");
        return bytes;
    }
    fs::path qcow2() {
        writeFile(at("disk.raw"), content());
        qemuImg({"convert", "-f", "raw", "-O", "qcow2", "-o", "compat=1.1", at("disk.raw").string(),
                 at("disk.qcow2").string()});
        return at("disk.qcow2");
    }
};

TEST_F(DiskHarnessTest, Qcow2PrintsTheHeader) {
    const auto result = harness({"qcow2", qcow2().string()});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput;
    const auto header = nlohmann::json::parse(result.standardOutput);
    // compat=1.1 is what makes qemu-img write a version 3 header. Cluster bits of 16 mean clusters
    // of 65,536 bytes, the alignment checked for the L1 table below.
    EXPECT_EQ(header["version"], 3);
    EXPECT_EQ(header["clusterBits"], 16);
    EXPECT_EQ(header["virtualSize"], 2 << 20);
    EXPECT_EQ(header["incompatibleFeatures"], 0);
    EXPECT_GE(header["l1Size"].get<int>(), 1);
    EXPECT_EQ(header["l1TableOffset"].get<std::uint64_t>() % 65536, 0u);

    const auto refused = harness({"qcow2", at("disk.raw").string()});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.standardOutput, "The file isn't a qcow2 disk image.\n");
}

TEST_F(DiskHarnessTest, RawWritesTheContentSparsely) {
    const auto result = harness({"raw", qcow2().string(), at("out.raw").string()});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput;
    // The first 100,512 bytes touch clusters 0 and 1, and "later" lies in cluster 16: 3 * 65,536 =
    // 196,608 bytes.
    EXPECT_EQ(result.standardOutput, "size 2097152\nwritten 196608\n");  // two clusters, then one
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print 2 MiB of binary data.
    EXPECT_TRUE(readWholeFile(at("out.raw")) == content());
    // out.raw exists from the first run, and an existing target is refused.
    EXPECT_EQ(harness({"raw", at("disk.qcow2").string(), at("out.raw").string()}).exitStatus, 1);
}

TEST_F(DiskHarnessTest, ConvertMakesAnASIFDiskAndPrintsItsDigest) {
    const auto result = harness({"convert", qcow2().string(), at("disk.asif").string()});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput;
    // The digest covers the whole 2 MiB disk, zeros included, although just 196,608 bytes were
    // written.
    EXPECT_EQ(result.standardOutput,
              "size 2097152\nwritten 196608\ndigest sha256:" + sha256Hex(content()) + "\n");
    EXPECT_TRUE(imageContent({at("disk.asif")}) == content());
    const auto again = harness({"convert", at("disk.raw").string(), at("disk.asif").string()});
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_EQ(again.standardOutput, "disk.asif already exists.\n");
}

TEST_F(DiskHarnessTest, FlattenWritesOneImage) {
    // The base has data in its first MiB and the overlay adds 512 bytes at 2 MiB, so the flat
    // image must take something from both layers.
    makeImage(at("base.asif"), 3 << 20, 512, noise(3000, 12), 0);
    {
        // The inner scope closes the stack and its overlay before the harness opens the same
        // files.
        auto stack = platform::DiskImageStack::open({at("base.asif")}, false);
        const std::string top = noise(512, 13);
        stack.createOverlay(at("top.asif"))
            ->write(2 << 20, {reinterpret_cast<const std::uint8_t*>(top.data()), top.size()});
    }
    const auto result = harness({"flatten", at("flat.asif").string(), at("base.asif").string(), at("top.asif").string()});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput;
    // Of the 3 MiB, the middle one holds no data in either layer and isn't written, which leaves 2
    // MiB.
    EXPECT_EQ(result.standardOutput, "size 3145728\nwritten 2097152\n");
    EXPECT_EQ(imageContent({at("flat.asif")}), imageContent({at("base.asif"), at("top.asif")}));
    const auto none = harness({"flatten", at("other.asif").string()});
    // An output without any source layer is a usage error, told apart from a refusal by its
    // status.
    EXPECT_EQ(none.exitStatus, 2);
}

}  // namespace
}  // namespace corvane::service
