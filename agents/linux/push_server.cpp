/*
 * Accepts host connections and broadcasts numbered JSON lines to them, with detached threads for
 * delivery and for each connection. push() only appends to the bounded outbox under mu_; deliver()
 * takes lines off in order, picks the recipients under the same lock and writes with it released.
 * A connection enters conns_ in the same step that queues its "hello", and leaves through drop()
 * or close(). The detached threads hold a shared_ptr to the server, so one must own it before
 * serve() runs.
 */
#include "agents/linux/push_server.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"

namespace corvane::agent {

PushServer::PushServer(std::unique_ptr<Listener> listener, Logger& log, std::size_t capacity)
    : listener_(std::move(listener)), log_(log), capacity_(capacity) {}

PushServer::Enqueued PushServer::enqueue(nlohmann::json& envelope) {
    envelope["sequence"] = ++sequence_;
    std::string line;
    try {
        line = writeJSON(envelope) + "\n";
    } catch (const std::exception&) {
        return Enqueued::unencodable;
    }
    if (outbox_.size() >= capacity_) return Enqueued::full;
    outbox_.push_back({sequence_, std::move(line)});
    return Enqueued::queued;
}

void PushServer::notifyQueued(Enqueued outcome, const nlohmann::json& envelope) {
    if (outcome == Enqueued::queued) {
        queued_.notify_one();
    } else if (outcome == Enqueued::full) {
        // Kept at debug because a warning could reach a hook that pushes, and so meet the same
        // full queue again.
        log_.debug("[Push] outbox full; dropped {}", envelope.value("type", std::string()));
    }
}

void PushServer::push(nlohmann::json envelope) {
    Enqueued outcome;
    {
        std::lock_guard lock(mu_);
        outcome = enqueue(envelope);
    }
    notifyQueued(outcome, envelope);
}

void PushServer::serve() {
    auto self = shared_from_this();
    std::thread([self] { self->deliver(); }).detach();
    for (;;) {
        Accepted accepted;
        try {
            accepted = listener_->accept();
        } catch (const std::exception& e) {
            if (closed_.fired() || isClosedError(e)) return;
            log_.warn("[Push] accept: {}", e.what());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (accepted.peerCID != kHostCID) {
            accepted.conn->close();
            continue;
        }
        std::thread([self, conn = accepted.conn] { self->registerConnection(conn); }).detach();
    }
}

void PushServer::registerConnection(const std::shared_ptr<Conn>& conn) {
    // Bounds the sentinel read only. It is cleared afterwards because the reader thread may wait
    // indefinitely on a host that sends nothing.
    conn->setDeadline(SteadyClock::now() + std::chrono::seconds(15));
    std::string session;
    try {
        session = readSentinel(*conn);
    } catch (const std::exception& e) {
        log_.warn("[Push] rejecting connection: {}", e.what());
        conn->close();
        return;
    }
    conn->setDeadline(std::nullopt);
    log_.info("[Push][{}] host connected", session);
    bool first = false;
    nlohmann::json hello{{"type", "hello"}};
    Enqueued greeted;
    {
        // Registered and greeted in one step, so "hello" is the first
        // thing the connection hears.
        std::lock_guard lock(mu_);
        // close() fires closed_ before it takes mu_, so a connection either sees the signal here
        // or is in conns_ in time for close() to collect it.
        if (closed_.fired()) {
            conn->close();
            return;
        }
        first = conns_.empty();
        greeted = enqueue(hello);
        conns_.push_back({conn, sequence_});
    }
    notifyQueued(greeted, hello);
    // Runs without mu_, so the callback may call push().
    if (first && onConnected) onConnected();
    auto self = shared_from_this();
    std::thread([self, conn] {
        char buffer[256];
        // Incoming bytes are discarded; the loop is there to notice the end of the connection.
        try {
            while (conn->read(buffer, sizeof buffer) > 0) {
            }
        } catch (const std::exception&) {
        }
        self->drop(conn);
    }).detach();
}

void PushServer::deliver() {
    for (;;) {
        std::string line;
        std::vector<std::shared_ptr<Conn>> conns;
        {
            std::unique_lock lock(mu_);
            queued_.wait(lock, [&] { return !outbox_.empty() || closed_.fired(); });
            if (closed_.fired()) return;
            Queued next = std::move(outbox_.front());
            outbox_.pop_front();
            line = std::move(next.line);
            // A connection whose "hello" is number 4 has joinedAt 4: it gets 4 and later, but not
            // a 3 that is still queued.
            for (const auto& registered : conns_)
                if (registered.joinedAt <= next.sequence) conns.push_back(registered.conn);
        }
        for (const auto& conn : conns) {
            try {
                conn->setWriteDeadline(SteadyClock::now() + std::chrono::seconds(30));
                conn->write(line);
            } catch (const std::exception&) {
                drop(conn);
            }
        }
    }
}

// The reader thread and deliver() can both drop the same connection. Only the first call finds it,
// so the last one to leave is announced once.
void PushServer::drop(const std::shared_ptr<Conn>& conn) {
    bool last = false;
    {
        std::lock_guard lock(mu_);
        const auto it =
            std::find_if(conns_.begin(), conns_.end(), [&](const Registered& each) { return each.conn == conn; });
        if (it == conns_.end()) return;
        conns_.erase(it);
        last = conns_.empty();
    }
    conn->close();
    if (last && onDisconnected) onDisconnected();
}

// Taking mu_ between firing closed_ and notifying keeps deliver() from missing the wake-up between
// its check and its wait. Once conns_ is emptied, later drop() calls return early, so close()
// doesn't lead to onDisconnected for these connections.
void PushServer::close() {
    closed_.fire();
    listener_->close();
    std::vector<Registered> conns;
    {
        std::lock_guard lock(mu_);
        conns.swap(conns_);
    }
    queued_.notify_all();
    for (const auto& registered : conns) registered.conn->close();
}

std::size_t PushServer::connectionCount() {
    std::lock_guard lock(mu_);
    return conns_.size();
}

// A line being written is already off the queue, so zero doesn't mean that everything was sent.
std::size_t PushServer::queuedCount() {
    std::lock_guard lock(mu_);
    return outbox_.size();
}

}  // namespace corvane::agent
