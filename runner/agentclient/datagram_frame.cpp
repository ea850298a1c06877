#include "runner/agentclient/datagram_frame.h"

#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>

namespace corvane::agent {

std::string encodeDatagramFrame(std::string_view datagram)
{
    if (datagram.size() > kMaxDatagramBytes)
        throw std::length_error("A datagram of " + std::to_string(datagram.size()) +
                                " bytes doesn't fit a tunnel frame; send at most 65535 bytes.");
    std::string frame;
    frame.reserve(datagram.size() + 2);
    frame.push_back(static_cast<char>((datagram.size() >> 8) & 0xFF));
    frame.push_back(static_cast<char>(datagram.size() & 0xFF));
    frame.append(datagram);
    return frame;
}

namespace {
bool readExactlyInto(int fd, char* data, std::size_t size)
{
    std::size_t have = 0;
    while (have < size) {
        ssize_t got = ::recv(fd, data + have, size - have, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}
}  // namespace

std::optional<std::string> readDatagramFrame(int fd)
{
    unsigned char head[2];
    if (!readExactlyInto(fd, reinterpret_cast<char*>(head), 2)) return std::nullopt;
    std::string datagram((static_cast<std::size_t>(head[0]) << 8) | head[1], '\0');
    if (!readExactlyInto(fd, datagram.data(), datagram.size())) return std::nullopt;
    return datagram;
}

std::optional<std::string> DatagramFrameSplitter::next()
{
    if (pendingBytes() < 2) return std::nullopt;
    auto byte = [this](std::size_t at) { return static_cast<unsigned char>(pending_[offset_ + at]); };
    std::size_t length = (static_cast<std::size_t>(byte(0)) << 8) | byte(1);
    if (pendingBytes() < 2 + length) return std::nullopt;
    std::string datagram = pending_.substr(offset_ + 2, length);
    offset_ += 2 + length;
    // Drop consumed bytes once they outweigh what waits, so the buffer stays
    // within a frame or two.
    if (offset_ > pending_.size() / 2) {
        pending_.erase(0, offset_);
        offset_ = 0;
    }
    return datagram;
}

}  // namespace corvane::agent
