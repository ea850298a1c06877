#include "service/core/shared_replies.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

namespace corvane::service {

struct SharedReplies::Made {
    CorvaneResponse response;
    std::exception_ptr failure;
    // The response's wire text, for a reply worth encoding once.
    std::shared_ptr<const std::string> encoded;
};

namespace {

// Smaller replies are encoded by each request: comparing them with the
// shared ones would cost about as much.
constexpr std::size_t kSharedEncodingBytes = 64 * 1024;

// The replies handed out lately whose text was made once: the newest of
// each SharedReplies, and older ones while a request still holds them.
std::mutex& encodedLock() {
    static std::mutex lock;
    return lock;
}
std::vector<std::weak_ptr<const SharedReplies::Made>>& encodedReplies() {
    static auto* replies = new std::vector<std::weak_ptr<const SharedReplies::Made>>();  // outlives every request
    return *replies;
}

void rememberEncoded(const std::shared_ptr<const SharedReplies::Made>& made) {
    const std::lock_guard guard(encodedLock());
    auto& replies = encodedReplies();
    std::erase_if(replies, [](const auto& reply) { return reply.expired(); });
    replies.push_back(made);
}

}  // namespace

CorvaneResponse SharedReplies::join(const std::function<CorvaneResponse()>& make) {
    std::unique_lock guard(lock_);
    // The reply under way may have been begun before this request's change.
    const std::uint64_t needed = begun_ + 1;
    while (finished_ < needed) {
        if (making_) {
            changed_.wait(guard);
            continue;
        }
        making_ = true;
        const std::uint64_t mine = ++begun_;
        guard.unlock();
        auto made = std::make_shared<Made>();
        try {
            made->response = make();
            const CorvaneResponse& response = made->response;
            if (response.ok && !response.error && response.resultData &&
                response.resultData->data.size() >= kSharedEncodingBytes)
                made->encoded = std::make_shared<const std::string>(encodeResponse(response));
        } catch (...) {
            made->failure = std::current_exception();
        }
        if (made->encoded) rememberEncoded(made);
        guard.lock();
        making_ = false;
        finished_ = mine;
        last_ = std::move(made);
        changed_.notify_all();
    }
    // The newest reply: one later than needed is only fresher.
    const std::shared_ptr<const Made> made = last_;
    guard.unlock();
    if (made->failure) std::rethrow_exception(made->failure);
    return made->response;
}

std::string encodeReply(const CorvaneResponse& response) {
    if (response.ok && !response.error && response.resultData &&
        response.resultData->data.size() >= kSharedEncodingBytes) {
        const std::string& data = response.resultData->data;
        std::vector<std::shared_ptr<const SharedReplies::Made>> candidates;
        {
            const std::lock_guard guard(encodedLock());
            for (const auto& reply : encodedReplies())
                if (auto made = reply.lock(); made && made->response.resultData->data.size() == data.size())
                    candidates.push_back(std::move(made));
        }
        // The same payload encodes to the same text.
        for (const auto& made : candidates)
            if (std::memcmp(made->response.resultData->data.data(), data.data(), data.size()) == 0)
                return *made->encoded;
    }
    return encodeResponse(response);
}

}  // namespace corvane::service
