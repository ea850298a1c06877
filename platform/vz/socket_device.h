// The virtio socket device of a running machine, from the host's side: a
// connect to a guest port that completes on the main loop with a connection
// (its stream descriptor and a close) or an error.
//
// On Linux port P of a simulated machine is the Unix stream socket
// `<endpoints folder>/P`, where the guest agent listens; a machine in QEMU
// makes that socket itself for each served port its guest listens on, and
// takes only connections of this user or root there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/error.h"

namespace corvane::vz {

// The guest ports a machine's socket device serves when its guest runs in
// QEMU: the guest agent's API, tunnel and push ports, the only ones this
// system connects to. The guest's listens on any other port are refused.
inline constexpr std::uint32_t kServedGuestPorts[] = {1100, 1101, 1102};

// One open connection to a guest port. The descriptor stays valid until
// close(), which may be called from any thread and runs on the main loop
// (at once when called there). Closing twice is closing once.
class VirtioSocketConnection : public std::enable_shared_from_this<VirtioSocketConnection> {
public:
    explicit VirtioSocketConnection(int fd, std::uint32_t port) : fd_(fd), port_(port) {}
    ~VirtioSocketConnection();
    VirtioSocketConnection(const VirtioSocketConnection&) = delete;
    VirtioSocketConnection& operator=(const VirtioSocketConnection&) = delete;

    int fileDescriptor() const { return fd_; }
    std::uint32_t destinationPort() const { return port_; }
    void close();
    bool isClosed() const;

private:
    void closeNow();
    int fd_;
    std::uint32_t port_;
    mutable std::mutex mutex_;
    bool closed_ = false;
};

using VirtioSocketConnectionPtr = std::shared_ptr<VirtioSocketConnection>;

class VirtioSocketDevice {
public:
    using Completion = std::function<void(VirtioSocketConnectionPtr, std::optional<platform::Error>)>;

    explicit VirtioSocketDevice(std::filesystem::path endpointsFolder);

    const std::filesystem::path& endpointsFolder() const { return endpoints_; }

    // Connects to guest port `port`; `completion` runs on the main queue with
    // a connection or an error (the guest isn't listening, the path is too
    // long). Callable from any thread.
    void connect(std::uint32_t port, Completion completion) const;

    // The same step, done on the calling thread: a Unix connect finishes at
    // once. Throws the error `connect` would report. Callers on the main
    // queue use it from coroutines.
    VirtioSocketConnectionPtr connectNow(std::uint32_t port) const;

private:
    std::filesystem::path endpoints_;
};

using VirtioSocketDevicePtr = std::shared_ptr<const VirtioSocketDevice>;

}  // namespace corvane::vz
