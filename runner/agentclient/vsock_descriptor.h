// Shared use of one guest connection's descriptor among threads: readers
// and writers bracket each blocking call with beginUse/endUse, the owner
// tears down with shutdown then close, and the connection is closed exactly
// once, after the last user has left, so a descriptor number is never
// reused under a running call.
#pragma once

#include <memory>
#include <mutex>

#include "platform/vz/socket_device.h"

namespace corvane::agent {

class VsockDescriptor {
public:
    explicit VsockDescriptor(vz::VirtioSocketConnectionPtr connection);
    VsockDescriptor(const VsockDescriptor&) = delete;
    VsockDescriptor& operator=(const VsockDescriptor&) = delete;

    int fd() const { return fd_; }

    // False once a close was requested: the caller must not touch fd().
    bool beginUse();
    void endUse();
    // Wakes blocked readers and writers (both directions shut down), unless
    // the connection was already released.
    void shutdown();
    // Releases the connection now, or when the last user leaves.
    void close();

    bool isReleased() const;

private:
    vz::VirtioSocketConnectionPtr connection_;
    int fd_;
    mutable std::mutex lock_;
    bool closed_ = false;
    int users_ = 0;
    bool released_ = false;
};

using VsockDescriptorPtr = std::shared_ptr<VsockDescriptor>;

}  // namespace corvane::agent
