// The one error of everything that brings an image onto this machine. Each
// case carries what its message needs; the message is the whole text the
// client sees, a full sentence saying what to do next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace corvane::service {

inline constexpr std::string_view kImageImportErrorDomain = "com.halvorn.corvane.ImageImportError";

enum class ImageImportErrorCode : long {
    notDiskImage = 1,
    downloadFailed = 2,
    checksumMismatch = 3,
    checksumUnavailable = 4,
    unknownImage = 5,
    insecureRedirect = 6,
    outOfSpace = 7,
    cancelled = 8,
};
constexpr std::string_view errorDomain(ImageImportErrorCode) { return kImageImportErrorDomain; }

class ImageImportError : public platform::Error {
public:
    static ImageImportError notDiskImage(std::string name);
    static ImageImportError downloadFailed(std::string reason);
    static ImageImportError checksumMismatch(std::string name);
    static ImageImportError checksumUnavailable(std::string name, std::string reason);
    static ImageImportError unknownImage(std::string reference);
    static ImageImportError insecureRedirect(std::string host);
    static ImageImportError outOfSpace(std::string name, std::string volume, std::optional<std::int64_t> needed,
                                       std::int64_t kept);
    static ImageImportError cancelled();

    ImageImportErrorCode kind() const { return static_cast<ImageImportErrorCode>(code()); }
    bool isCancelled() const { return kind() == ImageImportErrorCode::cancelled; }

    // The payload of the case: the name, reason, reference or host it was
    // made with (empty for cancelled).
    const std::string& subject() const { return subject_; }
    // outOfSpace only.
    const std::string& volume() const { return volume_; }
    std::optional<std::int64_t> needed() const { return needed_; }
    std::int64_t kept() const { return kept_; }
    // checksumUnavailable only.
    const std::string& reason() const { return reason_; }

private:
    ImageImportError(ImageImportErrorCode code, std::string message);
    std::string subject_, volume_, reason_;
    std::optional<std::int64_t> needed_;
    std::int64_t kept_ = 0;
};

// Whether a failure is the cancellation of an image operation.
bool isImageImportCancellation(const std::exception& failure);

}  // namespace corvane::service
