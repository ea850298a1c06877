/*
 * Runs fetchImage against a loopback server that answers a path ending in ".xz" with a compressed
 * image and other paths with the plain one. The fixture gives each test its own base folder and
 * counts overlapping requests, which is how the locking test sees that fetches wait. The tests
 * look at the files left on disk, the digests, the progress reports and the error text. The last
 * two need no server and cover the digest variants and the name rules.
 */
#include "service/images/image_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/foundation/files.h"
#include "platform/security/digests.h"
#include "platform/testsupport/loopback_http_server.h"
#include "platform/testsupport/temp_home.h"
#include "service/images/image_import_error.h"
#include "service/images/testing/xz_samples.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using corvane::testing::HTTPResponder;
using corvane::testing::LoopbackHTTPServer;
using corvane::testing::RecordedRequest;
using corvane::testing::ServedResource;


std::string upper(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Member order matters: the server's handler reads the image, its compressed form and the
// counters, so they are declared before it and are destroyed after it.
struct ImageFetchTest : ::testing::Test {
    corvane::testing::TempHome home;
    corvane::testing::TempDir base;
    const std::string image = testing::pseudoRandomBytes(2 * 1048576 + 5, 3, 16);
    const std::string compressed = testing::xzCompress(image);
    std::atomic<int> inFlight{0}, mostInFlight{0};
    LoopbackHTTPServer server{{}, [this](const RecordedRequest& request, HTTPResponder& responder) {
                                  const int now = ++inFlight;
                                  // Raises the maximum without a lock. A failed exchange reloads
                                  // `seen`, so the loop ends once this thread has stored its count
                                  // or another has stored one at least as high.
                                  for (int seen = mostInFlight; now > seen && !mostInFlight.compare_exchange_weak(seen, now);) {
                                  }
                                  // Keeps each request open long enough that fetches running side
                                  // by side would overlap and push mostInFlight above 1.
                                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                  const bool xz = request.target.ends_with(".xz");
                                  corvane::testing::serveResource(request, responder,
                                                                  ServedResource{xz ? compressed : image});
                                  --inFlight;
                              }};

    ImageFetchTest() { LoopbackHTTPServer::trustTestCA(home.systemRoot()); }

    // Spelled out instead of taken from kDownloadsFolderName, so a change to the folder's name on
    // disk shows up as failing tests.
    fs::path downloads() const { return base.path() / "Downloads"; }
    platform::URL url(const std::string& path) const { return *platform::URL::parse(server.baseURL() + path); }
    FetchedImage fetch(const std::string& path, std::optional<std::string> digest) {
        // The null progress function also exercises the paths in fetchImage that must skip
        // reporting.
        return fetchImage(url(path), digest, base.path(), "Test Image", nullptr);
    }
    // Gives the error's text, or "no error" on success, so a fetch that wrongly succeeds fails the
    // comparison with a readable message.
    std::string failureOf(const std::string& path, std::optional<std::string> digest) {
        try {
            fetch(path, digest);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    }
};

TEST_F(ImageFetchTest, APlainImageIsItsPartialFileWithBothDigests) {
    std::vector<std::pair<std::string, double>> reports;
    const FetchedImage fetched = fetchImage(url("/disk.img"), std::nullopt, base.path(), "Test Image",
                                            [&](const std::string& text, double fraction) {
                                                reports.emplace_back(text, fraction);
                                            });
    // A plain image is not renamed after it passes: the partial path itself is the result.
    EXPECT_EQ(fetched.file, downloads() / "disk.img.partial");
    EXPECT_EQ(platform::readFile(fetched.file), image);
    EXPECT_EQ(fetched.digests.sha256,
              security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha256, image)));
    EXPECT_EQ(fetched.digests.sha512,
              security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha512, image)));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().first.rfind("Downloading Test Image from 127.0.0.1 — ", 0), 0u) << reports.front().first;
    EXPECT_EQ(reports.back().first, "Verifying Test Image");
    // The last digest report is 0.80 + 0.05 × 1. No unpacking phase follows for a plain image, so
    // nothing may go beyond that; the 1e-12 below allows for rounding.
    EXPECT_DOUBLE_EQ(reports.back().second, 0.85);
    for (const auto& [text, fraction] : reports) EXPECT_LE(fraction, 0.85 + 1e-12) << text;
}

TEST_F(ImageFetchTest, TheExpectedDigestIsComparedInLowerCase) {
    const std::string sha512 = security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha512, image));
    const std::string sha256 = security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha256, image));
    // Both the algorithm word and the hex digits are in capitals here, so each has to be lowered
    // for this to match.
    EXPECT_EQ(fetch("/disk.img", "SHA512:" + upper(sha512)).file, downloads() / "disk.img.partial");
    // Clears the first result so that the second fetch starts without a partial.
    fs::remove_all(downloads());
    // Any other word than sha512 means SHA-256.
    EXPECT_EQ(fetch("/disk.img", "md5:" + sha256).file, downloads() / "disk.img.partial");
}

TEST_F(ImageFetchTest, AMalformedOrWrongDigestDeletesTheDownloadAndItsFolder) {
    const std::string sha256 = security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha256, image));
    const std::string mismatch =
        "disk.img doesn't match the checksum its vendor published. It may be corrupt or tampered with; nothing was kept.";
    // Four ways to miss: no colon, no hex, a 64-digit value under the 128-digit algorithm, and no
    // algorithm word. They all end in the same mismatch error, not in a separate one for bad
    // syntax.
    for (const std::string& digest : {sha256, std::string("sha256:"), "sha512:" + sha256, std::string(":") + sha256}) {
        SCOPED_TRACE(digest);
        EXPECT_EQ(failureOf("/disk.img", digest), mismatch);
        EXPECT_FALSE(fs::exists(downloads()));
    }
    // A folder holding only Finder's litter goes too; one holding anything else stays.
    fs::create_directories(downloads());
    platform::writeFileAtomically(downloads() / ".DS_Store", "x");
    // Unlike the bare and empty forms above, "sha256:00" splits into two pieces and fails at the
    // comparison of values.
    EXPECT_EQ(failureOf("/disk.img", "sha256:00"), mismatch);
    EXPECT_FALSE(fs::exists(downloads()));
    fs::create_directories(downloads());
    // Just written, so the sweep at the start of the fetch spares it, and its presence then keeps
    // the folder from being removed.
    platform::writeFileAtomically(downloads() / "other.img.partial", "x");
    EXPECT_EQ(failureOf("/disk.img", "sha256:00"), mismatch);
    EXPECT_TRUE(fs::exists(downloads() / "other.img.partial"));
    EXPECT_FALSE(fs::exists(downloads() / "disk.img.partial"));
}

TEST_F(ImageFetchTest, AnXZImageIsUnpackedBesideItAndThePartialGoes) {
    std::vector<std::pair<std::string, double>> reports;
    const FetchedImage fetched = fetchImage(url("/image.qcow2.xz"), std::nullopt, base.path(), "Test Image",
                                            [&](const std::string& text, double fraction) {
                                                reports.emplace_back(text, fraction);
                                            });
    // The name loses ".partial" and ".xz" before ".unpacked" is added, and ".qcow2" stays.
    EXPECT_EQ(fetched.file, downloads() / "image.qcow2.unpacked");
    EXPECT_EQ(platform::readFile(fetched.file), image);
    EXPECT_FALSE(fs::exists(downloads() / "image.qcow2.xz.partial"));
    // The digests are those of the compressed bytes as downloaded, since that is what an expected
    // digest is compared with, while the file's content is the unpacked image.
    EXPECT_EQ(fetched.digests.sha256,
              security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha256, compressed)));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, "Unpacking Test Image");
    // The end of the unpacking range: 0.85 + 0.15 × 1.
    EXPECT_DOUBLE_EQ(reports.back().second, 1.0);
}

TEST_F(ImageFetchTest, StaleDownloadsAndOldLeftoversAreSweptByTheNextFetch) {
    fs::create_directories(downloads());
    // A true prefix of the image, so continuing from it would also give the right content; the
    // request headers checked below tell the two apart.
    platform::writeFileAtomically(downloads() / "disk.img.partial", image.substr(0, 1000));
    // Set after the write, which would otherwise renew the time. 15 days lies just past the 14-day
    // limit.
    fs::last_write_time(downloads() / "disk.img.partial",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 15));
    // Its content is no image, but the sweep goes by age alone, so it must survive.
    platform::writeFileAtomically(downloads() / "recent.img.partial", "recent");
    fs::create_directories(base.path() / ".download-1234");
    platform::writeFileAtomically(base.path() / ".unpacked-99", "x");
    platform::writeFileAtomically(base.path() / "keep.img", "x");
    fetch("/disk.img", std::nullopt);
    EXPECT_FALSE(fs::exists(base.path() / ".download-1234"));
    EXPECT_FALSE(fs::exists(base.path() / ".unpacked-99"));
    EXPECT_TRUE(fs::exists(base.path() / "keep.img"));
    EXPECT_TRUE(fs::exists(downloads() / "recent.img.partial"));
    // The old partial was deleted, so the download began at zero.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A download continued at byte 1000 would have asked for a range.
    EXPECT_EQ(requests[0].header("Range"), std::nullopt);

    // The sweep alone: an empty download folder goes.
    fs::remove(downloads() / "recent.img.partial");
    // With both partials gone the sweep finds no stale entry, and its last step removes the empty
    // folder.
    fs::remove(downloads() / "disk.img.partial");
    removeStaleDownloads(base.path());
    EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(ImageFetchTest, FetchesOfOnePartialWaitForEachOther) {
    const std::string sha256 = security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha256, image));
    std::vector<std::thread> fetches;
    std::atomic<int> succeeded{0};
    // Three threads share one URL and base folder, hence one partial path and one lock. Results
    // are counted in an atomic and checked after the joins, when no thread is still changing the
    // counters.
    for (int i = 0; i < 3; ++i)
        fetches.emplace_back([&] {
            if (fetch("/disk.img", "sha256:" + sha256).file == downloads() / "disk.img.partial") ++succeeded;
        });
    for (auto& thread : fetches) thread.join();
    EXPECT_EQ(succeeded, 3);
    // Exactly 1: at least one request was made, and no two were open at the same time.
    EXPECT_EQ(mostInFlight, 1);
    EXPECT_EQ(platform::readFile(downloads() / "disk.img.partial"), image);
}

TEST_F(ImageFetchTest, AVanishedDownloadFolderIsMadeAgain) {
    const FetchedImage fetched = fetch("/disk.img", std::nullopt);
    fs::remove_all(downloads());
    // Each fetch creates the folder anew, so one deleted between two fetches does no harm. Both
    // use the same path, which is why the first result can be read again below.
    EXPECT_NO_THROW(fetch("/disk.img", std::nullopt));
    EXPECT_EQ(platform::readFile(fetched.file), image);
}

TEST_F(ImageFetchTest, AnAddressWithoutAFileStillDownloadsInsideItsFolder) {
    const FetchedImage fetched = fetch("/", std::nullopt);
    // The last component "/" gives an empty name, so the ".partial" ending is all that is left and
    // the file still lies inside Downloads.
    EXPECT_EQ(fetched.file, downloads() / ".partial");
    EXPECT_EQ(platform::readFile(fetched.file), image);
    EXPECT_EQ(downloadFileName(url("/a/disk.img")), "disk.img");
    EXPECT_EQ(downloadFileName(url("/")), "");
}

TEST(ImageDigests, TheVariantsReportTheirOwnPhase) {
    corvane::testing::TempDir folder;
    const std::string content = testing::pseudoRandomBytes(9 * 1048576, 3, 16);
    platform::writeFileAtomically(folder.path() / "file", content);
    std::vector<std::pair<std::string, double>> reports;
    const FileDigests digests = digestFile(folder.path() / "file", [&](const std::string& text, double fraction) {
        reports.emplace_back(text, fraction);
    }, "Restore");
    EXPECT_EQ(digests.sha256, security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha256, content)));
    ASSERT_EQ(reports.size(), 3u);  // three 4 MiB reads, each a new whole percent
    // The full fraction 1 scaled by 0.5, since this variant fills the first half of its caller's
    // progress.
    EXPECT_EQ(reports.back(), std::make_pair(std::string("Checking Restore"), 0.5));
    std::vector<double> fractions;
    // Compared with the digests from digestFile, so the variants are held to the same result as
    // well as to their own scale.
    EXPECT_EQ(digestFileWithFraction(folder.path() / "file", [&](double f) { fractions.push_back(f); }).sha512,
              digests.sha512);
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_EQ(digestFileQuietly(folder.path() / "file").sha256, digests.sha256);
    EXPECT_THROW(digestFileQuietly(folder.path() / "missing"), platform::Error);
    // The length is given because the literal begins with a zero byte, which would end a plain C
    // string at once.
    EXPECT_EQ(hexString(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(ImageNames, TheTemplateNameDropsImageSuffixesInOrder) {
    // Suffixes are tried once each, ".xz" first. "disk.RAW.XZ" loses ".XZ" and then ".RAW";
    // "disk.xz.img" does not end in ".xz" when that is tried, so it loses just ".img".
    const std::pair<const char*, const char*> cases[] = {
        {"https://x.example/a/server-cloudimg-arm64.img", "server-cloudimg-arm64"},
        {"https://x.example/disk.RAW.XZ", "disk"},
        {"https://x.example/disk.xz.img", "disk.xz"},
        {"https://x.example/image.qcow2.xz", "image"},
        {"https://x.example/image.iso", "image.iso"},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(imageBaseName(*platform::URL::parse(text)), name) << text;
}

}  // namespace
}  // namespace corvane::service
