// The records of the snapshot, creation, image, installer, network and NVRAM
// cases.
#include "base/field_table.h"
#include "protocol/requests/corvane_request.h"

namespace corvane::requests {

// ----- Snapshots -------------------------------------------------------------

CORVANE_DEFINE_RECORD(TakeSnapshot,
    field("selector", &TakeSnapshot::selector),
    field("name", &TakeSnapshot::name),
    field("notes", &TakeSnapshot::notes),
    field("mode", &TakeSnapshot::mode),
    field("operationID", &TakeSnapshot::operationID))

CORVANE_DEFINE_RECORD(DeleteSnapshot,
    field("selector", &DeleteSnapshot::selector),
    field("snapshotID", &DeleteSnapshot::snapshotID))

CORVANE_DEFINE_RECORD(RevertSnapshot,
    field("selector", &RevertSnapshot::selector),
    field("snapshotID", &RevertSnapshot::snapshotID),
    field("resume", &RevertSnapshot::resume))

CORVANE_DEFINE_RECORD(ExportSnapshot,
    field("selector", &ExportSnapshot::selector),
    field("snapshotID", &ExportSnapshot::snapshotID),
    field("destinationFolder", &ExportSnapshot::destinationFolder))

// ----- Creation, images and installers ---------------------------------------

CORVANE_DEFINE_RECORD(CreateVM,
    field("configData", &CreateVM::configData),
    field("locationID", &CreateVM::locationID))

// The record is the case's one unlabelled argument.
CORVANE_DEFINE_RECORD(CreateVMFromCloudImage, field("_0", &CreateVMFromCloudImage::request))

CORVANE_DEFINE_RECORD(PullCloudImage,
    field("source", &PullCloudImage::source),
    field("locationID", &PullCloudImage::locationID))

CORVANE_DEFINE_RECORD(FetchMacOSInstaller, field("catalogID", &FetchMacOSInstaller::catalogID))

CORVANE_DEFINE_RECORD(ImportMacOSInstaller, field("path", &ImportMacOSInstaller::path))

CORVANE_DEFINE_RECORD(DeleteMacOSInstaller, field("fileName", &DeleteMacOSInstaller::fileName))

// ----- Custom networks and firewall ------------------------------------------

CORVANE_DEFINE_RECORD(UpdateNetwork,
    field("id", &UpdateNetwork::id),
    field("patchJSON", &UpdateNetwork::patchJSON))

CORVANE_DEFINE_RECORD(DeleteNetwork, field("id", &DeleteNetwork::id))

CORVANE_DEFINE_RECORD(FirewallStatus, field("enforce", &FirewallStatus::enforce))

// ----- NVRAM of a macOS VM ---------------------------------------------------

CORVANE_DEFINE_RECORD(SetNVRAMVariable,
    field("vmID", &SetNVRAMVariable::vmID),
    field("name", &SetNVRAMVariable::name),
    field("value", &SetNVRAMVariable::value))

// The record is the case's one unlabelled argument.
CORVANE_DEFINE_RECORD(CreateMacOSVM, field("_0", &CreateMacOSVM::request))

}  // namespace corvane::requests
