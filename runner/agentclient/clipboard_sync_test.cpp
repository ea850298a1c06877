#include "runner/agentclient/clipboard_sync.h"

#include <chrono>
#include <gtest/gtest.h>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/testsupport/temp_home.h"
#include "runner/agentclient/runtime_log.h"
#include "runner/agentclient/scripted_agent_fixture.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using pasteboard::Pasteboard;
using pasteboard::PasteboardType;

// The host's calls run on the main queue, as they do in the runner.
template <class F>
void onMain(F fn)
{
    auto body = [](F call) -> asio::awaitable<void> {
        call();
        co_return;
    };
    dispatch::runUntilReady(body(std::move(fn)), 5s);
}

std::string clipboardReply(const std::string& type, const std::string& body)
{
    return "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\nx-type: " + type +
           "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A guest agent whose clipboard holds `guestContent` (type, bytes) and that
// takes every write; the host's requests are recorded.
struct ClipboardFixture : ::testing::Test {
    corvane::testing::TempDir folder;
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scopedClock{clock};
    std::mutex mutex;
    std::pair<std::string, std::string> guestContent{"public.utf8-plain-text", "from guest"};
    testing::ScriptedAgent agent{folder.path() / "vsock", 1100, [this](const testing::RecordedRequest& request) {
                                     std::lock_guard guard(mutex);
                                     if (request.head.rfind("GET ", 0) == 0)
                                         return std::optional<std::string>(
                                             clipboardReply(guestContent.first, guestContent.second));
                                     return std::optional<std::string>(
                                         "HTTP/1.1 200 OK\r\ncontent-length: 11\r\n\r\n{\"ok\":true}");
                                 }};
    std::shared_ptr<const CorvaneAgentClient> client = std::make_shared<CorvaneAgentClient>(
        std::make_shared<vz::VirtioSocketDevice>(folder.path() / "vsock"), 42, std::nullopt);

    ClipboardFixture()
    {
        Pasteboard::general().clearContents();
        pasteboard::setApplicationActive(true);
    }
    // The pasteboard is the process's: content left on it would have every
    // later guest agent host of this program send it to its guest, and a
    // guest that never answers holds that send open for its 30 s bound.
    ~ClipboardFixture() override
    {
        Pasteboard::general().clearContents();
        pasteboard::setApplicationActive(true);
    }

    static VMTrustPolicy policy(std::optional<ClipboardSharing> mode, bool byDefault = true)
    {
        VMTrustPolicy trust;
        trust.clipboardSharing = mode;
        trust.clipboardSyncEnabledByDefault = byDefault;
        return trust;
    }

    std::vector<testing::RecordedRequest> requests(std::string_view method) const
    {
        std::vector<testing::RecordedRequest> found;
        for (auto& request : agent.requests())
            if (request.head.rfind(std::string(method) + " ", 0) == 0) found.push_back(request);
        return found;
    }

    // One poll tick, then the main loop until the send (if any) has ended.
    void tick(ClipboardSync& sync)
    {
        dispatch::runMainLoopUntil([&] { return clock->pendingTimers() >= 1; }, 5s);
        clock->advance(kClipboardPollInterval);
        dispatch::runMainLoopUntil([&] { return false; }, 100ms);
        dispatch::runMainLoopUntil([&] { return !sync.isSendInFlight(); }, 5s);
    }

    void pullAndWait(ClipboardSync& sync, std::size_t expectedGets)
    {
        onMain([&] { sync.handleClipboardChanged(); });
        dispatch::runMainLoopUntil([&] { return requests("GET").size() >= expectedGets; }, 5s);
        dispatch::runMainLoopUntil([&] { return false; }, 100ms);
    }
};

TEST_F(ClipboardFixture, ModesDecideTheDirections)
{
    struct Case {
        const char* name;
        std::optional<ClipboardSharing> mode;
        bool byDefault;
        bool polls;
        bool pulls;
    };
    const Case cases[] = {
        {"both", ClipboardSharing::both, false, true, true},
        {"toGuest", ClipboardSharing::toGuest, true, true, false},
        {"fromGuest", ClipboardSharing::fromGuest, true, false, true},
        {"off", ClipboardSharing::off, true, false, false},
        {"unset, on by default", std::nullopt, true, true, true},
        {"unset, off by default", std::nullopt, false, false, false},
    };
    std::size_t gets = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sync = std::make_shared<ClipboardSync>(policy(c.mode, c.byDefault));
        onMain([&] { sync->handleConnected(client); });
        EXPECT_EQ(sync->isPolling(), c.polls);
        if (c.pulls) ++gets;
        pullAndWait(*sync, gets);
        EXPECT_EQ(requests("GET").size(), gets);
        onMain([&] { sync->handleDisconnected(); });
        EXPECT_FALSE(sync->isPolling());
    }
}

TEST_F(ClipboardFixture, SendsThePreferredFormWithinLimitsOnlyWhileActive)
{
    auto sync = std::make_shared<ClipboardSync>(policy(ClipboardSharing::both));
    onMain([&] { sync->handleConnected(client); });
    auto& board = Pasteboard::general();
    board.setData(PasteboardType::png, std::string(12 * 1024 * 1024, 'p'));
    board.setData(PasteboardType::tiff, std::string(3 * 1024 * 1024, 't'));
    board.setString("text");
    tick(*sync);
    auto posts = requests("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].head.find("content-type: public.tiff\r\n"), std::string::npos) << posts[0].head;
    EXPECT_EQ(posts[0].body.size(), 3u * 1024 * 1024);

    // The same content is not sent again.
    tick(*sync);
    EXPECT_EQ(requests("POST").size(), 1u);

    // Copied while another application is active: sent at the first tick after the switch.
    board.clearContents();
    board.setString("copied elsewhere");
    pasteboard::setApplicationActive(false);
    tick(*sync);
    EXPECT_EQ(requests("POST").size(), 1u);
    pasteboard::setApplicationActive(true);
    tick(*sync);
    posts = requests("POST");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(posts[1].head.find("content-type: public.utf8-plain-text\r\n"), std::string::npos);
    EXPECT_EQ(posts[1].body, "copied elsewhere");

    // Changing the policy to fromGuest stops the poll at once.
    onMain([&] { sync->setTrustPolicy(policy(ClipboardSharing::fromGuest)); });
    EXPECT_FALSE(sync->isPolling());
}

TEST_F(ClipboardFixture, GuestContentLandsAndDoesNotBounceBack)
{
    auto sync = std::make_shared<ClipboardSync>(policy(ClipboardSharing::both));
    onMain([&] { sync->handleConnected(client); });
    auto& board = Pasteboard::general();
    {
        std::lock_guard guard(mutex);
        guestContent = {"public.utf8-plain-text", "a\xFF" "b"};
    }
    pullAndWait(*sync, 1);
    // The invalid byte arrives as a replacement character, and the next tick
    // finds the bytes it just wrote: nothing goes back.
    EXPECT_EQ(board.string(), "a\xEF\xBF\xBD" "b");
    tick(*sync);
    EXPECT_TRUE(requests("POST").empty());

    {
        std::lock_guard guard(mutex);
        guestContent = {"public.png", std::string("\x89PNG\r\n", 6)};
    }
    pullAndWait(*sync, 2);
    EXPECT_EQ(board.data(PasteboardType::png), std::string("\x89PNG\r\n", 6));
    EXPECT_EQ(board.string(), std::nullopt);
    tick(*sync);
    EXPECT_TRUE(requests("POST").empty());

    // An unsupported type is logged and leaves the pasteboard alone.
    std::vector<std::string> lines;
    std::mutex linesMutex;
    runtime::setRuntimeLogSink([&](const runtime::LogLine& line) {
        std::lock_guard guard(linesMutex);
        lines.emplace_back(line.text);
    });
    {
        std::lock_guard guard(mutex);
        guestContent = {"com.compuserve.gif", "GIF89a"};
    }
    const auto changes = board.changeCount();
    pullAndWait(*sync, 3);
    runtime::setRuntimeLogSink(nullptr);
    EXPECT_EQ(board.changeCount(), changes);
    EXPECT_EQ(lines, std::vector<std::string>{"[Clipboard] Ignoring guest clipboard of unsupported type com.compuserve.gif."});
}

}  // namespace
}  // namespace corvane::agent
