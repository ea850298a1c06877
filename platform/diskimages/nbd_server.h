// An NBD export of a disk-image stack on a Unix socket, so a machine that
// runs in QEMU reads and writes our images (layers, holes and locks kept)
// through qemu's NBD client: fixed newstyle negotiation with NBD_OPT_GO (also
// INFO, LIST, EXPORT_NAME and ABORT), then read, write (with FUA), flush,
// trim and disconnect, with simple replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/diskimages/disk_image.h"

namespace corvane::platform {

// One client's bytes as the export reads and answers them: its connection to
// the server's socket, or (the fuzz target) bytes in memory.
class NBDClientStream {
public:
    virtual ~NBDClientStream() = default;
    // Up to `size` bytes; 0 or less once the client is gone.
    virtual long read(void* data, std::size_t size) = 0;
    // All of `bytes`; false once the client is gone.
    virtual bool write(std::string_view bytes) = 0;
    // All of `head`, then all of `body`: one message (a reply and the data it
    // carries), by default written as one. A socket sends both parts in the
    // same calls, without copying them together.
    virtual bool writeReply(std::string_view head, std::span<const std::uint8_t> body);
    // All of `head`, then the bytes of `runs` in order: one message, by
    // default read into memory and written as one. A socket hands the
    // files' bytes to the system without reading them itself.
    virtual bool writeRunsReply(std::string_view head, const std::vector<DiskImageStack::Run>& runs);
};

// Serves one client as the server serves each connection: the negotiation,
// then its requests, until it disconnects, goes or breaks the protocol.
void serveNBDClient(NBDClientStream& stream, DiskImageStack& stack, const std::string& exportName);

class NBDServer {
public:
    // Serves `stack` under `exportName` (an empty name is taken as it) at
    // `socketPath` (mode 0600; an existing socket file there is replaced).
    // Throws a platform error when the socket can't be made.
    NBDServer(std::shared_ptr<DiskImageStack> stack, std::filesystem::path socketPath, std::string exportName);
    ~NBDServer();
    NBDServer(const NBDServer&) = delete;
    NBDServer& operator=(const NBDServer&) = delete;

    const std::filesystem::path& socketPath() const;
    // "nbd+unix:///<export>?socket=<path>", as qemu and nbdinfo take it.
    std::string uri() const;
    // Ends every connection, waits for their threads and removes the socket.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform
