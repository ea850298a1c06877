// The runner's side of the push channel (port 1102): one thread keeps a
// connection open while the reader runs, reconnects as soon as the guest's
// endpoint for the port appears in the socket device's folder (at most 3 s
// apart where there is no folder to watch), splits lines,
// decodes them and drops repeated sequence numbers, and tells its owner when
// a connection is announced and when it ends. Callbacks run on the reader
// thread, one at a time, in event order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/vz/socket_device.h"
#include "protocol/agentwire/agent_payloads.h"
#include "runner/agentclient/named_thread.h"
#include "runner/agentclient/vsock_descriptor.h"

namespace corvane::agent {

inline constexpr std::size_t kMaxPendingPushBytes = 10485760;

// Splits a connection's bytes into envelopes: lines at LF, blank and
// undecodable lines skipped, sequence 0 always passed, other numbers only
// above the last one passed (a repeated or stale message is dropped). More
// than 10 MiB without a LF is discarded. One splitter per connection.
class PushLineSplitter {
public:
    template <class Deliver>
    void feed(std::string_view bytes, Deliver&& deliver)
    {
        pending_.append(bytes);
        std::size_t start = 0;
        for (std::size_t lf; (lf = pending_.find('\n', start)) != std::string::npos; start = lf + 1) {
            std::string_view line(pending_.data() + start, lf - start);
            if (line.empty()) continue;
            auto envelope = decodePushLine(line);
            if (!envelope || !admit(envelope->sequence)) continue;
            deliver(std::move(*envelope));
        }
        pending_.erase(0, start);
        if (pending_.size() > kMaxPendingPushBytes) pending_.clear();
    }
    std::size_t pendingBytes() const { return pending_.size(); }

private:
    bool admit(std::int64_t sequence)
    {
        if (sequence == 0) return true;
        if (sequence <= lastSequence_) return false;
        lastSequence_ = sequence;
        return true;
    }
    std::string pending_;
    std::int64_t lastSequence_ = 0;
};

// The thread waits on nothing but its connection and its own stop: it
// connects on itself (a Unix connect finishes at once) rather than through
// the main queue, so that it ends promptly once stopped even when the main
// queue no longer runs, and its owner can wait for it there.
class CorvanePushReader {
public:
    CorvanePushReader(vz::VirtioSocketDevicePtr device, std::uint32_t sessionID)
        : device_(std::move(device)), sessionID_(sessionID) {}
    // Stops the thread and waits for it to end.
    ~CorvanePushReader();
    CorvanePushReader(const CorvanePushReader&) = delete;
    CorvanePushReader& operator=(const CorvanePushReader&) = delete;

    std::function<void(AgentPushEnvelope)> onEvent;
    std::function<void()> onConnected;
    std::function<void()> onDisconnected;

    // The longest wait between two connects (3 s); set before start().
    void setRetryPause(std::chrono::milliseconds pause) { retryPause_ = pause; }
    // Starts the reader thread (named "com.halvorn.corvane.push-reader").
    void start();
    // From any thread: the thread leaves at its next check; a blocked read
    // and the wait before a reconnect are woken. Does not wait for the thread.
    void stop();
    // After stop(): waits for the thread to end (at once: nothing it waits
    // on needs the caller, the main queue included).
    void join();
    bool isRunning() const;

private:
    void runLoop();
    void readLoop(int fd);
    // Waits out the pause before a reconnect; false when stopped meanwhile.
    // Ends early when the guest's endpoint for the push port is made.
    bool pauseBeforeRetry();
    // Watches the endpoint folder for the push port's socket, once it exists.
    void watchEndpoints();

    vz::VirtioSocketDevicePtr device_;
    std::uint32_t sessionID_;
    mutable std::mutex lock_;
    std::condition_variable stopped_;
    bool isRunning_ = false;
    std::shared_ptr<VsockDescriptor> current_;
    // The endpoint folder's watch (inotify) and the stop's wake-up (an
    // eventfd), both -1 until the thread makes them.
    int watch_ = -1;
    int wake_ = -1;
    std::chrono::milliseconds retryPause_{3000};
    NamedThread thread_;
};

}  // namespace corvane::agent
