/*
 * One mutex guards a user count and two flags, and whichever of close() and the last endUse()
 * finds the count at zero closes the connection.
 */
#include "runner/agentclient/vsock_descriptor.h"

#include <sys/socket.h>

namespace corvane::agent {

// fd_ reads the member, not the moved-from parameter, so connection_ must stay declared before it.
VsockDescriptor::VsockDescriptor(vz::VirtioSocketConnectionPtr connection)
    : connection_(std::move(connection)), fd_(connection_->fileDescriptor())
{
}

bool VsockDescriptor::beginUse()
{
    std::lock_guard guard(lock_);
    if (closed_) return false;
    ++users_;
    return true;
}

void VsockDescriptor::endUse()
{
    bool release = false;
    {
        std::lock_guard guard(lock_);
        --users_;
        if (closed_ && users_ == 0 && !released_) release = released_ = true;
    }
    // Closed on the main loop (the connection's own close hops there).
    if (release) connection_->close();
}

void VsockDescriptor::shutdown()
{
    std::lock_guard guard(lock_);
    // Holding the lock keeps released_ from being set, and so the descriptor from being closed,
    // during this call.
    if (!released_) ::shutdown(fd_, SHUT_RDWR);
}

void VsockDescriptor::close()
{
    bool release = false;
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        closed_ = true;
        // With two users inside, this releases nothing; their endUse() calls count 2, 1, 0 and the
        // second releases.
        if (users_ == 0) release = released_ = true;
    }
    if (release) connection_->close();
}

bool VsockDescriptor::isReleased() const
{
    // True may be seen shortly before the connection's close() runs, since the flag is set first.
    std::lock_guard guard(lock_);
    return released_;
}

}  // namespace corvane::agent
