// The cloud image templates, the images reply and the request for a VM from
// an image; the catalogue is in cloud_image_catalog_payloads.cpp (apart, so
// that neither source compiles for long).
#include "protocol/payloads/cloud_image_payloads.h"

#include "base/field_table.h"

namespace corvane {

// The quoted names are the wire format and the member pointers are the C++ side, so a member can
// be renamed freely while its string stays, but a changed string changes what peers must send and
// expect. A member added to one of these structs needs its own entry here. The images reply nests
// other records: its templates use this table, its catalogue entries the one in
// cloud_image_catalog_payloads.cpp, and its installers the one in macos_payloads.cpp. Its
// catalogDate has no reader or writer of its own, unlike the catalogue's generatedAt, so the two
// dates are coded differently.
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
