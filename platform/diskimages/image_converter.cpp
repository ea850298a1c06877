// Conversion of a raw image, or one of our images, into a new image of ours.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/diskimages/disk_image.h"
#include "platform/diskimages/disk_image_errors.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::platform {

using detail::fileError;
using detail::quoted;
using detail::systemText;

namespace {

DiskImageKitError sourceError(int code, const std::filesystem::path& path) {
    const Error::Details reason{systemText(code), std::nullopt, {}};
    switch (code) {
    case ENOENT:
    case ENOTDIR:
        return DiskImageKitError(DiskImageErrorCode::fileNotFound,
                                 "The image " + quoted(path) + " couldn't be opened because there is no such file.",
                                 reason);
    case EACCES:
    case EPERM:
        return DiskImageKitError(DiskImageErrorCode::permissionDenied,
                                 "The image " + quoted(path) +
                                     " couldn't be opened because you don't have permission to access it.",
                                 reason);
    default:
        return DiskImageKitError(DiskImageErrorCode::ioFailure,
                                 "The image " + quoted(path) + " couldn't be read: " + systemText(code) + ".", reason);
    }
}

bool isAllZero(const std::vector<std::uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

class RawSource {
public:
    explicit RawSource(const std::filesystem::path& path)
        : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (!fd_) throw sourceError(errno, path);
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) throw sourceError(errno, path);
        if (!S_ISREG(st.st_mode))
            throw DiskImageKitError(DiskImageErrorCode::notAnImage, "The image " + quoted(path) + " isn't a file.");
        length_ = static_cast<std::uint64_t>(st.st_size);
    }

    std::uint64_t length() const { return length_; }

    // The start of the next region at or after `offset` that may hold data
    // (holes of a sparse file are skipped); `length()` when there is none.
    std::uint64_t nextData(std::uint64_t offset) const {
#ifdef SEEK_DATA
        const off_t next = ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_DATA);
        if (next >= 0) return static_cast<std::uint64_t>(next);
        if (errno == ENXIO) return length_;
#endif
        return offset;
    }

    // Reads one block; the part past the end of the file reads as zeros.
    void read(std::uint64_t offset, std::vector<std::uint8_t>& buffer) const {
        std::fill(buffer.begin(), buffer.end(), 0);
        std::size_t done = 0;
        while (done < buffer.size() && offset + done < length_) {
            const ssize_t n =
                ::pread(fd_.get(), buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw sourceError(errno, path_);
            }
            if (n == 0) break;  // the file shrank under us; the rest stays zero
            done += static_cast<std::size_t>(n);
        }
    }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
    std::uint64_t length_ = 0;
};

// --- test hook ---------------------------------------------------------------

std::mutex gObserverMutex;
std::function<void(std::uint64_t)> gObserver;

std::function<void(std::uint64_t)> conversionObserver() {
    std::lock_guard lock(gObserverMutex);
    return gObserver;
}

// Writes the blocks that hold data into the new image, telling the observer
// after each one.
class BlockSink {
public:
    explicit BlockSink(DiskImage& image) : image_(image), observer_(conversionObserver()) {}
    void write(std::uint64_t block, const std::vector<std::uint8_t>& bytes) {
        image_.writeBlock(block, bytes);
        ++written_;
        if (observer_) observer_(written_);
    }

private:
    DiskImage& image_;
    std::function<void(std::uint64_t)> observer_;
    std::uint64_t written_ = 0;
};

void copyImage(const DiskImage& source, BlockSink& destination) {
    std::vector<std::uint8_t> block(source.blockSize());
    const std::uint64_t count = source.blockCount();
    for (std::uint64_t b = 0; b < count; ++b) {
        if (!source.isBlockAllocated(b)) continue;
        source.readBlock(b, block);
        if (!isAllZero(block)) destination.write(b, block);
    }
}

void copyRaw(const RawSource& source, std::uint32_t bs, BlockSink& destination) {
    std::vector<std::uint8_t> block(bs);
    std::uint64_t offset = 0;
    while (offset < source.length()) {
        const std::uint64_t data = source.nextData(offset);
        if (data >= source.length()) break;
        offset = data - data % bs;
        source.read(offset, block);
        if (!isAllZero(block)) destination.write(offset / bs, block);
        offset += bs;
    }
}

// Moves the finished image to its name, never over a file that took the
// name in the meantime. File systems without an exclusive rename get a link
// and an unlink, which refuse an existing name just the same.
int renameExclusively(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    ::unlink(from.c_str());
    return 0;
}

// The errors of the new image name the temporary file it is written to; the
// user only knows the destination.
DiskImageKitError naming(const DiskImageKitError& error, const std::filesystem::path& temporary,
                         const std::filesystem::path& destination) {
    std::string description = error.localizedDescription();
    const std::string from = quoted(temporary), to = quoted(destination);
    for (auto at = description.find(from); at != std::string::npos; at = description.find(from, at + to.size()))
        description.replace(at, from.size(), to);
    return DiskImageKitError(error.domain(), error.code(), std::move(description),
                             Error::Details{error.failureReason(), error.recoverySuggestion(), error.underlyingErrors()});
}

}  // namespace

void convertImageToASIF(const std::filesystem::path& source, const std::filesystem::path& destination) {
    std::shared_ptr<DiskImage> image;
    std::unique_ptr<RawSource> raw;
    std::uint64_t blockCount = 0;
    std::uint32_t blockSize = kDefaultDiskImageBlockSize;
    if (DiskImage::looksLikeDiskImage(source)) {
        image = DiskImage::open(source, DiskImageAccess::readOnly);
        blockCount = image->blockCount();
        blockSize = image->blockSize();
    } else {
        raw = std::make_unique<RawSource>(source);
        // Keep the disk's exact size where a block size allows it; otherwise
        // round up, so that no byte of the source is lost.
        if (raw->length() % 4096 != 0 && raw->length() % 512 == 0) blockSize = 512;
        blockCount = raw->length() / blockSize + (raw->length() % blockSize != 0 ? 1 : 0);
    }

    struct stat existing {};
    if (::lstat(destination.c_str(), &existing) == 0) throw fileError(EEXIST, destination, "created");

    // The image is written beside the destination under a name of its own and
    // takes the destination's name only when complete, so the destination is
    // never seen half written, and a failure or crash leaves it as it was.
    const std::filesystem::path temporary = temporaryPathBeside(destination);
    std::shared_ptr<DiskImage> output;
    try {
        output = DiskImage::create(temporary, blockCount, blockSize);
    } catch (const DiskImageKitError& error) {
        throw naming(error, temporary, destination);
    }
    try {
        BlockSink sink(*output);
        if (image)
            copyImage(*image, sink);
        else
            copyRaw(*raw, blockSize, sink);
        output->flush();
        output.reset();
        if (renameExclusively(temporary, destination) != 0) throw fileError(errno, destination, "created");
    } catch (const DiskImageKitError& error) {
        output.reset();
        ::unlink(temporary.c_str());
        throw naming(error, temporary, destination);
    } catch (...) {
        output.reset();
        ::unlink(temporary.c_str());
        throw;
    }
    syncDirectory(temporary.parent_path());
}

namespace diskimage_testing {

void setConversionObserver(std::function<void(std::uint64_t blocksWritten)> observer) {
    std::lock_guard lock(gObserverMutex);
    gObserver = std::move(observer);
}

}  // namespace diskimage_testing

}  // namespace corvane::platform
