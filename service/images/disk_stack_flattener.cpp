/*
 * Turns a stack of disk image layers into one image by copying between two attached disks.
 * flatten() reads the geometry straight from the layer files, attaches a new working image through
 * AttachedASIFSink and the layers through AttachedStack, and copies chunk by chunk, leaving out
 * holes and zeros. Then it finishes the sink, checks the result's geometry and renames the file to
 * the output path. If the copy or a later step throws, the handler aborts the sink, removes the
 * working file and passes the exception on.
 */
#include "service/images/disk_stack_flattener.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/uuid.h"
#include "platform/diskimages/disk_image.h"
#include "platform/diskimages/raw_device.h"
#include "platform/foundation/exclusive_rename.h"
#include "platform/foundation/files.h"
#include "service/images/disk_image_sink.h"

namespace corvane::service::DiskStackFlattener {

namespace fs = std::filesystem;

namespace {

// The unit of copying, of zero detection and of dataWritten. As a multiple of 512 and 4096 it
// starts each chunk on a block boundary, which the raw device demands of reads.
constexpr std::size_t kChunk = 1024 * 1024;

std::string blockSizeName(std::uint32_t blockSize) { return blockSize == 4096 ? "bytes4096" : "bytes512"; }

// The stack's attachment, read through its raw device; closed and
// force-detached when it goes.
class AttachedStack {
public:
    // layers must not be empty, which flatten() checks first. The first is the base; the rest, in
    // the same order, are its shadows.
    explicit AttachedStack(const std::vector<fs::path>& layers) {
        const std::vector<fs::path> shadows(layers.begin() + 1, layers.end());
        device_ = AttachedASIFSink::attach(layers.front(), shadows, true);
        const std::string path = "/dev/r" + *device_;
        fd_ = platform::rawDeviceOpen(path, O_RDONLY);
        if (fd_ < 0) throw FlattenError::readFailed(path + ": " + std::strerror(errno));
    }
    ~AttachedStack() { close(); }
    AttachedStack(const AttachedStack&) = delete;
    AttachedStack& operator=(const AttachedStack&) = delete;

    int fd() const { return fd_; }

    // Clears both members, so the destructor can run this again after flatten() has called it. An
    // exception leaving a noexcept function would end the process, so a detach error stops here.
    void close() noexcept {
        if (fd_ >= 0) {
            platform::rawDeviceClose(fd_);
            fd_ = -1;
        }
        if (device_) {
            try {
                AttachedASIFSink::detach(*device_, true);
            } catch (...) {
            }
            device_.reset();
        }
    }

private:
    std::optional<std::string> device_;
    int fd_ = -1;
};

}  // namespace

FlattenError::FlattenError(FlattenErrorCode code, std::string message)
    : platform::Error(std::string(kFlattenErrorDomain), static_cast<long>(code), std::move(message)) {}

FlattenError FlattenError::readFailed(const std::string& text) {
    return {FlattenErrorCode::readFailed, "Couldn't read the layered disk: " + text};
}
FlattenError FlattenError::verificationFailed(const std::string& text) {
    return {FlattenErrorCode::verificationFailed, "The flattened disk didn't verify: " + text};
}
FlattenError FlattenError::noLayers() { return {FlattenErrorCode::noLayers, "There is no disk to flatten."}; }

// Opens the layer files directly and attaches nothing. Order matters: the base starts the stack
// and each further layer goes on top of the one before.
Geometry stackGeometry(const std::vector<fs::path>& layers) {
    if (layers.empty()) throw FlattenError::noLayers();
    platform::DiskImageStack stack(platform::DiskImage::open(layers.front(), platform::DiskImageAccess::readOnly));
    for (auto layer = layers.begin() + 1; layer != layers.end(); ++layer)
        stack.stackOnTop(platform::DiskImage::open(*layer, platform::DiskImageAccess::readOnly));
    return {stack.size(), stack.blockSize()};
}

Result flatten(const std::vector<fs::path>& layers, const fs::path& output, const Progress& progress) {
    if (layers.empty()) throw FlattenError::noLayers();
    const Geometry geometry = stackGeometry(layers);
    const std::uint64_t size = geometry.size;
    const std::uint32_t sector = geometry.blockSize == 4096 ? 4096 : 512;

    // Beside the output, because a rename can't cross file systems. The random part keeps two runs
    // in one folder apart.
    const fs::path working = output.parent_path() / (".flattening-" + UUID::random().string().substr(0, 8) + ".asif");
    // Built outside the try block, since the handler needs a fully constructed sink to abort.
    AttachedASIFSink sink(working, size, sector);
    // On the heap rather than in a std::optional: GCC 12 at -O3 took the
    // optional's device name for one that may be unset when it is destroyed.
    std::unique_ptr<AttachedStack> stack;
    try {
        stack = std::make_unique<AttachedStack>(layers);
        std::vector<std::uint8_t> buffer(kChunk);
        const std::vector<std::uint8_t> zeros(kChunk, 0);
        std::uint64_t offset = 0;
        std::uint64_t data = 0;
        int lastPercent = -1;
        // Where the device holds no data up to the next data offset, the
        // chunks there are all zero: they are taken as such, unread.
        std::optional<std::uint64_t> nextData = platform::rawDeviceNextData(stack->fd(), 0);
        while (offset < size) {
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kChunk));
            // An answer behind or inside this chunk is looked up again from the chunk's start.
            // With data just after 0 and at 3 MiB, the chunk at 1 MiB finds the old answer stale
            // and gets 3 MiB; the chunk at 2 MiB is then a hole without another query.
            if (nextData && *nextData < offset + chunk && *nextData < size)
                nextData = platform::rawDeviceNextData(stack->fd(), offset);
            const bool hole = !nextData || *nextData >= offset + chunk;
            if (!hole) {
                std::size_t got = 0;
                // A read may return less than asked, so got advances until the chunk is full.
                // Going on after a return of 0 would copy bytes left in the buffer by an earlier
                // chunk.
                while (got < chunk) {
                    const ssize_t n = platform::rawDeviceRead(stack->fd(), buffer.data() + got, chunk - got, offset + got);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw FlattenError::readFailed(std::strerror(errno));
                    if (n == 0) throw FlattenError::readFailed("unexpected end of disk at " + std::to_string(offset + got));
                    got += static_cast<std::size_t>(n);
                }
                // Data the device reports can still be all zero; leaving it out keeps the new
                // image sparse.
                if (std::memcmp(buffer.data(), zeros.data(), chunk) != 0) {
                    sink.write({buffer.data(), chunk}, offset);
                    data += chunk;
                }
            }
            offset += chunk;
            const double fraction = static_cast<double>(offset) / static_cast<double>(size);
            const int percent = static_cast<int>(fraction * 100);
            // Reports when the whole percentage changes, so a disk of 65,536 chunks makes at most
            // 101 calls. Starting lastPercent at -1 lets the first chunk report even at 0 percent.
            if (percent != lastPercent) {
                if (progress) progress("Copying the disk", fraction);
                lastPercent = percent;
            }
        }
        // Completes the image and ejects it, so the file opened next has its final content.
        sink.finish();
        {
            const auto made = platform::DiskImage::open(working, platform::DiskImageAccess::readOnly);
            // Compares size and block size, not content.
            if (made->size() != size || made->blockSize() != geometry.blockSize)
                throw FlattenError::verificationFailed("expected " + std::to_string(size) + " bytes in " +
                                                       std::to_string(sector) + "-byte blocks, got " +
                                                       std::to_string(made->size()) + " in " +
                                                       blockSizeName(made->blockSize()));
        }
        // An existing output makes this fail and is left as it was. After it succeeds nothing
        // below throws, as close() is noexcept, so the handler can't run once the output is in
        // place.
        if (const int code = platform::renameExclusive(working, output); code != 0)
            throw platform::FileError::fromErrno(code, output, "move the flattened disk to");
        stack->close();
        return {size, data};
    } catch (...) {
        // stack is null if its constructor threw. The sink is aborted before its image file is
        // deleted, and remove() takes an error code so that a failed removal can't replace the
        // exception being passed on.
        if (stack) stack->close();
        sink.abort();
        std::error_code ignored;
        fs::remove(working, ignored);
        throw;
    }
}

}  // namespace corvane::service::DiskStackFlattener
