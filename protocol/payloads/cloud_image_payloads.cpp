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

CORVANE_DEFINE_RECORD(CloudImageTemplatePayload,
    field("id", &CloudImageTemplatePayload::id),
    field("name", &CloudImageTemplatePayload::name),
    field("source", &CloudImageTemplatePayload::source),
    field("bytesOnDisk", &CloudImageTemplatePayload::bytesOnDisk),
    field("location", &CloudImageTemplatePayload::location),
    field("usedBy", &CloudImageTemplatePayload::usedBy))

CORVANE_DEFINE_RECORD(CloudImagesPayload,
    field("catalog", &CloudImagesPayload::catalog),
    field("catalogSource", &CloudImagesPayload::catalogSource),
    field("catalogDate", &CloudImagesPayload::catalogDate),
    field("templates", &CloudImagesPayload::templates),
    field("downloadedInstallers", &CloudImagesPayload::downloadedInstallers),
    field("installers", &CloudImagesPayload::installers))

CORVANE_DEFINE_RECORD(CloudImageVMRequest,
    field("image", &CloudImageVMRequest::image),
    field("name", &CloudImageVMRequest::name),
    field("cpuCount", &CloudImageVMRequest::cpuCount),
    field("memoryMB", &CloudImageVMRequest::memoryMB),
    field("diskSizeGB", &CloudImageVMRequest::diskSizeGB),
    field("locationID", &CloudImageVMRequest::locationID),
    field("username", &CloudImageVMRequest::username),
    field("uid", &CloudImageVMRequest::uid),
    field("fullName", &CloudImageVMRequest::fullName),
    field("sshAuthorizedKeys", &CloudImageVMRequest::sshAuthorizedKeys),
    field("userData", &CloudImageVMRequest::userData),
    field("installGuestAgent", &CloudImageVMRequest::installGuestAgent),
    field("containerRuntime", &CloudImageVMRequest::containerRuntime),
    field("mountHome", &CloudImageVMRequest::mountHome),
    field("projectDirectory", &CloudImageVMRequest::projectDirectory),
    field("rosetta", &CloudImageVMRequest::rosetta),
    field("autoForwardPorts", &CloudImageVMRequest::autoForwardPorts),
    field("network", &CloudImageVMRequest::network),
    field("iconName", &CloudImageVMRequest::iconName),
    field("nestedVirtualization", &CloudImageVMRequest::nestedVirtualization),
    field("memoryBallooning", &CloudImageVMRequest::memoryBallooning))

}  // namespace corvane
