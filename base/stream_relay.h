// One direction of a two-way relay between two stream descriptors, shared by
// the runner's tunnel socket and TCP port forward bridges and by the Linux
// guest agent's tunnel bridge. Where the kernel allows it the bytes go
// through a pipe with splice(2), so they never pass through the process's
// memory; where splice is refused (a descriptor kind without it, no pipe to
// be had) they are copied through one buffer. Either way at most 64 KiB are
// in flight, and SIGPIPE is never raised by a peer that went away.
//
// Blocking and non-blocking descriptors are both served: where one has
// nothing to give or no room to take, the relay sleeps in poll(2) until it
// has, without a time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane {

// The most bytes one direction holds between its read and its write.
inline constexpr std::size_t kRelayChunkBytes = 65536;

struct StreamRelayOutcome {
    enum class End {
        endOfStream,  // the source reached its end
        readFailed,   // reading the source failed (not EINTR)
        writeFailed,  // writing the destination failed or it took nothing
    };
    End end = End::endOfStream;
    // Bytes written to the destination, those of `alreadyRead` included.
    std::uint64_t bytes = 0;
    // True when every byte the relay read itself went through the pipe,
    // false when some or all of them were copied.
    bool spliced = false;
};

struct StreamRelayOptions {
    // False copies through a buffer from the start (tests use it to hold the
    // two paths to the same results).
    bool allowSplice = true;
    // Bytes the caller has already taken from the source, such as what a
    // buffered reader holds behind a request line: they are written to the
    // destination before anything else is read.
    std::string_view alreadyRead;
};

// Moves bytes from `from` to `to` until the source ends or either side
// fails, blocking the calling thread; neither descriptor is shut down or
// closed here. EINTR repeats the call it interrupted.
StreamRelayOutcome relayStream(int from, int to, StreamRelayOptions options = {});

}  // namespace corvane
