// A tunnel's two halves: the dial of a loopback service inside the guest,
// and the relay between it and the host's connection.
#pragma once

#include <chrono>
#include <memory>

#include "agents/common/conn.h"

namespace corvane::agent {

// A connection to the loopback address of `family` (AF_INET: 127.0.0.1,
// AF_INET6: [::1]) at `port`, of socket `type`, within the time-out; none
// when it fails, with the errno in `failure` when given (ETIMEDOUT when the
// time ran out).
std::shared_ptr<Conn> dialInet(int family, int type, int port, std::chrono::milliseconds timeout,
                               int* failure = nullptr);

// Relays both directions until both have ended. When one direction ends,
// whatever ended it, the sending side of its destination is shut down
// (half-close), so the other direction still carries a reply. The bytes
// `hostReader` already holds go to the target first.
void bridgeStreams(BufferedReader& hostReader, Conn& host, Conn& target);

}  // namespace corvane::agent
