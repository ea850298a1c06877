#include "service/core/shared_replies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane::service {
namespace {

// A reply whose payload names the make that produced it, `size` bytes long.
CorvaneResponse replyOf(int make, std::size_t size = 16) {
    std::string data = std::to_string(make);
    data.resize(std::max(size, data.size()), ' ');
    return CorvaneResponse::success(Bytes(std::move(data)));
}

int makeOf(const CorvaneResponse& response) { return std::stoi(response.resultData->data); }

// A make that waits until it is let go.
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

// A request never receives a reply that began before it came, and those
// that wait while a reply is made share the next one.
TEST(SharedReplies, ARequestGetsAReplyBegunAfterItCame) {
    SharedReplies replies;
    std::atomic<int> begun = 0;
    Gate first, firstBegun;
    std::thread early([&] {
        const CorvaneResponse reply = replies.join([&] {
            const int make = ++begun;
            firstBegun.open();
            first.pass();
            return replyOf(make);
        });
        EXPECT_EQ(makeOf(reply), 1);
    });
    firstBegun.pass();

    constexpr int kLate = 8;
    std::vector<int> received(kLate, 0);
    std::vector<std::thread> late;
    for (int index = 0; index < kLate; ++index)
        late.emplace_back([&, index] {
            received[static_cast<std::size_t>(index)] = makeOf(replies.join([&] { return replyOf(++begun); }));
        });
    first.open();
    early.join();
    for (auto& thread : late) thread.join();
    for (const int make : received) EXPECT_GE(make, 2) << "the first make began before these requests came";
    EXPECT_LE(begun.load(), 1 + kLate);
}

TEST(SharedReplies, AFailureReachesTheRequestsItServed) {
    SharedReplies replies;
    EXPECT_THROW(replies.join([]() -> CorvaneResponse { throw std::runtime_error("scan failed"); }),
                 std::runtime_error);
    EXPECT_EQ(makeOf(replies.join([] { return replyOf(7); })), 7) << "the next request makes its own";
}

// Shared or not, small or large, a reply's wire text is what encodeResponse
// writes.
TEST(SharedReplies, TheEncodedTextIsTheResponses) {
    SharedReplies replies;
    const CorvaneResponse large = replyOf(3, 200 * 1024);
    const CorvaneResponse shared = replies.join([&] { return large; });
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
