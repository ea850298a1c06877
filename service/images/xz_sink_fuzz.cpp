// xz archives as a download brings them, unpacked by the image layer's xz
// reader and written into a raw disk through the disk sink, as an image is
// made from them. The reader either unpacks or fails with its own error
// (corrupt or io) or a file error, never crashes; what it unpacked reaches
// the sink's disk byte for byte, its zero ranges left unwritten.
//
// Input: the archive. The unpacked file may hold at most 64 MiB (the file
// size limit is lowered around each input), so that a small archive of
// zeros can't fill the scratch folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/fuzzsupport/fuzz_support.h"
#include "service/images/disk_image_sink.h"
#include "service/images/xz_decompressor.h"

namespace {

using namespace corvane::service;
namespace fs = std::filesystem;

constexpr rlim_t kMaxUnpackedBytes = 64u << 20;
constexpr std::size_t kChunk = 64 * 1024;

using corvane::fuzzing::fail;

// The file size limit for the duration of one input; a write past it fails
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = std::min(bytes, saved_.rlim_max);
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
};

bool allZero(const std::uint8_t* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

// The unpacked file into a raw disk (an anonymous memory file) through the
// sink, chunk by chunk as the converter copies, then read back.
void copyThroughSink(const fs::path& unpacked) {
    const int source = ::open(unpacked.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) fail("The unpacked file can't be opened.");
    const int disk = ::memfd_create("corvane-xz-sink-fuzz-disk", MFD_CLOEXEC);
    if (disk < 0) fail("No memory file for the disk.");
    const off_t size = ::lseek(source, 0, SEEK_END);
    if (::ftruncate(disk, size) != 0) fail("The disk can't be sized.");
    SparseFileSink sink(disk);
    std::vector<std::uint8_t> chunk(kChunk), back(kChunk);
    for (off_t offset = 0; offset < size; offset += static_cast<off_t>(kChunk)) {
        const ssize_t n = ::pread(source, chunk.data(), kChunk, offset);
        if (n <= 0) fail("The unpacked file ends early.");
        const auto length = static_cast<std::size_t>(n);
        if (!allZero(chunk.data(), length))
            sink.write(std::span<const std::uint8_t>(chunk.data(), length), static_cast<std::uint64_t>(offset));
        if (::pread(disk, back.data(), length, offset) != n || !std::equal(chunk.begin(), chunk.begin() + n, back.begin()))
            fail("The disk holds other bytes than the archive unpacked to.");
    }
    ::close(disk);
    ::close(source);
}

int fuzzOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& folder = corvane::fuzzing::scratchFolder("xz-sink-fuzz");
    const fs::path archive = folder / "image.img.xz";
    const fs::path unpacked = folder / "image.img";
    std::error_code ignored;
    fs::remove(unpacked, ignored);
    corvane::fuzzing::writeFile(archive, std::string_view(reinterpret_cast<const char*>(data), size));
    const bool isXZ = XZDecompressor::isXZFile(archive);
    bool unpackedWhole = false;
    {
        const FileSizeLimit limit(kMaxUnpackedBytes);
        try {
            double last = -1;
            XZDecompressor::decompress(archive, unpacked, [&](double fraction) {
                if (fraction < last || fraction < 0 || fraction > 1) fail("The unpacking progress went back or out of range.");
                last = fraction;
            });
            unpackedWhole = true;
        } catch (const corvane::platform::Error&) {
        }
    }
    if (unpackedWhole) {
        if (!isXZ) fail("A file without the xz magic was unpacked.");
        copyThroughSink(unpacked);
    }
    fs::remove(unpacked, ignored);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }
