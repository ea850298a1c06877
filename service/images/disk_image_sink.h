// Where converted and flattened disks are written: a new ASIF image attached
// as a whole disk with `diskutil` and written through its raw device
// (`AttachedASIFSink`), or a plain raw file (`SparseFileSink`). Ranges never
// written stay unallocated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"

namespace corvane::service {

// A write target of the copy routines.
class DiskImageSink {
public:
    virtual ~DiskImageSink() = default;
    virtual void write(std::span<const std::uint8_t> bytes, std::uint64_t offset) = 0;
};

inline constexpr std::string_view kSinkErrorDomain = "com.halvorn.corvane.AttachedASIFSink.SinkError";
enum class SinkErrorCode : long { attachFailed = 1, writeFailed = 2, detachFailed = 3 };
constexpr std::string_view errorDomain(SinkErrorCode) { return kSinkErrorDomain; }

class SinkError : public platform::Error {
public:
    static SinkError attachFailed(const std::string& text);  // "Couldn't attach the new disk image: <text>"
    static SinkError writeFailed(const std::string& text);   // "Couldn't write the disk image: <text>"
    static SinkError detachFailed(const std::string& text);  // "Couldn't detach the disk image: <text>"

    SinkErrorCode kind() const { return static_cast<SinkErrorCode>(code()); }
    // The text the case carries.
    const std::string& text() const { return text_; }

private:
    SinkError(SinkErrorCode code, std::string prefix, std::string text);
    std::string text_;
};

// Runs "/usr/sbin/diskutil" with `arguments` and answers its standard output.
// A failed run is DiskImageResourcesExhausted when its message says so, else
// SinkError::attachFailed with the message (or "diskutil exited <status>").
std::string runDiskutil(const std::vector<std::string>& arguments);

// A new ASIF image, attached read-write, its raw device open for writing.
// Owned by one copy; dropped without finish, it is aborted.
class AttachedASIFSink : public DiskImageSink {
public:
    // Creates the image (`size` bytes, a multiple of 4,096; sectorSize 4096
    // or anything else for 512), attaches it and opens its raw device. On a
    // failure after creation the image is force-ejected and removed.
    AttachedASIFSink(std::filesystem::path url, std::uint64_t size, std::uint32_t sectorSize);
    ~AttachedASIFSink() override;
    AttachedASIFSink(const AttachedASIFSink&) = delete;
    AttachedASIFSink& operator=(const AttachedASIFSink&) = delete;

    // Whole 4,096-byte units at aligned offsets go straight to the device. A
    // unit only partly covered is staged, zero-filled, and written whole at
    // finish, so the device only ever sees aligned offsets and lengths.
    void write(std::span<const std::uint8_t> bytes, std::uint64_t offset) override;

    // Flushes (staged units too), closes and ejects. A failed eject leaves
    // the device attached for abort.
    void finish();
    // Closes and force-ejects; never fails.
    void abort() noexcept;

    // "image attach --plist --noMount --nobrowse [--readOnly] <image>
    // [--shadow <path>]…"; answers the whole disk's name (disk4).
    static std::string attach(const std::filesystem::path& image, const std::vector<std::filesystem::path>& shadows,
                              bool readOnly);
    // "eject [force] <name>".
    static void detach(const std::string& device, bool force);

    const std::filesystem::path& url() const { return url_; }
    std::uint64_t size() const { return size_; }
    const std::optional<std::string>& device() const { return device_; }
    bool isOpen() const { return fd_ >= 0; }
    // Units waiting for finish, for tests: aligned writes stage none.
    std::size_t stagedUnitCount() const { return staged_.size(); }

private:
    void writeAligned(const std::uint8_t* bytes, std::size_t length, std::uint64_t offset);
    void writeStaged();
    bool wasWritten(std::uint64_t unit) const;
    void readBack(std::uint64_t unit, std::vector<std::uint8_t>& buffer);
    void noteWritten(std::uint64_t start, std::uint64_t end);

    std::filesystem::path url_;
    std::uint64_t size_ = 0;
    std::optional<std::string> device_;
    int fd_ = -1;
    // Units partly written so far, by offset; each 4,096 bytes, zero where unwritten.
    std::map<std::uint64_t, std::vector<std::uint8_t>> staged_;
    // The byte ranges already written to the device, merged: start to end.
    std::map<std::uint64_t, std::uint64_t> written_;
};

// A raw image file: writes go where they are asked, never rounded.
class SparseFileSink : public DiskImageSink {
public:
    // Takes a descriptor open for writing; the caller keeps ownership.
    explicit SparseFileSink(int fd) : fd_(fd) {}
    // Throws a POSIX error with errno's code.
    void write(std::span<const std::uint8_t> bytes, std::uint64_t offset) override;

private:
    int fd_;
};

}  // namespace corvane::service
