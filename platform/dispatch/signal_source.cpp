/*
 * Turns blocked signals into plain handler calls. The constructor blocks the signals, opens a
 * signalfd for them and posts the first wait; each completed wait drains the descriptor, calls the
 * handler per record read and arms the next wait. Closing the descriptor in the destructor ends
 * that cycle, and queued callbacks hold the shared state only weakly.
 */
#include "platform/dispatch/signal_source.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include <asio/posix/stream_descriptor.hpp>

#include "platform/dispatch/executor.h"
#include "platform/dispatch/internal.h"

namespace corvane::dispatch {
namespace {

sigset_t maskOf(const std::vector<int>& signals)
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int signal : signals) {
        if (sigaddset(&mask, signal) != 0)
            throw std::invalid_argument("Signal " + std::to_string(signal) +
                                        " is no signal a signal source can read; pass a signal number from 1 to " +
                                        std::to_string(SIGRTMAX) + ".");
    }
    return mask;
}

void block(const sigset_t& mask)
{
    // SIG_BLOCK adds to the thread's mask, so signals blocked earlier stay blocked. The call
    // returns its error instead of setting errno.
    if (const int error = pthread_sigmask(SIG_BLOCK, &mask, nullptr); error != 0)
        throw std::system_error(error, std::generic_category(), "The signals could not be blocked; check the signal numbers");
}

}  // namespace

void blockSignals(std::initializer_list<int> signals)
{
    block(maskOf(std::vector<int>(signals)));
}

struct SignalSource::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(int fd, Handler handler)
        : descriptor(detail::mainContext(), fd), handler(std::move(handler))
    {
    }

    // On the main queue. Holds the source weakly: a source destroyed while a
    // read completion is queued is simply gone.
    void waitForSignals()
    {
        descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                              [weak = weak_from_this()](std::error_code error) {
                                  // Keeps this object, and so the running handler, alive even when
                                  // the handler destroys the source.
                                  auto self = weak.lock();
                                  if (!self || error) return;
                                  self->deliverPending();
                                  // async_wait completes once, so each round must arm the next.
                                  if (self->descriptor.is_open()) self->waitForSignals();
                              });
    }

    void deliverPending()
    {
        signalfd_siginfo info;
        // Checked before every read because the handler may have closed the descriptor by
        // destroying the source. With two different signals pending, two reads each call the
        // handler and a third fails and ends the loop.
        while (descriptor.is_open()) {
            const ssize_t n = ::read(descriptor.native_handle(), &info, sizeof info);
            if (n != static_cast<ssize_t>(sizeof info)) return;  // EAGAIN: nothing left
            handler(static_cast<int>(info.ssi_signo));
        }
    }

    asio::posix::stream_descriptor descriptor;
    Handler handler;
};

SignalSource::SignalSource(std::vector<int> signals, Handler handler)
{
    const sigset_t mask = maskOf(signals);
    // Blocks before opening the descriptor: a signal arriving in between stays pending and is read
    // later.
    block(mask);
    // SFD_NONBLOCK lets the draining loop end; without it the last read would stall the main
    // queue.
    const int fd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(),
                                "The signal source could not be created; close file descriptors the program no longer "
                                "needs and try again");
    impl_ = std::make_shared<Impl>(fd, std::move(handler));
    // The first read happens on the main queue, like every later one.
    asio::post(executorOf(Queue::main()), [weak = std::weak_ptr<Impl>(impl_)] {
        if (auto impl = weak.lock()) impl->waitForSignals();
    });
}

SignalSource::~SignalSource()
{
    std::error_code ignored;
    // Cancels the outstanding wait; the error_code overload keeps a failed close from throwing out
    // of the destructor.
    impl_->descriptor.close(ignored);
}

}  // namespace corvane::dispatch
