// An NBD client's bytes as the disks' export serves them (serveNBDClient,
// what each connection to the server's socket runs): the fixed newstyle
// negotiation (export name, info, go, list, abort, unknown options, lengths
// that lie), then requests (reads, writes with and without FUA, flushes,
// trims, unknown commands, ranges past the disk's end, lengths over the cap,
// disconnect), over a linked clone of our images. Nothing may crash, hang or
// read outside the input; the server speaks first with its greeting, every
// reply it sends starts with a magic of the protocol, and a read-only
// export's images are never written.
//
// Input: one byte of options, then what the client sends. Options:
//   bit 0  the export is writable (an overlay on the base), else read-only
//   bit 1  the export has no name (else it is "disk")
//
// `nbd_session_fuzz -write_seeds=<folder>` writes the seed corpus (sessions
// as qemu's client opens them, then requests) into the folder and exits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/diskimages/disk_image.h"
#include "platform/diskimages/nbd_server.h"
#include "platform/fuzzsupport/fuzz_support.h"

namespace {

using namespace corvane::platform;
namespace fs = std::filesystem;
using corvane::fuzzing::fail;

constexpr std::uint64_t kBlocks = 64;
constexpr std::uint32_t kBlockSize = 4096;

enum Option : std::uint8_t { kWritable = 1 << 0, kUnnamed = 1 << 1 };

void put(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t get(std::string_view bytes, std::size_t at, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// The client's bytes from the input; the server's replies kept.
class MemoryStream : public NBDClientStream {
public:
    explicit MemoryStream(std::string_view input) : input_(input) {}

    long read(void* data, std::size_t size) override
    {
        const std::size_t n = std::min(size, input_.size());
        if (n == 0) return 0;
        std::memcpy(data, input_.data(), n);
        input_.remove_prefix(n);
        return static_cast<long>(n);
    }

    bool write(std::string_view bytes) override
    {
        if (bytes.empty()) fail("The server wrote nothing as a message.");
        writes.emplace_back(bytes.substr(0, std::min<std::size_t>(bytes.size(), 20)));
        return true;
    }

    // The first bytes of each write: each is one message of the server's.
    std::vector<std::string> writes;

private:
    std::string_view input_;
};

// The disk: a base image with data in its first blocks, and the overlay a
// writable export writes into, made anew once an input wrote into it.
struct Disk {
    fs::path folder = corvane::fuzzing::scratchFolder("nbd-session-fuzz");
    std::shared_ptr<DiskImage> base;
    std::unique_ptr<DiskImageStack> readOnly, writable;
    std::shared_ptr<DiskImage> overlay;

    Disk()
    {
        {
            auto image = DiskImage::create(folder / "base.img", kBlocks, kBlockSize);
            std::vector<std::uint8_t> block(kBlockSize);
            for (std::uint64_t b = 0; b < 8; ++b) {
                for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(b * 31 + i);
                image->writeBlock(b, block);
            }
            image->flush();
        }
        base = DiskImage::open(folder / "base.img", DiskImageAccess::readOnly);
        readOnly = std::make_unique<DiskImageStack>(base);
        newOverlay();
    }

    void newOverlay()
    {
        writable.reset();
        overlay.reset();
        fs::remove(folder / "overlay.img");
        writable = std::make_unique<DiskImageStack>(base);
        overlay = writable->createOverlay(folder / "overlay.img");
        writable->stackOnTop(overlay);
    }
};

Disk& disk()
{
    static Disk* shared = new Disk();
    return *shared;
}

int fuzzOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t options = data[0];
    Disk& shared = disk();
    DiskImageStack& stack = (options & kWritable) ? *shared.writable : *shared.readOnly;
    const std::string name = (options & kUnnamed) ? "" : "disk";
    MemoryStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    serveNBDClient(stream, stack, name);

    if (stream.writes.empty() || stream.writes.front() != std::string_view("NBDMAGICIHAVEOPT\0\3", 18))
        fail("The server didn't greet the client first.");
    bool exported = false;
    for (std::size_t i = 1; i < stream.writes.size(); ++i) {
        const std::string& message = stream.writes[i];
        const bool optionReply = message.size() >= 8 && get(message, 0, 8) == 0x3e889045565a9ull;
        const bool simpleReply = message.size() >= 4 && get(message, 0, 4) == 0x67446698u;
        if (optionReply && !exported) continue;
        if (simpleReply && exported) continue;
        // The one answer without a magic: an export name's, the disk's size first.
        if (!exported && message.size() >= 10 && get(message, 0, 8) == stack.size()) {
            exported = true;
            continue;
        }
        if (!exported && simpleReply) {
            // After GO's acknowledgement the requests' replies follow.
            exported = true;
            continue;
        }
        fail("The server sent a message that starts with no magic of the protocol.");
    }
    if (shared.base->allocatedBlockCount() != 8) fail("The base image was written through the export.");
    if ((options & kWritable) && shared.overlay->allocatedBlockCount() > 0) shared.newOverlay();
    return 0;
}

// ----- Seed corpus -------------------------------------------------------------

std::string option(std::uint32_t type, std::string_view data)
{
    std::string out;
    put(out, 0x49484156454F5054ull, 8);
    put(out, type, 4);
    put(out, data.size(), 4);
    out += data;
    return out;
}

std::string goData(std::string_view name, std::uint16_t requests = 0)
{
    std::string out;
    put(out, name.size(), 4);
    out += name;
    put(out, requests, 2);
    for (std::uint16_t i = 0; i < requests; ++i) put(out, 3, 2);  // NBD_INFO_BLOCK_SIZE
    return out;
}

std::string request(std::uint16_t type, std::uint16_t flags, std::uint64_t handle, std::uint64_t offset, std::uint32_t length,
                    std::string_view data = {})
{
    std::string out;
    put(out, 0x25609513, 4);
    put(out, flags, 2);
    put(out, type, 2);
    put(out, handle, 8);
    put(out, offset, 8);
    put(out, length, 4);
    out += data;
    return out;
}

std::string clientFlags(bool noZeroes)
{
    std::string out;
    put(out, noZeroes ? 3 : 1, 4);
    return out;
}

void writeSeeds(const fs::path& folder)
{
    auto seed = [&](const char* name, std::uint8_t options, const std::string& bytes) {
        corvane::fuzzing::writeFile(folder / name, std::string(1, static_cast<char>(options)) + bytes);
    };
    const std::string data(1024, 'd');
    const std::string zeros(kBlockSize, '\0');
    // As qemu opens a disk: GO with the block-size request, then reads,
    // writes (one of zeros over a hole, one with FUA), a flush, a trim.
    seed("qemu-writable", kWritable,
         clientFlags(true) + option(7, goData("disk", 1)) + request(0, 0, 1, 0, 4096) + request(1, 0, 2, 8 * kBlockSize, 1024, data) +
             request(1, 1, 3, 9 * kBlockSize, kBlockSize, zeros) + request(1, 0, 4, 100, 1024, data) + request(3, 0, 5, 0, 0) +
             request(4, 0, 6, 0, kBlockSize) + request(0, 0, 7, 8 * kBlockSize, 2048) + request(2, 0, 8, 0, 0));
    seed("read-only", 0,
         clientFlags(true) + option(6, goData("disk")) + option(7, goData("")) + request(0, 0, 1, 4000, 200) +
             request(1, 0, 2, 0, 16, std::string(16, 'w')) + request(4, 0, 3, 0, 512) + request(0, 0, 4, kBlocks * kBlockSize, 1) +
             request(9, 0, 5, 0, 0) + request(2, 0, 6, 0, 0));
    // The old negotiation's end: a name, the zeros unless refused.
    seed("export-name", kUnnamed, clientFlags(false) + option(3, "") + option(1, "") + request(0, 0, 1, 0, 512) + request(2, 0, 2, 0, 0));
    seed("refusals", kWritable,
         clientFlags(true) + option(7, goData("other")) + option(7, "ab") + option(99, "x") + option(2, ""));
    seed("list-and-info", 0, clientFlags(true) + option(3, "") + option(6, goData("disk", 2)) + option(7, goData("disk")) +
                                 request(0, 0, 1, 0, 0) + request(0, 0, 2, 1, 4096));
    seed("past-the-end", kWritable,
         clientFlags(true) + option(7, goData("disk")) + request(1, 0, 1, kBlocks * kBlockSize - 8, 16, std::string(16, 'x')) +
             request(0, 0, 2, UINT64_MAX - 4, 8) + request(4, 0, 3, kBlocks * kBlockSize, 1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { return corvane::fuzzing::writeSeedsIfAsked(argc, argv, writeSeeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }
