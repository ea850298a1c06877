#include "platform/http/http_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/testsupport/loopback_http_server.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

using corvane::testing::HTTPResponder;
using corvane::testing::LoopbackHTTPServer;
using corvane::testing::RecordedRequest;

struct Outcome {
    std::optional<HTTPResponse> response;
    std::string body;
    std::optional<Error> error;
};

Outcome get(const std::string& address, std::vector<std::pair<std::string, std::string>> headers = {},
            std::chrono::milliseconds silence = std::chrono::seconds(60),
            std::function<ResponseDisposition(const HTTPResponse&)> onResponse = nullptr,
            std::function<bool(const std::string& body)> cancelWhen = nullptr) {
    Outcome outcome;
    HTTPTransfer* self = nullptr;
    HTTPTransfer transfer({*URL::parse(address), std::move(headers), silence, std::chrono::seconds(600)},
                          {[&](const HTTPResponse& response) {
                               outcome.response = response;
                               return onResponse ? onResponse(response) : ResponseDisposition::allow;
                           },
                           [&](std::string_view chunk) {
                               outcome.body.append(chunk);
                               if (cancelWhen && cancelWhen(outcome.body)) self->cancel();
                           },
                           [&](const std::optional<Error>& error) { outcome.error = error; }});
    self = &transfer;
    transfer.resume();
    transfer.wait();
    return outcome;
}

struct HTTPTransferTest : ::testing::Test {
    corvane::testing::TempHome home;
    HTTPTransferTest() { LoopbackHTTPServer::trustTestCA(home.systemRoot()); }
};

TEST_F(HTTPTransferTest, TheResponseComesBeforeItsBodyWithTheCallersHeaders) {
    LoopbackHTTPServer server({}, [](const RecordedRequest& request, HTTPResponder& responder) {
        const std::string body = "range was " + request.header("range").value_or("none");
        responder.sendHead(206, {{"ETag", "\"e\""}, {"content-range", "bytes 5-9/10"}},
                           static_cast<std::int64_t>(body.size()));
        responder.sendBody(body);
    });
    const Outcome outcome = get(server.baseURL() + "/f", {{"Range", "bytes=5-"}, {"If-Range", "\"e\""}});
    ASSERT_TRUE(outcome.response.has_value());
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.response->status, 206);
    EXPECT_EQ(outcome.response->header("etag"), "\"e\"");
    EXPECT_EQ(outcome.response->header("Content-Range"), "bytes 5-9/10");
    EXPECT_EQ(outcome.response->expectedContentLength, 18);
    EXPECT_EQ(outcome.body, "range was bytes=5-");
    EXPECT_EQ(server.requests().at(0).header("If-Range"), "\"e\"");
}

TEST_F(HTTPTransferTest, RedirectsStayOnHTTPSOrLoopback) {
    LoopbackHTTPServer plainElsewhere({"127.0.0.2", false}, [](const RecordedRequest&, HTTPResponder& responder) {
        responder.sendHead(200, {}, 0);
    });
    LoopbackHTTPServer plainLoopback({"127.0.0.1", false}, [](const RecordedRequest&, HTTPResponder& responder) {
        responder.sendHead(200, {}, 5);
        responder.sendBody("plain");
    });
    std::atomic<int> hops{0};
    LoopbackHTTPServer server({}, [&](const RecordedRequest& request, HTTPResponder& responder) {
        if (request.target == "/loop") {
            ++hops;
            responder.sendHead(302, {{"Location", "/loop"}}, 0);
        } else if (request.target == "/elsewhere") {
            responder.sendHead(301, {{"Location", plainElsewhere.baseURL() + "/x"}}, 0);
        } else if (request.target == "/loopback") {
            responder.sendHead(307, {{"Location", plainLoopback.baseURL() + "/x"}}, 0);
        } else if (request.target == "/relative") {
            responder.sendHead(302, {{"Location", "/final"}}, 4);
            responder.sendBody("skip");
        } else {
            responder.sendHead(200, {}, 5);
            responder.sendBody(request.header("X-Kept").value_or("none"));
        }
    });
    Outcome outcome = get(server.baseURL() + "/relative", {{"X-Kept", "kept!"}});
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.response->status, 200);
    EXPECT_EQ(outcome.body, "kept!");
    EXPECT_EQ(outcome.response->url, server.baseURL() + "/final");

    outcome = get(server.baseURL() + "/elsewhere");
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(outcome.error->is(URLErrorCode::secureConnectionRequired));
    EXPECT_EQ(outcome.response, std::nullopt);
    EXPECT_EQ(plainElsewhere.connections(), 0u);

    outcome = get(server.baseURL() + "/loopback");
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.body, "plain");

    outcome = get(server.baseURL() + "/loop");
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(outcome.error->is(URLErrorCode::httpTooManyRedirects));
    EXPECT_EQ(hops, 17);
}

TEST_F(HTTPTransferTest, CancellingFromACallbackCompletesAsCancelled) {
    const std::string big(4 * 1048576, 'b');
    LoopbackHTTPServer server({}, [&](const RecordedRequest&, HTTPResponder& responder) {
        responder.sendHead(200, {}, static_cast<std::int64_t>(big.size()));
        for (std::size_t at = 0; at < big.size(); at += 65536)
            if (!responder.sendBody(std::string_view(big).substr(at, 65536))) return;
    });
    Outcome outcome = get(server.baseURL() + "/big", {}, std::chrono::seconds(60),
                          [](const HTTPResponse&) { return ResponseDisposition::cancel; });
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(outcome.error->is(URLErrorCode::cancelled));
    EXPECT_TRUE(outcome.body.empty());

    outcome = get(server.baseURL() + "/big", {}, std::chrono::seconds(60), nullptr,
                  [](const std::string& body) { return !body.empty(); });
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(outcome.error->is(URLErrorCode::cancelled));
    EXPECT_LT(outcome.body.size(), big.size());
}

TEST_F(HTTPTransferTest, SilenceUntrustedServersAndClosedPortsAreTheirOwnErrors) {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    LoopbackHTTPServer stalling({}, [&](const RecordedRequest&, HTTPResponder& responder) {
        responder.sendHead(200, {}, 10);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done; });
    });
    Outcome outcome = get(stalling.baseURL() + "/x", {}, std::chrono::seconds(1));
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(outcome.error->is(URLErrorCode::timedOut));
    EXPECT_EQ(outcome.error->localizedDescription(), "The request timed out.");

    std::filesystem::remove(trustedCertificatesFile());
    LoopbackHTTPServer untrusted({}, [](const RecordedRequest&, HTTPResponder& responder) {
        responder.sendHead(200, {}, 0);
    });
    outcome = get(untrusted.baseURL() + "/x");
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(outcome.error->is(URLErrorCode::secureConnectionFailed)) << outcome.error->logDescription();

    const int port = untrusted.port();
    outcome = get("http://127.0.0.1:" + std::to_string(port == 1 ? 2 : 1) + "/x");
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(outcome.error->is(URLErrorCode::cannotConnectToHost)) << outcome.error->logDescription();
}

TEST_F(HTTPTransferTest, TheOneShotFetchCollectsTheBody) {
    LoopbackHTTPServer server({}, [](const RecordedRequest&, HTTPResponder& responder) {
        responder.sendHead(404, {}, 9);
        responder.sendBody("not found");
    });
    const FetchedData fetched = fetchData(*URL::parse(server.baseURL() + "/list"), std::chrono::seconds(30));
    EXPECT_EQ(fetched.response.status, 404);
    EXPECT_EQ(fetched.body, "not found");
    EXPECT_THROW(fetchData(*URL::parse(server.baseURL() + "/list"), std::chrono::seconds(30), 4), Error);
}

}  // namespace
}  // namespace corvane::platform
