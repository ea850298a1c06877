#include "service/core/shared_replies.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/dispatch/clock.h"
#include "service/core/request_origin.h"

namespace corvane::service {

struct SharedReplies::Made {
    CorvaneResponse response;
    std::exception_ptr failure;
    // The response's wire text, for a reply worth encoding once.
    std::shared_ptr<const xpc::SharedText> encoded;
};

// A suspended request, whatever its completion handler's type.
struct SharedReplies::Waiting {
    virtual ~Waiting() = default;
    // Resumes the request on its own executor, never inside the caller's step.
    virtual void resume() = 0;
};

namespace {

// Smaller replies are encoded by each request: sharing them would save
// little.
constexpr std::size_t kSharedEncodingBytes = 64 * 1024;

// The payload a request is handed when it sends the shared text: longer than
// a string keeps inside itself, so its bytes stay where they were put while
// the response is moved on, and far shorter than any shared payload.
constexpr std::string_view kSharedPayloadStandIn = "(the payload of the shared reply, sent as its wire text)";

template <class H>
class WaitingOf final : public SharedReplies::Waiting {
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

// The requests one reply serves, and that reply. The first request to come
// makes it once the round begins; those that come before then share it.
struct SharedReplies::Round {
    bool begun = false;
    bool made = false;
    // The first request may begin it beside the reply under way.
    bool gathered = false;
    std::shared_ptr<const Made> reply;
    std::unique_ptr<Waiting> maker;                 // the first request, until the round begins
    std::vector<std::unique_ptr<Waiting>> waiting;  // the others, until it is made
    dispatch::ScheduledWork gatherTimer;            // the end of the first request's wait
};

struct SharedReplies::State {
    explicit State(Making making) : making(making) {}

    mutable std::mutex lock;
    const Making making;
    // The round requests that come now join: none of its reply is begun.
    std::shared_ptr<Round> gathering;
    int underWay = 0;  // rounds begun and not yet made
    dispatch::Duration lastMaking{0};
    std::size_t suspended = 0;  // requests waiting in a round
    std::size_t makings = 0;
    // The last reply made, and the generation it was made from.
    std::shared_ptr<const Made> kept;
    Generation keptGeneration;

    // Begins `round` when a reply may begin now; its maker, to resume, when
    // it was waiting for that. Under `lock`.
    std::unique_ptr<Waiting> beginIfDue(std::shared_ptr<Round> round) {
        if (!round || round->begun) return nullptr;
        const bool due = underWay == 0 || (making == Making::twoAtOnce && round->gathered && underWay < 2);
        if (!due) return nullptr;
        round->begun = true;
        round->gatherTimer.cancel();
        if (gathering == round) gathering.reset();
        ++underWay;
        if (round->maker) --suspended;
        return std::move(round->maker);
    }

    // How long the first request of a round waits before it may begin beside
    // another: short beside what it would wait for the one under way (half
    // a making, on average, and then the next), long enough for requests
    // that come at once to come (32 clients' first requests came within
    // 11 ms on a loaded machine).
    dispatch::Duration gatheringTime() const {
        using namespace std::chrono_literals;
        return std::clamp<dispatch::Duration>(lastMaking / 8, 1ms, 50ms);
    }

    // Lets `round` begin beside the reply under way once it has gathered.
    // Under `lock`.
    static void gatherBeside(const std::shared_ptr<State>& state, const std::shared_ptr<Round>& round) {
        round->gatherTimer = dispatch::asyncAfter(dispatch::Queue::global(), state->gatheringTime(), [state, round] {
            std::unique_ptr<Waiting> due;
            {
                const std::lock_guard guard(state->lock);
                round->gathered = true;
                due = state->beginIfDue(round);
            }
            if (due) due->resume();
        });
    }
};

SharedReplies::SharedReplies(Making making) : state_(std::make_shared<State>(making)) {}
SharedReplies::~SharedReplies() = default;

std::size_t SharedReplies::waitingCount() const {
    const std::lock_guard guard(state_->lock);
    return state_->suspended;
}

std::size_t SharedReplies::makingCount() const {
    const std::lock_guard guard(state_->lock);
    return state_->makings;
}

namespace {

// The response a request is handed from `made`.
CorvaneResponse handOut(const std::shared_ptr<const SharedReplies::Made>& made);

}  // namespace

asio::awaitable<CorvaneResponse> SharedReplies::join(std::function<CorvaneResponse()> make) {
    return join(std::move(make), nullptr);
}

asio::awaitable<CorvaneResponse> SharedReplies::join(std::function<CorvaneResponse()> make,
                                                     std::function<Generation()> generation) {
    const std::shared_ptr<State> state = state_;
    if (generation) {
        std::shared_ptr<const Made> kept;
        {
            const std::lock_guard guard(state->lock);
            kept = state->kept;
        }
        // Only worth a check when a reply is kept; checked after the request
        // came, so a kept reply answers it only when nothing it could see
        // changed since that reply was made.
        if (kept) {
            auto checking = offPool([&generation] { return generation(); });
            const Generation now = co_await std::move(checking);
            std::shared_ptr<const Made> answer;
            {
                const std::lock_guard guard(state->lock);
                if (now && state->kept && now == state->keptGeneration) answer = state->kept;
            }
            if (answer) co_return handOut(answer);
        }
    }
    std::shared_ptr<Round> round;
    bool maker = false;
    bool begun = false;
    {
        const std::lock_guard guard(state->lock);
        if (!state->gathering) {
            state->gathering = std::make_shared<Round>();
            maker = true;
        }
        round = state->gathering;
        if (maker) {
            (void)state->beginIfDue(round);  // no maker to resume: this request makes it
            begun = round->begun;
        }
    }
    if (!maker) {
        auto initiation = [state, round](auto completion) {
            auto waiting = std::make_unique<WaitingOf<decltype(completion)>>(std::move(completion));
            const std::lock_guard guard(state->lock);
            if (round->made) return waiting->resume();
            round->waiting.push_back(std::move(waiting));
            ++state->suspended;
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                              asio::use_awaitable);
    } else {
        if (!begun) {
            auto initiation = [state, round](auto completion) {
                auto waiting = std::make_unique<WaitingOf<decltype(completion)>>(std::move(completion));
                const std::lock_guard guard(state->lock);
                // Begun meanwhile by a reply that was made.
                if (round->begun) return waiting->resume();
                round->maker = std::move(waiting);
                ++state->suspended;
                if (auto due = state->beginIfDue(round)) return due->resume();
                if (state->making == Making::twoAtOnce) State::gatherBeside(state, round);
            };
            co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                                  asio::use_awaitable);
        }
        auto made = std::make_shared<Made>();
        const auto started = dispatch::now();
        Generation madeFrom;
        try {
            auto making = offPool([&make, &made, &generation, &madeFrom] {
                made->response = make();
                const CorvaneResponse& response = made->response;
                if (response.ok && !response.error && response.resultData &&
                    response.resultData->data.size() >= kSharedEncodingBytes)
                    made->encoded = std::make_shared<const xpc::SharedText>(encodeResponse(response));
                // After the making: a change during it gives another
                // generation, so the reply isn't kept for the changed one.
                if (generation && response.ok && !response.error) madeFrom = generation();
                return true;
            });
            co_await std::move(making);
        } catch (...) {
            made->response = CorvaneResponse{};
            made->encoded.reset();
            made->failure = std::current_exception();
            madeFrom = nullptr;
        }
        std::vector<std::unique_ptr<Waiting>> waiting;
        std::unique_ptr<Waiting> next;
        {
            const std::lock_guard guard(state->lock);
            --state->underWay;
            ++state->makings;
            state->lastMaking = dispatch::now() - started;
            if (generation) {
                // The last one made is kept, or none when it can't be told
                // what it was made from: an older one kept would no longer
                // be the newest.
                state->kept = madeFrom ? made : nullptr;
                state->keptGeneration = std::move(madeFrom);
            }
            round->made = true;
            round->reply = std::move(made);
            waiting.swap(round->waiting);
            state->suspended -= waiting.size();
            // The round gathering meanwhile may begin now.
            next = state->beginIfDue(state->gathering);
        }
        for (auto& request : waiting) request->resume();
        if (next) next->resume();
    }
    co_return handOut(round->reply);
}

namespace {

CorvaneResponse handOut(const std::shared_ptr<const SharedReplies::Made>& made) {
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
            return response;
        }
    }
    return made->response;
}

}  // namespace

bool repliesMayBeShared(RequestKind kind) { return kind == RequestKind::library; }

ReplyText encodeReply(const CorvaneResponse& response, const SharedReplyRecord& record) {
    if (record.text && response.ok && !response.error && response.resultData &&
        response.resultData->data.data() == record.payload && response.resultData->data.size() == record.size)
        return {{}, record.text};
    return {encodeResponse(response), nullptr};
}

}  // namespace corvane::service
