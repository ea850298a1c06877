// The network host's errors: each is one message, which is what the log
// shows and what a client reads in a failure reply.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane::networkhost {

// Failures of the server: the lock, the socket.
class HostServerError : public std::runtime_error {
public:
    explicit HostServerError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// Failures of making or lending a network.
class HostNetworkError : public std::runtime_error {
public:
    explicit HostNetworkError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

}  // namespace corvane::networkhost
