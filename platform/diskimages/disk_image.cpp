#include "platform/diskimages/disk_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <atomic>
#include <mutex>
#include <utility>

#include "platform/diskimages/disk_image_errors.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::platform {

// ---------------------------------------------------------------------------
// File format (all numbers little-endian). The file is a sequence of units of
// the image's block size. The first 4096 bytes are the header; the block map
// follows; data blocks (and maps moved by growing) are appended at the end of
// the file as they are needed.
//
//   0  magic "CORVASIF"        8 bytes
//   8  version                 u32 (1)
//  12  header size             u32 (4096)
//  16  block size              u32 (512 or 4096)
//  20  flags                   u32 (0)
//  24  block count             u64
//  32  fall-through blocks     u64 (blocks below which a stack reads lower layers)
//  40  map unit                u64 (first unit of the block map)
//  48  map capacity            u64 (entries in the block map)
//  56  reserved                u64 (0)
//  64  CRC-32 of bytes 0..63   u32
//
// Map entry i (u64) is 0 when block i holds no data, otherwise the unit that
// holds its data.
// ---------------------------------------------------------------------------

namespace detail {

std::string quoted(const std::filesystem::path& path) { return "\u201c" + path.filename().string() + "\u201d"; }

std::string systemText(int code) { return std::strerror(code); }

// A failure of the file system while working on `path`; the system's text is
// the failure reason.
DiskImageKitError fileError(int code, const std::filesystem::path& path, std::string_view action) {
    const std::string name = quoted(path);
    const auto failed = [code](DiskImageErrorCode kind, std::string description) {
        return DiskImageKitError(kind, std::move(description), Error::Details{systemText(code), std::nullopt, {}});
    };
    switch (code) {
    case ENOENT:
    case ENOTDIR:
        if (action == "created")
            return failed(DiskImageErrorCode::fileNotFound,
                          "The disk image " + name + " couldn't be created because its folder doesn't exist.");
        return failed(DiskImageErrorCode::fileNotFound,
                      "The disk image " + name + " couldn't be opened because there is no such file.");
    case EEXIST:
        return failed(DiskImageErrorCode::alreadyExists,
                      "The disk image " + name + " couldn't be created because a file with that name already exists.");
    case EACCES:
    case EPERM:
    case EROFS:
        return failed(DiskImageErrorCode::permissionDenied, "The disk image " + name + " couldn't be " +
                                                                std::string(action) +
                                                                " because you don't have permission to access it.");
    default:
        return failed(DiskImageErrorCode::ioFailure,
                      "The disk image " + name + " couldn't be " + std::string(action) + ": " + systemText(code) + ".");
    }
}

}  // namespace detail

using detail::fileError;
using detail::quoted;
using detail::systemText;

namespace {

constexpr std::array<char, 8> kMagic = {'C', 'O', 'R', 'V', 'A', 'S', 'I', 'F'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kHeaderSize = 4096;
constexpr std::size_t kHeaderFieldsSize = 64;
constexpr std::uint64_t kMaxImageBytes = std::uint64_t{1} << 50;  // 1 PiB
constexpr std::uint64_t kEntrySize = 8;

// The header's checksum is the standard CRC-32 (ISO-HDLC), which is zlib's.
std::uint32_t crc32(const std::uint8_t* data, std::size_t length) {
    return static_cast<std::uint32_t>(::crc32(0L, data, static_cast<uInt>(length)));
}

void putU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putU64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t getU32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
std::uint64_t getU64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool isSupportedBlockSize(std::uint32_t blockSize) { return blockSize == 512 || blockSize == 4096; }

std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

std::uint64_t mapUnitsFor(std::uint64_t entries, std::uint32_t blockSize) {
    return ceilDiv(entries * kEntrySize, blockSize);
}

// Compares the bytes with themselves one byte on (the library's vectorised
// memcmp) rather than byte by byte.
bool isAllZero(std::span<const std::uint8_t> bytes) {
    return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

DiskImageKitError damaged(const std::filesystem::path& path, std::string_view what) {
    return DiskImageKitError(DiskImageErrorCode::damaged, "The disk image " + quoted(path) + " is damaged: " + std::string(what) + ".");
}

DiskImageKitError outOfRange(const std::filesystem::path& path) {
    return DiskImageKitError(DiskImageErrorCode::outOfRange,
                             "The requested range lies beyond the end of the disk image " + quoted(path) + ".");
}

DiskImageKitError readOnly(const std::filesystem::path& path) {
    return DiskImageKitError(DiskImageErrorCode::readOnly, "The disk image " + quoted(path) + " is open read-only.");
}

void checkBlockCount(std::uint64_t blockCount, std::uint32_t blockSize, const std::filesystem::path& path) {
    if (blockCount > kMaxImageBytes / blockSize)
        throw DiskImageKitError(DiskImageErrorCode::invalidArgument,
                                "The disk image " + quoted(path) + " can't be larger than 1 PiB.");
}

// Reads exactly `length` bytes; a short read means the file ends early.
void preadAll(int fd, std::uint8_t* data, std::size_t length, std::uint64_t offset, const std::filesystem::path& path) {
    while (length > 0) {
        const ssize_t n = ::pread(fd, data, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fileError(errno, path, "read");
        }
        if (n == 0) throw damaged(path, "the file ends before its last block");
        data += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void pwriteAll(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t offset, const std::filesystem::path& path) {
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fileError(errno, path, "written");
        }
        data += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

// --- test hook ---------------------------------------------------------------

struct InjectedFailure {
    std::mutex mutex;
    std::optional<DiskImageKitError> error;
    unsigned skip = 0;
};

InjectedFailure& injected() {
    static InjectedFailure instance;
    return instance;
}

void consumeInjectedFailure() {
    auto& state = injected();
    std::lock_guard lock(state.mutex);
    if (!state.error) return;
    if (state.skip > 0) {
        --state.skip;
        return;
    }
    const DiskImageKitError error = *state.error;
    state.error.reset();
    throw error;
}

}  // namespace

// --- errors ------------------------------------------------------------------

DiskImageKitError::DiskImageKitError(DiskImageErrorCode code, std::string description, Details details)
    : DiskImageKitError(std::string(kDiskImageErrorDomain), static_cast<long>(code), std::move(description),
                        std::move(details)) {}

DiskImageKitError::DiskImageKitError(std::string domain, long code, std::string description, Details details)
    : Error(std::move(domain), code, std::move(description), std::move(details)) {}

DiskImageKitError DiskImageKitError::resourcesExhausted() {
    return DiskImageKitError(DiskImageErrorCode::resourcesExhausted,
                             "The disk image couldn't be attached because the system has run out of resources "
                             "(kIOReturnNoResources).");
}

// --- images ------------------------------------------------------------------

namespace {

struct ImageHeader {
    std::uint32_t blockSize = kDefaultDiskImageBlockSize;
    std::uint64_t blockCount = 0;
    std::uint64_t fallThroughBlocks = 0;
    std::uint64_t mapUnit = 0;
    std::uint64_t mapCapacity = 0;

    std::array<std::uint8_t, kHeaderSize> encode() const {
        std::array<std::uint8_t, kHeaderSize> bytes{};
        std::memcpy(bytes.data(), kMagic.data(), kMagic.size());
        putU32(bytes.data() + 8, kVersion);
        putU32(bytes.data() + 12, kHeaderSize);
        putU32(bytes.data() + 16, blockSize);
        putU32(bytes.data() + 20, 0);
        putU64(bytes.data() + 24, blockCount);
        putU64(bytes.data() + 32, fallThroughBlocks);
        putU64(bytes.data() + 40, mapUnit);
        putU64(bytes.data() + 48, mapCapacity);
        putU64(bytes.data() + 56, 0);
        putU32(bytes.data() + kHeaderFieldsSize, crc32(bytes.data(), kHeaderFieldsSize));
        return bytes;
    }

    std::uint64_t headerUnits() const { return kHeaderSize / blockSize; }
    std::uint64_t mapUnits() const { return mapUnitsFor(mapCapacity, blockSize); }
};

}  // namespace

struct DiskImage::Impl {
    std::filesystem::path path;
    DiskImageAccess access = DiskImageAccess::readOnly;
    UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
    ImageHeader header;
    std::uint64_t fileUnits = 0;  // file length in units; new blocks go here
    // A raw file, read-only: block n is at byte n × block size, and every
    // block holds data (a short last block reads padded with zeros).
    bool raw = false;
    std::uint64_t rawBytes = 0;
    mutable std::mutex mutex;

    // What the last nextDataBlock learned of the map: blocks [from, to) hold
    // no data, and block `to` does when `dataAtTo` (else the scan stopped
    // there, or `to` is the end). A reader walking the disk asks again at
    // every chunk; without this each question read a map written out with
    // zeros from there to its end once more. Forgotten on every change of
    // the map here; a read-only image also drops it when its file's length
    // changed, since a writer elsewhere appends every block it gives data.
    struct NextDataMemo {
        bool valid = false;
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        bool dataAtTo = false;
        off_t fileLength = 0;
    };
    mutable NextDataMemo nextData;

    void forgetNextDataLocked() { nextData.valid = false; }

    off_t fileLengthLocked() const {
        struct stat st {};
        return ::fstat(fd.get(), &st) == 0 ? st.st_size : -1;
    }

    std::uint64_t entryLocked(std::uint64_t block) const {
        std::uint8_t bytes[kEntrySize];
        preadAll(fd.get(), bytes, sizeof bytes, header.mapUnit * header.blockSize + block * kEntrySize, path);
        return getU64(bytes);
    }

    void setEntryLocked(std::uint64_t block, std::uint64_t unit) {
        std::uint8_t bytes[kEntrySize];
        putU64(bytes, unit);
        pwriteAll(fd.get(), bytes, sizeof bytes, header.mapUnit * header.blockSize + block * kEntrySize, path);
    }

    // Sets the map entries of blocks [first, end) to "no data", writing only
    // the chunks that hold another value.
    void clearEntriesLocked(std::uint64_t first, std::uint64_t end) {
        const std::uint32_t bs = header.blockSize;
        const std::uint64_t chunkEntries = std::max<std::uint64_t>(bs / kEntrySize, 8192);
        std::vector<std::uint8_t> chunk;
        for (; first < end; first += chunkEntries) {
            const std::uint64_t count = std::min(chunkEntries, end - first);
            chunk.assign(count * kEntrySize, 0);
            const std::uint64_t offset = header.mapUnit * bs + first * kEntrySize;
            preadAll(fd.get(), chunk.data(), chunk.size(), offset, path);
            if (isAllZero(chunk)) continue;
            std::fill(chunk.begin(), chunk.end(), 0);
            pwriteAll(fd.get(), chunk.data(), chunk.size(), offset, path);
        }
    }

    // The unit holding the block's data, checked against the file's layout.
    std::optional<std::uint64_t> dataUnitLocked(std::uint64_t block) const {
        if (block >= header.blockCount) return std::nullopt;
        if (raw) return block;
        const std::uint64_t unit = entryLocked(block);
        if (unit == 0) return std::nullopt;
        const std::uint64_t mapEnd = header.mapUnit + header.mapUnits();
        if (unit < header.headerUnits() || (unit >= header.mapUnit && unit < mapEnd))
            throw damaged(path, "its block map points into the header or the map");
        if (unit >= fileUnits) refreshFileUnitsLocked();
        if (unit >= fileUnits) throw damaged(path, "its block map points past the end of the file");
        return unit;
    }

    // A read-only image may be growing under a writer elsewhere.
    void refreshFileUnitsLocked() const {
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0)
            const_cast<Impl*>(this)->fileUnits = ceilDiv(static_cast<std::uint64_t>(st.st_size), header.blockSize);
    }

    void writeHeaderLocked() {
        const auto bytes = header.encode();
        pwriteAll(fd.get(), bytes.data(), bytes.size(), 0, path);
    }

    // The units holding blocks [first, first + count) of this layer (none
    // for a block without data, or past the layer's end), the map read in
    // one go and each entry checked as dataUnitLocked checks one.
    std::vector<std::optional<std::uint64_t>> dataUnitsLocked(std::uint64_t first, std::uint64_t count) const {
        std::vector<std::optional<std::uint64_t>> units(count);
        if (first >= header.blockCount) return units;
        const std::uint64_t within = std::min(count, header.blockCount - first);
        if (raw) {
            for (std::uint64_t i = 0; i < within; ++i) units[i] = first + i;
            return units;
        }
        std::vector<std::uint8_t> bytes(within * kEntrySize);
        preadAll(fd.get(), bytes.data(), bytes.size(), header.mapUnit * header.blockSize + first * kEntrySize, path);
        const std::uint64_t mapEnd = header.mapUnit + header.mapUnits();
        for (std::uint64_t i = 0; i < within; ++i) {
            const std::uint64_t unit = getU64(bytes.data() + i * kEntrySize);
            if (unit == 0) continue;
            if (unit < header.headerUnits() || (unit >= header.mapUnit && unit < mapEnd))
                throw damaged(path, "its block map points into the header or the map");
            if (unit >= fileUnits) refreshFileUnitsLocked();
            if (unit >= fileUnits) throw damaged(path, "its block map points past the end of the file");
            units[i] = unit;
        }
        return units;
    }

    // Reads `count` blocks held in consecutive units from `unit` on into
    // `to`, in one call (a raw file's short last block padded with zeros).
    void readUnitsLocked(std::uint64_t unit, std::uint64_t count, std::uint8_t* to) const {
        const std::uint64_t start = unit * header.blockSize;
        const std::uint64_t length = count * header.blockSize;
        if (!raw) return preadAll(fd.get(), to, static_cast<std::size_t>(length), start, path);
        const std::uint64_t present = std::min(length, rawBytes > start ? rawBytes - start : 0);
        if (present > 0) preadAll(fd.get(), to, static_cast<std::size_t>(present), start, path);
        std::memset(to + present, 0, static_cast<std::size_t>(length - present));
    }

    bool readOwnBlockLocked(std::uint64_t block, std::span<std::uint8_t> buffer) const {
        const auto unit = dataUnitLocked(block);
        if (!unit) return false;
        if (raw) {
            const std::uint64_t start = *unit * header.blockSize;
            const std::size_t present =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), rawBytes - start));
            preadAll(fd.get(), buffer.data(), present, start, path);
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(present), buffer.end(), 0);
            return true;
        }
        preadAll(fd.get(), buffer.data(), buffer.size(), *unit * header.blockSize, path);
        return true;
    }

    // Calls `visit` with each block from `first` on whose map entry names
    // data, in increasing order, while it answers true. The map is a hole
    // where no entry was ever written: skipped unread, so a large, mostly
    // empty disk costs what its data costs.
    // Only blocks before `end` (at most the block count) are looked at.
    template <class Visit>
    void scanMapLocked(std::uint64_t first, std::uint64_t end, const Visit& visit) const {
        const std::uint32_t bs = header.blockSize;
        const std::uint64_t chunkEntries = 8192;
        std::vector<std::uint8_t> chunk;
        const std::uint64_t mapStart = header.mapUnit * bs;
        end = std::min(end, header.blockCount);
        while (first < end) {
            const off_t data = ::lseek(fd.get(), static_cast<off_t>(mapStart + first * kEntrySize), SEEK_DATA);
            if (data < 0 && errno == ENXIO) return;
            if (data > 0) {
                const std::uint64_t entry = (static_cast<std::uint64_t>(data) - mapStart) / kEntrySize;
                if (entry >= end) return;
                first = std::max(first, entry);
            }
            const std::uint64_t count = std::min(chunkEntries, end - first);
            chunk.assign(count * kEntrySize, 0);
            preadAll(fd.get(), chunk.data(), chunk.size(), mapStart + first * kEntrySize, path);
            for (std::uint64_t i = 0; i < count; ++i)
                if (getU64(chunk.data() + i * kEntrySize) != 0 && !visit(first + i)) return;
            first += count;
        }
    }

    void checkBuffer(std::size_t length) const {
        if (length != header.blockSize)
            throw DiskImageKitError(DiskImageErrorCode::invalidArgument,
                                    "A block of the disk image " + quoted(path) + " is " +
                                        std::to_string(header.blockSize) + " bytes long.");
    }

    void checkRange(std::uint64_t offset, std::uint64_t length) const {
        const std::uint64_t size = header.blockCount * header.blockSize;
        if (offset > size || length > size - offset) throw outOfRange(path);
    }

    void writeBlock(std::uint64_t block, std::span<const std::uint8_t> buffer) {
        checkBuffer(buffer.size());
        std::lock_guard lock(mutex);
        if (access != DiskImageAccess::readWrite) throw readOnly(path);
        if (block >= header.blockCount) throw outOfRange(path);
        forgetNextDataLocked();
        if (const auto unit = dataUnitLocked(block)) {
            pwriteAll(fd.get(), buffer.data(), buffer.size(), *unit * header.blockSize, path);
            return;
        }
        // Data first, then the map entry: a crash in between only leaks the block.
        const std::uint64_t unit = fileUnits;
        pwriteAll(fd.get(), buffer.data(), buffer.size(), unit * header.blockSize, path);
        fileUnits = unit + 1;
        setEntryLocked(block, unit);
    }

    // Whole blocks from `first` on: blocks that hold data are overwritten
    // where they lie, the others are given consecutive units at the file's
    // end; each run of neighbouring units is one write, and the new map
    // entries of a run one more (data first, then the map: a crash in
    // between only leaks blocks). With `keepHoles`, an all-zero block
    // without data is left so. The map of the range is read once.
    void writeBlocks(std::uint64_t first, std::span<const std::uint8_t> buffer, bool keepHoles) {
        const std::uint32_t bs = header.blockSize;
        if (buffer.size() % bs != 0)
            throw DiskImageKitError(DiskImageErrorCode::invalidArgument,
                                    "Blocks of the disk image " + quoted(path) + " are " + std::to_string(bs) +
                                        " bytes long.");
        const std::uint64_t count = buffer.size() / bs;
        std::lock_guard lock(mutex);
        if (access != DiskImageAccess::readWrite) throw readOnly(path);
        if (first > header.blockCount || count > header.blockCount - first) throw outOfRange(path);
        forgetNextDataLocked();
        const auto units = dataUnitsLocked(first, count);
        const auto staysHole = [&](std::uint64_t i) {
            return keepHoles && !units[i] && isAllZero(buffer.subspan(static_cast<std::size_t>(i * bs), bs));
        };
        for (std::uint64_t i = 0; i < count;) {
            std::uint64_t end = i + 1;
            if (units[i]) {
                while (end < count && units[end] && *units[end] == *units[end - 1] + 1) ++end;
                pwriteAll(fd.get(), buffer.data() + i * bs, static_cast<std::size_t>((end - i) * bs), *units[i] * bs,
                          path);
            } else if (!staysHole(i)) {
                while (end < count && !units[end] && !staysHole(end)) ++end;
                const std::uint64_t unit = fileUnits;
                pwriteAll(fd.get(), buffer.data() + i * bs, static_cast<std::size_t>((end - i) * bs), unit * bs, path);
                fileUnits = unit + (end - i);
                std::vector<std::uint8_t> entries((end - i) * kEntrySize);
                for (std::uint64_t k = 0; k < end - i; ++k) putU64(entries.data() + k * kEntrySize, unit + k);
                pwriteAll(fd.get(), entries.data(), entries.size(), header.mapUnit * bs + (first + i) * kEntrySize,
                          path);
            }
            i = end;
        }
    }
};

DiskImage::DiskImage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DiskImage::~DiskImage() = default;

std::shared_ptr<DiskImage> DiskImage::create(const std::filesystem::path& path, std::uint64_t blockCount,
                                             std::uint32_t blockSize) {
    consumeInjectedFailure();
    if (!isSupportedBlockSize(blockSize))
        throw DiskImageKitError(DiskImageErrorCode::unsupportedBlockSize,
                                "Disk images have blocks of 512 or 4096 bytes, not " + std::to_string(blockSize) + ".");
    checkBlockCount(blockCount, blockSize, path);

    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) throw fileError(errno, path, "created");

    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->access = DiskImageAccess::readWrite;
    try {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) throw fileError(errno, path, "created");
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw fileError(errno, path, "created");
        impl->device = st.st_dev;
        impl->inode = st.st_ino;

        ImageHeader& header = impl->header;
        header.blockSize = blockSize;
        header.blockCount = blockCount;
        header.fallThroughBlocks = blockCount;
        header.mapUnit = header.headerUnits();
        header.mapCapacity = blockCount;
        impl->fileUnits = header.mapUnit + header.mapUnits();
        // The map is a hole until entries are written, so the file stays sparse.
        if (::ftruncate(fd.get(), static_cast<off_t>(impl->fileUnits * blockSize)) != 0)
            throw fileError(errno, path, "created");
        impl->fd = std::move(fd);
        impl->writeHeaderLocked();
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    return std::make_shared<DiskImage>(std::move(impl));
}

std::shared_ptr<DiskImage> DiskImage::open(const std::filesystem::path& path, DiskImageAccess access) {
    consumeInjectedFailure();
    const bool writable = access == DiskImageAccess::readWrite;
    UniqueFd fd(::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    if (!fd) throw fileError(errno, path, "opened");

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw fileError(errno, path, "opened");
    if (!S_ISREG(st.st_mode))
        throw DiskImageKitError(DiskImageErrorCode::notAnImage, "The file " + quoted(path) + " isn't a Corvane disk image.");
    if (writable && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw DiskImageKitError(DiskImageErrorCode::busy,
                                    "The disk image " + quoted(path) +
                                        " is in use by another program. Stop the VM that uses it, then try again.");
        throw fileError(errno, path, "opened");
    }

    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    std::array<std::uint8_t, kHeaderFieldsSize + 4> bytes{};
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, bytes.size()));
    if (wanted > 0) preadAll(fd.get(), bytes.data(), wanted, 0, path);
    if (wanted < kMagic.size() || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0)
        throw DiskImageKitError(DiskImageErrorCode::notAnImage, "The file " + quoted(path) + " isn't a Corvane disk image.");
    if (wanted < bytes.size() || fileSize < kHeaderSize) throw damaged(path, "its header is truncated");
    if (getU32(bytes.data() + kHeaderFieldsSize) != crc32(bytes.data(), kHeaderFieldsSize))
        throw damaged(path, "its header checksum doesn't match");

    const std::uint32_t version = getU32(bytes.data() + 8);
    if (version > kVersion)
        throw DiskImageKitError(DiskImageErrorCode::unsupportedVersion,
                                "The disk image " + quoted(path) + " was made by a newer version of Corvane.",
                                Error::Details{std::nullopt, "Update Corvane, then try again.", {}});
    if (version == 0) throw damaged(path, "its header has no version");
    if (getU32(bytes.data() + 12) != kHeaderSize) throw damaged(path, "its header size is wrong");

    ImageHeader header;
    header.blockSize = getU32(bytes.data() + 16);
    header.blockCount = getU64(bytes.data() + 24);
    header.fallThroughBlocks = getU64(bytes.data() + 32);
    header.mapUnit = getU64(bytes.data() + 40);
    header.mapCapacity = getU64(bytes.data() + 48);
    if (!isSupportedBlockSize(header.blockSize)) throw damaged(path, "its block size is not 512 or 4096 bytes");
    if (header.blockCount > kMaxImageBytes / header.blockSize || header.mapCapacity > kMaxImageBytes / header.blockSize)
        throw damaged(path, "its block count is out of range");
    if (header.blockCount > header.mapCapacity) throw damaged(path, "its block map is too small");
    if (header.fallThroughBlocks > header.blockCount) throw damaged(path, "its layer bounds are out of range");
    const std::uint64_t fileUnits = ceilDiv(fileSize, header.blockSize);
    // The whole map must lie in the file, so that reading an entry never runs short.
    if (header.mapUnit < header.headerUnits() || header.mapUnit > fileSize / header.blockSize ||
        header.mapCapacity * kEntrySize > fileSize - header.mapUnit * header.blockSize)
        throw damaged(path, "its block map lies outside the file");

    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->access = access;
    impl->fd = std::move(fd);
    impl->device = st.st_dev;
    impl->inode = st.st_ino;
    impl->header = header;
    impl->fileUnits = fileUnits;
    return std::make_shared<DiskImage>(std::move(impl));
}

std::shared_ptr<DiskImage> DiskImage::openRaw(const std::filesystem::path& path) {
    consumeInjectedFailure();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw fileError(errno, path, "opened");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw fileError(errno, path, "opened");
    if (!S_ISREG(st.st_mode))
        throw DiskImageKitError(DiskImageErrorCode::notAnImage, "The file " + quoted(path) + " isn't a disk image.");
    const auto bytes = static_cast<std::uint64_t>(st.st_size);
    // The block size a conversion of the file would take.
    const std::uint32_t blockSize = bytes % 4096 == 0 || bytes % 512 != 0 ? 4096 : 512;

    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->access = DiskImageAccess::readOnly;
    impl->fd = std::move(fd);
    impl->device = st.st_dev;
    impl->inode = st.st_ino;
    impl->raw = true;
    impl->rawBytes = bytes;
    impl->header.blockSize = blockSize;
    impl->header.blockCount = ceilDiv(bytes, blockSize);
    impl->header.fallThroughBlocks = impl->header.blockCount;
    impl->header.mapCapacity = impl->header.blockCount;
    impl->fileUnits = impl->header.blockCount;
    return std::make_shared<DiskImage>(std::move(impl));
}

std::shared_ptr<DiskImage> DiskImage::openLayer(const std::filesystem::path& path, DiskImageAccess access,
                                                bool bottom) {
    if (bottom && access == DiskImageAccess::readOnly && !looksLikeDiskImage(path)) return openRaw(path);
    return open(path, access);
}

bool DiskImage::looksLikeDiskImage(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::array<char, kMagic.size()> bytes{};
    const ssize_t n = ::pread(fd.get(), bytes.data(), bytes.size(), 0);
    return n == static_cast<ssize_t>(bytes.size()) && bytes == kMagic;
}

const std::filesystem::path& DiskImage::path() const { return impl_->path; }
DiskImageAccess DiskImage::access() const { return impl_->access; }
std::uint32_t DiskImage::blockSize() const { return impl_->header.blockSize; }

std::uint64_t DiskImage::blockCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->header.blockCount;
}

std::uint64_t DiskImage::size() const { return blockCount() * blockSize(); }

void DiskImage::setBlockCount(std::uint64_t blockCount) {
    consumeInjectedFailure();
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    if (d.access != DiskImageAccess::readWrite) throw readOnly(d.path);
    ImageHeader& header = d.header;
    checkBlockCount(blockCount, header.blockSize, d.path);
    d.forgetNextDataLocked();
    const std::uint32_t bs = header.blockSize;
    const std::uint64_t chunkEntries = std::max<std::uint64_t>(bs / kEntrySize, 8192);
    std::vector<std::uint8_t> chunk;

    if (blockCount < header.blockCount) {
        // Forget the blocks cut off, so that growing again shows zeros there.
        d.clearEntriesLocked(blockCount, header.blockCount);
        header.blockCount = blockCount;
        header.fallThroughBlocks = std::min(header.fallThroughBlocks, blockCount);
        d.writeHeaderLocked();
        return;
    }

    if (blockCount > header.mapCapacity) {
        // Move the map to the end of the file with room for the new count. The
        // new map is complete on disk before the header points to it.
        ImageHeader moved = header;
        moved.mapUnit = d.fileUnits;
        moved.mapCapacity = blockCount;
        const std::uint64_t newFileUnits = moved.mapUnit + moved.mapUnits();
        if (::ftruncate(d.fd.get(), static_cast<off_t>(newFileUnits * bs)) != 0) throw fileError(errno, d.path, "resized");
        for (std::uint64_t first = 0; first < header.blockCount; first += chunkEntries) {
            const std::uint64_t count = std::min(chunkEntries, header.blockCount - first);
            chunk.assign(count * kEntrySize, 0);
            preadAll(d.fd.get(), chunk.data(), chunk.size(), header.mapUnit * bs + first * kEntrySize, d.path);
            if (isAllZero(chunk)) continue;
            pwriteAll(d.fd.get(), chunk.data(), chunk.size(), moved.mapUnit * bs + first * kEntrySize, d.path);
        }
        if (::fdatasync(d.fd.get()) != 0) throw fileError(errno, d.path, "resized");
        d.fileUnits = newFileUnits;
        header.mapUnit = moved.mapUnit;
        header.mapCapacity = moved.mapCapacity;
    } else {
        // The map's room past the end should hold zeros, but a file this
        // layer did not write (or a damaged one) may still name blocks
        // there; they are never read before growing, so they are cleared
        // now, before the header makes them part of the disk.
        d.clearEntriesLocked(header.blockCount, blockCount);
    }
    header.blockCount = blockCount;
    d.writeHeaderLocked();
}

bool DiskImage::isBlockAllocated(std::uint64_t block) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->dataUnitLocked(block).has_value();
}

void DiskImage::forEachAllocatedBlock(const std::function<void(std::uint64_t block)>& visit) const {
    const Impl& d = *impl_;
    if (d.raw) {
        // A raw file has no map: every block holds data.
        for (std::uint64_t block = 0; block < d.header.blockCount; ++block) visit(block);
        return;
    }
    std::vector<std::uint64_t> found;
    {
        std::lock_guard lock(d.mutex);
        d.scanMapLocked(0, d.header.blockCount, [&](std::uint64_t block) {
            found.push_back(block);
            return true;
        });
    }
    // Visited without the lock, so the visitor may read the image.
    for (const std::uint64_t block : found) visit(block);
}

std::optional<std::uint64_t> DiskImage::nextDataBlock(std::uint64_t from) const {
    return nextDataBlock(from, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::uint64_t> DiskImage::nextDataBlock(std::uint64_t from, std::uint64_t before) const {
    const Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    const std::uint64_t end = std::min(before, d.header.blockCount);
    if (from >= end) return std::nullopt;
    if (d.raw) {
        // Where the file system holds no data, the raw file reads zeros.
        const off_t data = ::lseek(d.fd.get(), static_cast<off_t>(from * d.header.blockSize), SEEK_DATA);
        if (data < 0) return errno == ENXIO ? std::nullopt : std::optional<std::uint64_t>(from);
        const std::uint64_t block = std::max(static_cast<std::uint64_t>(data) / d.header.blockSize, from);
        return block < end ? std::optional<std::uint64_t>(block) : std::nullopt;
    }
    Impl::NextDataMemo& memo = d.nextData;
    if (memo.valid && d.access == DiskImageAccess::readOnly && d.fileLengthLocked() != memo.fileLength)
        memo.valid = false;
    std::uint64_t start = from;
    if (memo.valid && memo.from <= from && from <= memo.to) {
        if (memo.dataAtTo) return memo.to < end ? std::optional<std::uint64_t>(memo.to) : std::nullopt;
        if (end <= memo.to) return std::nullopt;
        start = memo.to;  // known empty up to here
    } else {
        memo = {true, from, from, false, d.access == DiskImageAccess::readOnly ? d.fileLengthLocked() : 0};
    }
    std::optional<std::uint64_t> next;
    try {
        d.scanMapLocked(start, end, [&](std::uint64_t block) {
            next = block;
            return false;
        });
    } catch (...) {
        memo.valid = false;
        throw;
    }
    memo.to = next.value_or(end);
    memo.dataAtTo = next.has_value();
    return next;
}

std::uint64_t DiskImage::allocatedBlockCount() const {
    std::uint64_t allocated = 0;
    forEachAllocatedBlock([&](std::uint64_t) { ++allocated; });
    return allocated;
}

void DiskImage::readBlock(std::uint64_t block, std::span<std::uint8_t> buffer) const {
    impl_->checkBuffer(buffer.size());
    std::lock_guard lock(impl_->mutex);
    if (block >= impl_->header.blockCount) throw outOfRange(impl_->path);
    if (!impl_->readOwnBlockLocked(block, buffer)) std::fill(buffer.begin(), buffer.end(), 0);
}

void DiskImage::writeBlock(std::uint64_t block, std::span<const std::uint8_t> buffer) {
    impl_->writeBlock(block, buffer);
}

void DiskImage::writeBlocks(std::uint64_t first, std::span<const std::uint8_t> buffer) {
    impl_->writeBlocks(first, buffer, false);
}

void DiskImage::writeBlocksKeepingHoles(std::uint64_t first, std::span<const std::uint8_t> buffer) {
    impl_->writeBlocks(first, buffer, true);
}

namespace {

// Byte ranges over whole-block reads and writes.
template <typename ReadBlock>
void readRange(std::uint32_t bs, std::uint64_t offset, std::span<std::uint8_t> buffer, ReadBlock readBlock) {
    std::vector<std::uint8_t> scratch(bs);
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::uint64_t position = offset + done;
        const std::uint64_t block = position / bs;
        const std::size_t within = static_cast<std::size_t>(position % bs);
        const std::size_t length = std::min<std::size_t>(bs - within, buffer.size() - done);
        if (within == 0 && length == bs) {
            readBlock(block, buffer.subspan(done, bs));
        } else {
            readBlock(block, std::span<std::uint8_t>(scratch));
            std::memcpy(buffer.data() + done, scratch.data() + within, length);
        }
        done += length;
    }
}

template <typename ReadBlock, typename WriteBlock>
void writeRange(std::uint32_t bs, std::uint64_t offset, std::span<const std::uint8_t> buffer, ReadBlock readBlock,
                WriteBlock writeBlock) {
    std::vector<std::uint8_t> scratch(bs);
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::uint64_t position = offset + done;
        const std::uint64_t block = position / bs;
        const std::size_t within = static_cast<std::size_t>(position % bs);
        const std::size_t length = std::min<std::size_t>(bs - within, buffer.size() - done);
        if (within == 0 && length == bs) {
            writeBlock(block, buffer.subspan(done, bs));
        } else {
            readBlock(block, std::span<std::uint8_t>(scratch));
            std::memcpy(scratch.data() + within, buffer.data() + done, length);
            writeBlock(block, std::span<const std::uint8_t>(scratch));
        }
        done += length;
    }
}

}  // namespace

void DiskImage::read(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->checkRange(offset, buffer.size());
    }
    readRange(blockSize(), offset, buffer, [this](std::uint64_t b, std::span<std::uint8_t> out) { readBlock(b, out); });
}

void DiskImage::write(std::uint64_t offset, std::span<const std::uint8_t> buffer) {
    if (!isWritable()) throw readOnly(impl_->path);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->checkRange(offset, buffer.size());
    }
    writeRange(
        blockSize(), offset, buffer, [this](std::uint64_t b, std::span<std::uint8_t> out) { readBlock(b, out); },
        [this](std::uint64_t b, std::span<const std::uint8_t> in) { writeBlock(b, in); });
}

void DiskImage::verifyBlockMap() const {
    const Impl& d = *impl_;
    if (d.raw) return;
    std::lock_guard lock(d.mutex);
    struct stat st {};
    if (::fstat(d.fd.get(), &st) != 0) throw fileError(errno, d.path, "read");
    const std::uint32_t bs = d.header.blockSize;
    // Only whole units hold a block: a file cut in the middle of one has lost
    // the rest of it.
    const std::uint64_t wholeUnits = static_cast<std::uint64_t>(st.st_size) / bs;
    const std::uint64_t mapEnd = d.header.mapUnit + d.header.mapUnits();
    const std::uint64_t first = d.header.mapUnit * bs, end = first + d.header.blockCount * kEntrySize;
    std::vector<std::uint8_t> chunk(std::size_t(1) << 20);
    for (std::uint64_t at = first; at < end;) {
        // The parts of the map never written are holes: skipped unread.
        const off_t data = ::lseek(d.fd.get(), static_cast<off_t>(at), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) return;
            if (errno != EINVAL) throw fileError(errno, d.path, "read");
        } else if (static_cast<std::uint64_t>(data) > at) {
            // From an entry's start: the hole ends on a page, entries are 8 bytes.
            at = static_cast<std::uint64_t>(data) - (static_cast<std::uint64_t>(data) - first) % kEntrySize;
            if (at >= end) return;
        }
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - at));
        preadAll(d.fd.get(), chunk.data(), length, at, d.path);
        for (std::size_t i = 0; i + kEntrySize <= length; i += kEntrySize) {
            const std::uint64_t unit = getU64(chunk.data() + i);
            if (unit == 0) continue;
            if (unit < d.header.headerUnits() || (unit >= d.header.mapUnit && unit < mapEnd))
                throw damaged(d.path, "its block map points into the header or the map");
            if (unit >= wholeUnits) throw damaged(d.path, "the file ends before blocks its map names (it was cut short)");
        }
        at += length;
    }
}

namespace {
std::atomic<std::uint64_t> storageFlushes{0};
}  // namespace

void DiskImage::flush() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->access != DiskImageAccess::readWrite) return;
    storageFlushes.fetch_add(1, std::memory_order_relaxed);
    if (::fsync(impl_->fd.get()) != 0) throw fileError(errno, impl_->path, "written");
}

// --- stacks ------------------------------------------------------------------

DiskImageStack::DiskImageStack(std::shared_ptr<DiskImage> bottom) {
    if (!bottom) throw DiskImageKitError(DiskImageErrorCode::invalidArgument, "A disk image stack needs at least one layer.");
    layers_.push_back(std::move(bottom));
}

DiskImageStack DiskImageStack::open(const std::vector<std::filesystem::path>& bottomFirst, bool topWritable) {
    if (bottomFirst.empty())
        throw DiskImageKitError(DiskImageErrorCode::invalidArgument, "A disk image stack needs at least one layer.");
    auto accessOf = [&](std::size_t i) {
        return topWritable && i + 1 == bottomFirst.size() ? DiskImageAccess::readWrite : DiskImageAccess::readOnly;
    };
    DiskImageStack stack(DiskImage::openLayer(bottomFirst.front(), accessOf(0), bottomFirst.size() > 1));
    for (std::size_t i = 1; i < bottomFirst.size(); ++i) stack.stackOnTop(DiskImage::open(bottomFirst[i], accessOf(i)));
    return stack;
}

void DiskImageStack::stackOnTop(std::shared_ptr<DiskImage> image) {
    if (!image) throw DiskImageKitError(DiskImageErrorCode::invalidArgument, "There is no disk image to stack.");
    if (top()->isWritable())
        throw DiskImageKitError(DiskImageErrorCode::invalidArgument,
                                "The disk image " + quoted(top()->path()) +
                                    " is open for writing and can't become a lower layer of a stack.");
    if (image->blockSize() != blockSize())
        throw DiskImageKitError(DiskImageErrorCode::mismatchedLayers,
                                "The disk image " + quoted(image->path()) + " has " + std::to_string(image->blockSize()) +
                                    "-byte blocks and can't be stacked on images with " + std::to_string(blockSize()) +
                                    "-byte blocks.");
    for (const auto& layer : layers_)
        if (layer->impl_->device == image->impl_->device && layer->impl_->inode == image->impl_->inode)
            throw DiskImageKitError(DiskImageErrorCode::mismatchedLayers,
                                    "The disk image " + quoted(image->path()) + " is already a layer of this stack.");
    layers_.push_back(std::move(image));
}

std::shared_ptr<DiskImage> DiskImageStack::createOverlay(const std::filesystem::path& path,
                                                         std::optional<std::uint64_t> blockCount) const {
    return DiskImage::create(path, blockCount.value_or(this->blockCount()), blockSize());
}

void DiskImageStack::readBlock(std::uint64_t block, std::span<std::uint8_t> buffer) const {
    top()->impl_->checkBuffer(buffer.size());
    if (block >= blockCount()) throw outOfRange(top()->path());
    for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) {
        const DiskImage::Impl& d = *(*layer)->impl_;
        std::lock_guard lock(d.mutex);
        if (d.readOwnBlockLocked(block, buffer)) return;
        // Above this bound the layer shows its own zeros, not what lies below.
        if (block >= d.header.fallThroughBlocks) break;
    }
    std::fill(buffer.begin(), buffer.end(), 0);
}

void DiskImageStack::readBlocks(std::uint64_t first, std::span<std::uint8_t> buffer) const {
    const std::uint32_t bs = blockSize();
    if (buffer.size() % bs != 0)
        throw DiskImageKitError(DiskImageErrorCode::invalidArgument,
                                "Blocks of the disk image " + quoted(top()->path()) + " are " + std::to_string(bs) +
                                    " bytes long.");
    const std::uint64_t count = buffer.size() / bs;
    if (first > blockCount() || count > blockCount() - first) throw outOfRange(top()->path());
    // Each block from the highest layer that holds it, as readBlock finds
    // it; a layer's neighbouring units in one read.
    std::vector<bool> done(count, false);
    for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) {
        const DiskImage::Impl& d = *(*layer)->impl_;
        std::lock_guard lock(d.mutex);
        const auto units = d.dataUnitsLocked(first, count);
        for (std::uint64_t i = 0; i < count;) {
            if (done[i] || !units[i]) {
                ++i;
                continue;
            }
            std::uint64_t end = i + 1;
            while (end < count && !done[end] && units[end] && *units[end] == *units[end - 1] + 1) ++end;
            d.readUnitsLocked(*units[i], end - i, buffer.data() + i * bs);
            for (std::uint64_t k = i; k < end; ++k) done[k] = true;
            i = end;
        }
        // Above this bound the layer shows its own zeros, not what lies below.
        for (std::uint64_t i = 0; i < count; ++i)
            if (!done[i] && first + i >= d.header.fallThroughBlocks) {
                std::memset(buffer.data() + i * bs, 0, bs);
                done[i] = true;
            }
    }
    for (std::uint64_t i = 0; i < count; ++i)
        if (!done[i]) std::memset(buffer.data() + i * bs, 0, bs);
}

std::vector<DiskImageStack::Run> DiskImageStack::runs(std::uint64_t first, std::uint64_t count) const {
    const std::uint32_t bs = blockSize();
    if (first > blockCount() || count > blockCount() - first) throw outOfRange(top()->path());
    // Where each block's bytes are: the highest layer holding it, as
    // readBlocks finds it (no source: zeros).
    struct Source {
        const DiskImage::Impl* layer = nullptr;
        std::uint64_t unit = 0;
    };
    std::vector<Source> sources(count);
    std::vector<bool> done(count, false);
    for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) {
        const DiskImage::Impl& d = *(*layer)->impl_;
        std::lock_guard lock(d.mutex);
        const auto units = d.dataUnitsLocked(first, count);
        // Only whole units hold a block: a file that ends inside one has lost
        // the rest of it (a raw file's short last block is padded instead).
        struct stat st {};
        if (::fstat(d.fd.get(), &st) != 0) throw fileError(errno, d.path, "read");
        const std::uint64_t wholeUnits = static_cast<std::uint64_t>(st.st_size) / bs;
        for (std::uint64_t i = 0; i < count; ++i) {
            if (done[i]) continue;
            if (units[i]) {
                if (!d.raw && *units[i] >= wholeUnits) throw damaged(d.path, "the file ends before its last block");
                sources[i] = {&d, *units[i]};
                done[i] = true;
            } else if (first + i >= d.header.fallThroughBlocks) {
                done[i] = true;  // above this bound the layer shows its own zeros
            }
        }
    }
    std::vector<Run> runs;
    const auto add = [&](int fd, std::uint64_t offset, std::uint64_t length) {
        if (length == 0) return;
        if (!runs.empty() && runs.back().fd == fd && (fd < 0 || runs.back().offset + runs.back().length == offset)) {
            runs.back().length += length;
        } else {
            runs.push_back({fd, offset, length});
        }
    };
    for (std::uint64_t i = 0; i < count; ++i) {
        const Source& source = sources[i];
        if (!source.layer) {
            add(-1, 0, bs);
            continue;
        }
        const std::uint64_t start = source.unit * bs;
        // A raw file's short last block: what the file has, then zeros.
        const std::uint64_t present =
            source.layer->raw ? std::min<std::uint64_t>(bs, source.layer->rawBytes > start ? source.layer->rawBytes - start : 0)
                              : bs;
        add(source.layer->fd.get(), start, present);
        add(-1, 0, bs - present);
    }
    return runs;
}

void DiskImageStack::writeBlock(std::uint64_t block, std::span<const std::uint8_t> buffer) {
    if (!isWritable()) throw readOnly(top()->path());
    top()->writeBlock(block, buffer);
}

void DiskImageStack::read(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    {
        std::lock_guard lock(top()->impl_->mutex);
        top()->impl_->checkRange(offset, buffer.size());
    }
    const auto byBlock = [this](std::uint64_t b, std::span<std::uint8_t> out) { readBlock(b, out); };
    const std::uint32_t bs = blockSize();
    // The parts of blocks at either end block by block; the whole blocks
    // between them as runs, with one map read per layer and one file read
    // per run of neighbouring units (a boot loader reads its kernel in one
    // request of tens of MiB: block by block that was two reads a block).
    const std::size_t head = std::min<std::size_t>(buffer.size(), (bs - offset % bs) % bs);
    if (head > 0) readRange(bs, offset, buffer.first(head), byBlock);
    const std::size_t whole = (buffer.size() - head) / bs * bs;
    // At most this many blocks' map entries in memory at a time.
    constexpr std::size_t kRunBlocks = 8192;
    for (std::size_t done = 0; done < whole;) {
        const std::size_t length = std::min<std::size_t>(whole - done, kRunBlocks * bs);
        readBlocks((offset + head + done) / bs, buffer.subspan(head + done, length));
        done += length;
    }
    if (head + whole < buffer.size())
        readRange(bs, offset + head + whole, buffer.subspan(head + whole), byBlock);
}

void DiskImageStack::write(std::uint64_t offset, std::span<const std::uint8_t> buffer) {
    if (!isWritable()) throw readOnly(top()->path());
    {
        std::lock_guard lock(top()->impl_->mutex);
        top()->impl_->checkRange(offset, buffer.size());
    }
    writeRange(
        blockSize(), offset, buffer, [this](std::uint64_t b, std::span<std::uint8_t> out) { readBlock(b, out); },
        [this](std::uint64_t b, std::span<const std::uint8_t> in) { writeBlock(b, in); });
}

void DiskImageStack::flush() {
    if (isWritable()) top()->flush();
}

// --- test hooks --------------------------------------------------------------

namespace diskimage_testing {

void failNextOperation(const DiskImageKitError& error, unsigned skip) {
    auto& state = injected();
    std::lock_guard lock(state.mutex);
    state.error = error;
    state.skip = skip;
}

void injectResourceExhaustion(unsigned skip) { failNextOperation(DiskImageKitError::resourcesExhausted(), skip); }

std::uint64_t storageFlushCount() { return storageFlushes.load(std::memory_order_relaxed); }

void clearInjectedFailure() {
    auto& state = injected();
    std::lock_guard lock(state.mutex);
    state.error.reset();
    state.skip = 0;
}

}  // namespace diskimage_testing

}  // namespace corvane::platform
