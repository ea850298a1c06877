// Cloud images (raw or qcow2) into new ASIF disks: the format recognised, the
// disk sized and created, the content copied through an attached sink while
// its SHA-256 is computed (zero ranges never written), the result verified
// and moved into place. Also the guest-OS hint read from a GPT.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "service/images/disk_image_sink.h"
#include "service/images/qcow2_image.h"

namespace corvane::service {

inline constexpr std::string_view kConversionErrorDomain = "com.halvorn.corvane.CloudImageConverter.ConversionError";
enum class ConversionErrorCode : long { destinationExists = 1, verificationFailed = 2, unrecognizedFormat = 3, io = 4 };
constexpr std::string_view errorDomain(ConversionErrorCode) { return kConversionErrorDomain; }

namespace CloudImageConverter {

class ConversionError : public platform::Error {
public:
    static ConversionError destinationExists(const std::string& fileName);  // "<name> already exists."
    static ConversionError verificationFailed(const std::string& reason);
    static ConversionError unrecognizedFormat(const std::string& fileName);
    static ConversionError io(const std::string& reason);  // "Couldn't read the disk image: <reason>"

    ConversionErrorCode kind() const { return static_cast<ConversionErrorCode>(code()); }

private:
    ConversionError(ConversionErrorCode code, std::string message);
};

struct Result {
    std::uint64_t contentSize = 0;   // raw length or qcow2 virtual size, not rounded
    std::uint64_t bytesWritten = 0;  // bytes handed to the sink
    std::string digest;              // "sha256:" + hex over contentSize bytes
};

using Progress = std::function<void(double fraction)>;

// The whole conversion. Work bound to an operation stops with
// ImageImportError::cancelled once that operation is marked cancelled; the
// temporary image is removed on every failure.
Result convert(const std::filesystem::path& source, const std::filesystem::path& destination,
               const Progress& progress = {});

// False for qcow2, true for a raw disk (GPT at 512 or 4,096, or an MBR
// signature); unrecognizedFormat otherwise.
bool isRawDiskImage(const std::filesystem::path& file);

// "freebsd" when a FreeBSD partition type is in the GPT, else nothing.
std::optional<std::string> osFamilyFromPartitionTable(std::span<const std::uint8_t> bytes);

// The file's length by stat; io "<name>: <system text>" on failure.
std::uint64_t fileSize(const std::filesystem::path& file);
// fileSize, refused above 16 TiB.
std::uint64_t rawImageSize(const std::filesystem::path& file);
// 4096 when only a GPT at 4,096 is present, else 512.
std::uint32_t sectorSize(std::span<const std::uint8_t> firstBytes);

Result copyRaw(const std::filesystem::path& source, DiskImageSink& sink, const Progress& progress);
Result copyQCOW2(const QCOW2Image& image, DiskImageSink& sink, const Progress& progress);

std::string hexDigest(std::span<const std::uint8_t> digest);

}  // namespace CloudImageConverter

}  // namespace corvane::service
