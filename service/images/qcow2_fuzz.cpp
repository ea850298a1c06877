// Holds the qcow2 reader to its promises on arbitrary small files: a header
// it accepts yields a walk whose extents follow each other from 0 to the
// virtual size, whose data is never all zero, with no two zero runs side by
// side; anything else is a ReadError, never a crash.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/images/qcow2_image.h"

namespace {

// The input lives in an anonymous memory file, rewritten in place for each
// input and opened by the reader through its /proc/self/fd name: no file
// on disk, no folder to clean up.
struct MemoryFile {
    int fd = -1;
    std::string path;
};

const MemoryFile& memoryFile() {
    static const MemoryFile file = [] {
        MemoryFile made;
        made.fd = ::memfd_create("corvane-qcow2-fuzz", MFD_CLOEXEC);
        if (made.fd < 0) std::abort();
        made.path = "/proc/self/fd/" + std::to_string(made.fd);
        return made;
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvane::service::QCOW2Image;
    using corvane::service::QCOW2ReadError;
    const MemoryFile& file = memoryFile();
    if (::ftruncate(file.fd, 0) != 0) return 0;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(file.fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return 0;
        done += static_cast<std::size_t>(n);
    }
    const std::string& path = file.path;
    try {
        const QCOW2Image image(path);
        if (image.header().virtualSize > corvane::service::kLargestDiskBytes) std::abort();
        std::uint64_t next = 0;
        bool lastZero = false;
        image.copyData(65536, {}, [&](std::uint64_t offset, const QCOW2Image::Extent& extent) {
            if (offset != next || extent.length() == 0) std::abort();
            if (extent.kind == QCOW2Image::Extent::Kind::zeros) {
                if (lastZero) std::abort();
                lastZero = true;
            } else {
                lastZero = false;
                if (std::all_of(extent.bytes.begin(), extent.bytes.end(), [](std::uint8_t b) { return b == 0; }))
                    std::abort();
            }
            next += extent.length();
        });
        if (next != image.header().virtualSize) std::abort();
        if (image.readPrefix(4096).size() != 4096) std::abort();
    } catch (const QCOW2ReadError&) {
    }
    return 0;
}
