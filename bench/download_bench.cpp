// Downloading 512 MiB from one loopback HTTPS server with the service's
// downloader beside curl, best of three runs each, then (best of three
// again) with the connection cut at half. Prints the speed ratio (curl's time over ours,
// floor 0.9), and for the cut run the bytes the server sent (at most the
// size plus 1 MiB) and the time against the uncut time plus 2 s plus 20 %.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "bench/bench_home.h"
#include "platform/testsupport/loopback_http_server.h"
#include "service/images/downloader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using corvane::testing::HTTPResponder;
using corvane::testing::LoopbackHTTPServer;
using corvane::testing::RecordedRequest;
using corvane::testing::ServedResource;

constexpr std::int64_t kSize = 512ll * 1024 * 1024;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Counts the body bytes that reach the connection.
class CountingResponder final : public HTTPResponder {
public:
    // Both references must outlive this object. One is built for each request, and all of them add
    // to the same total, so a resumed download counts together with its first part.
    CountingResponder(HTTPResponder& inner, std::atomic<std::int64_t>& sent) : inner_(inner), sent_(sent) {}
    void sendHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                  std::optional<std::int64_t> length) override {
        inner_.sendHead(status, headers, length);
    }
    bool sendBody(std::string_view bytes) override {
        // Bytes are added only once the inner responder has taken them, so a piece that fails to
        // send adds nothing. Heads are passed on uncounted.
        if (!inner_.sendBody(bytes)) return false;
        sent_ += static_cast<std::int64_t>(bytes.size());
        return true;
    }

private:
    HTTPResponder& inner_;
    std::atomic<std::int64_t>& sent_;
};

}  // namespace

int main() {
    const fs::path root = corvane::bench::environment().root;
    LoopbackHTTPServer::trustTestCA(root);
    std::string body(static_cast<std::size_t>(kSize), '\0');
    // The fixed seed gives the same body every time the benchmark is started.
    std::mt19937_64 generator(5);
    // The size is a multiple of 8, so these steps fill the body exactly and leave no tail of
    // zeros.
    for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
        const std::uint64_t value = generator();
        std::memcpy(body.data() + i, &value, 8);
    }
    std::atomic<std::int64_t> sent{0};
    std::atomic<bool> cutNext{false};
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        CountingResponder counting(responder, sent);
        ServedResource served{body};
        // The exchange reads and clears the flag in one step, so just one request after arming is
        // cut, at 268435456 bytes. The requests that follow it, such as the one that resumes, are
        // served without a cut.
        if (cutNext.exchange(false)) served.cutAfter = kSize / 2;
        corvane::testing::serveResource(request, counting, served);
    });
    const std::string url = server.baseURL() + "/image.raw";
    const auto source = *corvane::platform::URL::parse(url);
    const fs::path ours = root / "ours.partial";
    const fs::path theirs = root / "theirs.raw";
    const std::string ca = LoopbackHTTPServer::testCACertificate().string();

    // The starting values are far above a real run's time, so the first run replaces them.
    double best = 1e9, bestCurl = 1e9;
    for (int run = 0; run < 3; ++run) {
        std::error_code ignored;
        // Removed before the clock starts, so each run begins with no file left by the one before.
        fs::remove(ours, ignored);
        auto start = Clock::now();
        corvane::service::Downloader::download(source, ours, corvane::service::volumeAvailableSpace, nullptr);
        best = std::min(best, seconds(Clock::now() - start));
        fs::remove(theirs, ignored);
        // The proxy option keeps proxy settings in the environment from diverting the loopback
        // request. The time taken for curl includes starting the shell and the process.
        const std::string command =
            "/usr/bin/curl -sS --noproxy '*' --cacert '" + ca + "' -o '" + theirs.string() + "' '" + url + "'";
        start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        bestCurl = std::min(bestCurl, seconds(Clock::now() - start));
    }
    std::printf("Downloader::download %.3f s, curl %.3f s (512 MiB over loopback HTTPS, best of three)\n", best,
                bestCurl);
    // Above 1 means the downloader was quicker: curl at 1.8 s against 2.0 s gives 0.90.
    std::printf("speed ratio (curl time / ours): %.2f (floor: 0.9)\n", bestCurl / best);

    // The cut run, best of three too: each time the first answer stops at half.
    double cut = 1e9;
    std::int64_t cutSent = 0;
    for (int run = 0; run < 3; ++run) {
        std::error_code ignored;
        fs::remove(ours, ignored);
        // The earlier runs, curl's among them, added to this counter too, so it starts again from
        // zero for each cut run.
        sent = 0;
        cutNext = true;
        const auto start = Clock::now();
        corvane::service::Downloader::download(source, ours, corvane::service::volumeAvailableSpace, nullptr);
        const double elapsed = seconds(Clock::now() - start);
        // The byte count kept is that of the quickest run, not the lowest count of the three.
        if (elapsed < cut) {
            cut = elapsed;
            cutSent = sent.load();
        }
    }
    sent = cutSent;
    // With an uncut best of 1.5 s the limit is 1.5 + 2.0 + 0.3 = 3.8 s.
    const double limit = best + 2.0 + 0.2 * best;
    std::printf("cut at half: %lld bytes sent for %lld (limit %lld), %.3f s (limit %.3f s: uncut + 2 s + 20 %%)\n",
                static_cast<long long>(sent.load()), static_cast<long long>(kSize),
                static_cast<long long>(kSize + 1048576), cut, limit);
    std::printf("cut run: bytes ratio %.4f (at most %.4f), time ratio to its limit %.2f (at most 1.00)\n",
                static_cast<double>(sent.load()) / static_cast<double>(kSize),
                static_cast<double>(kSize + 1048576) / static_cast<double>(kSize), cut / limit);
    // The exit status depends on the size of the file left by the last cut run; the ratios are
    // only printed.
    return fs::file_size(ours) == static_cast<std::uintmax_t>(kSize) ? 0 : 1;
}
