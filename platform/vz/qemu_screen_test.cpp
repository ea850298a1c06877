// qemu's screendump as the QEMU engine reads it: a binary PPM of 8-bit
// samples, anything else refused without throwing.
#include <gtest/gtest.h>

#include <string>

#include "platform/vz/qemu_engine.h"

namespace corvane::vz {
namespace {

// Each case goes through decodePPM as a whole byte string, and an accepted one must give the same
// 2 by 1 frame whatever its header's spacing, comments or trailing bytes.
TEST(QEMUScreendump, ReadsBinaryPPMAndRefusesEverythingElse)
{
    // Two RGB pixels, three bytes each. None is zero, so the string made from the literal keeps
    // all six; substr(0, 5) later leaves the second pixel one byte short.
    const std::string pixels = "\x01\x02\x03\xfa\xfb\xfc";
    struct Case {
        const char* name;
        std::string bytes;
        bool read;
    };
    const Case cases[] = {
        {"as qemu writes it", "P6\n2 1\n255\n" + pixels, true},
        {"comments and spaces", "P6 # qemu\n 2\t1 # size\n255 " + pixels, true},
        {"bytes after the pixels", "P6\n2 1\n255\n" + pixels + "more", true},
        {"a short raster", "P6\n2 1\n255\n" + pixels.substr(0, 5), false},
        {"no white space before the raster", "P6\n2 1\n255", false},
        {"16-bit samples", "P6\n2 1\n65535\n" + pixels + pixels, false},
        {"a plain PPM", "P3\n2 1\n255\n1 2 3 250 251 252\n", false},
        {"no height", "P6\n2\n", false},
        {"zero width", "P6\n0 1\n255\n", false},
        {"wider than the largest screen", "P6\n8193 1\n255\n", false},
        // More digits than any integer holds: refused, not thrown.
        {"a width of twenty digits", "P6\n99999999999999999999 1\n255\n" + pixels, false},
        {"a maximum of twenty digits", "P6\n2 1\n18446744073709551616\n" + pixels, false},
        {"a comment without its end", "P6\n# no line feed", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        std::optional<FrameBuffer> frame;
        // A throw ends the test here, while a wrong result below is only recorded and the next
        // case still runs.
        ASSERT_NO_THROW(frame = decodePPM(c.bytes)) << c.name;
        EXPECT_EQ(frame.has_value(), c.read) << c.name;
        if (frame) {
            EXPECT_EQ(frame->width, 2) << c.name;
            EXPECT_EQ(frame->height, 1) << c.name;
            // The decoder adds an opaque alpha byte after each RGB triple: 1 2 3 becomes 1 2 3
            // 255, so 6 bytes in give 8 out.
            EXPECT_EQ(frame->rgba, (std::vector<std::uint8_t>{1, 2, 3, 255, 0xfa, 0xfb, 0xfc, 255})) << c.name;
        }
    }
}

}  // namespace
}  // namespace corvane::vz
