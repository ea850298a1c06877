#include "runner/agentclient/stream_relay.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::agent {

namespace {

// A write into a socket whose peer has gone raises SIGPIPE unless the call
// says otherwise, and splice(2) has no way to say it. So SIGPIPE is blocked
// on this thread while the relay runs, one raised by the relay's own write
// is taken off the thread again, and the mask is put back as it was.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
        pendingBefore_ = pending();
    }
    ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

    // After a write failed with EPIPE: the signal it raised is dropped. One
    // that was waiting before the relay began is not the relay's to take.
    void dropRaised()
    {
        if (pendingBefore_ || !pending()) return;
        const timespec now{};
        while (sigtimedwait(&pipeOnly_, nullptr, &now) < 0 && errno == EINTR) {
        }
    }

private:
    bool pending() const
    {
        sigset_t set;
        sigemptyset(&set);
        sigpending(&set);
        return sigismember(&set, SIGPIPE) == 1;
    }

    sigset_t pipeOnly_{};
    sigset_t previous_{};
    bool pendingBefore_ = false;
};

// Writes all of `data`; false when the destination failed or took nothing.
// Sockets are written with MSG_NOSIGNAL; any other descriptor with write.
bool writeAll(int to, const char* data, std::size_t size, StreamRelayOutcome& outcome, SigpipeGuard& guard)
{
    bool socket = true;
    for (std::size_t offset = 0; offset < size;) {
        ssize_t put = socket ? ::send(to, data + offset, size - offset, MSG_NOSIGNAL)
                             : ::write(to, data + offset, size - offset);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (put <= 0) {
            if (put < 0 && errno == EPIPE) guard.dropRaised();
            outcome.end = StreamRelayOutcome::End::writeFailed;
            return false;
        }
        offset += static_cast<std::size_t>(put);
        outcome.bytes += static_cast<std::uint64_t>(put);
    }
    return true;
}

// Copies through one buffer until the source ends or a side fails.
void copyThroughBuffer(int from, int to, char* buffer, StreamRelayOutcome& outcome, SigpipeGuard& guard)
{
    for (;;) {
        ssize_t got = ::read(from, buffer, kRelayChunkBytes);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) {
            outcome.end = StreamRelayOutcome::End::endOfStream;
            return;
        }
        if (got < 0) {
            outcome.end = StreamRelayOutcome::End::readFailed;
            return;
        }
        if (!writeAll(to, buffer, static_cast<std::size_t>(got), outcome, guard)) return;
    }
}

#ifdef __linux__

// The errors with which splice says it can't serve these descriptors, as
// opposed to a failure of the descriptors themselves.
bool spliceRefused(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP || code == ENOTSUP; }

class Pipe {
public:
    Pipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        read_ = ends[0];
        write_ = ends[1];
        // The usual size already; asked for in case the system default is
        // another. A smaller pipe only moves less per call.
        (void)::fcntl(write_, F_SETPIPE_SZ, static_cast<int>(kRelayChunkBytes));
    }
    ~Pipe()
    {
        if (read_ >= 0) ::close(read_);
        if (write_ >= 0) ::close(write_);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool isOpen() const { return read_ >= 0; }
    int readEnd() const { return read_; }
    int writeEnd() const { return write_; }

private:
    int read_ = -1;
    int write_ = -1;
};

enum class SpliceResult { finished, refused };

// Source into the pipe, pipe into the destination, one chunk at a time so
// the pipe is empty before each read: the read never waits on the pipe and
// no more than one chunk is ever in flight. When splice is refused the
// bytes already in the pipe are copied out to the destination and the rest
// is left to the buffer copy.
SpliceResult spliceThroughPipe(int from, int to, const Pipe& pipe, char* buffer, StreamRelayOutcome& outcome,
                               SigpipeGuard& guard)
{
    for (;;) {
        ssize_t got = ::splice(from, nullptr, pipe.writeEnd(), nullptr, kRelayChunkBytes, SPLICE_F_MOVE);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && spliceRefused(errno)) return SpliceResult::refused;
        if (got == 0) {
            outcome.end = StreamRelayOutcome::End::endOfStream;
            return SpliceResult::finished;
        }
        if (got < 0) {
            outcome.end = StreamRelayOutcome::End::readFailed;
            return SpliceResult::finished;
        }
        auto pending = static_cast<std::size_t>(got);
        while (pending > 0) {
            ssize_t put = ::splice(pipe.readEnd(), nullptr, to, nullptr, pending, SPLICE_F_MOVE);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && spliceRefused(errno)) {
                // The pipe holds at most one chunk, which fits the buffer.
                std::size_t taken = 0;
                while (taken < pending) {
                    ssize_t out = ::read(pipe.readEnd(), buffer + taken, pending - taken);
                    if (out < 0 && errno == EINTR) continue;
                    if (out <= 0) break;
                    taken += static_cast<std::size_t>(out);
                }
                if (!writeAll(to, buffer, taken, outcome, guard)) return SpliceResult::finished;
                return SpliceResult::refused;
            }
            if (put <= 0) {
                if (put < 0 && errno == EPIPE) guard.dropRaised();
                outcome.end = StreamRelayOutcome::End::writeFailed;
                return SpliceResult::finished;
            }
            pending -= static_cast<std::size_t>(put);
            outcome.bytes += static_cast<std::uint64_t>(put);
        }
    }
}

#endif

}  // namespace

StreamRelayOutcome relayStream(int from, int to, StreamRelayOptions options)
{
    StreamRelayOutcome outcome;
    SigpipeGuard guard;
    auto buffer = std::make_unique_for_overwrite<char[]>(kRelayChunkBytes);
#ifdef __linux__
    if (options.allowSplice) {
        Pipe pipe;
        if (pipe.isOpen()) {
            outcome.spliced = true;
            if (spliceThroughPipe(from, to, pipe, buffer.get(), outcome, guard) == SpliceResult::finished)
                return outcome;
            outcome.spliced = false;
        }
    }
#else
    (void)options;
#endif
    copyThroughBuffer(from, to, buffer.get(), outcome, guard);
    return outcome;
}

}  // namespace corvane::agent
