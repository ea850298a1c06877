/*
 * Ties the macOS creation request and the installer replies to their wire names. The cached-file
 * record is also nested in the cloud images reply, so renaming one of its fields changes that
 * reply too.
 */
#include "protocol/payloads/macos_payloads.h"

#include "base/field_table.h"

namespace corvane {

// locationID and provisioning are the optional members; the counts and sizes are plain integers
// whose units are in the names.
CORVANE_DEFINE_RECORD(MacOSVMRequest,
    field("installer", &MacOSVMRequest::installer),
    field("name", &MacOSVMRequest::name),
    field("cpuCount", &MacOSVMRequest::cpuCount),
    field("memoryMB", &MacOSVMRequest::memoryMB),
    field("diskSizeGB", &MacOSVMRequest::diskSizeGB),
    field("locationID", &MacOSVMRequest::locationID),
    field("provisioning", &MacOSVMRequest::provisioning))

CORVANE_DEFINE_RECORD(MacOSInstallerPayload,
    field("catalogID", &MacOSInstallerPayload::catalogID),
    field("path", &MacOSInstallerPayload::path))

CORVANE_DEFINE_RECORD(MacOSInstallerFilePayload,
    field("fileName", &MacOSInstallerFilePayload::fileName),
    field("path", &MacOSInstallerFilePayload::path),
    field("bytes", &MacOSInstallerFilePayload::bytes),
    field("catalogID", &MacOSInstallerFilePayload::catalogID),
    field("name", &MacOSInstallerFilePayload::name),
    field("downloadedAt", &MacOSInstallerFilePayload::downloadedAt))

}  // namespace corvane
