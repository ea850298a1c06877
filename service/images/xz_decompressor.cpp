#include "service/images/xz_decompressor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/compression/compression_stream.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"
#include "service/images/cloud_image_converter.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace XZDecompressor {

namespace {

constexpr unsigned char kMagic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr std::size_t kInputChunk = 1024 * 1024;
constexpr std::size_t kOutputBuffer = 4 * 1024 * 1024;

void writeAll(int fd, const unsigned char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw platform::FileError::fromErrno(errno, path, "write to");
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace

DecompressError::DecompressError(XZErrorCode code, std::string message)
    : platform::Error(std::string(kXZErrorDomain), static_cast<long>(code), std::move(message)) {}

DecompressError DecompressError::corrupt(const std::string& fileName) {
    return DecompressError(XZErrorCode::corrupt, fileName + " isn't a valid xz archive, or is truncated.");
}

DecompressError DecompressError::io(const std::string& reason) {
    return DecompressError(XZErrorCode::io, "Couldn't unpack the archive: " + reason);
}

bool isXZFile(const fs::path& file) {
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    unsigned char head[6];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return std::memcmp(head, kMagic, sizeof head) == 0;
}

void decompress(const fs::path& source, const fs::path& destination, const std::function<void(double)>& progress) {
    const double total = static_cast<double>(std::max<std::uint64_t>(CloudImageConverter::fileSize(source), 1));
    platform::UniqueFd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input) throw platform::FileError::fromErrno(errno, source, "open");
    // A new file in place of whatever was there: a link left at the path is
    // replaced, never written through.
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT)
        throw DecompressError::io("couldn't create " + destination.filename().string());
    platform::UniqueFd output(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!output) throw DecompressError::io("couldn't create " + destination.filename().string());
    auto stream = platform::CompressionStream::makeXZDecoder();
    if (!stream) throw DecompressError::io("the LZMA decoder is unavailable");

    const auto outputBuffer = std::make_unique<unsigned char[]>(kOutputBuffer);
    std::vector<unsigned char> pending;
    pending.reserve(kInputChunk);
    std::size_t pendingStart = 0;
    std::int64_t consumedTotal = 0;
    off_t written = 0;
    double lastReported = -1.0;
    bool endOfInput = false;
    bool finished = false;
    while (!finished) {
        if (pendingStart == pending.size() && !endOfInput) {
            pending.resize(kInputChunk);
            pendingStart = 0;
            ssize_t n;
            do n = ::read(input.get(), pending.data(), kInputChunk);
            while (n < 0 && errno == EINTR);
            if (n < 0) throw platform::FileError::fromErrno(errno, source, "read");
            pending.resize(static_cast<std::size_t>(n));
            if (n == 0) endOfInput = true;
        }
        const auto step = stream->process(pending.data() + pendingStart, pending.size() - pendingStart,
                                          outputBuffer.get(), kOutputBuffer, endOfInput);
        if (step.produced > 0) {
            writeAll(output.get(), outputBuffer.get(), step.produced, destination);
            // The disk starts on these bytes while the next ones decode, so
            // the sync at the end waits only for the last of them. A hint
            // only: the sync reports any failure.
            ::sync_file_range(output.get(), written, static_cast<off_t>(step.produced), SYNC_FILE_RANGE_WRITE);
            written += static_cast<off_t>(step.produced);
        }
        pendingStart += step.consumed;
        if (step.status == platform::CompressionStatus::end) finished = true;
        else if (step.status != platform::CompressionStatus::ok) throw DecompressError::corrupt(source.filename().string());
        consumedTotal += static_cast<std::int64_t>(step.consumed);
        if (progress) {
            const double fraction = std::min(static_cast<double>(consumedTotal) / total, 1.0);
            if (fraction - lastReported >= 0.01 || finished) {
                progress(fraction);
                lastReported = fraction;
            }
        }
    }
    if (::fsync(output.get()) != 0) throw platform::FileError::fromErrno(errno, destination, "save");
}

}  // namespace XZDecompressor

}  // namespace corvane::service
