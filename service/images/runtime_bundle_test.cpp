/*
 * Runs the fetch and the pruning against a temporary home and a loopback HTTP server, so no test
 * needs the real release. Each fetch test points the source at its own server, by the override or
 * by the harness's arguments, and gives the digest the archive must have. The checks then look at
 * three things: the path or error that comes back, the number of requests the server saw, and the
 * names left in the cache folder. The request count is what tells a cached answer from a download.
 */
#include "service/images/runtime_bundle.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <fstream>

#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/security/digests.h"
#include "platform/testsupport/loopback_http_server.h"
#include "platform/testsupport/temp_home.h"
#include "service/images/testing/image_test_files.h"
#include "service/core/service_log_paths.h"
#include "service/images/image_import_error.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace image_testing;

// The override is a process-wide static, so the destructor clears it; otherwise the next test
// would inherit the address of a server that is gone.
class RuntimeBundleTest : public ::testing::Test {
protected:
    RuntimeBundleTest() { testing::LoopbackHTTPServer::trustTestCA(home_.systemRoot()); }
    ~RuntimeBundleTest() override { runtime_bundle_testing::setSourceOverride(std::nullopt); }

    fs::path archive() const { return runtimeCacheDirectory() / "nerdctl-full-2.4.0-linux-arm64.tar.gz"; }
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list. Hidden names are included, which is how a forgotten temporary file would show. The
    // folder must exist, or the iterator throws.
    std::vector<std::string> cacheNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(runtimeCacheDirectory()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TempHome home_;
    const std::string body_ = std::string(200'000, 'n');
};

TEST_F(RuntimeBundleTest, TheBuiltInAddressIsTheProjectsRelease) {
    EXPECT_EQ(runtimeBundleURL().absoluteString(),
              "https://github.com/containerd/nerdctl/releases/download/v2.4.0/nerdctl-full-2.4.0-linux-arm64.tar.gz");
    EXPECT_EQ(runtimeCacheDirectory(), home_.supportDirectory() / "RuntimeCache");
}

// The cached file's digest equals the pin, so the fetch returns before it looks at the address: no
// request and no progress report.
TEST_F(RuntimeBundleTest, AValidCachedCopyIsAnsweredWithoutTraffic) {
    testing::LoopbackHTTPServer server({}, [&](const auto& request, auto& out) {
        testing::serveResource(request, out, {body_});
    });
    runtime_bundle_testing::setSourceOverride(std::pair{server.baseURL() + "/n.tgz", sha256Hex(body_)});
    writeFile(archive(), body_);
    int reports = 0;
    EXPECT_EQ(fetchRuntimeBundle([&](const std::string&, double) { ++reports; }), archive());
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(reports, 0);
}

TEST_F(RuntimeBundleTest, ATruncatedCopyIsFetchedAgainWithoutAnnouncedSize) {
    // No Content-Length: every report carries 0 and the fixed message start.
    testing::LoopbackHTTPServer server({}, [&](const auto&, testing::HTTPResponder& out) {
        // The nullopt stands for the size that isn't announced, so the report has no total to
        // divide by and the fraction stays 0.
        out.sendHead(200, {}, std::nullopt);
        out.sendBody(body_);
    });
    runtime_bundle_testing::setSourceOverride(std::pair{server.baseURL() + "/n.tgz", sha256Hex(body_)});
    // Ten of the 200,000 bytes hash to something other than the pin, so the copy is deleted and
    // the whole body fetched in one request.
    writeFile(archive(), body_.substr(0, 10));
    std::vector<std::pair<std::string, double>> reports;
    EXPECT_EQ(fetchRuntimeBundle([&](const std::string& text, double f) { reports.emplace_back(text, f); }),
              archive());
    EXPECT_EQ(platform::tryReadFile(archive()), body_);
    EXPECT_EQ(server.requests().size(), 1u);
    ASSERT_FALSE(reports.empty());
    for (const auto& [text, fraction] : reports) {
        EXPECT_TRUE(text.starts_with("Downloading nerdctl 2.4.0 \u2014 ")) << text;
        EXPECT_EQ(fraction, 0.0);
    }
    // Nothing but the archive is left: no temporary file, no sidecar.
    EXPECT_EQ(cacheNames(), (std::vector<std::string>{"nerdctl-full-2.4.0-linux-arm64.tar.gz"}));
}

// The download itself succeeds and only the comparison afterwards fails, so the empty folder shows
// that the temporary file was removed and never renamed.
TEST_F(RuntimeBundleTest, AWrongDigestKeepsNothing) {
    testing::LoopbackHTTPServer server({}, [&](const auto& request, auto& out) {
        testing::serveResource(request, out, {body_});
    });
    runtime_bundle_testing::setSourceOverride(std::pair{server.baseURL() + "/n.tgz", sha256Hex("something else")});
    EXPECT_EQ(errorText([] { fetchRuntimeBundle({}); }),
              "nerdctl-full-2.4.0-linux-arm64.tar.gz doesn't match the checksum its vendor published. It may be "
              "corrupt or tampered with; nothing was kept.");
    EXPECT_TRUE(cacheNames().empty());
}

TEST_F(RuntimeBundleTest, PlainHTTPGoesOnlyToLoopback) {
    // The scheme and host are checked before the download starts, so this name is never contacted.
    // A digest is set, so the error can't come from a missing pin.
    runtime_bundle_testing::setSourceOverride(std::pair{"http://mirror.test/n.tgz", sha256Hex(body_)});
    EXPECT_EQ(errorText([] { fetchRuntimeBundle({}); }),
              "mirror.test sends the download to a plain-http address. Use a URL that stays on https, or a "
              "catalogue image (verified by checksum).");
    testing::LoopbackHTTPServer plain({"127.0.0.1", false}, [&](const auto& request, auto& out) {
        testing::serveResource(request, out, {body_});
    });
    // The refused fetch above left no archive behind, so this one has to download, and the server
    // sees exactly one request.
    runtime_bundle_testing::setSourceOverride(std::pair{plain.baseURL() + "/n.tgz", sha256Hex(body_)});
    EXPECT_EQ(fetchRuntimeBundle({}), archive());
    EXPECT_EQ(plain.requests().size(), 1u);
}

// The harness is a process of its own, which an override set here wouldn't reach, so address and
// digest go in as arguments. Both runs print the same path as archive(), so they share this test's
// cache folder, and the second leaves the request count at 1.
TEST_F(RuntimeBundleTest, TheHarnessFetchesOnceThenAnswersTheCachedCopy) {
    testing::LoopbackHTTPServer server({}, [&](const auto& request, auto& out) {
        testing::serveResource(request, out, {body_});
    });
    const std::vector<std::string> arguments = {"runtime", "--url", server.baseURL() + "/n.tgz", "--digest",
                                                sha256Hex(body_)};
    const auto first = platform::runProcess(CORVANE_IMAGES_HARNESS, arguments);
    ASSERT_EQ(first.exitStatus, 0) << first.standardOutput << first.standardError;
    EXPECT_EQ(first.standardOutput, archive().string() + "\n");
    EXPECT_EQ(server.requests().size(), 1u);
    const auto second = platform::runProcess(CORVANE_IMAGES_HARNESS, arguments);
    ASSERT_EQ(second.exitStatus, 0) << second.standardOutput;
    EXPECT_EQ(second.standardOutput, archive().string() + "\n");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(second.standardError.empty()) << "no progress for a cached copy";
}

// Four files cover the cases: another version goes, the current archive stays, a fresh hidden file
// stays and a hidden file older than a day goes.
TEST_F(RuntimeBundleTest, PruningRemovesOtherVersionsAndOldHiddenLeftovers) {
    writeFile(runtimeCacheDirectory() / "nerdctl-full-2.3.0-linux-arm64.tar.gz", "old");
    writeFile(archive(), "current");
    writeFile(runtimeCacheDirectory() / ".nerdctl-full-2.4.0-linux-arm64.tar.gz.1A2B3C4D", "running fetch");
    const fs::path stale = runtimeCacheDirectory() / ".nerdctl-full-2.4.0-linux-arm64.tar.gz.DEADBEEF";
    writeFile(stale, "killed fetch");
    // The two entries are access and modification time; pruning compares the second. Two days is
    // well past the one-day limit, so the clock's progress during the test can't change the
    // result.
    const timeval twoDaysAgo[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
    ASSERT_EQ(::utimes(stale.c_str(), twoDaysAgo), 0);
    pruneRuntimeCache();
    EXPECT_EQ(cacheNames(), (std::vector<std::string>{".nerdctl-full-2.4.0-linux-arm64.tar.gz.1A2B3C4D",
                                                      "nerdctl-full-2.4.0-linux-arm64.tar.gz"}));
    // Only the visible file's removal is logged; hidden leftovers go without a line.
    std::ifstream log(serviceLogsFolderURL() / "CorvaneService.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("Runtime cache: removed nerdctl-full-2.3.0-linux-arm64.tar.gz (no longer used)."),
              std::string::npos);
    // A missing cache folder is no failure.
    fs::remove_all(runtimeCacheDirectory());
    pruneRuntimeCache();
}

}  // namespace
}  // namespace corvane::service
