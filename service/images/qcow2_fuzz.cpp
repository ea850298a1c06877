// Holds the qcow2 reader to its promises on arbitrary small images: a header
// it accepts yields a walk whose extents follow each other from 0 to the
// virtual size, whose data is never all zero, with no two zero runs side by
// side; anything else is a ReadError, never a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "service/images/qcow2_image.h"

// The reader walks the input where it lies: no file per input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvane::service::QCOW2Image;
    using corvane::service::QCOW2ReadError;
    try {
        const QCOW2Image image = QCOW2Image::fromBytes(std::span(data, size));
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
