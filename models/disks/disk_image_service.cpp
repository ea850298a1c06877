/*
 * Creates, grows, resizes and converts VM disk images: ASIF images through the platform's
 * disk-image calls, raw ones as plain files, and conversion by running diskutil. Failures inside
 * withErrorMapping come out as DiskImageError, or as DiskImageResourcesExhausted when macOS has
 * run out of disk-image resources. That condition is recognised from text: describeError adds
 * domain and code to the message, isResourceExhaustion searches it, and a hit is logged. The log
 * sink, guarded by gSinkMutex, is the mutable state that calls share.
 */
#include "models/disks/disk_image_service.h"

#include <cerrno>
#include <mutex>
#include <regex>
#include <system_error>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/diskimages/disk_image.h"
#include "platform/foundation/files.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unicode.h"
#include "platform/foundation/unique_fd.h"

namespace corvane {

namespace fs = std::filesystem;
using platform::DiskImage;
using platform::DiskImageAccess;
using platform::DiskImageStack;

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
// Used both to create an image and to work out the size an existing one should have; the two must
// agree, or asking for the same disk again would be refused.
constexpr std::uint32_t kNewImageBlockSize = 4096;
constexpr std::string_view kDiskutil = "/usr/sbin/diskutil";

std::string prefixFor(DiskImageError::Kind kind) {
    switch (kind) {
    case DiskImageError::Kind::createFailed: return "Could not create disk image: ";
    case DiskImageError::Kind::resizeFailed: return "Could not resize disk image: ";
    case DiskImageError::Kind::convertFailed: return "Could not convert disk image: ";
    }
    // Reached only by a value outside the enumerators; it also gives the function a result on
    // every path.
    return "Disk image operation failed: ";
}

// ----- Log sink ----------------------------------------------------------------

std::mutex gSinkMutex;
// Read and replaced only under gSinkMutex; while it is empty, defaultSink takes the lines.
DiskImageService::LogSink gSink;

// Until the service wires its own log in, the line goes to the system log, so
// it is never lost.
void defaultSink(std::string_view tag, std::string_view message) {
    platform::systemLog("com.halvorn.Corvane", "Service", platform::LogLevel::info,
                        std::string(tag) + " " + std::string(message));
}

void writeLog(std::string_view tag, std::string_view message) {
    // The sink is copied under the lock and called after it is released, so a sink that itself
    // logs or calls setLogSink doesn't deadlock, and a slow one doesn't hold up other threads.
    DiskImageService::LogSink sink;
    {
        std::lock_guard lock(gSinkMutex);
        sink = gSink;
    }
    if (sink) sink(tag, message);
    else defaultSink(tag, message);
}

// ----- Errors ----------------------------------------------------------------

struct DomainAndCode {
    std::string domain;
    long code;
};

// The domain and code an error carries, as the platform's errors report them.
DomainAndCode domainAndCode(const std::exception& error) {
    // The casts are tried in order and the first match wins. An error of no known type gets the
    // general pair at the end, so the caller always has a domain and a code to print.
    if (const auto* e = dynamic_cast<const platform::DiskImageKitError*>(&error))
        return {e->domain(), e->code()};
    if (const auto* e = dynamic_cast<const platform::FileError*>(&error))
        return {"NSPOSIXErrorDomain", e->code()};
    if (const auto* e = dynamic_cast<const DiskImageError*>(&error))
        return {"Corvane.DiskImageService.DiskImageError", static_cast<long>(e->kind())};
    if (const auto* e = dynamic_cast<const std::system_error*>(&error))
        return {e->code().category().name(), e->code().value()};
    return {"Corvane.Error", 1};
}

// Runs one operation's disk-image calls: the operation's own errors and an
// exhaustion pass through (the latter as DiskImageResourcesExhausted);
// anything else becomes the operation's case with the failure's description.
template <class Body>
void withErrorMapping(DiskImageError::Kind kind, std::string_view detailPrefix, Body&& body) {
    // The two specific handlers must come before the general one. Otherwise a DiskImageError
    // thrown by the body would be wrapped again and carry its prefix twice.
    try {
        body();
    } catch (const DiskImageError&) {
        throw;
    } catch (const DiskImageResourcesExhausted&) {
        throw;
    } catch (const std::exception& error) {
        // A result here means exhaustion, which describeError has already logged; for any other
        // failure it is empty and the operation's own kind is used.
        if (auto detail = DiskImageService::describeError(error))
            throw DiskImageResourcesExhausted(std::move(*detail));
        throw DiskImageError(kind, std::string(detailPrefix) + error.what());
    }
}

// Shift that turns bytes into blocks: 9 for 512-byte blocks, and 12, meaning 4096, for any other
// size. One GiB is 2097152 blocks of 512 bytes or 262144 of 4096.
unsigned blockShift(std::uint32_t blockSize) { return blockSize == 512 ? 9 : 12; }

// Bytes as the system writes them, with ill-formed sequences replaced.
std::string sanitizedUTF8(std::string_view bytes) {
    std::string text;
    for (const char32_t codePoint : platform::codePoints(bytes))
        text += platform::utf8FromCodePoint(codePoint);
    return text;
}

// The error_code overload reports a failure instead of throwing it, so cleanup never hides the
// error that led to it. A file that doesn't exist is no failure either.
void removeIgnoringFailure(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// A file already at the path of a new disk. The same disk asked for again
// (the same format and size) is done already; anything else stays untouched
// and is reported, so a leftover file is never taken for the disk asked for.
void checkExistingImage(const fs::path& file, const platform::FileAttributes& attributes,
                        std::uint64_t sizeBytes, DiskFormat format) {
    const std::string where = "“" + file.string() + "”";
    const std::string advice = " Move that file away or choose another name, then try again.";
    if (!attributes.isRegularFile)
        throw DiskImageError::createFailed(where + " is already taken by something that is not a disk image." + advice);

    // The content decides what the file is, not its extension; a mismatch is refused in both
    // directions.
    const bool isASIF = DiskImage::looksLikeDiskImage(file);
    if (format == DiskFormat::asif && !isASIF)
        throw DiskImageError::createFailed("a file that is not an ASIF disk image already exists at " + where + "." + advice);
    if (format == DiskFormat::raw && isASIF)
        throw DiskImageError::createFailed("an ASIF disk image already exists at " + where + " where a raw disk was expected." + advice);

    std::uint64_t existingSize = attributes.size;
    std::uint64_t wantedSize = sizeBytes;
    if (format == DiskFormat::asif) {
        // An ASIF file is sparse, so its length on disk says nothing about the disk's size; the
        // image has to be opened to learn it. A raw file's length is the size itself.
        existingSize = DiskImage::open(file, DiskImageAccess::readOnly)->size();
        // Creation passes whole blocks, so the remainder is dropped here too: a request for 10000
        // bytes makes 2 blocks, and the existing image is expected to have 8192 bytes.
        wantedSize = sizeBytes / kNewImageBlockSize * kNewImageBlockSize;
    }
    if (existingSize != wantedSize)
        throw DiskImageError::createFailed("a disk image of " + std::to_string(existingSize) +
                                           " bytes already exists at " + where + ", not one of " +
                                           std::to_string(wantedSize) + " bytes." + advice);
}

}  // namespace

// ----- Error types -------------------------------------------------------------

DiskImageError::DiskImageError(Kind kind, std::string detail)
    : std::runtime_error(prefixFor(kind) + detail), kind_(kind), detail_(std::move(detail)) {}

// The factories take the bare detail; the constructor puts the prefix for the kind in front of it
// to form what().
DiskImageError DiskImageError::createFailed(std::string detail) {
    return DiskImageError(Kind::createFailed, std::move(detail));
}
DiskImageError DiskImageError::resizeFailed(std::string detail) {
    return DiskImageError(Kind::resizeFailed, std::move(detail));
}
DiskImageError DiskImageError::convertFailed(std::string detail) {
    return DiskImageError(Kind::convertFailed, std::move(detail));
}

// The message is fixed text for the user, while the technical description is kept apart in the
// detail, which describeError returns.
DiskImageResourcesExhausted::DiskImageResourcesExhausted(std::string detail)
    : std::runtime_error(
          "macOS has run out of resources for attaching disk images. Restart your Mac, then try "
          "again."),
      detail_(std::move(detail)) {}

// ----- Service ---------------------------------------------------------------

void DiskImageService::setLogSink(LogSink sink) {
    std::lock_guard lock(gSinkMutex);
    gSink = std::move(sink);
}

// Asking for a disk that already exists with the same format and size succeeds without touching
// it. That check comes before the format test, so an existing raw disk is accepted although a new
// one can't be made.
void DiskImageService::createImage(const fs::path& file, std::uint64_t sizeBytes,
                                   DiskFormat format) {
    withErrorMapping(DiskImageError::Kind::createFailed, "", [&] {
        if (const auto existing = platform::fileAttributes(file)) {
            checkExistingImage(file, *existing, sizeBytes, format);
            return;
        }
        if (format != DiskFormat::asif)
            throw DiskImageError::createFailed(
                "New disks are ASIF; raw disks are only kept for existing VMs.");
        DiskImage::create(file, sizeBytes / kNewImageBlockSize, kNewImageBlockSize);
    });
}

void DiskImageService::createOverlay(const fs::path& overlay, const std::vector<fs::path>& bases,
                                     std::optional<std::uint64_t> sizeBytes) {
    constexpr std::string_view kPrefix = "Could not create the linked-clone overlay: ";
    // Checked before the front element is taken, which an empty vector doesn't have. This throw
    // lies outside withErrorMapping, so it adds the overlay prefix itself.
    if (bases.empty()) throw DiskImageError::createFailed(std::string(kPrefix) + "no base image");
    withErrorMapping(DiskImageError::Kind::createFailed, kPrefix, [&] {
        // The bases run from bottom to top: the first is opened as the bottom layer and each later
        // one is stacked on those before it, so their order matters.
        DiskImageStack stack(DiskImage::openLayer(bases.front(), DiskImageAccess::readOnly, /*bottom=*/true));
        for (std::size_t i = 1; i < bases.size(); ++i)
            stack.stackOnTop(DiskImage::open(bases[i], DiskImageAccess::readOnly));

        std::optional<std::uint64_t> blockCount;
        // A size is passed on only when it exceeds the stack's. An equal or smaller request leaves
        // the block count empty and doesn't shrink the overlay.
        if (sizeBytes && *sizeBytes > stack.size())
            blockCount = *sizeBytes >> blockShift(stack.blockSize());
        stack.createOverlay(overlay, blockCount);
    });
}

void DiskImageService::growLayeredDisk(const std::vector<fs::path>& files,
                                       std::uint64_t newSizeBytes) {
    if (files.size() < 2) throw DiskImageError::resizeFailed("not a layered disk");
    withErrorMapping(DiskImageError::Kind::resizeFailed, "", [&] {
        std::uint32_t blockSize = 0;
        {
            // The stack is opened read-only just to learn the size and block size. The inner scope
            // closes it before the top file is opened for writing below.
            const auto stack = DiskImageStack::open(files, /*topWritable=*/false);
            const std::uint64_t size = stack.size();
            // An equal size passes, and a reported size of 0 skips the comparison.
            if (size != 0 && size > newSizeBytes)
                throw DiskImageError::resizeFailed("a layered disk can only grow (it is " +
                                                   std::to_string(size / kGiB) + " GiB)");
            blockSize = stack.blockSize();
        }
        // Only the top layer, the last file, is changed; the bases below it stay as they are.
        // Growing to 64 GiB with 4096-byte blocks sets 16777216 blocks.
        const auto overlay = DiskImage::open(files.back(), DiskImageAccess::readWrite);
        overlay->setBlockCount(newSizeBytes >> blockShift(blockSize));
    });
}

void DiskImageService::resizeImage(const fs::path& file, std::uint64_t newSizeBytes,
                                   DiskFormat format, bool allowShrink) {
    if (format == DiskFormat::asif) {
        withErrorMapping(DiskImageError::Kind::resizeFailed, "", [&] {
            const auto image = DiskImage::open(file, DiskImageAccess::readWrite);
            // Must come before the block count is set, as it throws when the new size is smaller
            // and shrinking isn't allowed.
            requireGrowth(image->size(), allowShrink, newSizeBytes);
            image->setBlockCount(newSizeBytes >> blockShift(image->blockSize()));
        });
        return;
    }

    // A raw image is a plain file: its length is the disk's size.
    const platform::UniqueFd handle(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (!handle) throw platform::FileError::fromErrno(errno, file, "open");
    const off_t end = ::lseek(handle.get(), 0, SEEK_END);
    if (end < 0) throw platform::FileError::fromErrno(errno, file, "read the size of");
    requireGrowth(static_cast<std::uint64_t>(end), allowShrink, newSizeBytes);
    // Growing adds bytes that read as zero; shrinking, when allowed, discards everything past the
    // new end.
    if (::ftruncate(handle.get(), static_cast<off_t>(newSizeBytes)) != 0)
        throw platform::FileError::fromErrno(errno, file, "resize");
}

void DiskImageService::requireGrowth(std::uint64_t currentSizeBytes, bool allowShrink,
                                     std::uint64_t newSizeBytes) {
    if (allowShrink || newSizeBytes >= currentSizeBytes) return;
    // Rounded up so that the message makes sense: a disk one byte over 20 GiB, refused a size of
    // 20 GiB, is reported as 21 GB and not as 20.
    const std::uint64_t roundedUp = currentSizeBytes / kGiB + (currentSizeBytes % kGiB != 0);
    throw DiskImageError::resizeFailed("this disk can only grow (it is " +
                                       std::to_string(roundedUp) + " GB)");
}

void DiskImageService::convertToASIF(const fs::path& source, const fs::path& destination) {
    // Clears whatever an earlier attempt left at the destination; if that fails, the conversion is
    // still tried.
    if (platform::fileAttributes(destination)) removeIgnoringFailure(destination);

    // Absolute paths, so that a name beginning with "-" never reads as an option.
    const fs::path sourcePath = platform::standardizedPath(source);
    const fs::path destinationPath = platform::standardizedPath(destination);
    platform::ProcessResult result;
    try {
        result = platform::runProcess(platform::toolPath(kDiskutil),
                                      {"image", "create", "from", "--format", "ASIF",
                                       sourcePath.string(), destinationPath.string()});
    } catch (const std::exception& error) {
        throw DiskImageError::convertFailed(std::string("could not launch diskutil: ") +
                                            error.what());
    }

    // A zero exit status isn't taken as proof: the result must also open as a disk image, or it is
    // removed and the conversion counts as failed.
    if (result.exitStatus == 0) {
        try {
            DiskImage::open(destinationPath, DiskImageAccess::readOnly);
        } catch (const std::exception& error) {
            removeIgnoringFailure(destinationPath);
            throw DiskImageError::convertFailed(std::string("the converted image didn't open: ") +
                                                error.what());
        }
        return;
    }

    // Whatever diskutil had written is removed before the error is built, so no partial image
    // stays at the destination.
    removeIgnoringFailure(destinationPath);
    std::string text = platform::trimmedWhitespace(sanitizedUTF8(result.standardError));
    // Exhaustion is tested first because it calls for a restart, not another attempt. Empty error
    // output can't match, so it falls through to the message with the exit code.
    if (explainResourceExhaustion(text)) throw DiskImageResourcesExhausted(std::move(text));
    if (text.empty())
        throw DiskImageError::convertFailed("diskutil exited with code " +
                                            std::to_string(result.exitStatus));
    throw DiskImageError::convertFailed(std::move(text));
}

bool DiskImageService::isResourceExhaustion(std::string_view text) {
    const std::string lower = platform::lowercased(text);
    // One error in three spellings: its name, its signed decimal value and its hexadecimal value,
    // since 0xe00002be read as a signed 32-bit number is -536870210. They are in lower case
    // because the text has been lowercased.
    for (std::string_view code : {"kioreturnnoresources", "-536870210", "0xe00002be"}) {
        if (lower.find(code) != std::string::npos) return true;
    }
    // The number 150 alone is too common to mean anything, so it counts only in a text that also
    // mentions disk images.
    if (lower.find("disk image") == std::string::npos &&
        lower.find("diskimages") == std::string::npos)
        return false;
    // Matches "error 150" and "error code 150" but not "error 1500", because of the word boundary.
    // Being static, the expression is compiled once, on first use.
    static const std::regex kError150("\\berror (code )?150\\b");
    return std::regex_search(lower, kError150);
}

// Returns the text only when it points to exhaustion, and each such call writes a log line.
std::optional<std::string> DiskImageService::explainResourceExhaustion(std::string_view text) {
    if (!isResourceExhaustion(text)) return std::nullopt;
    writeLog("[Service]",
             "Disk image operation failed; macOS is out of disk-image resources until it "
             "restarts: " +
                 std::string(text));
    return std::string(text);
}

std::optional<std::string> DiskImageService::describeError(const std::exception& error) {
    // An error already recognised gives back its stored detail, without being searched or logged a
    // second time.
    if (const auto* exhausted = dynamic_cast<const DiskImageResourcesExhausted*>(&error))
        return exhausted->detail();
    const auto [domain, code] = domainAndCode(error);
    // Domain and code are appended in the form "(domain error 150)", which the search understands,
    // so a code that the message itself leaves out is still found.
    return explainResourceExhaustion(std::string(error.what()) + " (" + domain + " error " +
                                     std::to_string(code) + ")");
}

}  // namespace corvane
