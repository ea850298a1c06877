#include "service/images/image_import_error.h"

#include <utility>

#include "platform/foundation/format_bytes.h"

namespace corvane::service {

ImageImportError::ImageImportError(ImageImportErrorCode code, std::string description, std::string payload,
                                   std::string reason, std::optional<std::int64_t> needed, std::int64_t kept)
    : platform::Error(std::string(kImageImportErrorDomain), static_cast<long>(code), std::move(description)),
      payload_(std::move(payload)),
      reason_(std::move(reason)),
      needed_(needed),
      kept_(kept) {}

ImageImportError ImageImportError::notDiskImage(std::string name) {
    std::string text = name +
                       " isn't a cloud image. Distributions publish these as qcow2 (.img, .qcow2) or raw (.raw, "
                       "optionally .xz) disk images.";
    return {ImageImportErrorCode::notDiskImage, std::move(text), std::move(name)};
}

ImageImportError ImageImportError::downloadFailed(std::string reason) {
    return {ImageImportErrorCode::downloadFailed, "Download failed: " + reason, std::move(reason)};
}

ImageImportError ImageImportError::checksumMismatch(std::string name) {
    std::string text = name +
                       " doesn't match the checksum its vendor published. It may be corrupt or tampered with; "
                       "nothing was kept.";
    return {ImageImportErrorCode::checksumMismatch, std::move(text), std::move(name)};
}

ImageImportError ImageImportError::checksumUnavailable(std::string name, std::string reason) {
    std::string text = "Couldn't read the vendor's checksum for " + name + ": " + reason;
    return {ImageImportErrorCode::checksumUnavailable, std::move(text), std::move(name), std::move(reason)};
}

ImageImportError ImageImportError::unknownImage(std::string reference) {
    std::string text = "\"" + reference +
                       "\" isn't a template, an image in the catalogue (see: tarn images), a disk image file, or an "
                       "https URL.";
    return {ImageImportErrorCode::unknownImage, std::move(text), std::move(reference)};
}

ImageImportError ImageImportError::insecureRedirect(std::string host) {
    std::string text = host +
                       " sends the download to a plain-http address. Use a URL that stays on https, or a catalogue "
                       "image (verified by checksum).";
    return {ImageImportErrorCode::insecureRedirect, std::move(text), std::move(host)};
}

ImageImportError ImageImportError::outOfSpace(std::string name, std::string volume,
                                              std::optional<std::int64_t> needed, std::int64_t kept) {
    std::string text = "There isn't enough free space on " + volume + " to download " + name + ". ";
    text += needed ? "Free at least " + platform::formatByteCount(*needed) + ", then try again"
                   : std::string("Free some space, then try again");
    text += kept >= 1 ? "; the download carries on from " + platform::formatByteCount(kept) + "." : std::string(".");
    return {ImageImportErrorCode::outOfSpace, std::move(text), std::move(name), std::move(volume), needed, kept};
}

ImageImportError ImageImportError::cancelled() {
    return {ImageImportErrorCode::cancelled, "Cancelled. What was downloaded so far is kept for next time.", {}};
}

bool isImageImportCancellation(const std::exception& error) {
    const auto* image = dynamic_cast<const ImageImportError*>(&error);
    return image && image->isCancelled();
}

}  // namespace corvane::service
