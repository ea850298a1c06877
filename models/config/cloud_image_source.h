// Where the disk of a template or VM made from a cloud image came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/coding_fwd.h"

namespace corvane {

// Texts are kept exactly as received; nothing is normalised on reading.
struct CloudImageSource {
    // SHA-256 of the file as downloaded (before unpacking): 64 lower-case
    // hexadecimal digits, no prefix. Identifies the download.
    std::string digest;
    // The catalogue entry the image was pulled from; none for a plain URL.
    std::optional<std::string> catalogID;
    std::optional<std::string> sourceURL;
    // The last path component of the download's URL.
    std::string sourceFileName;
    // "sha256:" and the digest of the converted disk content; empty until
    // the template has been made.
    std::string contentDigest;
    // The disk's virtual size in bytes; 0 until the template has been made.
    std::uint64_t virtualSize = 0;
    // The publisher's checksum of the download: "sha256:" or "sha512:" and hex.
    std::optional<std::string> vendorDigest;
    // "freebsd" for an image that needs handling of its own; none otherwise.
    std::optional<std::string> guestOS;
    // SHA-512 of the file as downloaded, 128 hexadecimal digits; none in
    // records written before it was kept.
    std::optional<std::string> sha512;

    // Whether a digest reference ("sha256:<hex>", "sha512:<hex>" or the
    // publisher's own text) names this image. Letter case is ignored;
    // nothing is trimmed.
    bool matchesDigest(std::string_view reference) const;

    CORVANE_RECORD(CloudImageSource)
};

}  // namespace corvane
