/*
 * Parses and checks the qcow2 header once, then walks the L1 and L2 tables to turn the image into
 * a sequence of data and zero runs. Both ways of building an image, from a path or from bytes, end
 * in readHeader, whose range checks are what keep the shifts and subtractions in copyData valid.
 * An image on disk is opened again for each walk, while one in memory is read through bytes_.
 * readPrefix is built on copyData and ends the walk early by throwing a private type from its
 * visitor.
 */
#include "service/images/qcow2_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/foundation/unique_fd.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kMagic[4] = {0x51, 0x46, 0x49, 0xFB};
// Long enough to include the compression type byte at offset 104. Shorter headers are still
// accepted by version, so the count of bytes read matters as much as their content.
constexpr std::size_t kHeaderBytes = 112;
// Table entries carry flag bits outside this range, so an entry is masked before it is used as a
// file offset or compared with zero.
constexpr std::uint64_t kOffsetMask = 0x00FFFFFFFFFFFE00ULL;  // bits 9-55
// The L1 table is read this many entries at a time, however large it claims to be.
constexpr std::uint64_t kL1Piece = 65536;

std::uint32_t be32(const std::uint8_t* p) {
    // The cast comes before the shift because a byte of 0x80 or more shifted by 24 would not fit
    // in a signed int. The bytes 00 01 00 00 give 65536.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

std::string systemText(int code) { return std::strerror(code); }

platform::UniqueFd openForReading(const fs::path& file) {
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw QCOW2ReadError::io(file.filename().string() + ": " + systemText(errno));
    return fd;
}

// Where the image's bytes are read from: an open file, or memory when the
// descriptor is -1.
struct Source {
    // A plain number, not an owner: the caller's UniqueFd must outlive the Source.
    int fd = -1;
    std::span<const std::uint8_t> bytes;

    // Up to `length` bytes at `offset`: fewer only at the end.
    std::size_t read(std::uint8_t* buffer, std::size_t length, std::uint64_t offset) const {
        if (fd < 0) {
            // Tested first so that the subtraction on the next line can't wrap around.
            if (offset >= bytes.size()) return 0;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes.size() - offset));
            std::memcpy(buffer, bytes.data() + offset, n);
            return n;
        }
        std::size_t done = 0;
        while (done < length) {
            // pread takes its own offset and leaves the file position alone. It may return less
            // than asked, so the loop carries on from what is already done.
            const ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw QCOW2ReadError::io(systemText(errno));
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }
};

// Reads exactly `length` bytes at `offset`; the file ending first is corrupt.
void readFully(const Source& source, std::uint8_t* buffer, std::size_t length, std::uint64_t offset) {
    const std::size_t got = source.read(buffer, length, offset);
    // The message names the first byte that was missing: a read at 1000 that gets 24 bytes reports
    // offset 1024.
    if (got < length) throw QCOW2ReadError::corrupt("unexpected end of file at offset " + std::to_string(offset + got));
}

// Compares against a ready buffer of zeros, one piece at a time, so the input may be longer than
// that buffer. zerosLength must not be 0, or the loop would make no progress.
bool isAllZero(const std::uint8_t* bytes, std::size_t length, const std::uint8_t* zeros, std::size_t zerosLength) {
    while (length > 0) {
        const std::size_t n = std::min(length, zerosLength);
        if (std::memcmp(bytes, zeros, n) != 0) return false;
        bytes += n;
        length -= n;
    }
    return true;
}

// Raw DEFLATE into a buffer of fixed capacity, stopping at the final block
// or when the buffer is full; trailing input is ignored. Answers the bytes made.
std::size_t inflateRaw(const std::uint8_t* input, std::size_t inputLength, std::uint8_t* output,
                       std::size_t capacity) {
    z_stream stream{};
    // Negative window bits tell zlib to expect no header or checksum; 15 is the largest window, 32
    // KiB. A failed setup answers 0 bytes, which copyData then reports as a cluster that decoded
    // too short.
    if (inflateInit2(&stream, -15) != Z_OK) return 0;
    stream.next_in = const_cast<Bytef*>(input);
    stream.avail_in = static_cast<uInt>(inputLength);
    stream.next_out = output;
    stream.avail_out = static_cast<uInt>(capacity);
    while (stream.avail_out > 0) {
        const int result = inflate(&stream, Z_FINISH);
        // Damage isn't reported from here. The count of bytes made so far goes back, and the
        // caller decides whether it is enough.
        if (result != Z_OK && result != Z_BUF_ERROR) break;  // stream end or damage
        if (result == Z_BUF_ERROR) break;                      // no progress possible
    }
    const std::size_t produced = capacity - stream.avail_out;
    inflateEnd(&stream);
    return produced;
}

// Thrown by readPrefix's visitor to leave copyData once the prefix is filled. It has no tie to
// QCOW2ReadError, so real read errors pass by the catch that swallows it.
struct Enough {};

}  // namespace

QCOW2ReadError::QCOW2ReadError(QCOW2ErrorCode code, std::string message)
    : platform::Error(std::string(kQCOW2ErrorDomain), static_cast<long>(code), std::move(message)) {}

QCOW2ReadError QCOW2ReadError::unsupportedVersion(std::uint32_t version) {
    return {QCOW2ErrorCode::unsupportedVersion,
            "qcow2 version " + std::to_string(version) + " isn't supported (versions 2 and 3 are)."};
}
QCOW2ReadError QCOW2ReadError::unsupportedFeature(const std::string& feature) {
    return {QCOW2ErrorCode::unsupportedFeature, "This qcow2 image uses " + feature + ", which Corvane doesn't read."};
}
// The reason is set into a sentence that already has its full stop, so pass a fragment without
// one. The same holds for corrupt and io.
QCOW2ReadError QCOW2ReadError::invalidHeader(const std::string& reason) {
    return {QCOW2ErrorCode::invalidHeader, "The qcow2 header is invalid: " + reason + "."};
}
QCOW2ReadError QCOW2ReadError::corrupt(const std::string& reason) {
    return {QCOW2ErrorCode::corrupt, "The qcow2 image is damaged: " + reason + "."};
}
QCOW2ReadError QCOW2ReadError::io(const std::string& reason) {
    return {QCOW2ErrorCode::io, "Couldn't read the qcow2 image: " + reason + "."};
}
QCOW2ReadError QCOW2ReadError::notQCOW2() { return {QCOW2ErrorCode::notQCOW2, "The file isn't a qcow2 disk image."}; }
QCOW2ReadError QCOW2ReadError::encrypted() {
    return {QCOW2ErrorCode::encrypted, "Encrypted qcow2 images aren't supported."};
}
QCOW2ReadError QCOW2ReadError::backingFile() {
    return {QCOW2ErrorCode::backingFile,
            "This qcow2 image depends on a backing file, so it isn't a complete disk on its own."};
}

bool QCOW2Image::isQCOW2File(const fs::path& file) {
    // Opened here and not through openForReading, which throws: a file that can't be opened simply
    // answers false.
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::uint8_t head[4];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file counts as a failure too, so a file of fewer than four bytes isn't qcow2.
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return std::memcmp(head, kMagic, sizeof head) == 0;
}

QCOW2Image::QCOW2Image(const fs::path& file) : url_(file) {
    const platform::UniqueFd fd = openForReading(file);
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) throw QCOW2ReadError::io(systemText(errno));
    // Must be set before readHeader, which measures the L1 table against it. The walk uses the
    // same value later, so a file that shrinks in between shows up as a short read.
    fileSize_ = static_cast<std::uint64_t>(info.st_size);
    readHeader(fd.get());
}

QCOW2Image QCOW2Image::fromBytes(std::span<const std::uint8_t> bytes) {
    // url_ stays empty, and that is how copyData knows to read from bytes_.
    QCOW2Image image;
    image.bytes_ = bytes;
    image.fileSize_ = bytes.size();
    image.readHeader(-1);
    return image;
}

// Fills header_ field by field, throwing at the first check that fails. The order decides which
// message the user gets when several things are wrong: a backing file, for example, is reported
// before a bad cluster size.
void QCOW2Image::readHeader(int fd) {
    std::uint8_t h[kHeaderBytes] = {};
    const std::size_t got = Source{fd, bytes_}.read(h, kHeaderBytes, 0);
    // A version 2 header is 72 bytes long; anything shorter can't be told apart from some other
    // file.
    if (got < 72) throw QCOW2ReadError::notQCOW2();
    if (std::memcmp(h, kMagic, 4) != 0) throw QCOW2ReadError::notQCOW2();
    header_.version = be32(h + 4);
    if (header_.version != 2 && header_.version != 3) throw QCOW2ReadError::unsupportedVersion(header_.version);
    if (be64(h + 8) != 0) throw QCOW2ReadError::backingFile();
    header_.clusterBits = be32(h + 20);
    // Clusters run from 512 bytes to 2 MiB. The walk relies on this: bits - 8 is at least 1, and 2
    // * bits - 3 is at most 39, so its shifts stay within 64 bits.
    if (header_.clusterBits < 9 || header_.clusterBits > 21)
        throw QCOW2ReadError::invalidHeader("cluster size 2^" + std::to_string(header_.clusterBits) +
                                            " is out of range");
    header_.virtualSize = be64(h + 24);
    // The cap also keeps the rounding up in the L1 calculation below from overflowing.
    if (header_.virtualSize > kLargestDiskBytes)
        throw QCOW2ReadError::invalidHeader("the virtual size (" + std::to_string(header_.virtualSize) +
                                            " bytes) is larger than any disk Corvane makes");
    if (be32(h + 32) != 0) throw QCOW2ReadError::encrypted();
    header_.l1Size = be32(h + 36);
    header_.l1TableOffset = be64(h + 40);
    if (header_.version == 3) {
        if (got < 104) throw QCOW2ReadError::invalidHeader("version 3 header is truncated");
        // Bit 0, the dirty flag, is let through: it concerns refcounts, which the walk doesn't
        // use. Bits 1, 2 and 4 are refused, and bit 3 depends on the compression type.
        const std::uint64_t features = be64(h + 72);
        header_.incompatibleFeatures = features;
        if (features & (1u << 1)) throw QCOW2ReadError::corrupt("the image is marked corrupt by the tool that wrote it");
        if (features & (1u << 2)) throw QCOW2ReadError::unsupportedFeature("an external data file");
        if (features & (1u << 4)) throw QCOW2ReadError::unsupportedFeature("extended L2 entries (subclusters)");
        if (features & (1u << 3)) {
            // Byte 104 counts only if the header claims to reach it and it was really read. The
            // value 0 means DEFLATE, which inflateRaw handles.
            if (be32(h + 100) < 105 || got <= 104)
                throw QCOW2ReadError::invalidHeader("compression type flagged but missing");
            if (h[104] != 0) throw QCOW2ReadError::unsupportedFeature("zstd compression");
        }
        // Bits 0 to 4 were dealt with above. Any higher bit changes the format in a way this
        // reader can't know, so features of 32 are refused as 0x20.
        const std::uint64_t unknown = features & ~std::uint64_t{0x1F};
        if (unknown != 0) {
            char text[64];
            std::snprintf(text, sizeof text, "unknown incompatible features (0x%llx)",
                          static_cast<unsigned long long>(unknown));
            throw QCOW2ReadError::unsupportedFeature(text);
        }
    }
    // Guest bytes covered by one L1 entry: an L2 table fills one cluster with 8-byte entries, each
    // for one cluster. With 64 KiB clusters that is 8192 * 65536, or 2^29 bytes (512 MiB).
    const std::uint64_t perL1 = std::uint64_t{1} << (2 * header_.clusterBits - 3);
    // Rounded up: 1 MiB in 512-byte clusters has 32 KiB per entry and needs 32 entries. An empty
    // disk needs none.
    const std::uint64_t needed = (header_.virtualSize + perL1 - 1) / perL1;
    if (header_.l1Size < needed)
        throw QCOW2ReadError::invalidHeader("L1 table has " + std::to_string(header_.l1Size) +
                                            " entries but the disk needs " + std::to_string(needed));
    const std::uint64_t clusterSize = std::uint64_t{1} << header_.clusterBits;
    // The offset is compared with the file size first, so the subtraction can't wrap. Only the
    // entries the disk needs must be present, even if l1Size claims more.
    if (header_.l1TableOffset > fileSize_ || header_.l1TableOffset % clusterSize != 0 ||
        fileSize_ - header_.l1TableOffset < 8 * needed)
        throw QCOW2ReadError::invalidHeader("L1 table lies outside the file");
}

void QCOW2Image::copyData(std::size_t chunkSize, const Progress& progress, const Visitor& visitor) const {
    const platform::UniqueFd fd = url_.empty() ? platform::UniqueFd() : openForReading(url_);
    const Source source{fd.get(), bytes_};
    const std::uint32_t bits = header_.clusterBits;
    const std::uint64_t clusterSize = std::uint64_t{1} << bits;
    const std::uint64_t perL1 = std::uint64_t{1} << (2 * bits - 3);
    const std::uint64_t virtualSize = header_.virtualSize;
    const std::uint64_t needed = (virtualSize + perL1 - 1) / perL1;
    // At least one cluster, because addData copies a whole cluster into pending at once and has no
    // way to split it.
    const std::size_t effectiveChunk = std::max<std::size_t>(chunkSize, clusterSize);

    std::vector<std::uint8_t> pending(effectiveChunk);
    std::vector<std::uint8_t> l2(clusterSize);
    std::vector<std::uint8_t> cluster(clusterSize);
    std::vector<std::uint8_t> compressed(clusterSize + 1024);
    const std::vector<std::uint8_t> zeros(clusterSize, 0);
    std::vector<std::uint8_t> l1Piece;

    // The one pending run: data in `pending`, or zeros.
    enum class Run { none, data, zeros } run = Run::none;
    std::uint64_t runStart = 0;
    std::uint64_t runLength = 0;
    const auto handOver = [&] {
        if (run == Run::data) {
            Extent extent;
            extent.kind = Extent::Kind::data;
            // Points straight into pending, which the next data run overwrites; a visitor that
            // wants to keep the bytes must copy them.
            extent.bytes = {pending.data(), static_cast<std::size_t>(runLength)};
            visitor(runStart, extent);
        } else if (run == Run::zeros) {
            Extent extent;
            extent.kind = Extent::Kind::zeros;
            extent.zeroCount = runLength;
            visitor(runStart, extent);
        }
        run = Run::none;
        runLength = 0;
    };
    // Zero runs take no buffer, so they grow without a limit and may cover many L1 entries.
    const auto addZeros = [&](std::uint64_t at, std::uint64_t count) {
        if (count == 0) return;
        if (run == Run::data) handOver();
        if (run == Run::zeros && runStart + runLength == at) {
            runLength += count;
            return;
        }
        handOver();
        run = Run::zeros;
        runStart = at;
        runLength = count;
    };
    const auto addData = [&](std::uint64_t at, const std::uint8_t* bytes, std::size_t length) {
        if (run == Run::zeros) handOver();
        // A data run is also cut when the next piece would overflow pending. With a 1 MiB chunk
        // and 64 KiB clusters, the seventeenth cluster in a row starts a new run.
        if (run == Run::data && !(runStart + runLength == at && runLength + length <= effectiveChunk)) handOver();
        if (run == Run::none) {
            run = Run::data;
            runStart = at;
            runLength = 0;
        }
        std::memcpy(pending.data() + runLength, bytes, length);
        runLength += length;
    };
    // Allocated clusters can hold nothing but zeros. Sending those to addZeros is what keeps an
    // all-zero data extent from reaching the visitor.
    const auto addContent = [&](std::uint64_t at, const std::uint8_t* bytes, std::size_t length) {
        if (isAllZero(bytes, length, zeros.data(), zeros.size()))
            addZeros(at, length);
        else
            addData(at, bytes, length);
    };

    for (std::uint64_t i = 0; i < needed; ++i) {
        const std::uint64_t pieceIndex = i % kL1Piece;
        if (pieceIndex == 0) {
            const std::uint64_t count = std::min(kL1Piece, needed - i);
            l1Piece.resize(count * 8);
            readFully(source, l1Piece.data(), l1Piece.size(), header_.l1TableOffset + i * 8);
        }
        const std::uint64_t spanStart = i * perL1;
        // The last span is cut at the end of the disk. Since i is below needed, spanStart is below
        // virtualSize and the subtraction can't wrap.
        const std::uint64_t spanLength = std::min(perL1, virtualSize - spanStart);
        const std::uint64_t l2Offset = be64(l1Piece.data() + pieceIndex * 8) & kOffsetMask;
        // No L2 table means nothing in this span was allocated, so up to 512 MiB at 64 KiB
        // clusters pass as zeros without a read.
        if (l2Offset == 0) {
            addZeros(spanStart, spanLength);
        } else {
            if (l2Offset % clusterSize != 0 || l2Offset > fileSize_ || fileSize_ - l2Offset < clusterSize)
                throw QCOW2ReadError::corrupt("an L2 table lies outside the file");
            readFully(source, l2.data(), l2.size(), l2Offset);
            const std::uint64_t entries = (spanLength + clusterSize - 1) / clusterSize;
            for (std::uint64_t j = 0; j < entries; ++j) {
                const std::uint64_t entry = be64(l2.data() + j * 8);
                const std::uint64_t guest = spanStart + j * clusterSize;
                const std::size_t rangeLength = static_cast<std::size_t>(std::min(clusterSize, virtualSize - guest));
                // Bit 62 marks a compressed cluster, whose entry is laid out differently, so it is
                // tested before the zero flag and the plain offset.
                if (entry & (std::uint64_t{1} << 62)) {
                    // The entry holds a host offset in its low x bits and a sector count above
                    // them. With 64 KiB clusters x is 54 and the count has 8 bits.
                    const unsigned x = 62 - (bits - 8);
                    const std::uint64_t hostOffset = entry & ((std::uint64_t{1} << x) - 1);
                    // The field stores the sectors beyond the first, hence the 1 added.
                    const std::uint64_t sectors = ((entry >> x) & ((std::uint64_t{1} << (bits - 8)) - 1)) + 1;
                    if (hostOffset >= fileSize_) throw QCOW2ReadError::corrupt("a compressed cluster lies outside the file");
                    // Sectors are counted from the one holding hostOffset, so the part before it
                    // is taken off: 2 sectors from an offset 256 bytes into a sector give 768
                    // bytes. The result is then cut at the end of the file.
                    std::uint64_t length = sectors * 512 - (hostOffset % 512);
                    length = std::min(length, fileSize_ - hostOffset);
                    // The count can describe up to two clusters of input, more than the buffer
                    // starts with at larger cluster sizes.
                    if (compressed.size() < length) compressed.assign(length, 0);
                    readFully(source, compressed.data(), static_cast<std::size_t>(length), hostOffset);
                    const std::size_t produced =
                        inflateRaw(compressed.data(), static_cast<std::size_t>(length), cluster.data(), cluster.size());
                    // Only the part inside the disk must decode, so a short last cluster may yield
                    // less than a full one.
                    if (produced < rangeLength)
                        throw QCOW2ReadError::corrupt("a compressed cluster at guest offset " + std::to_string(guest) +
                                                      " decoded to " + std::to_string(produced) + " of " +
                                                      std::to_string(rangeLength) + " bytes");
                    addContent(guest, cluster.data(), rangeLength);
                    continue;
                }
                // Bit 0 means "reads as zeros" from version 3 on. It is tested before the offset
                // because such an entry may still have a host cluster assigned.
                if (header_.version == 3 && (entry & 1)) {
                    addZeros(guest, rangeLength);
                    continue;
                }
                const std::uint64_t hostOffset = entry & kOffsetMask;
                if (hostOffset == 0) {
                    addZeros(guest, rangeLength);
                    continue;
                }
                // Asks for rangeLength and not a whole cluster, so a file may end right after the
                // last guest byte.
                if (hostOffset > fileSize_ || fileSize_ - hostOffset < rangeLength)
                    throw QCOW2ReadError::corrupt("a data cluster lies outside the file");
                readFully(source, cluster.data(), rangeLength, hostOffset);
                addContent(guest, cluster.data(), rangeLength);
            }
        }
        // Called once per L1 entry, not per extent. The last run may still be pending, so the
        // visitor can be behind the reported figure.
        if (progress) progress(spanStart + spanLength);
    }
    // The last run has nothing after it to push it out; without this the end of the disk would be
    // lost.
    handOver();
}

std::vector<std::uint8_t> QCOW2Image::readPrefix(std::size_t count) const {
    // Starts as zeros, so zero extents and anything past the end of the disk need no copying.
    std::vector<std::uint8_t> buffer(count, 0);
    try {
        // Runs no longer than the prefix: the walk's buffer is then its size, not megabytes.
        copyData(count, {}, [&](std::uint64_t offset, const Extent& extent) {
            // Also ends the walk at the first extent when count is 0, and when a zero run has
            // already covered the rest of the prefix.
            if (count == 0 || offset >= count) throw Enough{};
            if (extent.kind == Extent::Kind::data) {
                const std::size_t n = std::min<std::uint64_t>(count - offset, extent.bytes.size());
                std::memcpy(buffer.data() + offset, extent.bytes.data(), n);
                if (offset + extent.bytes.size() >= count) throw Enough{};
            }
        });
    } catch (const Enough&) {
    }
    return buffer;
}

}  // namespace corvane::service
