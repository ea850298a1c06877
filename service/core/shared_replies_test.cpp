#include "service/core/shared_replies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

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

// Requests that come while a reply is made wait for the next one, and
// share it: none receives a reply begun before it came.
TEST(SharedReplies, RequestsThatWaitedShareTheNextReply) {
    SharedReplies replies;
    std::atomic<int> begun = 0;
    Gate first;
    auto early = dispatch::spawn(dispatch::Queue::main(), replies.join([&] {
        const int make = ++begun;
        first.pass();
        return replyOf(make);
    }));
    dispatch::runMainLoopUntil([&] { return begun.load() == 1; }, 5s);
    ASSERT_EQ(begun.load(), 1);

    constexpr std::size_t kLate = 8;
    std::vector<dispatch::Task<CorvaneResponse>> late;
    for (std::size_t index = 0; index < kLate; ++index)
        late.push_back(dispatch::spawn(dispatch::Queue::main(), replies.join([&] { return replyOf(++begun); })));
    dispatch::runMainLoopUntil([&] { return replies.waitingCount() == kLate; }, 5s);
    ASSERT_EQ(replies.waitingCount(), kLate);

    first.open();
    EXPECT_EQ(makeOf(dispatch::runUntilReady(early, 5s)), 1);
    for (auto& task : late) EXPECT_EQ(makeOf(dispatch::runUntilReady(task, 5s)), 2);
    EXPECT_EQ(begun.load(), 2) << "one make for all the requests that waited";

    EXPECT_EQ(makeOf(dispatch::runUntilReady(replies.join([&] { return replyOf(++begun); }), 5s)), 3)
        << "a request after them makes its own";
}

TEST(SharedReplies, AFailureReachesTheRequestsItServed) {
    SharedReplies replies;
    EXPECT_THROW(dispatch::runUntilReady(
                     replies.join([]() -> CorvaneResponse { throw std::runtime_error("scan failed"); }), 5s),
                 std::runtime_error);
    EXPECT_EQ(makeOf(dispatch::runUntilReady(replies.join([] { return replyOf(7); }), 5s)), 7)
        << "the next request makes its own";
}

// Shared or not, small or large, a reply's wire text is what encodeResponse
// writes.
TEST(SharedReplies, TheEncodedTextIsTheResponses) {
    SharedReplies replies;
    const CorvaneResponse large = replyOf(3, 200 * 1024);
    const CorvaneResponse shared = dispatch::runUntilReady(replies.join([&] { return large; }), 5s);
    EXPECT_EQ(encodeReply(shared), encodeResponse(large));
    CorvaneResponse other = large;
    other.resultData->data.back() = 'x';
    EXPECT_EQ(encodeReply(other), encodeResponse(other)) << "a payload of the same size but other bytes";
    for (const CorvaneResponse& response :
         {replyOf(1), CorvaneResponse::failure("Try again."), CorvaneResponse{true, std::nullopt, std::nullopt}})
        EXPECT_EQ(encodeReply(response), encodeResponse(response));
}

}  // namespace
}  // namespace corvane::service
