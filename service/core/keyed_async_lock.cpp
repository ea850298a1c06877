/*
 * Grants each key to one holder at a time and parks later acquirers as type-erased completion
 * handlers in a queue per key. A waiter leaves its queue in one of two ways, by a release that
 * makes it the holder or by its timer. Both remove it under the same mutex, so whichever comes
 * first decides the answer and the other finds nothing to do. The shared state is separate from
 * the lock object, so timers can refer to it weakly.
 */
#include "service/core/keyed_async_lock.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>

#include "base/uuid.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

namespace corvane::service {

namespace {

using Answer = std::optional<KeyedAsyncLock::Holder>;

// A suspended acquirer, whatever its completion handler's type.
class Continuation {
public:
    virtual ~Continuation() = default;
    // Resumes the acquirer on its own executor, never inside the caller's step.
    virtual void resume(Answer answer) = 0;
};

// Handlers differ in type and may be movable only, so each is wrapped to fit one queue.
template <class H>
class ContinuationOf final : public Continuation {
public:
    explicit ContinuationOf(H handler) : handler_(std::move(handler)) {}
    void resume(Answer answer) override {
        // Looked up before the handler is moved into the posted function, since it is read from
        // the handler.
        auto executor = asio::get_associated_executor(handler_);
        asio::post(executor, [handler = std::move(handler_), answer = std::move(answer)]() mutable {
            std::move(handler)(std::move(answer));
        });
    }

private:
    H handler_;
};

using Handler = std::unique_ptr<Continuation>;

void resume(Handler handler, Answer answer) {
    if (handler) handler->resume(std::move(answer));
}

}  // namespace

struct KeyedAsyncLock::State {
    // The id lets a timer find its waiter again after others have left the queue and positions
    // have shifted.
    struct Waiter {
        UUID id;
        Holder holder;
        Handler continuation;
        std::optional<dispatch::ScheduledWork> timer;
    };

    // Guards both maps; held only for a step, never across a suspension, so
    // acquire, release and time-out never interleave inside one step.
    mutable std::mutex mutex;
    std::map<std::string, Holder> held;
    std::map<std::string, std::deque<Waiter>> waiters;

    // Ends one waiter's wait. If a release has already taken the waiter out, its id is not found
    // and nothing happens, so a handler is never resumed twice.
    void timeOutWaiter(const std::string& key, const UUID& id) {
        Handler handler;
        std::optional<Holder> answer;
        {
            const std::lock_guard guard(mutex);
            auto list = waiters.find(key);
            if (list == waiters.end()) return;
            auto it = std::find_if(list->second.begin(), list->second.end(),
                                   [&](const Waiter& w) { return w.id == id; });
            if (it == list->second.end()) return;
            handler = std::move(it->continuation);
            auto current = held.find(key);
            answer = current != held.end() ? current->second : it->holder;
            list->second.erase(it);
            // Empty queues are erased: release takes the front of any queue it finds without
            // checking for emptiness.
            if (list->second.empty()) waiters.erase(list);
        }
        resume(std::move(handler), std::move(answer));
    }
};

KeyedAsyncLock::KeyedAsyncLock() : state_(std::make_shared<State>()) {}

KeyedAsyncLock::~KeyedAsyncLock() {
    const std::lock_guard guard(state_->mutex);
    for (auto& [key, list] : state_->waiters)
        for (auto& waiter : list)
            if (waiter.timer) waiter.timer->cancel();
}

asio::awaitable<std::optional<KeyedAsyncLock::Holder>> KeyedAsyncLock::acquire(
    std::string key, Holder holder, std::optional<double> timeoutSeconds) {
    {
        // The guard's scope ends before the suspension below, which is why the key is looked up a
        // second time there.
        const std::lock_guard guard(state_->mutex);
        if (!state_->held.contains(key)) {
            state_->held.emplace(key, std::move(holder));
            co_return std::nullopt;
        }
    }
    auto state = state_;
    auto initiation = [state, key, holder, timeoutSeconds](auto completion) {
        Handler handler =
            std::make_unique<ContinuationOf<decltype(completion)>>(std::move(completion));
        const std::lock_guard guard(state->mutex);
        auto current = state->held.find(key);
        if (current == state->held.end()) {
            // Released between the check above and here: take it now.
            state->held.emplace(key, holder);
            resume(std::move(handler), std::nullopt);
            return;
        }
        State::Waiter waiter{UUID::random(), holder, std::move(handler), std::nullopt};
        auto& list = state->waiters[key];
        if (timeoutSeconds) {
            double wait = *timeoutSeconds;
            // Measured once, on joining the queue. With a timeout of 25 s, a short holder and a
            // long waiter ahead, the wait becomes 3 s; a timeout of 2 s stays 2 s.
            bool behindLong = current->second.isLong;
            for (const auto& queued : list) behindLong = behindLong || queued.holder.isLong;
            if (behindLong) wait = std::min(wait, double(kLongHolderWait.count()));
            // Written as a negation so that NaN becomes zero too, along with negative values.
            if (!(wait > 0)) wait = 0;
            // Waits beyond a century are as good as none; the clock's count would overflow.
            if (wait < 3.0e9) {
                std::weak_ptr<State> weak = state;
                const auto delay = std::chrono::duration_cast<dispatch::Duration>(
                    std::chrono::duration<double>(wait));
                // The timer is armed before the waiter is queued, but with the mutex held. One
                // that fires at once on another thread blocks until the waiter is in the list.
                waiter.timer = dispatch::asyncAfter(
                    dispatch::Queue::global(), delay, [weak, key, id = waiter.id] {
                        if (auto alive = weak.lock()) alive->timeOutWaiter(key, id);
                    });
            }
        }
        list.push_back(std::move(waiter));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(std::optional<Holder>)>(std::move(initiation),
                                                                         asio::use_awaitable);
}

void KeyedAsyncLock::release(const std::string& key) {
    Handler handler;
    {
        const std::lock_guard guard(state_->mutex);
        auto list = state_->waiters.find(key);
        if (list == state_->waiters.end()) {
            state_->held.erase(key);
            return;
        }
        auto waiter = std::move(list->second.front());
        list->second.pop_front();
        if (list->second.empty()) state_->waiters.erase(list);
        // The cancel may come too late for a timer already running; its search by id then fails.
        if (waiter.timer) waiter.timer->cancel();
        // The new holder is entered in the same step that removes it from the queue. The key is
        // never seen as free in between, so a newcomer can't overtake the waiters.
        state_->held[key] = waiter.holder;
        handler = std::move(waiter.continuation);
    }
    // Resumed after the mutex is released, with the key already recorded as the waiter's.
    resume(std::move(handler), std::nullopt);
}

std::optional<KeyedAsyncLock::Holder> KeyedAsyncLock::holder(const std::string& key) const {
    const std::lock_guard guard(state_->mutex);
    auto it = state_->held.find(key);
    if (it == state_->held.end()) return std::nullopt;
    return it->second;
}

std::size_t KeyedAsyncLock::waiterCount(const std::string& key) const {
    const std::lock_guard guard(state_->mutex);
    auto it = state_->waiters.find(key);
    return it == state_->waiters.end() ? 0 : it->second.size();
}

}  // namespace corvane::service
