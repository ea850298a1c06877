// The cloud image catalogue and its entries (see cloud_image_payloads.h).
#include "protocol/payloads/cloud_image_payloads.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(CloudImageCatalogEntry,
    field("id", &CloudImageCatalogEntry::id),
    field("name", &CloudImageCatalogEntry::name),
    field("family", &CloudImageCatalogEntry::family),
    field("version", &CloudImageCatalogEntry::version),
    field("arch", &CloudImageCatalogEntry::arch),
    field("url", &CloudImageCatalogEntry::url),
    field("digest", &CloudImageCatalogEntry::digest),
    field("aliases", &CloudImageCatalogEntry::aliases),
    field("os", &CloudImageCatalogEntry::os),
    field("checksumURL", &CloudImageCatalogEntry::checksumURL),
    field("note", &CloudImageCatalogEntry::note))

namespace {

// The catalogue is a signed file with its own date form: internet date-time
// text without fractional seconds, not the shared date coding of replies.
Date readCatalogDate(const ObjectReader& object, std::string_view key) {
    const std::string text = object.required<std::string>(key);
    const auto date = parseISO8601Plain(text);
    if (!date)
        throw DecodingError::dataCorrupted(
            object.path().key(key),
            "Unrecognised catalogue date: " + text +
                " (expected an internet date-time without fractional seconds, such as "
                "2025-01-31T09:41:07Z).");
    return *date;
}

void writeCatalogDate(ObjectWriter& object, std::string_view key, const Date& date) {
    object.set(key, formatISO8601Plain(date));
}

}  // namespace

CORVANE_DEFINE_RECORD(CloudImageCatalog,
    field("version", &CloudImageCatalog::version),
    field("generatedAt", &CloudImageCatalog::generatedAt)
        .readWith(readCatalogDate)
        .writeWith(writeCatalogDate),
    field("images", &CloudImageCatalog::images))

}  // namespace corvane
