#include "service/core/shared_replies.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string_view>
#include <vector>

#include "service/core/request_origin.h"

namespace corvane::service {

struct SharedReplies::Made {
    CorvaneResponse response;
    std::exception_ptr failure;
    // The response's wire text, for a reply worth encoding once.
    std::shared_ptr<const std::string> encoded;
};

namespace {

// Smaller replies are encoded by each request: sharing them would save
// little.
constexpr std::size_t kSharedEncodingBytes = 64 * 1024;

// The payload a request is handed when it sends the shared text: longer than
// a string keeps inside itself, so its bytes stay where they were put while
// the response is moved on, and far shorter than any shared payload.
constexpr std::string_view kSharedPayloadStandIn = "(the payload of the shared reply, sent as its wire text)";

// A suspended request, whatever its completion handler's type.
class Waiting {
public:
    virtual ~Waiting() = default;
    // Resumes the request on its own executor, never inside the caller's step.
    virtual void resume() = 0;
};

template <class H>
class WaitingOf final : public Waiting {
public:
    explicit WaitingOf(H handler) : handler_(std::move(handler)) {}
    void resume() override {
        auto executor = asio::get_associated_executor(handler_);
        asio::post(executor, [handler = std::move(handler_)]() mutable { std::move(handler)(); });
    }

private:
    H handler_;
};

}  // namespace

struct SharedReplies::State {
    std::mutex lock;
    // Replies are numbered as they begin.
    std::uint64_t begun = 0;
    std::uint64_t finished = 0;
    bool making = false;
    std::shared_ptr<const Made> last;
    std::vector<std::unique_ptr<Waiting>> waiting;
};

SharedReplies::SharedReplies() : state_(std::make_shared<State>()) {}
SharedReplies::~SharedReplies() = default;

std::size_t SharedReplies::waitingCount() const {
    const std::lock_guard guard(state_->lock);
    return state_->waiting.size();
}

asio::awaitable<CorvaneResponse> SharedReplies::join(std::function<CorvaneResponse()> make) {
    const std::shared_ptr<State> state = state_;
    std::uint64_t needed = 0;
    {
        // The reply under way may have been begun before this request's change.
        const std::lock_guard guard(state->lock);
        needed = state->begun + 1;
    }
    for (;;) {
        std::uint64_t mine = 0;
        {
            const std::lock_guard guard(state->lock);
            if (state->finished >= needed) break;
            if (!state->making) {
                state->making = true;
                mine = ++state->begun;
            }
        }
        if (mine == 0) {
            auto initiation = [state, needed](auto completion) {
                auto waiting = std::make_unique<WaitingOf<decltype(completion)>>(std::move(completion));
                const std::lock_guard guard(state->lock);
                // Finished, or given up by its maker, since the look above.
                if (state->finished >= needed || !state->making) return waiting->resume();
                state->waiting.push_back(std::move(waiting));
            };
            co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                                  asio::use_awaitable);
            continue;
        }
        auto made = std::make_shared<Made>();
        try {
            auto making = offPool([&make, &made] {
                made->response = make();
                const CorvaneResponse& response = made->response;
                if (response.ok && !response.error && response.resultData &&
                    response.resultData->data.size() >= kSharedEncodingBytes)
                    made->encoded = std::make_shared<const std::string>(encodeResponse(response));
                return true;
            });
            co_await std::move(making);
        } catch (...) {
            made->response = CorvaneResponse{};
            made->encoded.reset();
            made->failure = std::current_exception();
        }
        std::vector<std::unique_ptr<Waiting>> waiting;
        {
            const std::lock_guard guard(state->lock);
            state->making = false;
            state->finished = mine;
            state->last = std::move(made);
            waiting.swap(state->waiting);
        }
        for (auto& request : waiting) request->resume();
    }
    std::shared_ptr<const Made> made;
    {
        // The newest reply: one later than needed is only fresher.
        const std::lock_guard guard(state->lock);
        made = state->last;
    }
    if (made->failure) std::rethrow_exception(made->failure);
    if (made->encoded) {
        if (const auto record = currentSharedReplyRecord.get(); record && *record) {
            // Its sender sends the one wire text made for every request, so
            // the request is handed no copy of the payload (megabytes for a
            // large library, copied and paged in once per request): a short
            // stand-in of its own, which the sender recognises by where its
            // bytes lie and replaces with the shared text.
            CorvaneResponse response = CorvaneResponse::success(Bytes(std::string(kSharedPayloadStandIn)));
            **record = {made->encoded, response.resultData->data.data(), response.resultData->data.size()};
            co_return response;
        }
    }
    co_return made->response;
}

bool repliesMayBeShared(RequestKind kind) { return kind == RequestKind::library; }

ReplyText encodeReply(const CorvaneResponse& response, const SharedReplyRecord& record) {
    if (record.text && response.ok && !response.error && response.resultData &&
        response.resultData->data.data() == record.payload && response.resultData->data.size() == record.size)
        return {{}, record.text};
    return {encodeResponse(response), nullptr};
}

}  // namespace corvane::service
