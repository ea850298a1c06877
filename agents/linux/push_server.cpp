#include "agents/linux/push_server.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"

namespace corvane::agent {

PushServer::PushServer(std::unique_ptr<Listener> listener, Logger& log, std::size_t capacity)
    : listener_(std::move(listener)), log_(log), capacity_(capacity) {}

void PushServer::push(nlohmann::json envelope) {
    bool dropped = false;
    {
        std::lock_guard lock(mu_);
        envelope["sequence"] = ++sequence_;
        std::string line;
        try {
            line = writeJSON(envelope) + "\n";
        } catch (const std::exception&) {
            return;
        }
        if (outbox_.size() >= capacity_) {
            dropped = true;
        } else {
            outbox_.push_back(std::move(line));
        }
    }
    if (dropped) {
        log_.debug("[Push] outbox full; dropped {}", envelope.value("type", std::string()));
        return;
    }
    queued_.notify_one();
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
    {
        std::lock_guard lock(mu_);
        if (closed_.fired()) {
            conn->close();
            return;
        }
        first = conns_.empty();
        conns_.push_back(conn);
    }
    push({{"type", "hello"}});
    if (first && onConnected) onConnected();
    auto self = shared_from_this();
    std::thread([self, conn] {
        char buffer[256];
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
            line = std::move(outbox_.front());
            outbox_.pop_front();
            conns = conns_;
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

void PushServer::drop(const std::shared_ptr<Conn>& conn) {
    bool last = false;
    {
        std::lock_guard lock(mu_);
        const auto it = std::find(conns_.begin(), conns_.end(), conn);
        if (it == conns_.end()) return;
        conns_.erase(it);
        last = conns_.empty();
    }
    conn->close();
    if (last && onDisconnected) onDisconnected();
}

void PushServer::close() {
    closed_.fire();
    listener_->close();
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard lock(mu_);
        conns.swap(conns_);
    }
    queued_.notify_all();
    for (const auto& conn : conns) conn->close();
}

std::size_t PushServer::connectionCount() {
    std::lock_guard lock(mu_);
    return conns_.size();
}

std::size_t PushServer::queuedCount() {
    std::lock_guard lock(mu_);
    return outbox_.size();
}

}  // namespace corvane::agent
