// images-harness driven from outside, as the checks run it.
#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/security/digests.h"
#include "platform/testsupport/loopback_http_server.h"
#include "platform/testsupport/temp_home.h"
#include "base/json_coding.h"
#include "service/images/testing/template_fixture.h"
#include "service/images/testing/xz_samples.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using corvane::testing::HTTPResponder;
using corvane::testing::LoopbackHTTPServer;
using corvane::testing::RecordedRequest;
using corvane::testing::ServedResource;

// Runs the built program as a separate process, so a test sees only its exit status and output.
// The harness prints the text of errors to standard output, which is why failures are compared
// there and not on standard error.
platform::ProcessResult harness(const std::vector<std::string>& arguments) {
    return platform::runProcess(CORVANE_IMAGES_HARNESS, arguments);
}

// The order of the members matters. The compressed copy and the digests are computed from `image`,
// and the server comes last because its handler reads `image` and `sha256`; it is therefore also
// the first to be destroyed.
struct ImagesHarnessTest : ::testing::Test {
    corvane::testing::TempHome home;
    corvane::testing::TempDir work;
    // Three bytes more than 1 MiB, 1,048,579 in all, so that the last piece of a transfer is an
    // odd one.
    const std::string image = testing::pseudoRandomBytes(1048576 + 3, 4, 32);
    const std::string compressed = testing::xzCompress(image);
    const std::string sha256 = security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha256, image));
    const std::string sha512 = security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha512, image));
    // Only the checksum list has a path of its own. Any other path serves the image, so the file
    // name in a test's address is free to choose.
    LoopbackHTTPServer server{{}, [this](const RecordedRequest& request, HTTPResponder& responder) {
                                  if (request.target == "/SHA256SUMS") {
                                      // One line in the format of sha256sum, where the asterisk
                                      // marks binary mode: 64 digits, " *", the name and a line
                                      // break make 75 bytes.
                                      const std::string list = sha256 + " *disk.img\n";
                                      responder.sendHead(200, {}, static_cast<std::int64_t>(list.size()));
                                      responder.sendBody(list);
                                      return;
                                  }
                                  corvane::testing::serveResource(request, responder, ServedResource{image});
                              }};

    // Has to happen before a harness process starts, or its https requests would be refused over
    // the server's certificate.
    ImagesHarnessTest() { LoopbackHTTPServer::trustTestCA(home.systemRoot()); }
};

TEST_F(ImagesHarnessTest, CatalogSaysWhetherAVerifiedCatalogueIsThere) {
    const auto shipped = harness({"catalog", CORVANE_SHIPPED_CATALOG_DIR});
    EXPECT_EQ(shipped.exitStatus, 0);
    // The number is the count of images in the shipped catalogue, so it changes whenever an image
    // is added there or removed.
    EXPECT_EQ(shipped.standardOutput, "bundled 5\n");
    // An empty folder isn't an error: the harness answers "none" and still exits with 0.
    const auto none = harness({"catalog", work.path().string()});
    EXPECT_EQ(none.exitStatus, 0);
    EXPECT_EQ(none.standardOutput, "none\n");
}

TEST_F(ImagesHarnessTest, FetchPrintsTheFileAndBothDigestsOrTheError) {
    const auto fetched = harness({"fetch", server.baseURL() + "/disk.img", work.path().string(), "--digest",
                                  "sha256:" + sha256});
    EXPECT_EQ(fetched.exitStatus, 0) << fetched.standardOutput;
    // The fetched file keeps its .partial name; a successful fetch doesn't rename it.
    EXPECT_EQ(fetched.standardOutput,
              (work.path() / "Downloads" / "disk.img.partial").string() + "\n" + sha256 + "\n" + sha512 + "\n");
    // Clears the first result, so that the second fetch starts from nothing and the last check
    // sees only what that fetch leaves.
    fs::remove_all(work.path() / "Downloads");
    // The digits are the right ones, but without the "sha256:" prefix they count as a mismatch.
    const auto wrong = harness({"fetch", server.baseURL() + "/disk.img", work.path().string(), "--digest", sha256});
    EXPECT_EQ(wrong.exitStatus, 1);
    EXPECT_EQ(wrong.standardOutput,
              "disk.img doesn't match the checksum its vendor published. It may be corrupt or tampered with; nothing "
              "was kept.\n");
    EXPECT_FALSE(fs::exists(work.path() / "Downloads"));
}

TEST_F(ImagesHarnessTest, ChecksumPrintsTheListedDigest) {
    // "disk.img" is only the name to look up in the list; no such file exists in the work folder.
    // The answer gains the prefix that `--digest` needs.
    const auto listed = harness({"checksum", "disk.img", server.baseURL() + "/SHA256SUMS"});
    EXPECT_EQ(listed.exitStatus, 0);
    EXPECT_EQ(listed.standardOutput, "sha256:" + sha256 + "\n");
    // No server is started at this address in the test. The message shows that the plain http
    // scheme alone is refused.
    const auto plain = harness({"checksum", "disk.img", "http://127.0.0.2/SHA256SUMS"});
    EXPECT_EQ(plain.exitStatus, 1);
    EXPECT_EQ(plain.standardOutput,
              "Couldn't read the vendor's checksum for disk.img: http://127.0.0.2/SHA256SUMS isn't an https URL\n");
}

TEST_F(ImagesHarnessTest, XZUnpacksOrSaysTheArchiveIsDamaged) {
    platform::writeFileAtomically(work.path() / "disk.img.xz", compressed);
    const auto unpacked = harness({"xz", (work.path() / "disk.img.xz").string(), (work.path() / "disk.img").string()});
    EXPECT_EQ(unpacked.exitStatus, 0);
    EXPECT_EQ(platform::readFile(work.path() / "disk.img"), image);
    // Half of the archive still begins like a valid one, so the fault shows only after unpacking
    // has begun.
    platform::writeFileAtomically(work.path() / "cut.xz", compressed.substr(0, compressed.size() / 2));
    const auto cut = harness({"xz", (work.path() / "cut.xz").string(), (work.path() / "cut.img").string()});
    EXPECT_EQ(cut.exitStatus, 1);
    EXPECT_EQ(cut.standardOutput, "cut.xz isn't a valid xz archive, or is truncated.\n");
    // The failed run leaves its output file behind, so removing it is up to the caller.
    EXPECT_TRUE(fs::exists(work.path() / "cut.img"));
}

TEST_F(ImagesHarnessTest, DownloadWritesTheFileAndBadUsageExitsTwo) {
    const auto downloaded = harness({"download", server.baseURL() + "/disk.img", (work.path() / "d.partial").string()});
    EXPECT_EQ(downloaded.exitStatus, 0);
    EXPECT_EQ(platform::readFile(work.path() / "d.partial"), image);
    // A command with too few arguments matches no branch and ends in the usage text.
    EXPECT_EQ(harness({"download"}).exitStatus, 2);
    // An unknown option is refused while the arguments are being read, before "x" could be
    // rejected as an address, hence 2 and not 1.
    EXPECT_EQ(harness({"fetch", "x", "y", "--unknown"}).exitStatus, 2);
    const auto notURL = harness({"download", "not a url", (work.path() / "e.partial").string()});
    EXPECT_EQ(notURL.exitStatus, 1);
    EXPECT_EQ(notURL.standardOutput, "not a url isn't a URL. Give an absolute http or https address.\n");
}

TEST_F(ImagesHarnessTest, APinnedDownloadSentToPlainHTTPRunsTheCurlStandInWithTheTestTrust) {
    // Declared before `secure`, whose handler asks for this server's address and so must not
    // outlive it.
    LoopbackHTTPServer plain({"127.0.0.2", false}, [this](const RecordedRequest& request, HTTPResponder& responder) {
        corvane::testing::serveResource(request, responder, ServedResource{image});
    });
    // Only the stand-in trusts this server's test CA (Debian's curl alone
    // refuses its certificate), and it follows the redirect to plain http.
    LoopbackHTTPServer secure({}, [&](const RecordedRequest&, HTTPResponder& responder) {
        responder.sendHead(302, {{"Location", plain.baseURL() + "/disk.img"}}, 0);
    });
    const fs::path destination = work.path() / "d.partial";
    const auto downloaded = harness({"download", secure.baseURL() + "/disk.img", destination.string(), "--pinned"});
    ASSERT_EQ(downloaded.exitStatus, 0) << downloaded.standardOutput << downloaded.standardError;
    EXPECT_EQ(platform::readFile(destination), image);
    // One request here against two at `secure` shows who followed the redirect: the downloader's
    // own request stopped at it, and only curl went on to plain http.
    EXPECT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(secure.requests().size(), 2u) << "the downloader's request, then curl's";
}

TEST_F(ImagesHarnessTest, TemplateMakesABundleFromTheFilesDigests) {
    const std::string disk = image_testing::rawGPTDisk(1024 * 1024, false, 9);
    platform::writeFileAtomically(work.path() / "disk.raw", disk);
    const fs::path location = work.path() / "Location";
    // The location isn't a registered one, so the harness registers it first.
    const auto made = harness({"template", (work.path() / "disk.raw").string(), location.string(), "Dev Box",
                               "--source-file-name", "debian-12.raw"});
    ASSERT_EQ(made.exitStatus, 0) << made.standardOutput << made.standardError;
    // The space in "Dev Box" becomes a hyphen in the folder name, while the configuration keeps
    // the name as given.
    const fs::path bundle = location / "Templates" / "Dev-Box.corvane";
    EXPECT_EQ(made.standardOutput, bundle.string() + "\n");
    const Json config = Json::parse(platform::readFile(bundle / "config.json"));
    EXPECT_EQ(config.at("name"), "Dev Box");
    // The file on disk is called disk.raw, so "debian" can only come from the name passed with
    // `--source-file-name`.
    EXPECT_EQ(config.at("iconName"), "debian");
    const Json& record = config.at("cloudImage");
    // The recorded digest is that of the source file, as bare digits without the algorithm prefix.
    EXPECT_EQ(record.at("digest"), security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha256, disk)));
    EXPECT_EQ(record.at("sourceFileName"), "debian-12.raw");
    EXPECT_EQ(record.at("virtualSize"), disk.size());
    // Compares the content read back through the new disk with the source, as the ASIF file itself
    // is in another format.
    EXPECT_EQ(image_testing::imageContent({bundle / "disk.asif"}), disk);

    platform::writeFileAtomically(work.path() / "notes.txt", std::string(5000, 'n'));
    const auto refused = harness({"template", (work.path() / "notes.txt").string(), location.string(), "Notes"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.standardOutput, "notes.txt isn't a cloud image. Distributions publish these as qcow2 (.img, "
                                      ".qcow2) or raw (.raw, optionally .xz) disk images.\n");
}

}  // namespace
}  // namespace corvane::service
