// One direction of a two-way relay between two stream descriptors, shared by
// the tunnel socket's and the TCP port forward's bridges. Where the kernel
// allows it the bytes go through a pipe with splice(2), so they never pass
// through the runner's memory; where splice is refused (a descriptor kind
// without it, no pipe to be had) they are copied through one buffer. Either
// way at most 64 KiB are in flight, and SIGPIPE is never raised by a peer
// that went away.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::agent {

// The most bytes one direction holds between its read and its write.
inline constexpr std::size_t kRelayChunkBytes = 65536;

struct StreamRelayOutcome {
    enum class End {
        endOfStream,  // the source reached its end
        readFailed,   // reading the source failed (not EINTR)
        writeFailed,  // writing the destination failed or it took nothing
    };
    End end = End::endOfStream;
    // Bytes written to the destination.
    std::uint64_t bytes = 0;
    // True when every byte went through the pipe, false when some or all of
    // them were copied.
    bool spliced = false;
};

struct StreamRelayOptions {
    // False copies through a buffer from the start (tests use it to hold the
    // two paths to the same results).
    bool allowSplice = true;
};

// Moves bytes from `from` to `to` until the source ends or either side
// fails, blocking the calling thread; neither descriptor is shut down or
// closed here. EINTR repeats the call it interrupted.
StreamRelayOutcome relayStream(int from, int to, StreamRelayOptions options = {});

}  // namespace corvane::agent
