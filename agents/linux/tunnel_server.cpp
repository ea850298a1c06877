/*
 * Accepts tunnel connections from the host and splices each one to a service inside the guest.
 * serve() runs the accept loop and gives each host connection a detached thread, where handle()
 * reads the sentinel and the request line, dials the target, answers OK or ERROR and then bridges
 * until the tunnel ends. One BufferedReader serves both the request line and the bridge, because
 * it may already hold bytes that belong to the tunnel. The threads share the server through a
 * shared_ptr and are counted in active_, as shutdown() stops only the accepting.
 */
#include "agents/linux/tunnel_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "agents/common/relay.h"
#include "agents/common/system.h"
#include "agents/common/text_util.h"
#include "base/stream_relay.h"

namespace corvane::agent {

std::optional<int> tunnelPort(std::string_view text) {
    // Plain decimal digits only: the host sends nothing else.
    if (text.empty() || text.size() > 5) return std::nullopt;
    // Checked before parsing, so a sign or a space as in "+80" is refused whatever parseInteger
    // accepts.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    const auto value = parseInteger(text);
    // Five digits still leave room for 0 and for 65536 to 99999.
    if (!value || *value < 1 || *value > 65535) return std::nullopt;
    return static_cast<int>(*value);
}

namespace {

// The new thread carries frames from the host to the service, the calling thread datagrams back.
// Whichever ends first closes both connections, which ends the other's loop too.
void bridgeDatagrams(BufferedReader& hostReader, Conn& host, Conn& udp, std::chrono::milliseconds idle) {
    std::thread toGuest([&] {
        std::string payload;
        try {
            for (;;) {
                unsigned char size[2];
                readFull(hostReader, size, 2);
                // High byte first: 00 05 announces 5 bytes. A length of 0 has no payload to read
                // but is still sent, as an empty datagram.
                payload.resize((std::size_t(size[0]) << 8) | size[1]);
                if (!payload.empty()) readFull(hostReader, payload.data(), payload.size());
                if (::send(udp.fd(), payload.data(), payload.size(), MSG_NOSIGNAL) < 0) break;
            }
        } catch (const std::exception&) {
        }
        udp.close();
        host.close();
    });
    std::string frame(2 + 65535, '\0');
    try {
        for (;;) {
            // Renewed before each read from the service, so only its datagrams keep the tunnel
            // open; frames from the host don't.
            udp.setReadDeadline(SteadyClock::now() + idle);
            // Reads behind the two bytes kept for the length, so header and payload go out in one
            // write. For 65,507 bytes the header is FF E3.
            const std::size_t n = udp.read(frame.data() + 2, 65535);
            frame[0] = static_cast<char>(n >> 8);
            frame[1] = static_cast<char>(n & 0xff);
            host.write(frame.data(), n + 2);
        }
    } catch (const std::exception&) {
    }
    // Must come before the join, which would otherwise wait for a thread still blocked on a silent
    // host.
    udp.close();
    host.close();
    toGuest.join();
}

}  // namespace

TunnelTarget openTunnelTarget(std::string_view line, std::chrono::milliseconds dialTimeout) {
    const std::size_t space = line.find(' ');
    const std::string_view command = line.substr(0, space);
    // Without this check npos + 1 would wrap to 0 and make the whole line the argument.
    const std::string_view argument = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (command == "CONNECT") {
        const auto port = tunnelPort(argument);
        if (!port) throw TunnelError("Invalid CONNECT command");
        // IPv4 first, then IPv6, each with the full dialTimeout, so a failing CONNECT can take
        // twice that long.
        for (int family : {AF_INET, AF_INET6})
            if (auto conn = dialInet(family, SOCK_STREAM, *port, dialTimeout))
                return {conn, conn->name() + ":" + std::to_string(*port), false};
        throw TunnelError("Connection to localhost:" + std::string(argument) + " failed");
    }
    if (command == "CONNECT-UDP") {
        const auto port = tunnelPort(argument);
        if (!port) throw TunnelError("Invalid CONNECT-UDP command");
        if (auto conn = dialInet(AF_INET, SOCK_DGRAM, *port, dialTimeout))
            return {conn, "udp 127.0.0.1:" + std::to_string(*port), true};
        throw TunnelError("UDP to localhost:" + std::string(argument) + " failed");
    }
    if (command == "CONNECT-UNIX") {
        if (argument.empty() || argument.front() != '/') throw TunnelError("CONNECT-UNIX needs an absolute path");
        // Any dial failure becomes a TunnelError, which handle() turns into an ERROR line. The
        // text names the guest path the host asked for, not the mapped one.
        try {
            return {dialUnix(guestSystem().hostPath(argument), dialTimeout), std::string(argument), false};
        } catch (const std::exception&) {
            throw TunnelError("Connection to " + std::string(argument) + " failed");
        }
    }
    throw TunnelError("Invalid CONNECT command");
}

std::string readTunnelLine(BufferedReader& reader, std::size_t limit) {
    std::string line;
    for (;;) {
        const auto byte = reader.readByte();
        if (!byte) throw IOError(IOError::Kind::eof, "EOF");
        line += *byte;
        if (*byte == '\n') return line;
        // Tested after the newline, so 1,024 bytes and their newline pass, while a 1,025th byte
        // that isn't a newline throws.
        if (line.size() > limit) throw std::runtime_error("line too long");
    }
}

TunnelServer::TunnelServer(std::unique_ptr<Listener> listener, Logger& log) : listener_(std::move(listener)), log_(log) {}

void TunnelServer::shutdown() {
    // Fired before the listener closes, so serve() finds it set when its accept fails and returns
    // instead of logging a warning.
    closed_.fire();
    listener_->close();
}

void TunnelServer::serve() {
    // Needs the server to be owned by a shared_ptr; each thread's copy keeps it alive until its
    // tunnel is done.
    auto self = shared_from_this();
    for (;;) {
        Accepted accepted;
        try {
            accepted = listener_->accept();
        } catch (const std::exception& e) {
            if (closed_.fired() || isClosedError(e)) return;
            log_.warn("[Tunnel] accept: {}", e.what());
            // Keeps a lasting accept error from turning into a busy loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (accepted.peerCID != kHostCID) {
            accepted.conn->close();
            continue;
        }
        // Counted before the thread starts, so activeTunnels() doesn't miss a connection whose
        // thread hasn't run yet.
        ++active_;
        std::thread([self, conn = accepted.conn] {
            self->handle(conn);
            --self->active_;
        }).detach();
    }
}

void TunnelServer::handle(const std::shared_ptr<Conn>& conn) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(15);
    conn->setDeadline(deadline);
    std::string session;
    try {
        session = readSentinel(*conn);
    } catch (const std::exception& e) {
        log_.warn("[Tunnel] rejecting connection: {}", e.what());
        conn->close();
        return;
    }
    BufferedReader reader(*conn, 4096);
    std::string line;
    try {
        line = readTunnelLine(reader);
    } catch (const std::exception& e) {
        log_.warn("[Tunnel][{}] reading CONNECT: {}", session, e.what());
        conn->close();
        return;
    }
    TunnelTarget target;
    try {
        // The dial gets 5 s or what is left of the 15 s, whichever is less: after 12 s it gets 3
        // s, and past the deadline 0 rather than a negative time.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        target = openTunnelTarget(trimSpace(line), std::min<std::chrono::milliseconds>(std::chrono::seconds(5),
                                                                                      std::max(left, std::chrono::milliseconds(0))));
    } catch (const TunnelError& e) {
        try {
            conn->write("ERROR " + std::string(e.what()) + "\r\n");
        } catch (const std::exception&) {
        }
        conn->close();
        return;
    }
    try {
        conn->write("OK\r\n");
    } catch (const std::exception&) {
        target.conn->close();
        conn->close();
        return;
    }
    // The 15 s cover the handshake only; left in place, the deadline would cut off a running
    // tunnel.
    conn->setDeadline(std::nullopt);
    log_.debug("[Tunnel][{}] bridging → {}", session, target.description);
    if (target.datagram) {
        bridgeDatagrams(reader, *conn, *target.conn, udpIdle);
    } else {
        bridgeStreams(reader, *conn, *target.conn);
    }
    target.conn->close();
    conn->close();
}

}  // namespace corvane::agent
