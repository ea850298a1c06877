// Opens arbitrary bytes as a stack of disk images, then reads, writes, resizes
// and converts them: damaged files must fail with the image layer's error,
// never crash, hang or read outside the file, and what the layer accepts must
// keep its promises (a written block reads back, growing shows zeros, a
// converted image holds what its source held).
//
// Input: one byte of options, then the image files bottom first. Each file
// after the first starts at an occurrence of the magic "CORVASIF", so a
// mutation inside one file leaves the others where they are; at most four
// files, the last one taking the rest. Options:
//   bit 0     keep each header's checksum as mutated; otherwise it is
//             recomputed first, so that mutations reach past the check
//   bit 1     open the top file read-write
//   bit 2     put a new, empty overlay on top of a read-only stack
//   bits 3-7  which blocks the writes go to
//
// `disk_image_fuzz -write_seeds=<folder>` writes the seed corpus (images made
// by the layer itself) into the folder and exits.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/diskimages/disk_image.h"
#include "platform/fuzzsupport/fuzz_support.h"

namespace {

using namespace corvane::platform;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kMagic = "CORVASIF";
constexpr std::size_t kMaxLayers = 4;
constexpr std::size_t kChecksumOffset = 64;
// Reads, writes and resizes stay small, so that one input takes milliseconds
// whatever sizes its header claims.
constexpr std::uint64_t kMaxBlocksVisited = 16;
constexpr std::uint64_t kMaxGrowth = 64;

enum Option : std::uint8_t {
    kKeepChecksums = 1 << 0,
    kTopWritable = 1 << 1,
    kAddOverlay = 1 << 2,
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// A folder for the files of one run, removed at exit (tmpfs when there is
// one: the layer syncs the files it writes, which costs nothing there).
const fs::path& scratchFolder() { return corvane::fuzzing::scratchFolder("disk-image-fuzz"); }

void writeFile(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fail("The disk image fuzzer can't write its scratch files.");
}

void putU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The files of the input, bottom first.
std::vector<Bytes> splitLayers(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<Bytes> layers;
    std::size_t start = 0;
    while (layers.size() + 1 < kMaxLayers) {
        const std::size_t next = bytes.find(kMagic, start + 1);
        if (next == std::string_view::npos) break;
        layers.emplace_back(data + start, data + next);
        start = next;
    }
    layers.emplace_back(data + start, data + size);
    return layers;
}

Bytes pattern(std::uint32_t blockSize, std::uint8_t seed) {
    Bytes block(blockSize);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(seed + i * 7);
    return block;
}

bool allZero(const Bytes& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

void expectOutOfRange(auto&& call) {
    try {
        call();
    } catch (const DiskImageKitError& error) {
        if (error.is(DiskImageErrorCode::outOfRange)) return;
        throw;
    }
    fail("A block past the end of a disk image was read or written.");
}

// One file on its own, read-only.
void inspect(const fs::path& path) {
    const auto image = DiskImage::open(path, DiskImageAccess::readOnly);
    const std::uint64_t count = image->blockCount();
    if (image->size() != count * image->blockSize()) fail("A disk image's size is not its block count times its block size.");
    Bytes block(image->blockSize());
    std::uint64_t allocated = 0;
    for (std::uint64_t b = 0; b < std::min(count, kMaxBlocksVisited); ++b) {
        try {
            if (image->isBlockAllocated(b)) ++allocated;
            image->readBlock(b, block);
        } catch (const DiskImageKitError&) {
        }
    }
    if (count <= kMaxBlocksVisited && allocated > image->allocatedBlockCount())
        fail("A disk image counts fewer allocated blocks than it has.");
    expectOutOfRange([&] { image->readBlock(count, block); });
}

void exerciseStack(DiskImageStack& stack, std::uint8_t options, const fs::path& overlayPath) {
    if ((options & kAddOverlay) != 0 && !stack.isWritable()) stack.stackOnTop(stack.createOverlay(overlayPath));

    const std::uint32_t bs = stack.blockSize();
    const std::uint64_t count = stack.blockCount();
    Bytes block(bs);
    for (std::uint64_t b = 0; b < std::min(count, kMaxBlocksVisited); ++b) {
        try {
            stack.readBlock(b, block);
        } catch (const DiskImageKitError&) {
        }
    }
    expectOutOfRange([&] { stack.readBlock(count, block); });
    if (stack.size() >= bs * 2) {
        // A range across a block boundary.
        Bytes range(bs);
        stack.read(bs / 2, range);
    }
    if (!stack.isWritable() || count == 0) return;

    const std::uint64_t target = (options >> 3) % count;
    const Bytes written = pattern(bs, options);
    stack.writeBlock(target, written);
    stack.readBlock(target, block);
    if (block != written) fail("A written block reads back different.");

    // Part of a block: the rest comes up from the layers below first.
    const std::array<std::uint8_t, 5> part = {1, 2, 3, 4, 5};
    const std::uint64_t offset = ((target + 1) % count) * bs + bs - 2;
    if (offset + part.size() <= stack.size()) {
        stack.write(offset, part);
        std::array<std::uint8_t, 5> back{};
        stack.read(offset, back);
        if (back != part) fail("A written byte range reads back different.");
    }

    // Growing shows zeros past the old end; so does a region cut off and
    // grown again, whatever the layers below hold there.
    const auto& top = stack.top();
    const std::uint64_t grown = count + 1 + options % kMaxGrowth;
    top->setBlockCount(grown);
    stack.readBlock(grown - 1, block);
    if (!allZero(block)) fail("A grown disk image shows data past its old end.");
    top->setBlockCount(count / 2);
    top->setBlockCount(count);
    if (target >= count / 2) {
        stack.readBlock(target, block);
        if (!allZero(block)) fail("A block cut off and grown again shows its old data.");
    }
    stack.flush();
}

// A converted image holds the blocks of its source.
void convertAndCompare(const fs::path& source, const fs::path& destination) {
    convertImageToASIF(source, destination);
    if (!DiskImage::looksLikeDiskImage(source)) return;
    const auto original = DiskImage::open(source, DiskImageAccess::readOnly);
    const auto converted = DiskImage::open(destination, DiskImageAccess::readOnly);
    if (converted->blockCount() != original->blockCount() || converted->blockSize() != original->blockSize())
        fail("A converted image has another size than its source.");
    Bytes a(original->blockSize()), b(original->blockSize());
    for (std::uint64_t i = 0; i < std::min(original->blockCount(), kMaxBlocksVisited); ++i) {
        original->readBlock(i, a);
        converted->readBlock(i, b);
        if (a != b) fail("A converted image holds other data than its source.");
    }
}

int fuzzOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t options = data[0];
    std::vector<Bytes> layers = splitLayers(data + 1, size - 1);

    const fs::path& folder = scratchFolder();
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        Bytes& file = layers[i];
        if ((options & kKeepChecksums) == 0 && file.size() >= kChecksumOffset + 4)
            putU32(file.data() + kChecksumOffset,
                   static_cast<std::uint32_t>(::crc32(0L, file.data(), static_cast<uInt>(kChecksumOffset))));
        paths.push_back(folder / ("layer" + std::to_string(i) + ".asif"));
        writeFile(paths.back(), file.data(), file.size());
    }
    const fs::path overlay = folder / "overlay.asif";
    const fs::path converted = folder / "converted.asif";
    std::error_code ignored;
    fs::remove(overlay, ignored);
    fs::remove(converted, ignored);

    for (const fs::path& path : paths) {
        try {
            inspect(path);
        } catch (const DiskImageKitError&) {
        }
    }
    try {
        DiskImageStack stack = DiskImageStack::open(paths, (options & kTopWritable) != 0);
        exerciseStack(stack, options, overlay);
    } catch (const DiskImageKitError&) {
    }
    try {
        convertAndCompare(paths.back(), converted);
    } catch (const DiskImageKitError&) {
    }
    return 0;
}

// ----- Seed corpus -------------------------------------------------------------

Bytes contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeSeed(const fs::path& folder, const std::string& name, std::uint8_t options,
               const std::vector<fs::path>& files) {
    Bytes input{options};
    for (const fs::path& file : files) {
        const Bytes bytes = contentsOf(file);
        input.insert(input.end(), bytes.begin(), bytes.end());
    }
    writeFile(folder / name, input.data(), input.size());
    std::printf("%s: %zu bytes\n", (folder / name).c_str(), input.size());
}

// Small images of each shape the layer makes, built by the layer itself.
void writeSeeds(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path work = scratchFolder() / "seeds";
    fs::create_directories(work);
    const auto fresh = [&](const char* name) {
        fs::remove(work / name);
        return work / name;
    };

    DiskImage::create(fresh("empty.asif"), 0, 512);
    writeSeed(folder, "empty", 0, {work / "empty.asif"});

    {
        const auto image = DiskImage::create(fresh("written.asif"), 8, 512);
        image->writeBlock(1, pattern(512, 0x11));
        image->writeBlock(5, pattern(512, 0x55));
    }
    writeSeed(folder, "written", kTopWritable, {work / "written.asif"});

    {
        const auto image = DiskImage::create(fresh("large-blocks.asif"), 2, 4096);
        image->writeBlock(1, pattern(4096, 0x41));
    }
    writeSeed(folder, "large-blocks", kTopWritable, {work / "large-blocks.asif"});

    {
        const auto base = DiskImage::create(fresh("base.asif"), 8, 512);
        base->writeBlock(0, pattern(512, 0x20));
        base->writeBlock(3, pattern(512, 0x23));
    }
    {
        const DiskImageStack lower(DiskImage::open(work / "base.asif", DiskImageAccess::readOnly));
        const auto top = lower.createOverlay(fresh("top.asif"));
        top->writeBlock(3, pattern(512, 0x33));
        top->writeBlock(6, pattern(512, 0x36));
    }
    writeSeed(folder, "two-layers", kTopWritable | (2 << 3), {work / "base.asif", work / "top.asif"});
    writeSeed(folder, "two-layers-read-only-with-overlay", kAddOverlay, {work / "base.asif", work / "top.asif"});

    {
        // Growing past the map's capacity moves the map to the end of the file.
        const auto image = DiskImage::create(fresh("resized.asif"), 4, 512);
        image->writeBlock(2, pattern(512, 0x62));
        image->setBlockCount(12);
        image->writeBlock(10, pattern(512, 0x6a));
        image->setBlockCount(6);
    }
    writeSeed(folder, "resized", kTopWritable | (5 << 3), {work / "resized.asif"});

    // Not an image: converted as a raw disk.
    {
        Bytes raw(1536, 0);
        std::fill(raw.begin() + 512, raw.begin() + 1024, 0x7e);
        writeFile(fresh("raw.img"), raw.data(), raw.size());
    }
    writeSeed(folder, "raw", 0, {work / "raw.img"});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    constexpr std::string_view kFlag = "-write_seeds=";
    for (int i = 1; i < *argc; ++i) {
        const std::string_view arg = (*argv)[i];
        if (!arg.starts_with(kFlag)) continue;
        try {
            writeSeeds(fs::path(arg.substr(kFlag.size())));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "The seed corpus couldn't be written: %s\n", error.what());
            std::exit(1);
        }
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }
