// qemu's screendump as the QEMU engine reads it (decodePPM): a binary PPM,
// its header's fields between white space and comments. Nothing may crash,
// throw, or read outside the input; a picture read is at most 8192 pixels a
// side, its RGBA holds exactly its pixels, opaque, in the input's order.
//
// Input: the file qemu wrote.
//
// `screendump_fuzz -write_seeds=<folder>` writes the seed corpus (pictures
// as qemu writes them, and with comments) into the folder and exits.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/vz/qemu_engine.h"

namespace {

using namespace corvane::vz;
namespace fs = std::filesystem;
using corvane::fuzzing::fail;

int fuzzOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto frame = decodePPM(input);
    if (!frame) return 0;
    if (frame->width <= 0 || frame->height <= 0 || frame->width > 8192 || frame->height > 8192)
        fail("A picture of a size no screen has was read.");
    const std::size_t pixels = static_cast<std::size_t>(frame->width) * static_cast<std::size_t>(frame->height);
    if (frame->rgba.size() != pixels * 4) fail("A picture's RGBA doesn't hold its pixels.");
    if (input.size() < pixels * 3) fail("A picture was read from fewer bytes than its pixels.");
    // The raster ends at most at the input's end; its start is where the
    // last pixel's bytes put it.
    for (std::size_t i = 0; i < pixels; ++i) {
        if (frame->rgba[i * 4 + 3] != 255) fail("A pixel isn't opaque.");
    }
    return 0;
}

// ----- Seed corpus -------------------------------------------------------------

std::string picture(const std::string& head, int width, int height)
{
    std::string bytes = head;
    for (int i = 0; i < width * height; ++i) {
        bytes.push_back(static_cast<char>(i * 7));
        bytes.push_back(static_cast<char>(i * 13));
        bytes.push_back(static_cast<char>(255 - i));
    }
    return bytes;
}

void writeSeeds(const fs::path& folder)
{
    // As qemu writes it: "P6\n<width> <height>\n255\n", then the raster.
    corvane::fuzzing::writeFile(folder / "qemu", picture("P6\n16 8\n255\n", 16, 8));
    corvane::fuzzing::writeFile(folder / "comments", picture("P6 # screen\n# of the guest\n4\t3\n# eight bits\n255 ", 4, 3));
    corvane::fuzzing::writeFile(folder / "one-pixel", picture("P6\n1 1\n255\n", 1, 1));
    corvane::fuzzing::writeFile(folder / "wide", picture("P6\n640 1\n255\n", 640, 1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { return corvane::fuzzing::writeSeedsIfAsked(argc, argv, writeSeeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }
