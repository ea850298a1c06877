// Disk images: our sparse, block-based image format (the "ASIF" images of
// Corvane on this platform), layer stacks for linked clones, resizing, and the
// conversion of raw images that the `diskutil` tool performs.
//
// An image is one file: a header, a block map and data blocks that are
// allocated on their first write, so a new image takes almost no space.
// Raw images are plain files and are not handled here (beyond being a source
// for conversion). The file format is described in README.md beside this file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"

namespace corvane::platform {

// The error domain of every failure of this layer.
inline constexpr std::string_view kDiskImageErrorDomain = "com.halvorn.corvane.DiskImages.ErrorDomain";

// The codes of kDiskImageErrorDomain. Only `resourcesExhausted` carries the
// number 150, which callers recognise as the system running out of resources
// for disk images; no other failure uses it.
enum class DiskImageErrorCode : long {
    fileNotFound = 100,         // no file at the path
    alreadyExists = 101,        // create: a file is in the way
    permissionDenied = 102,     // the file system refused access
    notAnImage = 110,           // the file is not one of our images
    damaged = 111,              // header or block map inconsistent, file truncated
    unsupportedVersion = 112,   // written by a newer format version
    unsupportedBlockSize = 113, // only 512 and 4096 bytes
    readOnly = 120,             // write or resize through a read-only image or stack
    outOfRange = 121,           // read or write past the end of the disk
    mismatchedLayers = 122,     // stacking images of different block sizes, or a file twice
    busy = 123,                 // another writer has the image open read-write
    invalidArgument = 140,      // sizes out of range, empty stack, bad buffer length
    ioFailure = 130,            // the file system failed a read or write
    resourcesExhausted = 150,   // the system is out of disk-image resources
};
constexpr std::string_view errorDomain(DiskImageErrorCode) { return kDiskImageErrorDomain; }

// A failure of a disk-image call, as a platform error: usually of
// kDiskImageErrorDomain (`is(DiskImageErrorCode::busy)`), with the system's
// text as failure reason where the file system failed.
class DiskImageKitError : public Error {
public:
    DiskImageKitError(DiskImageErrorCode code, std::string description, Details details = {});
    // Any domain and code (the test hooks use this to imitate other failures).
    DiskImageKitError(std::string domain, long code, std::string description, Details details = {});

    // The error the system gives when it has no resources left for disk images.
    static DiskImageKitError resourcesExhausted();
};

inline constexpr std::uint32_t kDefaultDiskImageBlockSize = 4096;

enum class DiskImageAccess { readOnly, readWrite };

// One image file, opened. Thread-safe: reads and writes may come from several
// threads. The file is closed when the last reference goes away.
//
// An image opened read-write holds an exclusive lock on its file, so a second
// read-write open (from this or another process) fails with `busy`; read-only
// opens take no lock.
class DiskImage {
public:
    // Creates a new, empty image file (it fails when a file already exists)
    // and returns it opened read-write. Block size 512 or 4096; a block count
    // of 0 is allowed.
    static std::shared_ptr<DiskImage> create(const std::filesystem::path& path, std::uint64_t blockCount,
                                             std::uint32_t blockSize = kDefaultDiskImageBlockSize);

    // Opens an existing image. A file that is not one of our images, or whose
    // header or map is damaged, fails with `notAnImage` or `damaged`.
    static std::shared_ptr<DiskImage> open(const std::filesystem::path& path, DiskImageAccess access);

    // A raw disk file, read-only, as the bottom layer of a stack: blocks of
    // 4096 bytes when its length allows, else 512 (the last one padded with
    // zeros), every block holding data. The file is only read.
    static std::shared_ptr<DiskImage> openRaw(const std::filesystem::path& path);

    // A layer of a stack: the bottom one, opened read-only, may be a raw
    // file (openRaw); every other file must be one of our images.
    static std::shared_ptr<DiskImage> openLayer(const std::filesystem::path& path, DiskImageAccess access,
                                                bool bottom);

    // Whether the file starts like one of our images (it may still be damaged).
    static bool looksLikeDiskImage(const std::filesystem::path& path);

    ~DiskImage();
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    const std::filesystem::path& path() const;
    DiskImageAccess access() const;
    bool isWritable() const { return access() == DiskImageAccess::readWrite; }

    std::uint32_t blockSize() const;
    std::uint64_t blockCount() const;
    std::uint64_t size() const;  // block count × block size, in bytes

    // Truncates or extends the image. Blocks cut off are forgotten: growing
    // again exposes zeros there, also in a stack (the lower layers stay hidden).
    void setBlockCount(std::uint64_t blockCount);

    // Whether the block holds data of this image (written since creation).
    bool isBlockAllocated(std::uint64_t block) const;
    // The number of blocks that hold data.
    std::uint64_t allocatedBlockCount() const;
    // Calls `visit` with every block that holds data, in increasing order.
    void forEachAllocatedBlock(const std::function<void(std::uint64_t block)>& visit) const;

    // The first block at or after `from` that may hold data: the next block
    // holding data of this image, or of a raw file the next block its file
    // system stores data in; none when only blocks without data follow.
    std::optional<std::uint64_t> nextDataBlock(std::uint64_t from) const;
    // The same among the blocks before `before` only: none when no block in
    // [from, before) may hold data, the map past `before` left unread. What
    // a call learns of the map is kept for the next one, so a walk that asks
    // again further on reads each part of the map about once.
    std::optional<std::uint64_t> nextDataBlock(std::uint64_t from, std::uint64_t before) const;

    // Whole-block access: `buffer` is exactly one block long. An unallocated
    // block reads as zeros.
    void readBlock(std::uint64_t block, std::span<std::uint8_t> buffer) const;
    void writeBlock(std::uint64_t block, std::span<const std::uint8_t> buffer);
    // Consecutive whole blocks from `first` on (`buffer` a multiple of the
    // block size long), as writeBlock would write them one by one, but with
    // one write per run of neighbouring blocks in the file: blocks without
    // data are given neighbouring places at the file's end.
    void writeBlocks(std::uint64_t first, std::span<const std::uint8_t> buffer);
    // The same, except that an all-zero block the image holds no data for
    // stays without data (zeros written over nothing take no room); an
    // all-zero block over data overwrites it. The range's map is read once.
    void writeBlocksKeepingHoles(std::uint64_t first, std::span<const std::uint8_t> buffer);

    // Byte-range access within the image's size.
    void read(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
    void write(std::uint64_t offset, std::span<const std::uint8_t> buffer);

    // Reads the whole block map once (its holes skipped): every block it
    // names must lie past the header and the map and wholly inside the file,
    // else `damaged` (a file cut short, a map written over). A read of such a
    // block fails with `damaged` anyway; this tells before a guest is given
    // the disk. Nothing for a raw file.
    void verifyBlockMap() const;

    // Forces written data and map to stable storage.
    void flush();

    // Internal: made by create/open.
    struct Impl;
    explicit DiskImage(std::unique_ptr<Impl> impl);

private:
    friend class DiskImageStack;
    std::unique_ptr<Impl> impl_;
};

// Images stacked bottom first, presented as one disk. Reads fall through from
// the top layer to lower ones where an upper layer has no data for a block;
// writes go to the top layer only (copying a partly written block up first).
// The stack's size and block size are those of its top layer; all layers have
// the same block size. Lower layers must be read-only; the top may be either.
// The bottom layer of a stack of two or more may be a raw file (a raw
// template's disk under the overlays of the VMs made from it).
class DiskImageStack {
public:
    explicit DiskImageStack(std::shared_ptr<DiskImage> bottom);

    // Opens the files bottom first, all read-only except the top one when
    // `topWritable` is set; a raw bottom file below others is read as raw.
    static DiskImageStack open(const std::vector<std::filesystem::path>& bottomFirst, bool topWritable);

    // Puts an image on top of the stack. Fails with `mismatchedLayers` when its
    // block size differs or its file is already in the stack, and with
    // `invalidArgument` when the current top is writable (it would become a
    // lower layer that is still written).
    void stackOnTop(std::shared_ptr<DiskImage> image);

    // Creates a new, empty image file meant to go on top of this stack: same
    // block size, the stack's block count unless one is given. Returned opened
    // read-write; this stack itself is unchanged. Lower files are only read.
    std::shared_ptr<DiskImage> createOverlay(const std::filesystem::path& path,
                                             std::optional<std::uint64_t> blockCount = std::nullopt) const;

    const std::vector<std::shared_ptr<DiskImage>>& layers() const { return layers_; }
    const std::shared_ptr<DiskImage>& top() const { return layers_.back(); }
    bool isWritable() const { return top()->isWritable(); }

    std::uint32_t blockSize() const { return top()->blockSize(); }
    std::uint64_t blockCount() const { return top()->blockCount(); }
    std::uint64_t size() const { return top()->size(); }

    void readBlock(std::uint64_t block, std::span<std::uint8_t> buffer) const;
    // Consecutive whole blocks from `first` on, as readBlock reads them one
    // by one, with one read per run of neighbouring blocks of a layer.
    void readBlocks(std::uint64_t first, std::span<std::uint8_t> buffer) const;
    void writeBlock(std::uint64_t block, std::span<const std::uint8_t> buffer);
    void read(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
    void write(std::uint64_t offset, std::span<const std::uint8_t> buffer);
    void flush();

    // A piece of the disk's content: `length` bytes of the open file `fd`
    // (a layer's, valid while the stack lives) from `offset`, or zeros when
    // `fd` is -1.
    struct Run {
        int fd = -1;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    // Where the bytes of the consecutive whole blocks from `first` on lie,
    // in order: what readBlocks would read (the highest layer holding each
    // block, zeros where none does), neighbouring units of a file as one
    // run, so a reader can hand the files' bytes on without reading them
    // itself. Fails as readBlocks does, also where a layer's file ends
    // inside a block its map names.
    std::vector<Run> runs(std::uint64_t first, std::uint64_t count) const;

private:
    std::vector<std::shared_ptr<DiskImage>> layers_;
};

// Writes a new image at `destination` holding the contents of `source`: one of
// our images (a single file; its block size is kept) or a raw image (any
// other file; 4096-byte blocks when its length allows, else 512, the last
// block padded with zeros). Zero blocks are not stored. Fails when the
// destination exists. The image is written to a temporary file in the
// destination's folder, flushed to disk and renamed to the destination when
// complete, so the destination never holds a partial image; the temporary
// file is removed on failure.
void convertImageToASIF(const std::filesystem::path& source, const std::filesystem::path& destination);

// Test hooks: make the next create/open/setBlockCount calls fail.
namespace diskimage_testing {

// The call after `skip` further create/open/setBlockCount calls fails with
// `error` (once). A new injection replaces the previous one.
void failNextOperation(const DiskImageKitError& error, unsigned skip = 0);
// The same with DiskImageKitError::resourcesExhausted().
void injectResourceExhaustion(unsigned skip = 0);
// Removes a pending injection.
void clearInjectedFailure();
// How many times images of this process were forced to stable storage
// (DiskImage::flush of a read-write image) so far.
std::uint64_t storageFlushCount();

// Calls `observer` after each block a conversion writes into its new image,
// with the count written so far, on the converting thread; it may throw to
// fail the conversion there. Empty: no observer.
void setConversionObserver(std::function<void(std::uint64_t blocksWritten)> observer);

}  // namespace diskimage_testing

}  // namespace corvane::platform
