/*
 * Turns a raw or qcow2 image into a new ASIF disk by way of a temporary image beside the
 * destination. convert checks the destination, recognises the format, derives disk and sector
 * size, then hands a sink to copyRaw or copyQCOW2, reopens the result to verify it and renames it
 * into place. Both copies hash the full content, zeros included, but pass the sink just the data,
 * so the digest also covers bytes that are never written. Cancellation is polled inside the copy
 * loops and travels as an exception to convert, whose handler removes the temporary image.
 */
#include "service/images/cloud_image_converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/uuid.h"
#include "platform/diskimages/disk_image.h"
#include "platform/foundation/exclusive_rename.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"
#include "platform/security/digests.h"
#include "service/core/cancelled_operations.h"
#include "service/images/image_import_error.h"

namespace corvane::service::CloudImageConverter {

namespace fs = std::filesystem;

namespace {

// A multiple of 4096, as aligned_alloc in copyRaw expects, and of kZeroWindow, so just a file's
// last chunk can end in a short window.
constexpr std::size_t kRawChunk = 1024 * 1024;
constexpr std::size_t kZeroWindow = 64 * 1024;
constexpr std::size_t kQCOW2Chunk = 8 * 1024 * 1024;
constexpr std::size_t kZeroBuffer = 1024 * 1024;
// Enough for a GPT signature at 4096, which ends at byte 4104.
constexpr std::size_t kHeadBytes = 8192;
constexpr double kProgressStep = 0.01;

constexpr char kGPTSignature[] = "EFI PART";

// Eight bytes are compared, leaving out the terminating NUL of kGPTSignature; input too short for
// them gives false.
bool hasGPTAt(std::span<const std::uint8_t> bytes, std::size_t at) {
    return bytes.size() >= at + 8 && std::memcmp(bytes.data() + at, kGPTSignature, 8) == 0;
}

std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The stop a cancel request asks for, tested once per chunk.
void stopIfCancelled() {
    if (isCurrentOperationCancelled()) throw ImageImportError::cancelled();
}

class ProgressSteps {
public:
    explicit ProgressSteps(const Progress& progress) : progress_(progress) {}
    void report(double fraction) {
        if (!progress_) return;
        // The first report gets through from a fraction of 0 up, since last_ starts at -1. After a
        // report at 0.30, 0.305 is dropped and 0.32 passed on. 1.0 passes in any case, so the end
        // is reported even after 0.995.
        if (fraction >= 1.0 || fraction >= last_ + kProgressStep) {
            progress_(std::min(fraction, 1.0));
            last_ = fraction;
        }
    }

private:
    // A reference, so the caller's function must outlive this object.
    const Progress& progress_;
    double last_ = -1.0;
};

std::string sha256Text(security::Digest& digest) {
    const std::string raw = digest.finish();
    return "sha256:" + hexDigest({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
}

std::string_view asText(const std::uint8_t* bytes, std::size_t length) {
    return {reinterpret_cast<const char*>(bytes), length};
}

// Up to `count` bytes from the start of a file.
std::vector<std::uint8_t> readHead(const fs::path& file, std::size_t count) {
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), file.string());
    std::vector<std::uint8_t> head(count);
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd.get(), head.data() + got, count - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), file.string());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A short file gives a short vector; callers judge by its size.
    head.resize(got);
    return head;
}

std::string newUUIDText() { return UUID::random().string(); }

}  // namespace

ConversionError::ConversionError(ConversionErrorCode code, std::string message)
    : platform::Error(std::string(kConversionErrorDomain), static_cast<long>(code), std::move(message)) {}

ConversionError ConversionError::destinationExists(const std::string& fileName) {
    return {ConversionErrorCode::destinationExists, fileName + " already exists."};
}
ConversionError ConversionError::verificationFailed(const std::string& reason) {
    return {ConversionErrorCode::verificationFailed, "The converted disk failed verification: " + reason};
}
ConversionError ConversionError::unrecognizedFormat(const std::string& fileName) {
    return {ConversionErrorCode::unrecognizedFormat, fileName + " isn't a qcow2 or raw disk image."};
}
ConversionError ConversionError::io(const std::string& reason) {
    return {ConversionErrorCode::io, "Couldn't read the disk image: " + reason};
}

std::string hexDigest(std::span<const std::uint8_t> digest) {
    std::string text;
    text.reserve(digest.size() * 2);
    char pair[3];
    for (const std::uint8_t byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::uint64_t fileSize(const fs::path& file) {
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0)
        throw ConversionError::io(file.filename().string() + ": " + std::strerror(errno));
    return static_cast<std::uint64_t>(info.st_size);
}

std::uint64_t rawImageSize(const fs::path& file) {
    const std::uint64_t size = fileSize(file);
    if (size > kLargestDiskBytes)
        throw ConversionError::io(file.filename().string() + " is " + std::to_string(size) +
                                  " bytes, larger than any disk Corvane makes");
    return size;
}

std::uint32_t sectorSize(std::span<const std::uint8_t> firstBytes) {
    // 4104 is 4096 plus the eight signature bytes. With signatures at both places 512 wins.
    if (firstBytes.size() >= 4104 && hasGPTAt(firstBytes, 4096) && !hasGPTAt(firstBytes, 512)) return 4096;
    return 512;
}

bool isRawDiskImage(const fs::path& file) {
    // A qcow2 file must leave here, as the checks below end in true or an exception.
    if (QCOW2Image::isQCOW2File(file)) return false;
    const auto head = readHead(file, kHeadBytes);
    if (head.size() >= 512) {
        if (hasGPTAt(head, 512) || hasGPTAt(head, 4096)) return true;
        if (head[510] == 0x55 && head[511] == 0xAA) return true;
    }
    throw ConversionError::unrecognizedFormat(file.filename().string());
}

std::optional<std::string> osFamilyFromPartitionTable(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kFreeBSDBoot[16] = {0x9D, 0x6B, 0xBD, 0x83, 0x41, 0x7F, 0xDC, 0x11,
                                                      0xBE, 0x0B, 0x00, 0x15, 0x60, 0xB8, 0x4F, 0x0F};
    // 516E7Cxx-6ECF-11D6-8FF8-00022D09712B: byte 0 is xx.
    static constexpr std::uint8_t kFreeBSDFamily[16] = {0x00, 0x7C, 0x6E, 0x51, 0xCF, 0x6E, 0xD6, 0x11,
                                                        0x8F, 0xF8, 0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B};
    const std::size_t s = sectorSize(bytes);
    // The last header field read lies at bytes 84 to 87, so 92 bytes cover the three reads below.
    if (bytes.size() < s + 92 || !hasGPTAt(bytes, s)) return std::nullopt;
    const std::uint8_t* header = bytes.data() + s;
    const std::uint64_t start = le64(header + 72);
    const std::uint32_t count = le32(header + 80);
    const std::uint32_t entrySize = le32(header + 84);
    if (count < 1 || entrySize < 128 || start < 1) return std::nullopt;
    // Compared in sectors because start * s could overflow for a huge start. With 65536 bytes of
    // 512-byte sectors, start must be below 128.
    if (start >= bytes.size() / s) return std::nullopt;
    // The cap bounds the loop whatever count claims, and keeps i * entrySize within 64 bits.
    const std::uint64_t looked = std::min<std::uint32_t>(count, 128);
    for (std::uint64_t i = 0; i < looked; ++i) {
        const std::uint64_t at = start * s + i * entrySize;
        // Entries past the given bytes can't be judged, so the search ends without a hint.
        if (at + 16 > bytes.size()) return std::nullopt;
        const std::uint8_t* guid = bytes.data() + at;
        // An all-zero type marks an unused entry; used ones may follow, so the loop goes on.
        if (std::all_of(guid, guid + 16, [](std::uint8_t b) { return b == 0; })) continue;
        if (std::memcmp(guid, kFreeBSDBoot, 16) == 0) return "freebsd";
        if (std::memcmp(guid + 1, kFreeBSDFamily + 1, 15) == 0) return "freebsd";
    }
    return std::nullopt;
}

Result copyRaw(const fs::path& source, DiskImageSink& sink, const Progress& progress) {
    const std::string name = source.filename().string();
    platform::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw ConversionError::io(name + ": " + std::strerror(errno));
    // Fixed once for the whole copy: bytes appended later are ignored, and a file that shrinks
    // meanwhile ends in the error below.
    const std::uint64_t size = fileSize(source);

    security::Digest digest(security::DigestAlgorithm::sha256);
    ProgressSteps steps(progress);
    std::uint64_t offset = 0;
    std::uint64_t written = 0;
    struct Aligned {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Aligned> buffer(static_cast<std::uint8_t*>(std::aligned_alloc(4096, kRawChunk)));
    static const std::vector<std::uint8_t> zeros(kZeroWindow, 0);

    while (offset < size) {
        stopIfCancelled();
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kRawChunk, size - offset));
        std::size_t got = 0;
        while (got < chunk) {
            const ssize_t n = ::pread(fd.get(), buffer.get() + got, chunk - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw ConversionError::io(std::strerror(errno));
            if (n == 0)
                throw ConversionError::io(name + " ended " + std::to_string(size - (offset + got)) + " bytes early");
            got += static_cast<std::size_t>(n);
        }
        // Hashed before the zero test, so skipped windows count in the digest too.
        digest.update(asText(buffer.get(), chunk));

        // Neighbouring windows with data are joined into one write. If only windows 3 and 4 hold
        // data, the sink gets 131072 bytes at chunk offset 196608. A single nonzero byte makes its
        // whole window data.
        std::size_t runStart = 0;
        bool inRun = false;
        for (std::size_t window = 0; window < chunk; window += kZeroWindow) {
            const std::size_t length = std::min(kZeroWindow, chunk - window);
            const bool zero = std::memcmp(buffer.get() + window, zeros.data(), length) == 0;
            if (!zero && !inRun) {
                inRun = true;
                runStart = window;
            } else if (zero && inRun) {
                inRun = false;
                sink.write({buffer.get() + runStart, window - runStart}, offset + runStart);
                written += window - runStart;
            }
        }
        // A run that reaches the chunk's end is written now, because the next read overwrites the
        // buffer.
        if (inRun) {
            sink.write({buffer.get() + runStart, chunk - runStart}, offset + runStart);
            written += chunk - runStart;
        }
        offset += chunk;
        steps.report(static_cast<double>(offset) / static_cast<double>(size));
    }
    return {size, written, sha256Text(digest)};
}

Result copyQCOW2(const QCOW2Image& image, DiskImageSink& sink, const Progress& progress) {
    security::Digest digest(security::DigestAlgorithm::sha256);
    const std::vector<std::uint8_t> zeros(kZeroBuffer, 0);
    const std::uint64_t virtualSize = image.header().virtualSize;
    ProgressSteps steps(progress);
    std::uint64_t written = 0;
    // copyData drives both callbacks: the first hears how far the copy has come, the second gets
    // the extents. The digest depends on extents arriving in ascending order without gaps, as
    // their offsets are not hashed.
    image.copyData(
        kQCOW2Chunk,
        [&](std::uint64_t covered) {
            stopIfCancelled();
            // An empty disk would divide by zero.
            if (virtualSize != 0) steps.report(static_cast<double>(covered) / static_cast<double>(virtualSize));
        },
        [&](std::uint64_t offset, const QCOW2Image::Extent& extent) {
            stopIfCancelled();
            if (extent.kind == QCOW2Image::Extent::Kind::data) {
                sink.write(extent.bytes, offset);
                digest.update(asText(extent.bytes.data(), extent.bytes.size()));
                written += extent.bytes.size();
                return;
            }
            // A crafted image can claim terabytes of zeros: the mark is
            // tested per megabyte hashed, not only per extent.
            for (std::uint64_t left = extent.zeroCount; left > 0;) {
                stopIfCancelled();
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
                digest.update(asText(zeros.data(), n));
                left -= n;
            }
        });
    return {virtualSize, written, sha256Text(digest)};
}

Result convert(const fs::path& source, const fs::path& destination, const Progress& progress) {
    std::error_code existsError;
    // symlink_status doesn't follow links, so a dangling link at the destination counts as
    // existing too.
    if (fs::exists(fs::symlink_status(destination, existsError)))
        throw ConversionError::destinationExists(destination.filename().string());

    const bool raw = isRawDiskImage(source);
    std::optional<QCOW2Image> image;
    std::uint64_t contentSize = 0;
    if (raw) {
        contentSize = rawImageSize(source);
    } else {
        image.emplace(source);
        contentSize = image->header().virtualSize;
    }
    // Rounding up to 4096 serves both sector sizes: 10000 becomes 14095 / 4096 * 4096 = 12288.
    // Above the largest multiple, adding 4095 could wrap round to a tiny size, so the size is
    // capped there.
    constexpr std::uint64_t kLargestMultiple = ~std::uint64_t{0} / 4096 * 4096;
    const std::uint64_t diskSize = contentSize > kLargestMultiple ? kLargestMultiple : (contentSize + 4095) / 4096 * 4096;

    // For qcow2 the prefix comes from the disk inside the image, as the file's own first bytes are
    // a qcow2 header.
    const auto head = raw ? readHead(source, kHeadBytes) : image->readPrefix(kHeadBytes);
    const std::uint32_t sector = sectorSize(head);

    // In the destination's folder, so the final rename stays within one file system; the random
    // name keeps parallel conversions apart.
    const fs::path temporary = destination.parent_path() / (".converting-" + newUUIDText() + ".asif");
    AttachedASIFSink sink(temporary, diskSize, sector);
    try {
        const Result result = raw ? copyRaw(source, sink, progress) : copyQCOW2(*image, sink, progress);
        // Has to come before the image is reopened for verification; inside the try, so a failure
        // here is cleaned up as well.
        sink.finish();
        {
            // The block destroys made before the rename. The size is held against the rounded
            // diskSize, not contentSize.
            const auto made = platform::DiskImage::open(temporary, platform::DiskImageAccess::readOnly);
            if (made->size() != diskSize)
                throw ConversionError::verificationFailed("expected " + std::to_string(diskSize) + " bytes, found " +
                                                          std::to_string(made->size()));
            if (made->blockSize() != (sector == 4096 ? 4096u : 512u))
                throw ConversionError::verificationFailed("expected " + std::to_string(sector) + "-byte sectors");
        }
        // Reports failure by code rather than by exception, hence the throw; the handler below
        // then removes the temporary image.
        if (const int code = platform::renameExclusive(temporary, destination); code != 0)
            throw platform::FileError::fromErrno(code, destination, "move the converted disk to");
        return result;
    } catch (...) {
        // Also reached by cancellation and by exceptions from progress. The removal's own error is
        // dropped, so that the caller sees the exception that led here.
        sink.abort();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

}  // namespace corvane::service::CloudImageConverter
