// The frames of the XPC stand-in's connections: every message is a 4-byte
// big-endian length, then that many bytes: its kind (1 byte), the call's id
// (8 bytes, 0 for one-way messages), the method's name (2-byte length, then
// its bytes; empty in replies and failures) and the data argument (for a
// failure, the 4-byte code). A last call is a call after which its sender
// sends nothing more and hangs up once answered (a synchronous call's): the
// receiver ends the connection once the answer is out instead of waiting for
// the hang-up. A reply in shared memory (a large reply that several
// replies share) comes with the memory's descriptor, passed with the
// frame's bytes; its data is the reply's length (8 bytes, big-endian), and
// it is the only frame a descriptor may come with. A refusal (id 0, no
// method, no data) is the one frame a listener sends a peer its delegate
// refused, right before it closes the connection: the client learns that it
// was turned away, not that the service went.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/xpc.h"

namespace corvane::xpc {

enum class FrameKind : std::uint8_t {
    call = 1,
    reply = 2,
    oneWay = 3,
    failure = 4,
    lastCall = 5,
    replyInSharedMemory = 6,
    refusal = 7,
};
inline constexpr std::uint8_t kLastFrameKind = 7;
inline constexpr std::size_t kFrameHeaderBytes = 1 + 8 + 2;

// A message's length prefix and header, the method's name included, for
// `dataBytes` bytes of argument after it.
std::vector<std::uint8_t> encodeHead(FrameKind kind, std::uint64_t id, std::string_view method,
                                     std::size_t dataBytes);

struct DecodedFrame {
    FrameKind kind;
    std::uint64_t id = 0;
    std::string method;
    Data data;
};

// A message's fixed header: its kind, the call's id and how long the method's
// name after it is.
struct FrameHeader {
    FrameKind kind;
    std::uint64_t id = 0;
    std::size_t methodBytes = 0;
};

// The header at `body` (kFrameHeaderBytes of a message `length` long,
// without its prefix); none when the kind is unknown or the name wouldn't
// fit the message.
std::optional<FrameHeader> decodeHeader(const std::uint8_t* body, std::size_t length);

// `body` is one message without its length prefix; none when it isn't a frame.
std::optional<DecodedFrame> decodeFrame(const std::uint8_t* body, std::size_t size);

// The length a message's 4-byte prefix gives, or none when no message may be
// that long or that short. Checked before anything is sized for it: a peer
// can't make us reserve more than one message's worth.
std::optional<std::size_t> messageLength(const std::uint8_t* prefix);

// Whether a message of `kind` (its first byte) and `length` may be the one
// a descriptor came with: a reply in shared memory, without a method.
constexpr bool mayPassDescriptor(std::uint8_t kind, std::size_t length) {
    return kind == static_cast<std::uint8_t>(FrameKind::replyInSharedMemory) && length == kFrameHeaderBytes + 8;
}

// Whether a decoded frame is a refusal as a listener sends it.
inline bool isWellFormedRefusal(const DecodedFrame& frame) {
    return frame.kind == FrameKind::refusal && frame.id == 0 && frame.method.empty() && frame.data.empty();
}

// The data of a reply in shared memory of `size` bytes.
Data encodeSharedMemorySize(std::size_t size);

// The length a reply in shared memory declares, or none when its data isn't
// a length or a message couldn't be that long.
std::optional<std::size_t> sharedMemorySize(const Data& data);

// The code a failure's data carries, or none when it isn't one of ours.
std::optional<XPCErrorCode> failureCode(const Data& data);

}  // namespace corvane::xpc
