// The records of the configuration, copy, move, disk, installation and
// runner cases.
#include "base/field_table.h"
#include "protocol/requests/corvane_request.h"

namespace corvane::requests {

// ----- Configuration ---------------------------------------------------------

CORVANE_DEFINE_RECORD(UpdateConfig,
    field("vmID", &UpdateConfig::vmID),
    field("configData", &UpdateConfig::configData))

CORVANE_DEFINE_RECORD(UpdateConfigMerge,
    field("vmID", &UpdateConfigMerge::vmID),
    field("baseConfigData", &UpdateConfigMerge::baseConfigData),
    field("newConfigData", &UpdateConfigMerge::newConfigData))

CORVANE_DEFINE_RECORD(SetUSBPassthroughDevices,
    field("vmID", &SetUSBPassthroughDevices::vmID),
    field("devicesJSON", &SetUSBPassthroughDevices::devicesJSON))

// ----- Copies, moves and disks -----------------------------------------------

CORVANE_DEFINE_RECORD(CloneVM,
    field("sourceID", &CloneVM::sourceID),
    field("newName", &CloneVM::newName),
    field("locationID", &CloneVM::locationID),
    field("asVM", &CloneVM::asVM),
    field("iconName", &CloneVM::iconName))

CORVANE_DEFINE_RECORD(LinkedCloneVM,
    field("sourceID", &LinkedCloneVM::sourceID),
    field("newName", &LinkedCloneVM::newName),
    field("locationID", &LinkedCloneVM::locationID))

CORVANE_DEFINE_RECORD(CloneFromSnapshot,
    field("vmID", &CloneFromSnapshot::vmID),
    field("snapshotID", &CloneFromSnapshot::snapshotID),
    field("newName", &CloneFromSnapshot::newName),
    field("locationID", &CloneFromSnapshot::locationID))

CORVANE_DEFINE_RECORD(AddDisk,
    field("vmID", &AddDisk::vmID),
    field("sizeGB", &AddDisk::sizeGB),
    field("format", &AddDisk::format))

CORVANE_DEFINE_RECORD(RemoveDisk,
    field("vmID", &RemoveDisk::vmID),
    field("diskID", &RemoveDisk::diskID))

CORVANE_DEFINE_RECORD(ExpandDisk,
    field("vmID", &ExpandDisk::vmID),
    field("fileName", &ExpandDisk::fileName),
    field("newSizeGB", &ExpandDisk::newSizeGB))

CORVANE_DEFINE_RECORD(ConvertDiskToASIF,
    field("vmID", &ConvertDiskToASIF::vmID),
    field("fileName", &ConvertDiskToASIF::fileName))

CORVANE_DEFINE_RECORD(AttachISO,
    field("vmID", &AttachISO::vmID),
    field("path", &AttachISO::path))

CORVANE_DEFINE_RECORD(RemoveNIC,
    field("vmID", &RemoveNIC::vmID),
    field("nicID", &RemoveNIC::nicID))

CORVANE_DEFINE_RECORD(ExportVM,
    field("vmID", &ExportVM::vmID),
    field("destinationFolder", &ExportVM::destinationFolder))

CORVANE_DEFINE_RECORD(ImportVM,
    field("sourcePath", &ImportVM::sourcePath),
    field("locationID", &ImportVM::locationID),
    field("move", &ImportVM::move))

CORVANE_DEFINE_RECORD(MigrateVM,
    field("vmID", &MigrateVM::vmID),
    field("destinationLocationID", &MigrateVM::destinationLocationID),
    field("warm", &MigrateVM::warm))

// ----- macOS installation and runner reports ---------------------------------

CORVANE_DEFINE_RECORD(InstallMacOS,
    field("vmID", &InstallMacOS::vmID),
    field("ipswPath", &InstallMacOS::ipswPath))

CORVANE_DEFINE_RECORD(RunnerEvent,
    field("vmID", &RunnerEvent::vmID),
    field("event", &RunnerEvent::event))

}  // namespace corvane::requests
