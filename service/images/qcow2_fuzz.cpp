// Holds the qcow2 reader to its promises on arbitrary small files: a header
// it accepts yields a walk whose extents follow each other from 0 to the
// virtual size, whose data is never all zero, with no two zero runs side by
// side; anything else is a ReadError, never a crash.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "service/images/qcow2_image.h"

namespace {

// One scratch file per process, removed at exit.
const std::string& scratchPath() {
    static const std::string path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-qcow2-fuzz-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd >= 0) ::close(fd);
        static std::string removed;
        removed = pattern;
        std::atexit([] { ::unlink(removed.c_str()); });
        return pattern;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvane::service::QCOW2Image;
    using corvane::service::QCOW2ReadError;
    const std::string& path = scratchPath();
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return 0;
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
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
