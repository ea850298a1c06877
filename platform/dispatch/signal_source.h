// Signal sources: signals read through a signalfd on the main queue, the way a
// program learns of SIGTERM without a signal handler. Light header (no asio).
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace corvane::dispatch {

// Blocks `signals` on the calling thread. Call it at the start of main(),
// before any thread starts, for every signal a SignalSource will read: a
// thread that has a signal unblocked takes its default action (SIGTERM ends
// the process). The pool's and the clock's threads block every asynchronous
// signal themselves. Throws std::system_error on failure.
//
// Child processes inherit the mask: a program that starts children resets
// it for them (POSIX_SPAWN_SETSIGMASK with an empty set).
void blockSignals(std::initializer_list<int> signals);

// Reads `signals` on the main queue and calls the handler there for each one
// delivered. Signals of one number that arrive before the main queue reads
// them are delivered once, as the kernel merges them. One source per signal:
// two sources for one signal would take turns. Create and destroy it on the
// main thread. The constructor blocks the signals on the calling thread;
// destroying the source leaves them blocked, so a signal that arrives
// afterwards stays pending instead of ending the process.
class SignalSource {
public:
    using Handler = std::function<void(int signal)>;

    SignalSource(std::vector<int> signals, Handler handler);
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::dispatch
