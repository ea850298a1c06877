#include "service/core/shared_replies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"

namespace corvane::service {
namespace {

using namespace std::chrono_literals;

// A reply whose payload names the make that produced it, `size` bytes long.
CorvaneResponse replyOf(int make, std::size_t size = 16) {
    std::string data = std::to_string(make);
    data.resize(std::max(size, data.size()), ' ');
    return CorvaneResponse::success(Bytes(std::move(data)));
}

int makeOf(const CorvaneResponse& response) { return std::stoi(response.resultData->data); }

// Holds a make until it is let go.
class Gate {
public:
    void open() {
        const std::lock_guard guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A request whose make counts itself, then waits until `gate` opens.
dispatch::Task<CorvaneResponse> heldRequest(SharedReplies& replies, std::atomic<int>& begun, Gate& gate) {
    return dispatch::spawn(dispatch::Queue::main(), replies.join([&begun, &gate] {
        const int make = ++begun;
        gate.pass();
        return replyOf(make);
    }));
}

// `count` requests whose makes count themselves.
std::vector<dispatch::Task<CorvaneResponse>> requests(SharedReplies& replies, std::atomic<int>& begun,
                                                      std::size_t count) {
    std::vector<dispatch::Task<CorvaneResponse>> spawned;
    for (std::size_t index = 0; index < count; ++index)
        spawned.push_back(
            dispatch::spawn(dispatch::Queue::main(), replies.join([&begun] { return replyOf(++begun); })));
    return spawned;
}

// Requests that come while a reply is made wait for the next one, and
// share it: none receives a reply begun before it came.
TEST(SharedReplies, RequestsThatWaitedShareTheNextReply) {
    SharedReplies replies;
    std::atomic<int> begun = 0;
    Gate first;
    auto early = heldRequest(replies, begun, first);
    dispatch::runMainLoopUntil([&] { return begun.load() == 1; }, 5s);
    ASSERT_EQ(begun.load(), 1);

    constexpr std::size_t kLate = 8;
    std::vector<dispatch::Task<CorvaneResponse>> late = requests(replies, begun, kLate);
    dispatch::runMainLoopUntil([&] { return replies.waitingCount() == kLate; }, 5s);
    ASSERT_EQ(replies.waitingCount(), kLate);

    first.open();
    EXPECT_EQ(makeOf(dispatch::runUntilReady(early, 5s)), 1);
    for (auto& task : late) EXPECT_EQ(makeOf(dispatch::runUntilReady(task, 5s)), 2);
    EXPECT_EQ(begun.load(), 2) << "one make for all the requests that waited";

    EXPECT_EQ(makeOf(dispatch::runUntilReady(replies.join([&] { return replyOf(++begun); }), 5s)), 3)
        << "a request after them makes its own";
}

// A reply kept with its generation answers a later request whose check,
// made after it came, finds the same generation, without a making; another
// generation, or none, makes a new one, which is then the one kept.
TEST(SharedReplies, AReplyKeptWithItsGenerationAnswersWhileItHolds) {
    SharedReplies replies;
    std::atomic<int> begun = 0;
    std::mutex generationLock;
    SharedReplies::Generation current = std::make_shared<int>(1);
    std::atomic<int> checks = 0;
    auto generation = [&]() -> SharedReplies::Generation {
        ++checks;
        const std::lock_guard guard(generationLock);
        return current;
    };
    auto request = [&] { return replies.join([&] { return replyOf(++begun); }, generation); };

    EXPECT_EQ(makeOf(dispatch::runUntilReady(request(), 5s)), 1);
    EXPECT_EQ(makeOf(dispatch::runUntilReady(request(), 5s)), 1) << "the same generation: the kept reply";
    EXPECT_EQ(makeOf(dispatch::runUntilReady(request(), 5s)), 1);
    EXPECT_EQ(replies.makingCount(), 1u);
    EXPECT_GE(checks.load(), 3) << "each later request checked the generation itself";

    {
        const std::lock_guard guard(generationLock);
        current = std::make_shared<int>(2);
    }
    EXPECT_EQ(makeOf(dispatch::runUntilReady(request(), 5s)), 2) << "a new generation makes a new reply";
    EXPECT_EQ(makeOf(dispatch::runUntilReady(request(), 5s)), 2);
    EXPECT_EQ(replies.makingCount(), 2u);

    {
        const std::lock_guard guard(generationLock);
        current = nullptr;
    }
    EXPECT_EQ(makeOf(dispatch::runUntilReady(request(), 5s)), 3) << "no generation to tell: made anew";
    EXPECT_EQ(makeOf(dispatch::runUntilReady(request(), 5s)), 4);
    // The reply made without a generation replaced the kept one: the old
    // generation back doesn't bring back a reply older than the last made.
    {
        const std::lock_guard guard(generationLock);
        current = std::make_shared<int>(3);
    }
    EXPECT_EQ(makeOf(dispatch::runUntilReady(request(), 5s)), 5);
    EXPECT_EQ(makeOf(dispatch::runUntilReady(request(), 5s)), 5);
    EXPECT_EQ(replies.makingCount(), 5u);

    // A request without a generation check never takes the kept reply.
    EXPECT_EQ(makeOf(dispatch::runUntilReady(replies.join([&] { return replyOf(++begun); }), 5s)), 6);
}

// Made two at once: requests that come while a reply is made gather, and
// once the first of them has waited its while, their one reply begins beside
// the one under way. A third waits until one of the two is made.
TEST(SharedReplies, TwoAtOnceTheNextBeginsBesideTheOneUnderWay) {
    const auto clock = std::make_shared<dispatch::ManualClock>();
    const dispatch::ScopedClock scopedClock(clock);
    SharedReplies replies(SharedReplies::Making::twoAtOnce);
    std::atomic<int> begun = 0;
    Gate first, third;
    auto early = heldRequest(replies, begun, first);
    dispatch::runMainLoopUntil([&] { return begun.load() == 1; }, 5s);
    ASSERT_EQ(begun.load(), 1);

    constexpr std::size_t kLate = 4;
    std::vector<dispatch::Task<CorvaneResponse>> late = requests(replies, begun, kLate);
    dispatch::runMainLoopUntil([&] { return replies.waitingCount() == kLate && clock->pendingTimers() == 1; }, 5s);
    ASSERT_EQ(replies.waitingCount(), kLate);
    ASSERT_EQ(clock->pendingTimers(), 1u) << "one wait for the round they share";
    EXPECT_EQ(begun.load(), 1) << "nothing begins before they have gathered";
    // No reply made yet to go by: the shortest gathering.
    clock->advance(1ms);
    for (auto& task : late) EXPECT_EQ(makeOf(dispatch::runUntilReady(task, 5s)), 2);
    EXPECT_EQ(begun.load(), 2) << "one make for the requests that gathered";
    EXPECT_FALSE(early.isDone()) << "made beside the first, which is still under way";

    // Two under way (the first and this one); a request after them waits
    // for one of them to be made, however long it gathers.
    auto held = heldRequest(replies, begun, third);
    dispatch::runMainLoopUntil([&] { return clock->pendingTimers() == 1; }, 5s);
    clock->advance(1ms);
    dispatch::runMainLoopUntil([&] { return begun.load() == 3; }, 5s);
    ASSERT_EQ(begun.load(), 3);
    auto after = dispatch::spawn(dispatch::Queue::main(), replies.join([&] { return replyOf(++begun); }));
    dispatch::runMainLoopUntil([&] { return clock->pendingTimers() == 1; }, 5s);
    clock->advance(1h);
    EXPECT_EQ(begun.load(), 3) << "never more than two at once";
    first.open();
    EXPECT_EQ(makeOf(dispatch::runUntilReady(early, 5s)), 1);
    EXPECT_EQ(makeOf(dispatch::runUntilReady(after, 5s)), 4) << "begun once the first was made";
    EXPECT_FALSE(held.isDone());
    third.open();
    EXPECT_EQ(makeOf(dispatch::runUntilReady(held, 5s)), 3);

    // Alone, a request's reply begins at once, with no gathering.
    EXPECT_EQ(makeOf(dispatch::runUntilReady(replies.join([&] { return replyOf(++begun); }), 5s)), 5);
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(SharedReplies, AFailureReachesTheRequestsItServed) {
    SharedReplies replies;
    EXPECT_THROW(dispatch::runUntilReady(
                     replies.join([]() -> CorvaneResponse { throw std::runtime_error("scan failed"); }), 5s),
                 std::runtime_error);
    EXPECT_EQ(makeOf(dispatch::runUntilReady(replies.join([] { return replyOf(7); }), 5s)), 7)
        << "the next request makes its own";
}

// The text a request's reply goes out as, the request handled with a record
// bound as the endpoint binds it; `change` may alter the response on its way.
struct Sent {
    ReplyText text;
    CorvaneResponse response;
    SharedReplyRecord record;
};
asio::awaitable<Sent> sendThrough(SharedReplies& replies, CorvaneResponse made,
                                  std::function<void(CorvaneResponse&)> change = {}) {
    SharedReplyRecord record;
    const auto bound = currentSharedReplyRecord.bind(&record);
    auto joining = replies.join([made] { return made; });
    CorvaneResponse response = co_await std::move(joining);
    if (change) change(response);
    ReplyText text = encodeReply(response, record);
    co_return Sent{std::move(text), std::move(response), record};
}

// Shared or not, small or large, a reply's wire text is what encodeResponse
// writes.
TEST(SharedReplies, TheEncodedTextIsTheResponses) {
    SharedReplies replies;
    const CorvaneResponse large = replyOf(3, 200 * 1024);
    const Sent shared = dispatch::runUntilReady(sendThrough(replies, large), 5s);
    EXPECT_EQ(shared.text.text(), encodeResponse(large));
    CorvaneResponse other = shared.response;
    other.resultData->data.back() = 'x';
    EXPECT_EQ(encodeReply(other, shared.record).text(), encodeResponse(other))
        << "a payload of the same size but other bytes";
    const Sent replaced = dispatch::runUntilReady(
        sendThrough(replies, large, [](CorvaneResponse& response) { response = replyOf(4, 200 * 1024); }), 5s);
    EXPECT_EQ(replaced.text.text(), encodeResponse(replyOf(4, 200 * 1024))) << "a response replaced on its way";
    for (const CorvaneResponse& response :
         {replyOf(1), CorvaneResponse::failure("Try again."), CorvaneResponse{true, std::nullopt, std::nullopt}}) {
        EXPECT_EQ(encodeReply(response, {}).text(), encodeResponse(response));
        EXPECT_EQ(dispatch::runUntilReady(sendThrough(replies, response), 5s).text.text(), encodeResponse(response));
    }
}

// Requests served by one large reply send the one text made for it, each
// without a copy of its own; a small reply is each request's own.
TEST(SharedReplies, RequestsServedByOneLargeReplySendItsOneText) {
    SharedReplies replies;
    std::atomic<int> begun = 0;
    Gate first;
    auto early = dispatch::spawn(dispatch::Queue::main(), replies.join([&] {
        ++begun;
        first.pass();
        return replyOf(1, 100);
    }));
    dispatch::runMainLoopUntil([&] { return begun.load() == 1; }, 5s);
    const CorvaneResponse large = replyOf(2, 300 * 1024);
    std::vector<dispatch::Task<Sent>> late;
    for (int index = 0; index < 3; ++index)
        late.push_back(dispatch::spawn(dispatch::Queue::main(), sendThrough(replies, large)));
    dispatch::runMainLoopUntil([&] { return replies.waitingCount() == 3; }, 5s);
    ASSERT_EQ(replies.waitingCount(), 3u);
    first.open();
    (void)dispatch::runUntilReady(early, 5s);
    std::vector<Sent> sent;
    for (auto& task : late) sent.push_back(dispatch::runUntilReady(task, 5s));
    ASSERT_TRUE(sent[0].text.shared);
    for (const Sent& one : sent) {
        EXPECT_EQ(one.text.shared, sent[0].text.shared);
        EXPECT_TRUE(one.text.own.empty());
        EXPECT_EQ(one.text.text(), encodeResponse(large));
        ASSERT_TRUE(one.response.resultData);
        EXPECT_LT(one.response.resultData->data.size(), large.resultData->data.size() / 100)
            << "a request that sends the shared text is handed no copy of the payload";
    }
    const Sent small = dispatch::runUntilReady(sendThrough(replies, replyOf(5, 100)), 5s);
    EXPECT_FALSE(small.text.shared);
    EXPECT_EQ(small.text.own, encodeResponse(replyOf(5, 100)));
}

}  // namespace
}  // namespace corvane::service
