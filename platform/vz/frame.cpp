#include "platform/vz/machine.h"

#include <algorithm>
#include <cstdint>

namespace corvane::vz {

// A picture that depends only on the name and the size: two colours from the
// name's hash, diagonal stripes whose width and slant come from it too, and a
// band across the middle, so that two VMs look different and one VM looks
// the same in every capture.
FrameBuffer renderFrame(std::string_view name, int width, int height)
{
    FrameBuffer frame;
    if (width <= 0 || height <= 0) return frame;
    width = std::min(width, 16384);
    height = std::min(height, 16384);
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    const std::uint8_t r1 = hash & 0xFF, g1 = (hash >> 8) & 0xFF, b1 = (hash >> 16) & 0xFF;
    const std::uint8_t r2 = 255 - r1, g2 = 255 - g1, b2 = 255 - b1;
    const int stripe = 8 + static_cast<int>((hash >> 24) % 24);
    const int slant = 1 + static_cast<int>((hash >> 32) % 3);
    frame.width = width;
    frame.height = height;
    frame.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    std::size_t at = 0;
    for (int y = 0; y < height; ++y) {
        const bool band = y >= height * 2 / 5 && y < height * 3 / 5;
        for (int x = 0; x < width; ++x) {
            const bool first = ((x + y * slant) / stripe) % 2 == 0;
            std::uint8_t r = first ? r1 : r2, g = first ? g1 : g2, b = first ? b1 : b2;
            if (band) {
                r = static_cast<std::uint8_t>(r / 4);
                g = static_cast<std::uint8_t>(g / 4);
                b = static_cast<std::uint8_t>(b / 4);
            }
            frame.rgba[at++] = r;
            frame.rgba[at++] = g;
            frame.rgba[at++] = b;
            frame.rgba[at++] = 255;
        }
    }
    return frame;
}

}  // namespace corvane::vz
