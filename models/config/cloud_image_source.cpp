#include "models/config/cloud_image_source.h"

#include "base/record_hash.h"
#include "platform/foundation/unicode.h"

namespace corvane {

bool CloudImageSource::matchesDigest(std::string_view reference) const {
    const std::string wanted = platform::lowercased(reference);
    if (vendorDigest && platform::lowercased(*vendorDigest) == wanted) return true;
    if ("sha256:" + platform::lowercased(digest) == wanted) return true;
    if (sha512 && "sha512:" + platform::lowercased(*sha512) == wanted) return true;
    return false;
}

Json CloudImageSource::toJSON() const {
    return ObjectWriter()
        .set("digest", digest)
        .set("catalogID", catalogID)
        .set("sourceURL", sourceURL)
        .set("sourceFileName", sourceFileName)
        .set("contentDigest", contentDigest)
        .set("virtualSize", virtualSize)
        .set("vendorDigest", vendorDigest)
        .set("guestOS", guestOS)
        .set("sha512", sha512)
        .take();
}

CloudImageSource CloudImageSource::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    CloudImageSource value;
    value.digest = reader.required<std::string>("digest");
    value.catalogID = reader.optional<std::string>("catalogID");
    value.sourceURL = reader.optional<std::string>("sourceURL");
    value.sourceFileName = reader.required<std::string>("sourceFileName");
    value.contentDigest = reader.required<std::string>("contentDigest");
    value.virtualSize = reader.required<std::uint64_t>("virtualSize");
    value.vendorDigest = reader.optional<std::string>("vendorDigest");
    value.guestOS = reader.optional<std::string>("guestOS");
    value.sha512 = reader.optional<std::string>("sha512");
    return value;
}

}  // namespace corvane

std::size_t std::hash<corvane::CloudImageSource>::operator()(
    const corvane::CloudImageSource& v) const noexcept {
    return corvane::hashFields(v.digest, v.catalogID, v.sourceURL, v.sourceFileName,
                               v.contentDigest, v.virtualSize, v.vendorDigest, v.guestOS,
                               v.sha512);
}
