// The service's basic operations on disk image files: empty ASIF disks, the
// writable overlay of a layered (linked-clone) disk, growing and resizing, and
// conversion to ASIF through the system's disk utility. It also recognises
// the one failure users cannot fix inside Corvane, the system running out of
// resources for attaching disk images, and turns it into advice to restart.
//
// Every operation is synchronous and works only on the files it is given; it
// never touches a VM's configuration.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "models/disks/disk_attachment.h"

namespace corvane {

// The error of every disk image operation; one case per kind of operation,
// each with a detail. what() is the text users see.
class DiskImageError : public std::runtime_error {
public:
    enum class Kind { createFailed, resizeFailed, convertFailed };

    DiskImageError(Kind kind, std::string detail);

    static DiskImageError createFailed(std::string detail);
    static DiskImageError resizeFailed(std::string detail);
    static DiskImageError convertFailed(std::string detail);

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // "Could not create disk image: <detail>" and the like.
    std::string description() const { return what(); }

private:
    Kind kind_;
    std::string detail_;
};

// The system has no resources left for attaching disk images. Only a restart
// helps, so the text users see says just that; the system's own text stays
// in `detail` for logs.
class DiskImageResourcesExhausted : public std::runtime_error {
public:
    explicit DiskImageResourcesExhausted(std::string detail);

    const std::string& detail() const { return detail_; }
    std::string description() const { return what(); }

private:
    std::string detail_;
};

class DiskImageService {
public:
    using DiskImageError = corvane::DiskImageError;

    // Where the exhaustion line goes: the service log (tag "[Service]") by
    // default; the runner installs a sink that writes to its own log.
    using LogSink = std::function<void(std::string_view tag, std::string_view message)>;
    // An empty sink restores the default.
    static void setLogSink(LogSink sink);

    // Creates an empty disk image of `sizeBytes` (4096-byte blocks, rounded
    // down). When a file is already there, an image of the same format and
    // size counts as done; any other file is an error, never overwritten.
    // New disks are ASIF: asking for a new raw disk fails.
    static void createImage(const std::filesystem::path& file, std::uint64_t sizeBytes,
                            DiskFormat format);

    // Creates the writable overlay of a layered disk over `bases` (bottom
    // first). Without a size, or with one not larger than the stack's, the
    // overlay has the stack's size. The bases are only read.
    static void createOverlay(const std::filesystem::path& overlay,
                              const std::vector<std::filesystem::path>& bases,
                              std::optional<std::uint64_t> sizeBytes = std::nullopt);

    // Grows a layered disk (every file bottom first, the overlay last) by
    // growing its overlay. The base layers are never written.
    static void growLayeredDisk(const std::vector<std::filesystem::path>& files,
                                std::uint64_t newSizeBytes);

    // Resizes a single-file disk. Shrinking fails unless `allowShrink`.
    static void resizeImage(const std::filesystem::path& file, std::uint64_t newSizeBytes,
                            DiskFormat format, bool allowShrink);

    // Only an ASIF disk of a macOS guest that is not layered may shrink.
    // (A template because the guest-family enumeration belongs to the VM
    // configuration, which is built on these records.)
    template <class OSKind>
        requires std::is_enum_v<OSKind> && requires { OSKind::macOS; }
    static bool canShrink(DiskFormat format, OSKind os, bool layered) {
        return format == DiskFormat::asif && os == OSKind::macOS && !layered;
    }

    // Refuses a smaller size unless shrinking is allowed.
    static void requireGrowth(std::uint64_t currentSizeBytes, bool allowShrink,
                              std::uint64_t newSizeBytes);

    // Writes an ASIF copy of `source` at `destination` with "/usr/sbin/diskutil"
    // (replacing a file there). The source is never changed; a partial
    // destination is removed on failure.
    static void convertToASIF(const std::filesystem::path& source,
                              const std::filesystem::path& destination);

    // Whether a text describes the exhaustion of disk-image resources.
    static bool isResourceExhaustion(std::string_view text);

    // The text itself when it describes exhaustion (and then one line goes to
    // the log), else nothing.
    static std::optional<std::string> explainResourceExhaustion(std::string_view text);

    // The exhaustion detail of any error, or nothing: the detail of a
    // DiskImageResourcesExhausted, else "<description> (<domain> error <code>)"
    // when that text describes exhaustion (logged once).
    static std::optional<std::string> describeError(const std::exception& error);
};

}  // namespace corvane
