// The framing of datagrams inside a "CONNECT-UDP" tunnel: each datagram is a
// 2-byte length, most significant byte first, then exactly that many bytes.
// One frame is one datagram; frames are never split or merged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::agent {

inline constexpr std::size_t kMaxDatagramBytes = 65535;

// The frame of one datagram. Throws std::length_error above 65,535 bytes,
// which no frame can carry.
std::string encodeDatagramFrame(std::string_view datagram);

// Reads one frame from a stream descriptor (blocking, EINTR repeated); none
// when the stream ends or fails before the frame is complete.
std::optional<std::string> readDatagramFrame(int fd);

// Frames out of a byte stream that arrives in arbitrary pieces.
class DatagramFrameSplitter {
public:
    // Appends `bytes` and hands every complete datagram to `deliver`.
    template <class Deliver>
    void feed(std::string_view bytes, Deliver&& deliver)
    {
        pending_.append(bytes);
        while (auto datagram = next()) deliver(std::move(*datagram));
    }
    std::size_t pendingBytes() const { return pending_.size() - offset_; }

private:
    std::optional<std::string> next();
    std::string pending_;
    std::size_t offset_ = 0;
};

}  // namespace corvane::agent
