// qcow2 images (versions 2 and 3): the header checked against what Corvane
// converts, and a walk over the active L1 and L2 tables that hands the
// virtual disk's content, in guest order, to a visitor as runs of data and
// runs of zeros. Refcounts, snapshots and header extensions are never read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"

namespace corvane::service {

inline constexpr std::string_view kQCOW2ErrorDomain = "com.halvorn.corvane.QCOW2Image.ReadError";
enum class QCOW2ErrorCode : long {
    unsupportedVersion = 1,
    unsupportedFeature = 2,
    invalidHeader = 3,
    corrupt = 4,
    io = 5,
    notQCOW2 = 6,
    encrypted = 7,
    backingFile = 8,
};
constexpr std::string_view errorDomain(QCOW2ErrorCode) { return kQCOW2ErrorDomain; }

// Why a qcow2 file can't be read; the description is the user's sentence.
class QCOW2ReadError : public platform::Error {
public:
    static QCOW2ReadError unsupportedVersion(std::uint32_t version);
    static QCOW2ReadError unsupportedFeature(const std::string& feature);
    static QCOW2ReadError invalidHeader(const std::string& reason);
    static QCOW2ReadError corrupt(const std::string& reason);
    static QCOW2ReadError io(const std::string& reason);
    static QCOW2ReadError notQCOW2();
    static QCOW2ReadError encrypted();
    static QCOW2ReadError backingFile();

    QCOW2ErrorCode kind() const { return static_cast<QCOW2ErrorCode>(code()); }

private:
    QCOW2ReadError(QCOW2ErrorCode code, std::string message);
};

// The largest virtual disk Corvane makes: 16 TiB.
inline constexpr std::uint64_t kLargestDiskBytes = std::uint64_t{1} << 44;

class QCOW2Image {
public:
    using ReadError = QCOW2ReadError;

    struct Header {
        std::uint32_t version = 0;
        std::uint32_t clusterBits = 0;
        std::uint64_t virtualSize = 0;
        std::uint32_t l1Size = 0;
        std::uint64_t l1TableOffset = 0;
        std::uint64_t incompatibleFeatures = 0;
        bool operator==(const Header&) const = default;
    };

    // What the walk hands over at a guest offset: data (bytes valid only
    // during the visitor's call) or a count of zero bytes.
    struct Extent {
        enum class Kind { data, zeros };
        Kind kind = Kind::zeros;
        std::span<const std::uint8_t> bytes;  // data
        std::uint64_t zeroCount = 0;          // zeros
        std::uint64_t length() const { return kind == Kind::data ? bytes.size() : zeroCount; }
    };
    using Visitor = std::function<void(std::uint64_t guestOffset, const Extent& extent)>;
    // Guest bytes covered so far.
    using Progress = std::function<void(std::uint64_t covered)>;

    // Whether the file starts with the qcow2 magic; never throws.
    static bool isQCOW2File(const std::filesystem::path& file);

    // Reads and checks the header; throws QCOW2ReadError.
    explicit QCOW2Image(const std::filesystem::path& file);
    // The same over an image held in memory, which must outlive the image
    // object (an image received whole, a fuzz input).
    static QCOW2Image fromBytes(std::span<const std::uint8_t> bytes);

    const std::filesystem::path& url() const { return url_; }
    const Header& header() const { return header_; }
    std::uint64_t fileSize() const { return fileSize_; }

    // Walks the whole disk, extents coalesced up to max(chunkSize, cluster
    // size) bytes of data. Throws QCOW2ReadError or what the visitor threw.
    void copyData(std::size_t chunkSize, const Progress& progress, const Visitor& visitor) const;

    // The first `count` bytes of the virtual disk (zeros past its end),
    // reading no further than needed.
    std::vector<std::uint8_t> readPrefix(std::size_t count) const;

private:
    QCOW2Image() = default;
    void readHeader(int fd);

    std::filesystem::path url_;  // empty for an image in memory
    std::span<const std::uint8_t> bytes_;
    Header header_;
    std::uint64_t fileSize_ = 0;
};

}  // namespace corvane::service
