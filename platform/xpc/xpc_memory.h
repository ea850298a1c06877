// Large shared replies handed over out of line: their bytes are written once
// into sealed shared memory (a memfd nobody can write, grow or shrink any
// more), whose descriptor each reply passes with a small frame instead of
// copying the bytes into the socket; the receiver checks the memory and
// reads it into the buffer the bytes would have been received into.
//
// Descriptors come only with the frames that declare one. A stream socket
// gives a passed descriptor to the read that takes the first byte of the
// write it was sent with, and ends that read with that write's bytes (or
// as many of them as fit), so the frame it belongs to begins within the
// stretch of the stream that read returned: a descriptor is kept with that
// stretch until its frame claims it, and one that no frame beginning there
// claimed is the peer's fault.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/foundation/unique_fd.h"
#include "platform/xpc/xpc.h"

namespace corvane::xpc {

// `bytes` in new shared memory, sealed against writing, growing, shrinking
// and further seals, close-on-exec; invalid when the system gives none.
platform::UniqueFd sealedMemoryOf(std::string_view bytes);

// Reads the shared memory `memory` into `into` (sized to it, its capacity
// kept) when it is what a frame declaring `size` bytes may pass: a regular
// file sealed against writing, growing and shrinking, exactly `size` bytes
// long and no longer than a message may be. False otherwise, or when it
// can't be read; `into` then holds nothing of use.
bool readSealedMemory(int memory, std::size_t size, Data& into);

// The descriptors a peer passed on one socket and the frames they belong to.
class PassedDescriptors {
public:
    // Bytes of the stream received so far.
    std::uint64_t received() const { return received_; }
    // Notes what one read returned: `got` bytes and the control data of
    // `message`. False when the control data is none of ours (cut short, not
    // a single descriptor, or more than a few waiting for their frames):
    // everything it passed is closed.
    bool take(const struct msghdr& message, std::size_t got);
    // The descriptor of a frame that declares one and begins at byte
    // `start` of the stream; invalid when none came with it.
    platform::UniqueFd claim(std::uint64_t start);
    // Whether a descriptor waits that belonged to the frames read up to
    // byte `end`: every frame that could have claimed it has been read.
    bool stranded(std::uint64_t end) const;
    // Closes every descriptor waiting and starts the stream anew.
    void clear();

private:
    struct Passed {
        platform::UniqueFd descriptor;
        std::uint64_t from = 0, to = 0;  // the stretch of the stream the read returned
    };
    std::vector<Passed> waiting_;
    std::uint64_t received_ = 0;
};

// One read of the stream socket `fd` without waiting: up to `size` bytes
// into `to`, any descriptor passed with them received close-on-exec and
// noted in `passed`. What recvmsg(2) returns, or -1 with errno EBADMSG
// when the control data was none of ours (its descriptors closed).
ssize_t receiveSome(int fd, std::uint8_t* to, std::size_t size, PassedDescriptors& passed);

}  // namespace corvane::xpc
