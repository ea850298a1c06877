#include "service/images/downloader.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/volume_capacity.h"
#include "platform/http/http_transfer.h"
#include "platform/testsupport/loopback_http_server.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/cancelled_operations.h"
#include "service/core/rotating_file_log.h"
#include "service/images/image_import_error.h"
#include "service/images/testing/xz_samples.h"

extern char** environ;

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using corvane::testing::HTTPResponder;
using corvane::testing::LoopbackHTTPServer;
using corvane::testing::RecordedRequest;
using corvane::testing::ServedResource;

constexpr std::int64_t kMiB = 1048576;


platform::URL url(const std::string& text) { return *platform::URL::parse(text); }

std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

TEST(DownloadTexts, TimeLeft) {
    const std::pair<double, const char*> cases[] = {
        {0, "under a minute left"},          {59, "under a minute left"},       {59.9, "under a minute left"},
        {60, "about 1 min left"},            {3599, "about 59 min left"},       {3600, "about 1 h 0 min left"},
        {7322, "about 2 h 2 min left"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(Downloader::etaText(seconds), text) << seconds;
}

TEST(DownloadTexts, ProgressLine) {
    struct Case {
        DownloadProgress progress;
        const char* text;
    };
    const Case cases[] = {
        {{1'000'000'000, 3'000'000'000, 25'000'000.0}, "1 GB of 3 GB · 25 MB/s · about 1 min left"},
        {{1'000'000'000, std::nullopt, 25'000'000.0}, "1 GB · 25 MB/s"},
        {{1'000'000'000, 3'000'000'000, std::nullopt}, "1 GB of 3 GB"},
        {{512, 2000, 0.0}, "512 bytes of 2 KB"},
        {{3'000, 2'000, 1500.7}, "3 KB of 2 KB · 1.5 KB/s · under a minute left"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.progress.text(), c.text);
}

TEST(DownloadTexts, ThePaceNeedsASecondOfHistoryAndLooksBackFifteen) {
    DownloadPace pace;
    EXPECT_EQ(pace.record(100.0, 0), std::nullopt);
    EXPECT_EQ(pace.record(100.5, 500), std::nullopt);
    EXPECT_EQ(pace.record(101.0, 1000), 1000.0);
    EXPECT_EQ(pace.record(121.0, 3000), 100.0);
    // Samples more than 15 s older than the newest go, down to two.
    EXPECT_EQ(pace.samples.size(), 2u);
    EXPECT_EQ(pace.samples.front().at, 101.0);
    EXPECT_EQ(pace.record(122.0, 900), std::nullopt);
}

TEST(DownloadTexts, TheSidecarNamesItsResponse) {
    const auto validator = Downloader::Validator::decode(R"({"etag":"\"a\"","total":12,"unknown":1})");
    ASSERT_TRUE(validator.has_value());
    EXPECT_EQ(validator->etag, "\"a\"");
    EXPECT_EQ(validator->lastModified, std::nullopt);
    EXPECT_EQ(validator->total, 12);
    EXPECT_EQ(validator->url, std::nullopt);
    EXPECT_TRUE(Downloader::Validator::decode("{}").has_value());
    EXPECT_EQ(Downloader::Validator::decode("[1]"), std::nullopt);
    EXPECT_EQ(Downloader::Validator::decode(R"({"total":"12"})"), std::nullopt);
    Downloader::Validator written;
    written.lastModified = "Tue, 01 Dec 2026 10:00:00 GMT";
    written.url = "https://example.org/a.img";
    EXPECT_EQ(encodeJSON(written), R"({"lastModified":"Tue, 01 Dec 2026 10:00:00 GMT","url":"https:\/\/example.org\/a.img"})");
}

struct DownloaderTest : ::testing::Test {
    corvane::testing::TempHome home;
    corvane::testing::TempDir work;
    std::vector<double> sleeps;
    const std::string body = testing::pseudoRandomBytes(3 * kMiB, 1);

    DownloaderTest() {
        LoopbackHTTPServer::trustTestCA(home.systemRoot());
        // The curl path runs the stand-in of the installed tree, as the service does.
        platform::setToolOverride("/usr/bin/curl",
                                  corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/curl");
        downloader_testing::setRetrySleep([this](double seconds) { sleeps.push_back(seconds); });
    }
    ~DownloaderTest() override {
        downloader_testing::setRetrySleep(nullptr);
        platform::setToolOverride("/usr/bin/curl", {});
        platform::volume_testing::setCapacityOverride(std::nullopt);
    }

    fs::path partial() const { return work.path() / "image.img.partial"; }
    fs::path sidecar() const { return work.path() / "image.img.partial.meta"; }
    std::string log() const { return platform::tryReadFile(serviceLog().fileURL()).value_or(""); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    void download(const std::string& source, bool pinned = false) {
        Downloader::download(url(source), partial(), volumeAvailableSpace, nullptr, pinned);
    }
    void writePartial(std::string_view bytes, std::optional<Downloader::Validator> validator) {
        platform::writeFileAtomically(partial(), bytes);
        if (validator) validator->save(partial());
    }
};

TEST_F(DownloaderTest, ACutResumesFromTheBytesOnDiskWithTheETag) {
    std::atomic<int> served{0};
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        ServedResource resource{body};
        if (served++ == 0) resource.cutAfter = kMiB;
        corvane::testing::serveResource(request, responder, resource);
    });
    download(server.baseURL() + "/images/image.img");
    EXPECT_EQ(platform::readFile(partial()), body);
    EXPECT_FALSE(fs::exists(sidecar()));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), std::nullopt);
    EXPECT_EQ(requests[1].header("Range"), "bytes=1048576-");
    EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
    EXPECT_EQ(sleeps, std::vector<double>{2.0});
    EXPECT_TRUE(logHas("[Service] Download of image.img interrupted (Download failed: "));
    EXPECT_TRUE(logHas("); resuming from 1 MiB (attempt 2).\n"));
    EXPECT_TRUE(logHas("[Service] Resuming image.img from 1 MiB.\n"));
}

TEST_F(DownloaderTest, AfterTheProcessIsKilledTheNextCallResumes) {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::atomic<int> served{0};
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        if (served++ == 0) {
            responder.sendHead(200, {{"ETag", "\"v1\""}}, static_cast<std::int64_t>(body.size()));
            responder.sendBody(std::string_view(body).substr(0, kMiB));
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return released; });
            return;
        }
        corvane::testing::serveResource(request, responder, ServedResource{body});
    });
    const std::string source = server.baseURL() + "/image.img";
    const std::vector<std::string> arguments = {CORVANE_IMAGES_HARNESS, "download", source, partial().string()};
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, CORVANE_IMAGES_HARNESS, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 3000; ++i) {
        std::error_code ignored;
        const auto size = fs::file_size(partial(), ignored);
        if (!ignored && size >= static_cast<std::uintmax_t>(kMiB)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(fs::file_size(partial()), static_cast<std::uintmax_t>(kMiB));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();

    download(source);
    EXPECT_EQ(platform::readFile(partial()), body);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=1048576-");
    EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
}

TEST_F(DownloaderTest, AChangedResourceStartsAgainFromZero) {
    const std::string fresh = testing::pseudoRandomBytes(2 * kMiB, 9);
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        corvane::testing::serveResource(request, responder, ServedResource{fresh, "\"v2\""});
    });
    const std::string source = server.baseURL() + "/image.img";
    writePartial(body.substr(0, kMiB), Downloader::Validator{"\"v1\"", std::nullopt, 3 * kMiB, url(source).displayString()});
    download(source);
    EXPECT_EQ(platform::readFile(partial()), fresh);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("If-Range"), "\"v1\"");
}

TEST_F(DownloaderTest, ASidecarTotalEqualToTheSizeSendsNothing) {
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        corvane::testing::serveResource(request, responder, ServedResource{body});
    });
    const std::string source = server.baseURL() + "/image.img";
    writePartial(body, Downloader::Validator{"\"v1\"", std::nullopt, 3 * kMiB, std::nullopt});
    download(source);
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_FALSE(fs::exists(sidecar()));
    EXPECT_TRUE(logHas("[Service] image.img is already complete (3 MiB); verifying.\n"));
}

TEST_F(DownloaderTest, A416WhoseTotalIsTheSizeMeansDone) {
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        corvane::testing::serveResource(request, responder, ServedResource{body});
    });
    writePartial(body, Downloader::Validator{"\"v1\"", std::nullopt, std::nullopt, std::nullopt});
    download(server.baseURL() + "/image.img");
    EXPECT_EQ(platform::readFile(partial()), body);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Range"), "bytes=3145728-");
    EXPECT_FALSE(fs::exists(sidecar()));
}

TEST_F(DownloaderTest, A206AtTheWrongOffsetStartsOverFromZero) {
    std::atomic<int> served{0};
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        if (served++ == 0) {
            responder.sendHead(206, {{"Content-Range", "bytes 0-3145727/3145728"}}, 3 * kMiB);
            responder.sendBody(body);
            return;
        }
        corvane::testing::serveResource(request, responder, ServedResource{body});
    });
    writePartial(body.substr(0, kMiB), Downloader::Validator{"\"v1\"", std::nullopt, 3 * kMiB, std::nullopt});
    download(server.baseURL() + "/image.img");
    EXPECT_EQ(platform::readFile(partial()), body);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), std::nullopt);
    EXPECT_EQ(sleeps, std::vector<double>{2.0});
    EXPECT_TRUE(logHas("[Service] Download of image.img interrupted (Download failed: the server resumed from the "
                       "wrong offset); retrying (attempt 2).\n"));
}

TEST_F(DownloaderTest, A404DeletesThePartialAndItsSidecar) {
    LoopbackHTTPServer server({}, [](const RecordedRequest&, HTTPResponder& responder) {
        responder.sendHead(404, {}, 0);
    });
    writePartial(body.substr(0, kMiB), Downloader::Validator{"\"v1\"", std::nullopt, 3 * kMiB, std::nullopt});
    EXPECT_EQ(failureOf([&] { download(server.baseURL() + "/image.img"); }),
              "Download failed: HTTP 404 from 127.0.0.1");
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(sidecar()));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(DownloaderTest, A503IsAskedFiveTimesTwoFourSixAndEightSecondsApart) {
    LoopbackHTTPServer server({}, [](const RecordedRequest&, HTTPResponder& responder) {
        responder.sendHead(503, {}, 0);
    });
    writePartial(body.substr(0, kMiB), Downloader::Validator{"\"v1\"", std::nullopt, 3 * kMiB, std::nullopt});
    EXPECT_EQ(failureOf([&] { download(server.baseURL() + "/image.img"); }),
              "Download failed: HTTP 503 from 127.0.0.1");
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(sleeps, (std::vector<double>{2, 4, 6, 8}));
    // A passing failure keeps what was downloaded.
    EXPECT_EQ(fs::file_size(partial()), static_cast<std::uintmax_t>(kMiB));
    EXPECT_TRUE(fs::exists(sidecar()));
}

TEST_F(DownloaderTest, PlainHTTPToAnotherHostIsRefusedBeforeAnyTrafficUnlessADigestIsPinned) {
    LoopbackHTTPServer plain({"127.0.0.2", false}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        corvane::testing::serveResource(request, responder, ServedResource{body});
    });
    LoopbackHTTPServer secure({}, [&](const RecordedRequest&, HTTPResponder& responder) {
        responder.sendHead(302, {{"Location", plain.baseURL() + "/image.img"}}, 0);
    });
    const std::uint64_t sentBefore = platform::http_testing::requestsSent();
    const std::string refusal =
        "127.0.0.2 sends the download to a plain-http address. Use a URL that stays on https, or a catalogue image "
        "(verified by checksum).";
    EXPECT_EQ(failureOf([&] {
                  Downloader::start(url(plain.baseURL() + "/image.img"), partial(), false, volumeAvailableSpace,
                                    nullptr);
              }),
              refusal);
    EXPECT_EQ(failureOf([&] {
                  Downloader::start(url(secure.baseURL() + "/image.img"), partial(), false, volumeAvailableSpace,
                                    nullptr);
              }),
              "127.0.0.1 sends the download to a plain-http address. Use a URL that stays on https, or a catalogue "
              "image (verified by checksum).");
    // Nor in capitals, nor through the resumable path itself.
    const std::string shouted = "HTTP://127.0.0.2:" + std::to_string(plain.port()) + "/image.img";
    EXPECT_EQ(failureOf([&] { Downloader::start(url(shouted), partial(), false, volumeAvailableSpace, nullptr); }),
              refusal);
    EXPECT_EQ(failureOf([&] { download(plain.baseURL() + "/image.img"); }), refusal);
    EXPECT_EQ(plain.connections(), 0u);
    EXPECT_EQ(secure.requests().size(), 1u);
    // Only the redirecting request went out.
    EXPECT_EQ(platform::http_testing::requestsSent(), sentBefore + 1);
    EXPECT_FALSE(fs::exists(partial()));

    // With a pinned digest curl fetches it, directly and after the redirect.
    Downloader::start(url(plain.baseURL() + "/image.img"), partial(), true, volumeAvailableSpace, nullptr);
    EXPECT_EQ(platform::readFile(partial()), body);
    EXPECT_TRUE(logHas("[Service] image.img is served over plain http; fetching with curl (the file is checked "
                       "against its pinned digest).\n"));
    fs::remove(partial());
    Downloader::start(url(secure.baseURL() + "/image.img"), partial(), true, volumeAvailableSpace, nullptr);
    EXPECT_EQ(platform::readFile(partial()), body);
    EXPECT_TRUE(logHas("[Service] 127.0.0.1 redirects image.img to plain http; fetching with curl (the file is "
                       "checked against its pinned digest).\n"));
    EXPECT_EQ(plain.requests().size(), 2u);
}

TEST_F(DownloaderTest, TooLittleSpaceStopsBeforeTheBody) {
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        corvane::testing::serveResource(request, responder, ServedResource{body});
    });
    platform::volume_testing::setCapacityOverride(std::optional<std::int64_t>(100));
    EXPECT_EQ(failureOf([&] { download(server.baseURL() + "/image.img"); }),
              "There isn't enough free space on " + work.path().string() +
                  " to download image.img. Free at least 3.15 MB, then try again.");
    EXPECT_EQ(fs::file_size(partial()), 0u);
    EXPECT_TRUE(sleeps.empty());

    // Resumed with a megabyte on disk: the rest is what's missing, and what's kept is said.
    writePartial(body.substr(0, kMiB), Downloader::Validator{"\"v1\"", std::nullopt, 3 * kMiB, std::nullopt});
    EXPECT_EQ(failureOf([&] { download(server.baseURL() + "/image.img"); }),
              "There isn't enough free space on " + work.path().string() +
                  " to download image.img. Free at least 2.1 MB, then try again; the download carries on from 1.05 MB.");
    EXPECT_EQ(fs::file_size(partial()), static_cast<std::uintmax_t>(kMiB));
}

TEST_F(DownloaderTest, AFullDiskDuringTheBodyAsksForTheShortfall) {
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        corvane::testing::serveResource(request, responder, ServedResource{body});
    });
    // Every write to /dev/full fails as a full disk does.
    const fs::path full = work.path() / "full.img.partial";
    fs::create_symlink("/dev/full", full);
    std::vector<std::int64_t> answers = {10 * kMiB, kMiB};
    std::size_t asked = 0;
    const AvailableSpace shrinking = [&](const fs::path&) -> std::optional<std::int64_t> {
        return answers[std::min(asked++, answers.size() - 1)];
    };
    EXPECT_EQ(failureOf([&] { Downloader::download(url(server.baseURL() + "/full.img"), full, shrinking, nullptr); }),
              "There isn't enough free space on " + work.path().string() +
                  " to download full.img. Free at least 2.1 MB, then try again.");
    EXPECT_EQ(asked, 2u);
    // Nothing is deleted: the call may be repeated once space is freed.
    EXPECT_TRUE(fs::is_symlink(full));
    EXPECT_TRUE(fs::exists(work.path() / "full.img.partial.meta"));
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(DownloaderTest, PlainHTTPToLoopbackTakesTheNormalPath) {
    LoopbackHTTPServer plain({"127.0.0.1", false}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        corvane::testing::serveResource(request, responder, ServedResource{body});
    });
    Downloader::start(url(plain.baseURL() + "/image.img"), partial(), false, volumeAvailableSpace, nullptr);
    EXPECT_EQ(platform::readFile(partial()), body);
    EXPECT_FALSE(logHas("curl"));
}

TEST_F(DownloaderTest, UserInfoInTheAddressReachesNeitherTheSidecarNorTheLog) {
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        if (request.header("Range")) {
            responder.sendHead(503, {}, 0);
            return;
        }
        corvane::testing::serveResource(request, responder, ServedResource{body, "\"v1\"", std::nullopt, true, kMiB});
    });
    const std::string source = "https://reader:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/image.img";
    EXPECT_EQ(failureOf([&] { download(source); }), "Download failed: HTTP 503 from 127.0.0.1");
    const std::string sidecarText = platform::readFile(sidecar());
    EXPECT_EQ(sidecarText.find("s3cret"), std::string::npos) << sidecarText;
    EXPECT_NE(sidecarText.find("127.0.0.1"), std::string::npos) << sidecarText;
    EXPECT_EQ(log().find("s3cret"), std::string::npos);
    EXPECT_TRUE(logHas("[Service] Resuming image.img from 1 MiB.\n"));
}

TEST_F(DownloaderTest, AFolderSweptAwayBeforeTheFirstByteIsMadeAgain) {
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        corvane::testing::serveResource(request, responder, ServedResource{body});
    });
    const fs::path gone = work.path() / "Downloads" / "image.img.partial";
    ASSERT_FALSE(fs::exists(gone.parent_path()));
    Downloader::download(url(server.baseURL() + "/image.img"), gone, volumeAvailableSpace, nullptr);
    EXPECT_EQ(platform::readFile(gone), body);
}

TEST_F(DownloaderTest, NoProxyIsEverUsedWhateverTheEnvironmentSays) {
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        corvane::testing::serveResource(request, responder, ServedResource{body});
    });
    // A proxy that isn't there: using it would fail every transfer.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY"})
        ::setenv(name, "http://127.0.0.1:1", 1);
    Downloader::download(url(server.baseURL() + "/image.img"), partial(), volumeAvailableSpace, nullptr);
    EXPECT_EQ(platform::readFile(partial()), body);
    fs::remove(partial());
    // The curl stand-in trusts the same test CA and ignores the same variables.
    Downloader::downloadWithCurl(url(server.baseURL() + "/image.img"), partial(), nullptr);
    EXPECT_EQ(platform::readFile(partial()), body);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY"}) ::unsetenv(name);
}

TEST_F(DownloaderTest, ProgressReportsTheBytesOnDiskAndTheTotal) {
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        corvane::testing::serveResource(request, responder, ServedResource{body});
    });
    std::vector<DownloadProgress> reports;
    Downloader::download(url(server.baseURL() + "/image.img"), partial(), volumeAvailableSpace,
                         [&](const DownloadProgress& progress) { reports.push_back(progress); });
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().received, 3 * kMiB);
    EXPECT_EQ(reports.back().total, 3 * kMiB);
}

TEST_F(DownloaderTest, ACancelledOperationStopsAtTheNextChunk) {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    LoopbackHTTPServer server({}, [&](const RecordedRequest&, HTTPResponder& responder) {
        responder.sendHead(200, {{"ETag", "\"v1\""}}, static_cast<std::int64_t>(body.size()));
        responder.sendBody(std::string_view(body).substr(0, kMiB));
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return cancelled; });
        responder.sendBody(std::string_view(body).substr(kMiB, 4096));
    });
    const UUID operation = UUID::random();
    const OperationScope scope(operation);
    std::thread canceller([&] {
        for (int i = 0; i < 3000 && !fs::exists(partial()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (int i = 0; i < 3000; ++i) {
            std::error_code ignored;
            const auto size = fs::file_size(partial(), ignored);
            if (!ignored && size >= static_cast<std::uintmax_t>(kMiB)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        cancelledOperationIDs().insert(operation);
        std::lock_guard lock(mutex);
        cancelled = true;
        changed.notify_all();
    });
    const std::string failure = failureOf([&] { download(server.baseURL() + "/image.img"); });
    canceller.join();
    EXPECT_EQ(failure, "Cancelled. What was downloaded so far is kept for next time.");
    EXPECT_EQ(fs::file_size(partial()), static_cast<std::uintmax_t>(kMiB));
    EXPECT_TRUE(fs::exists(sidecar()));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloaderTest, APartialIsContinuedOnlyWhenItsOriginIsKnown) {
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        corvane::testing::serveResource(request, responder, ServedResource{body});
    });
    const std::string source = server.baseURL() + "/image.img";
    struct Case {
        const char* what;
        std::optional<Downloader::Validator> validator;
        bool pinned;
        std::optional<std::string> range, ifRange;
    };
    const Case cases[] = {
        {"another address's partial", Downloader::Validator{"\"v1\"", std::nullopt, std::nullopt,
                                                            "https://elsewhere.example/image.img"},
         true, std::nullopt, std::nullopt},
        {"no sidecar, no digest", std::nullopt, false, std::nullopt, std::nullopt},
        {"no sidecar, a pinned digest", std::nullopt, true, "bytes=1048576-", std::nullopt},
        {"a sidecar without validators", Downloader::Validator{std::nullopt, std::nullopt, 3 * kMiB, std::nullopt},
         false, std::nullopt, std::nullopt},
        {"etag and date: the etag", Downloader::Validator{"\"v1\"", "Tue, 01 Dec 2026 10:00:00 GMT", std::nullopt,
                                                          url(source).displayString()},
         false, "bytes=1048576-", "\"v1\""},
        {"a date only", Downloader::Validator{std::nullopt, "Tue, 01 Dec 2026 10:00:00 GMT", std::nullopt, std::nullopt},
         false, "bytes=1048576-", "Tue, 01 Dec 2026 10:00:00 GMT"},
    };
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(sidecar());
        writePartial(body.substr(0, kMiB), c.validator);
        download(source, c.pinned);
        EXPECT_EQ(platform::readFile(partial()), body);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), seen + 1);
        EXPECT_EQ(requests[seen].header("Range"), c.range);
        EXPECT_EQ(requests[seen].header("If-Range"), c.ifRange);
        seen = requests.size();
    }
}

TEST_F(DownloaderTest, EmptyAndUnrangedAnswersAreAccepted) {
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        if (request.target == "/empty.img") {
            responder.sendHead(200, {}, 0);
            return;
        }
        // A 206 without Content-Range: taken as it comes, with no total to check.
        responder.sendHead(206, {}, std::nullopt);
        responder.sendBody(std::string_view(body).substr(kMiB));
    });
    Downloader::download(url(server.baseURL() + "/empty.img"), work.path() / "empty.partial", volumeAvailableSpace,
                         nullptr);
    EXPECT_EQ(fs::file_size(work.path() / "empty.partial"), 0u);
    writePartial(body.substr(0, kMiB), Downloader::Validator{"\"v1\"", std::nullopt, std::nullopt, std::nullopt});
    download(server.baseURL() + "/image.img");
    EXPECT_EQ(platform::readFile(partial()), body);
}

TEST_F(DownloaderTest, TheTextFetchAnswersTheBodyOrTheStatus) {
    LoopbackHTTPServer server({}, [](const RecordedRequest& request, HTTPResponder& responder) {
        if (request.target == "/list") {
            const std::string text = "caf\xC3\xA9 \xFF!";
            responder.sendHead(200, {}, static_cast<std::int64_t>(text.size()));
            responder.sendBody(text);
        } else {
            responder.sendHead(500, {}, 0);
        }
    });
    EXPECT_EQ(Downloader::fetchText(url(server.baseURL() + "/list"), 30), "caf\xC3\xA9 \xEF\xBF\xBD!");
    EXPECT_EQ(failureOf([&] { Downloader::fetchText(url(server.baseURL() + "/broken"), 30); }),
              "Download failed: HTTP 500 from 127.0.0.1");
}

TEST(DownloadErrors, FullDisksAreToldApart) {
    EXPECT_TRUE(Downloader::isOutOfSpace(platform::Error::posix(ENOSPC, "x")));
    EXPECT_TRUE(Downloader::isOutOfSpace(platform::Error::posix(EDQUOT, "x")));
    EXPECT_TRUE(Downloader::isOutOfSpace(platform::Error("NSCocoaErrorDomain", 640, "x")));
    EXPECT_TRUE(Downloader::isOutOfSpace(
        platform::Error("NSCocoaErrorDomain", 512, "x").causedBy(platform::Error::posix(ENOSPC, "y"))));
    EXPECT_FALSE(Downloader::isOutOfSpace(platform::Error::posix(EACCES, "x")));
    EXPECT_FALSE(Downloader::isOutOfSpace(platform::Error("NSCocoaErrorDomain", 28, "x")));
    EXPECT_FALSE(Downloader::isOutOfSpace(std::runtime_error("No space left on device")));
}

}  // namespace
}  // namespace corvane::service

namespace corvane::service {
namespace {

// Sends the first MiB at once, then a few bytes every 50 ms until the client goes.
void dribble(const std::string& body, HTTPResponder& responder) {
    responder.sendHead(200, {{"ETag", "\"v1\""}}, static_cast<std::int64_t>(body.size()));
    if (!responder.sendBody(std::string_view(body).substr(0, kMiB))) return;
    for (std::size_t at = kMiB; at + 16 <= body.size(); at += 16) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!responder.sendBody(std::string_view(body).substr(at, 16))) return;
    }
}

struct ProgramRun {
    int status = -1;
    std::string output;
};

ProgramRun runHarness(const std::vector<std::string>& arguments) {
    std::string command = CORVANE_IMAGES_HARNESS;
    for (const auto& argument : arguments) command += " '" + argument + "'";
    ProgramRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(DownloaderTest, TheHarnessCancelsItsOperationAfterTheGivenBytes) {
    LoopbackHTTPServer server({}, [&](const RecordedRequest&, HTTPResponder& responder) { dribble(body, responder); });
    const ProgramRun run =
        runHarness({"download", server.baseURL() + "/image.img", partial().string(), "--cancel-after", "1048576"});
    EXPECT_EQ(run.status, 1);
    const std::string last = run.output.substr(run.output.rfind('\n', run.output.size() - 2) + 1);
    EXPECT_EQ(last, "Cancelled. What was downloaded so far is kept for next time.\n");
    EXPECT_GE(fs::file_size(partial()), static_cast<std::uintmax_t>(kMiB));
    EXPECT_TRUE(fs::exists(sidecar()));
}

TEST_F(DownloaderTest, TheCurlPathNoticesACancellationWithinASecond) {
    LoopbackHTTPServer plain({"127.0.0.2", false}, [&](const RecordedRequest&, HTTPResponder& responder) {
        dribble(body, responder);
    });
    const UUID operation = UUID::random();
    const OperationScope scope(operation);
    bool marked = false;
    const std::string failure = failureOf([&] {
        Downloader::start(url(plain.baseURL() + "/image.img"), partial(), true, volumeAvailableSpace,
                          [&](const DownloadProgress& progress) {
                              if (progress.received >= kMiB && !marked) {
                                  marked = true;
                                  cancelledOperationIDs().insert(operation);
                              }
                          });
    });
    EXPECT_TRUE(marked);
    EXPECT_EQ(failure, "Cancelled. What was downloaded so far is kept for next time.");
    // curl's own bytes stay for the next call.
    EXPECT_GE(fs::file_size(partial()), static_cast<std::uintmax_t>(kMiB));
}

TEST_F(DownloaderTest, AThreadWithoutAnOperationCannotBeCancelledThroughTheMarks) {
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        corvane::testing::serveResource(request, responder, ServedResource{body});
    });
    ASSERT_EQ(currentOperationID(), std::nullopt);
    const UUID unrelated = UUID::random();
    cancelledOperationIDs().insert(unrelated);
    download(server.baseURL() + "/image.img");
    EXPECT_EQ(platform::readFile(partial()), body);
    endOperationScope(std::nullopt, unrelated);
}

}  // namespace
}  // namespace corvane::service
