#include "service/images/xz_decompressor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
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
constexpr const char* kWriterThreadName = "xz-writer";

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

// Writes the decoded buffers on a thread of its own, so that the decoder
// fills one buffer while the other goes to the disk. It holds at most one
// buffer at a time: `submit` waits until the one before is written. A
// write failure stops it and comes back from the next `submit` or from
// `finish`, on the calling thread. The thread ends when the writer is
// finished or destroyed, on every path out of a run. When no thread can be
// started the calling thread writes instead.
class OutputWriter {
public:
    OutputWriter(int fd, const fs::path& path) : fd_(fd), path_(path) {
        try {
            thread_ = std::thread([this] { run(); });
            // Named, so that it can be told apart among a process's threads.
            ::pthread_setname_np(thread_.native_handle(), kWriterThreadName);
        } catch (const std::system_error&) {
            // Without a thread of its own the output is written in line.
        }
    }
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;
    ~OutputWriter() { stop(); }

    // Hands `size` bytes at `data` over, once the buffer before them is
    // written; the caller leaves them alone until its next `submit` returns
    // or the writer is finished. Throws the writer's failure.
    void submit(const unsigned char* data, std::size_t size) {
        if (!thread_.joinable()) {
            write(data, size);
            return;
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return data_ == nullptr; });
        if (failure_) std::rethrow_exception(failure_);
        data_ = data;
        size_ = size;
        changed_.notify_all();
    }

    // Waits until everything handed over is written and ends the thread;
    // throws the writer's failure, if any.
    void finish() {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return data_ == nullptr; });
        }
        stop();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return data_ != nullptr || stopping_; });
            if (data_ == nullptr) return;
            const unsigned char* data = data_;
            const std::size_t size = size_;
            lock.unlock();
            std::exception_ptr failure;
            try {
                write(data, size);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            failure_ = failure;
            data_ = nullptr;
            changed_.notify_all();
            if (failure_) return;
        }
    }

    void write(const unsigned char* data, std::size_t size) {
        writeAll(fd_, data, size, path_);
        // The disk starts on these bytes while the next ones decode, so the
        // sync at the end waits only for the last of them. A hint only: the
        // sync reports any failure.
        ::sync_file_range(fd_, written_, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
        written_ += static_cast<off_t>(size);
    }

    void stop() {
        if (!thread_.joinable()) return;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    const int fd_;
    const fs::path& path_;
    off_t written_ = 0;  // the writer's own: read and changed on one thread at a time
    std::mutex mutex_;
    std::condition_variable changed_;
    const unsigned char* data_ = nullptr;  // the buffer being written, none when idle
    std::size_t size_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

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

    // Two output buffers: the decoder fills one while the writer writes the
    // other. Each goes out full, but for the last.
    const auto outputBuffers = std::make_unique_for_overwrite<unsigned char[]>(2 * kOutputBuffer);
    unsigned char* filling = outputBuffers.get();
    std::size_t filled = 0;
    std::vector<unsigned char> pending;
    pending.reserve(kInputChunk);
    std::size_t pendingStart = 0;
    std::int64_t consumedTotal = 0;
    double lastReported = -1.0;
    bool endOfInput = false;
    bool finished = false;
    OutputWriter writer(output.get(), destination);
    const auto handOver = [&] {
        if (filled == 0) return;
        writer.submit(filling, filled);
        filling = filling == outputBuffers.get() ? outputBuffers.get() + kOutputBuffer : outputBuffers.get();
        filled = 0;
    };
    try {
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
                                              filling + filled, kOutputBuffer - filled, endOfInput);
            filled += step.produced;
            pendingStart += step.consumed;
            if (step.status == platform::CompressionStatus::end) finished = true;
            if (filled == kOutputBuffer || step.status != platform::CompressionStatus::ok) handOver();
            if (step.status == platform::CompressionStatus::error)
                throw DecompressError::corrupt(source.filename().string());
            consumedTotal += static_cast<std::int64_t>(step.consumed);
            if (progress) {
                const double fraction = std::min(static_cast<double>(consumedTotal) / total, 1.0);
                if (fraction - lastReported >= 0.01 || finished) {
                    progress(fraction);
                    lastReported = fraction;
                }
            }
        }
    } catch (...) {
        // Whatever stopped the run, the bytes before it are written first:
        // a write that failed on them is what the caller hears of, as it
        // came first.
        writer.finish();
        throw;
    }
    writer.finish();
    if (::fsync(output.get()) != 0) throw platform::FileError::fromErrno(errno, destination, "save");
}

}  // namespace XZDecompressor

}  // namespace corvane::service
