/*
 * Builds the errors of image imports. Each factory composes its complete message first, hands it
 * with the code to the private constructor, and then moves its arguments into the fields that the
 * accessors return. That order matters, because a string already moved from could no longer be
 * relied on for the message. isImageImportCancellation goes the other way and recognises one case
 * from an exception of unknown type.
 */
#include "service/images/image_import_error.h"

#include "platform/foundation/format_bytes.h"

namespace corvane::service {

// The domain and the number together identify the case in the base class, so it can be told apart
// without looking at the message.
ImageImportError::ImageImportError(ImageImportErrorCode code, std::string message)
    : platform::Error(std::string(kImageImportErrorDomain), static_cast<long>(code), std::move(message)) {}

ImageImportError ImageImportError::notDiskImage(std::string name) {
    ImageImportError error(ImageImportErrorCode::notDiskImage,
                           name + " isn't a cloud image. Distributions publish these as qcow2 (.img, .qcow2) or raw "
                                  "(.raw, optionally .xz) disk images.");
    error.subject_ = std::move(name);
    return error;
}

ImageImportError ImageImportError::downloadFailed(std::string reason) {
    ImageImportError error(ImageImportErrorCode::downloadFailed, "Download failed: " + reason);
    // The reason becomes the subject here; reason_ stays empty, as it is filled by
    // checksumUnavailable alone.
    error.subject_ = std::move(reason);
    return error;
}

ImageImportError ImageImportError::checksumMismatch(std::string name) {
    ImageImportError error(ImageImportErrorCode::checksumMismatch,
                           name + " doesn't match the checksum its vendor published. It may be corrupt or tampered "
                                  "with; nothing was kept.");
    error.subject_ = std::move(name);
    return error;
}

ImageImportError ImageImportError::checksumUnavailable(std::string name, std::string reason) {
    ImageImportError error(ImageImportErrorCode::checksumUnavailable,
                           "Couldn't read the vendor's checksum for " + name + ": " + reason);
    error.subject_ = std::move(name);
    error.reason_ = std::move(reason);
    return error;
}

ImageImportError ImageImportError::unknownImage(std::string reference) {
    ImageImportError error(ImageImportErrorCode::unknownImage,
                           "\"" + reference +
                               "\" isn't a template, an image in the catalogue (see: tarn images), a disk image "
                               "file, or an https URL.");
    error.subject_ = std::move(reference);
    return error;
}

ImageImportError ImageImportError::insecureRedirect(std::string host) {
    ImageImportError error(ImageImportErrorCode::insecureRedirect,
                           host + " sends the download to a plain-http address. Use a URL that stays on https, or a "
                                  "catalogue image (verified by checksum).");
    error.subject_ = std::move(host);
    return error;
}

ImageImportError ImageImportError::outOfSpace(std::string name, std::string volume, std::optional<std::int64_t> needed,
                                              std::int64_t kept) {
    std::string message = "There isn't enough free space on " + volume + " to download " + name + ". ";
    // This tests whether an amount is known, not whether it is above zero: a known 0 would still
    // take the "Free at least" form. For 1,200,000,000 bytes it reads "Free at least 1.2 GB, then
    // try again".
    message += needed ? "Free at least " + platform::formatByteCount(*needed) + ", then try again"
                      : std::string("Free some space, then try again");
    // Both branches supply the closing full stop, which is why the part before has none. With
    // 5,000,000 bytes kept the sentence ends "; the download carries on from 5 MB."; with 0 it
    // simply stops.
    message += kept >= 1 ? "; the download carries on from " + platform::formatByteCount(kept) + "." : std::string(".");
    ImageImportError error(ImageImportErrorCode::outOfSpace, std::move(message));
    error.subject_ = std::move(name);
    error.volume_ = std::move(volume);
    error.needed_ = needed;
    error.kept_ = kept;
    return error;
}

ImageImportError ImageImportError::cancelled() {
    return ImageImportError(ImageImportErrorCode::cancelled,
                            "Cancelled. What was downloaded so far is kept for next time.");
}

bool isImageImportCancellation(const std::exception& failure) {
    // An exception from outside the platform::Error family makes this cast null and so counts as
    // no cancellation. Casting to the base rather than to ImageImportError means that an error
    // carried as a plain platform::Error can still be recognised.
    const auto* error = dynamic_cast<const platform::Error*>(&failure);
    return error && error->is(ImageImportErrorCode::cancelled);
}

}  // namespace corvane::service
