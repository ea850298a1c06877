// Opens arbitrary bytes as a disk image and reads and resizes it: damaged
// files must fail with an error, never crash or read outside the file.
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/diskimages/disk_image.h"

using namespace corvane::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One scratch file for the whole run, removed at exit.
    struct Scratch {
        std::filesystem::path path;
        Scratch() {
            char name[] = "/tmp/corvane-diskimage-fuzz-XXXXXX";
            const int fd = ::mkstemp(name);
            if (fd >= 0) ::close(fd);
            path = name;
        }
        ~Scratch() { ::unlink(path.c_str()); }
    };
    static const Scratch scratch;
    const std::filesystem::path& path = scratch.path;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        auto image = DiskImage::open(path, DiskImageAccess::readWrite);
        std::vector<std::uint8_t> block(image->blockSize());
        const std::uint64_t count = std::min<std::uint64_t>(image->blockCount(), 64);
        for (std::uint64_t b = 0; b < count; ++b) {
            try {
                image->readBlock(b, block);
                image->writeBlock(b, block);
            } catch (const DiskImageKitError&) {
            }
        }
        image->setBlockCount(std::min<std::uint64_t>(image->blockCount() + 1, 4096));
        image->setBlockCount(count / 2);
    } catch (const DiskImageKitError&) {
    }
    return 0;
}
