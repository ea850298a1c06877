// Conversion of a raw image, or one of our images, into a new image of ours.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/diskimages/disk_image.h"

namespace corvane::platform {

namespace {

std::string quoted(const std::filesystem::path& path) { return "\u201c" + path.filename().string() + "\u201d"; }

DiskImageKitError sourceError(int code, const std::filesystem::path& path) {
    switch (code) {
    case ENOENT:
    case ENOTDIR:
        return DiskImageKitError(DiskImageErrorCode::fileNotFound,
                                 "The image " + quoted(path) + " couldn't be opened because there is no such file.");
    case EACCES:
    case EPERM:
        return DiskImageKitError(DiskImageErrorCode::permissionDenied,
                                 "The image " + quoted(path) + " couldn't be opened because you don't have permission to access it.");
    default:
        return DiskImageKitError(DiskImageErrorCode::ioFailure,
                                 "The image " + quoted(path) + " couldn't be read: " + std::strerror(code) + ".");
    }
}

bool isAllZero(const std::vector<std::uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

class RawSource {
public:
    explicit RawSource(const std::filesystem::path& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw sourceError(errno, path);
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            const int code = errno;
            ::close(fd_);
            throw sourceError(code, path);
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd_);
            throw DiskImageKitError(DiskImageErrorCode::notAnImage, "The image " + quoted(path) + " isn't a file.");
        }
        length_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~RawSource() { ::close(fd_); }
    RawSource(const RawSource&) = delete;
    RawSource& operator=(const RawSource&) = delete;

    std::uint64_t length() const { return length_; }

    // The start of the next region at or after `offset` that may hold data
    // (holes of a sparse file are skipped); `length()` when there is none.
    std::uint64_t nextData(std::uint64_t offset) const {
#ifdef SEEK_DATA
        const off_t next = ::lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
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
            const ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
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
    int fd_ = -1;
    std::uint64_t length_ = 0;
};

void copyImage(const DiskImage& source, DiskImage& destination) {
    std::vector<std::uint8_t> block(source.blockSize());
    const std::uint64_t count = source.blockCount();
    for (std::uint64_t b = 0; b < count; ++b) {
        if (!source.isBlockAllocated(b)) continue;
        source.readBlock(b, block);
        if (!isAllZero(block)) destination.writeBlock(b, block);
    }
}

void copyRaw(const RawSource& source, DiskImage& destination) {
    const std::uint32_t bs = destination.blockSize();
    std::vector<std::uint8_t> block(bs);
    std::uint64_t offset = 0;
    while (offset < source.length()) {
        const std::uint64_t data = source.nextData(offset);
        if (data >= source.length()) break;
        offset = data - data % bs;
        source.read(offset, block);
        if (!isAllZero(block)) destination.writeBlock(offset / bs, block);
        offset += bs;
    }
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

    auto output = DiskImage::create(destination, blockCount, blockSize);
    try {
        if (image)
            copyImage(*image, *output);
        else
            copyRaw(*raw, *output);
        output->flush();
    } catch (...) {
        output.reset();
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
        throw;
    }
}

}  // namespace corvane::platform
