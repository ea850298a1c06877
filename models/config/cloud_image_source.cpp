/*
 * Compares digest references with the checksums stored for an image, and lists the record's keys
 * for coding.
 */
#include "models/config/cloud_image_source.h"

#include "base/field_table.h"
#include "platform/foundation/unicode.h"

namespace corvane {

bool CloudImageSource::matchesDigest(std::string_view reference) const {
    const std::string wanted = platform::lowercased(reference);
    // The publisher's text is compared whole, prefix included or not, whereas the two digests
    // below are stored as bare hex and get their prefix here. So 64 hex digits alone match only a
    // publisher's text that has no prefix either.
    if (vendorDigest && platform::lowercased(*vendorDigest) == wanted) return true;
    if ("sha256:" + platform::lowercased(digest) == wanted) return true;
    if (sha512 && "sha512:" + platform::lowercased(*sha512) == wanted) return true;
    return false;
}

CORVANE_DEFINE_RECORD(CloudImageSource,
    field("digest", &CloudImageSource::digest),
    field("catalogID", &CloudImageSource::catalogID),
    field("sourceURL", &CloudImageSource::sourceURL),
    field("sourceFileName", &CloudImageSource::sourceFileName),
    field("contentDigest", &CloudImageSource::contentDigest),
    field("virtualSize", &CloudImageSource::virtualSize),
    field("vendorDigest", &CloudImageSource::vendorDigest),
    field("guestOS", &CloudImageSource::guestOS),
    field("sha512", &CloudImageSource::sha512))

}  // namespace corvane
