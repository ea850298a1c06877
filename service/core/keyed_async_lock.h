// Serialises work on one VM across concurrent requests without blocking a
// thread: one holder per key, later acquirers queued first in, first out,
// each with its own time limit. An acquirer that times out learns which
// holder kept it out, so the caller can say what the VM is busy with.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace corvane::service {

class KeyedAsyncLock {
public:
    // Who holds or wants a key.
    struct Holder {
        std::string activity;           // shown to those who time out waiting
        bool isLong = false;            // acquirers behind it give up after at most 3 s
        bool yieldsToPowerOff = false;  // a power-off may run while it holds the key
        bool operator==(const Holder&) const = default;
    };

    // Acquirers behind a long holder, or behind a long waiter, wait no longer than this.
    static constexpr std::chrono::seconds kLongHolderWait{3};

    KeyedAsyncLock();
    ~KeyedAsyncLock();
    KeyedAsyncLock(const KeyedAsyncLock&) = delete;
    KeyedAsyncLock& operator=(const KeyedAsyncLock&) = delete;

    // Suspends until the caller holds `key` (answer: none) or the timeout
    // passed (answer: the holder that kept it out). Without a timeout it waits
    // however long it takes. Cancelling the waiting task does not end the
    // wait; only the hand-over or the timer does. A free key is taken at once
    // without suspending.
    asio::awaitable<std::optional<Holder>> acquire(std::string key, Holder holder,
                                                   std::optional<double> timeoutSeconds);

    // Called exactly once by every caller whose acquire answered none. With
    // waiters the key passes straight to the oldest one.
    void release(const std::string& key);

    // Diagnostics for tests: the holder of a key, the number of its waiters.
    std::optional<Holder> holder(const std::string& key) const;
    std::size_t waiterCount(const std::string& key) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvane::service
