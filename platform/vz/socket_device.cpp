/*
 * Reaches a guest port by connecting to the Unix socket named after its number in the endpoints
 * folder. The asynchronous connect posts the blocking one to the main queue and turns its
 * exception into the completion's error. A successful connect hands its descriptor to a connection
 * object, which owns it from then on and closes it once.
 */
#include "platform/vz/socket_device.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/dispatch/queue.h"

namespace corvane::vz {

namespace {
// The platform refuses socket paths of 104 bytes or more.
constexpr std::size_t kMaxSocketPathBytes = 103;
}  // namespace

// Closes at once on whichever thread drops the last reference; after an earlier close this does
// nothing.
VirtioSocketConnection::~VirtioSocketConnection()
{
    closeNow();
}

void VirtioSocketConnection::closeNow()
{
    // Testing and setting the flag under one lock lets a single caller reach ::close. A second
    // ::close could hit an unrelated file that has since been given the same number.
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    ::close(fd_);
}

bool VirtioSocketConnection::isClosed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

void VirtioSocketConnection::close()
{
    // Off the main queue the connection must be owned by a shared_ptr, or shared_from_this throws.
    if (dispatch::isMainQueue()) {
        closeNow();
        return;
    }
    // The posted work holds the connection, so the descriptor stays open
    // (and its number taken) until the main loop closes it.
    dispatch::Queue::main().post([self = shared_from_this()] { self->closeNow(); });
}

VirtioSocketDevice::VirtioSocketDevice(std::filesystem::path endpointsFolder)
    : endpoints_(std::move(endpointsFolder))
{
}

VirtioSocketConnectionPtr VirtioSocketDevice::connectNow(std::uint32_t port) const
{
    const std::string path = (endpoints_ / std::to_string(port)).string();
    if (path.size() > kMaxSocketPathBytes) {
        throw platform::Error::posix(ENAMETOOLONG,
                           fmt::format("The guest's port {} can't be reached: its socket path is {} "
                                       "bytes, more than the {} allowed.",
                                       port, path.size(), kMaxSocketPathBytes),
                           "Use a shorter home or run folder and start the VM again.");
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw platform::Error::posix(errno, fmt::format("Couldn't open a connection to the guest's port {}.", port),
                           "Close some programs and try again.");
    }
    // Zeroed first, so the path copied without its terminator still ends in a null byte; the
    // length check above leaves room for it.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        // Saved before ::close, which may overwrite errno.
        int code = errno;
        ::close(fd);
        throw platform::Error::posix(code, fmt::format("The guest isn't listening on port {}.", port),
                           "Make sure the guest agent is installed and running in the VM.");
    }
    return std::make_shared<VirtioSocketConnection>(fd, port);
}

void VirtioSocketDevice::connect(std::uint32_t port, Completion completion) const
{
    // The work captures a copy of the folder rather than this device, which may be gone by the
    // time it runs.
    auto endpoints = endpoints_;
    dispatch::Queue::main().post([endpoints, port, completion = std::move(completion)] {
        VirtioSocketDevice device(endpoints);
        try {
            completion(device.connectNow(port), std::nullopt);
        } catch (const platform::Error& error) {
            completion(nullptr, error);
        }
    });
}

}  // namespace corvane::vz
