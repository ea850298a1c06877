/*
 * Turns messages into bytes and back with explicit shifts, so the big-endian layout doesn't depend
 * on the host. A sender puts the data argument right after what encodeHead returns. A receiver
 * passes the prefix to messageLength, then the bytes after it to decodeFrame, which relies on
 * decodeHeader for its bounds. No state is kept between calls, and malformed input gives no value
 * instead of an exception.
 */
#include "platform/xpc/xpc_frame.h"

namespace corvane::xpc {

std::vector<std::uint8_t> encodeHead(FrameKind kind, std::uint64_t id, std::string_view method,
                                     std::size_t dataBytes) {
    // The length doesn't count its own 4 bytes: method "ping" with 10 data bytes gives 11 + 4 + 10
    // = 25.
    const std::size_t length = kFrameHeaderBytes + method.size() + dataBytes;
    std::vector<std::uint8_t> head;
    head.reserve(4 + kFrameHeaderBytes + method.size());
    for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<std::uint8_t>(length >> shift));
    head.push_back(static_cast<std::uint8_t>(kind));
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<std::uint8_t>(id >> shift));
    head.push_back(static_cast<std::uint8_t>(method.size() >> 8));
    head.push_back(static_cast<std::uint8_t>(method.size()));
    head.insert(head.end(), method.begin(), method.end());
    return head;
}

std::optional<FrameHeader> decodeHeader(const std::uint8_t* body, std::size_t length) {
    if (length < kFrameHeaderBytes) return std::nullopt;
    const std::uint8_t kind = body[0];
    if (kind < 1 || kind > kLastFrameKind) return std::nullopt;
    FrameHeader header{static_cast<FrameKind>(kind)};
    for (int i = 1; i <= 8; ++i) header.id = (header.id << 8) | body[static_cast<std::size_t>(i)];
    header.methodBytes = (std::size_t{body[9]} << 8) | body[10];
    // The name's length comes from the peer; this check keeps decodeFrame's pointers inside the
    // body. A 15-byte message declaring a 5-byte name is rejected, since 11 + 5 = 16.
    if (length < kFrameHeaderBytes + header.methodBytes) return std::nullopt;
    return header;
}

std::optional<DecodedFrame> decodeFrame(const std::uint8_t* body, std::size_t size) {
    const auto header = decodeHeader(body, size);
    if (!header) return std::nullopt;
    DecodedFrame frame;
    frame.kind = header->kind;
    frame.id = header->id;
    frame.method.assign(reinterpret_cast<const char*>(body) + kFrameHeaderBytes, header->methodBytes);
    frame.data.assign(body + kFrameHeaderBytes + header->methodBytes, body + size);
    return frame;
}

std::optional<std::size_t> messageLength(const std::uint8_t* prefix) {
    const std::size_t length = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                               (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
    if (length < kFrameHeaderBytes || length > kMaxMessageBytes) return std::nullopt;
    return length;
}

Data encodeSharedMemorySize(std::size_t size) {
    Data data;
    data.reserve(8);
    // Widened to 64 bits first, because shifting a narrower size_t by 56 would be undefined.
    for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(std::uint64_t{size} >> shift));
    return data;
}

std::optional<std::size_t> sharedMemorySize(const Data& data) {
    if (data.size() != 8) return std::nullopt;
    std::uint64_t size = 0;
    for (const std::uint8_t byte : data) size = (size << 8) | byte;
    // Compared while still 64 bits wide, so the narrowing below can't drop set bits.
    if (size > kMaxMessageBytes) return std::nullopt;
    return static_cast<std::size_t>(size);
}

std::optional<XPCErrorCode> failureCode(const Data& data) {
    if (data.size() != 4) return std::nullopt;
    const long value = (long{data[0]} << 24) | (long{data[1]} << 16) | (long{data[2]} << 8) | long{data[3]};
    // The enum's underlying type is long, so casting an unknown value is well defined; it matches
    // no case and gives none. Bytes 00 00 10 01 make 4097, connectionInterrupted.
    switch (static_cast<XPCErrorCode>(value)) {
        case XPCErrorCode::connectionInterrupted:
        case XPCErrorCode::connectionInvalid:
        case XPCErrorCode::replyInvalid:
        case XPCErrorCode::codeSigningRequirementFailure:
            return static_cast<XPCErrorCode>(value);
    }
    return std::nullopt;
}

}  // namespace corvane::xpc
