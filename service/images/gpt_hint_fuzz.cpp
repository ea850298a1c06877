// Holds the guest-OS hint and the sector-size choice to their promises on
// arbitrary first bytes of a disk: the hint is "freebsd" or nothing, the
// sector size 512 or 4096, and neither reads past the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/images/cloud_image_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::service;
    // A copy of exactly the input's length, so a read past it is caught.
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto hint = CloudImageConverter::osFamilyFromPartitionTable(bytes);
    if (hint && *hint != "freebsd") std::abort();
    const auto sector = CloudImageConverter::sectorSize(bytes);
    if (sector != 512 && sector != 4096) std::abort();
    return 0;
}
