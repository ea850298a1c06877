// The requests a client can make of CorvaneService.
//
// One case per operation, each a small struct carrying that operation's
// arguments under their labels. On the wire a request is a JSON object with
// exactly one member, named by the case, whose value is the object of the
// case's arguments:
//     {"start": {"selector": "dev", "headless": true, "recovery": false}}
// A case without arguments writes an empty object; the two cases that carry
// one unlabelled record (createVMFromCloudImage, createMacOSVM) put it under
// "_0".
//
// Every case declares its arguments once, in `arguments()`, as (label,
// member) pairs; that one declaration drives writing, reading and equality
// checks, so a case cannot be written one way and read another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json_coding.h"
#include "protocol/payloads/cloud_image_payloads.h"
#include "protocol/payloads/macos_payloads.h"
#include "protocol/records/service_event.h"

namespace corvane {

// What a snapshot holds (the `mode` of takeSnapshot).
enum class SnapshotCaptureMode {
    diskOnly,       // the disks only
    diskAndMemory,  // also the running VM's memory and device state
};

template <>
struct EnumTraits<SnapshotCaptureMode> {
    static constexpr std::array<std::pair<SnapshotCaptureMode, std::string_view>, 2> names{{
        {SnapshotCaptureMode::diskOnly, "diskOnly"},
        {SnapshotCaptureMode::diskAndMemory, "diskAndMemory"},
    }};
};

namespace requests {

// One labelled argument of a case: its JSON key and the member that holds it.
// A member of type std::optional<T> is an optional argument; every other
// member is required.
template <class Case, class T>
struct Argument {
    std::string_view label;
    T Case::*member;
};

template <class Case, class T>
constexpr Argument<Case, T> arg(std::string_view label, T Case::*member) {
    return {label, member};
}

// A case name usable as a template argument, for the families of cases that
// share one shape of arguments.
template <std::size_t N>
struct CaseName {
    char text[N];
    constexpr CaseName(const char (&name)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// A case without arguments.
template <CaseName Name>
struct NoArguments {
    static constexpr std::string_view caseName = Name.view();
    static constexpr auto arguments() { return std::tuple<>{}; }
    friend bool operator==(const NoArguments&, const NoArguments&) = default;
};

// A case whose only argument is the VM `selector` (identifier, name or prefix).
template <CaseName Name>
struct SelectorOnly {
    static constexpr std::string_view caseName = Name.view();
    std::string selector;
    static constexpr auto arguments() { return std::tuple{arg("selector", &SelectorOnly::selector)}; }
    friend bool operator==(const SelectorOnly&, const SelectorOnly&) = default;
};

// A case whose only argument is `vmID`.
template <CaseName Name>
struct VMIDOnly {
    static constexpr std::string_view caseName = Name.view();
    std::string vmID;
    static constexpr auto arguments() { return std::tuple{arg("vmID", &VMIDOnly::vmID)}; }
    friend bool operator==(const VMIDOnly&, const VMIDOnly&) = default;
};

// A case acting on one durable operation by its `operationID`.
template <CaseName Name>
struct OperationIDOnly {
    static constexpr std::string_view caseName = Name.view();
    std::string operationID;
    static constexpr auto arguments() {
        return std::tuple{arg("operationID", &OperationIDOnly::operationID)};
    }
    friend bool operator==(const OperationIDOnly&, const OperationIDOnly&) = default;
};

// A case that cancels work on a VM, optionally naming the operation.
template <CaseName Name>
struct SelectorAndOperation {
    static constexpr std::string_view caseName = Name.view();
    std::string selector;
    std::optional<std::string> operationID;
    static constexpr auto arguments() {
        return std::tuple{arg("selector", &SelectorAndOperation::selector),
                          arg("operationID", &SelectorAndOperation::operationID)};
    }
    friend bool operator==(const SelectorAndOperation&, const SelectorAndOperation&) = default;
};

// A case that sets one Boolean of a VM (`value`).
template <CaseName Name>
struct VMFlag {
    static constexpr std::string_view caseName = Name.view();
    std::string vmID;
    bool value = false;
    static constexpr auto arguments() {
        return std::tuple{arg("vmID", &VMFlag::vmID), arg("value", &VMFlag::value)};
    }
    friend bool operator==(const VMFlag&, const VMFlag&) = default;
};

// A case acting on one disk image file of a VM.
template <CaseName Name>
struct VMFile {
    static constexpr std::string_view caseName = Name.view();
    std::string vmID;
    std::string fileName;
    static constexpr auto arguments() {
        return std::tuple{arg("vmID", &VMFile::vmID), arg("fileName", &VMFile::fileName)};
    }
    friend bool operator==(const VMFile&, const VMFile&) = default;
};

// A case acting on one path of the Mac for a VM.
template <CaseName Name>
struct VMPath {
    static constexpr std::string_view caseName = Name.view();
    std::string vmID;
    std::string path;
    static constexpr auto arguments() {
        return std::tuple{arg("vmID", &VMPath::vmID), arg("path", &VMPath::path)};
    }
    friend bool operator==(const VMPath&, const VMPath&) = default;
};

// A case acting on one snapshot of a VM.
template <CaseName Name>
struct SelectorAndSnapshot {
    static constexpr std::string_view caseName = Name.view();
    std::string selector;
    std::string snapshotID;
    static constexpr auto arguments() {
        return std::tuple{arg("selector", &SelectorAndSnapshot::selector),
                          arg("snapshotID", &SelectorAndSnapshot::snapshotID)};
    }
    friend bool operator==(const SelectorAndSnapshot&, const SelectorAndSnapshot&) = default;
};

// ----- Service ---------------------------------------------------------------

using Ping = NoArguments<"ping">;
using Status = NoArguments<"status">;

// Ends the service once the requests in flight finish; `restart` true lets
// launchd start it again. Absent means false.
struct Shutdown {
    static constexpr std::string_view caseName = "shutdown";
    std::optional<bool> restart;
    static constexpr auto arguments() { return std::tuple{arg("restart", &Shutdown::restart)}; }
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
};

using InstallAgent = NoArguments<"installAgent">;
using UninstallAgent = NoArguments<"uninstallAgent">;
using AgentStatus = NoArguments<"agentStatus">;
using XPCServiceName = NoArguments<"xpcServiceName">;

// ----- Library and VM lifecycle ----------------------------------------------

struct Library {
    static constexpr std::string_view caseName = "library";
    bool includeSnapshots = false;
    static constexpr auto arguments() {
        return std::tuple{arg("includeSnapshots", &Library::includeSnapshots)};
    }
    friend bool operator==(const Library&, const Library&) = default;
};

using List = NoArguments<"list">;
using Show = SelectorOnly<"show">;
using CheckStart = SelectorOnly<"checkStart">;

struct Start {
    static constexpr std::string_view caseName = "start";
    std::string selector;
    bool headless = false;  // start without showing the VM's window
    bool recovery = false;  // cold-boot a macOS guest into macOS Recovery
    static constexpr auto arguments() {
        return std::tuple{arg("selector", &Start::selector), arg("headless", &Start::headless),
                          arg("recovery", &Start::recovery)};
    }
    friend bool operator==(const Start&, const Start&) = default;
};

using Stop = SelectorOnly<"stop">;
using PowerOff = SelectorOnly<"powerOff">;
using Suspend = SelectorOnly<"suspend">;
using Pause = SelectorOnly<"pause">;
using Resume = SelectorOnly<"resume">;
using Restart = SelectorOnly<"restart">;
using ShowWindow = SelectorOnly<"showWindow">;
using HideWindow = SelectorOnly<"hideWindow">;

// ----- Guest and devices of a running VM -------------------------------------

using CaptureFrame = SelectorOnly<"captureFrame">;
using GuestInfo = SelectorOnly<"guestInfo">;

struct TransferFiles {
    static constexpr std::string_view caseName = "transferFiles";
    std::string selector;
    std::vector<std::string> paths;
    std::optional<std::string> operationID;
    static constexpr auto arguments() {
        return std::tuple{arg("selector", &TransferFiles::selector),
                          arg("paths", &TransferFiles::paths),
                          arg("operationID", &TransferFiles::operationID)};
    }
    friend bool operator==(const TransferFiles&, const TransferFiles&) = default;
};

using CancelTransfer = SelectorAndOperation<"cancelTransfer">;
using AttachAgentImage = SelectorOnly<"attachAgentImage">;

struct AttachUSBMassStorage {
    static constexpr std::string_view caseName = "attachUSBMassStorage";
    std::string selector;
    std::string path;
    static constexpr auto arguments() {
        return std::tuple{arg("selector", &AttachUSBMassStorage::selector),
                          arg("path", &AttachUSBMassStorage::path)};
    }
    friend bool operator==(const AttachUSBMassStorage&, const AttachUSBMassStorage&) = default;
};

using ListUSB = SelectorOnly<"listUSB">;

struct DetachUSB {
    static constexpr std::string_view caseName = "detachUSB";
    std::string selector;
    std::string uuid;
    static constexpr auto arguments() {
        return std::tuple{arg("selector", &DetachUSB::selector), arg("uuid", &DetachUSB::uuid)};
    }
    friend bool operator==(const DetachUSB&, const DetachUSB&) = default;
};

struct SetNetworkAttachment {
    static constexpr std::string_view caseName = "setNetworkAttachment";
    std::string selector;
    std::int64_t nicIndex = 0;
    std::optional<std::string> mode;
    std::optional<std::string> bridgedInterface;
    std::optional<std::string> networkID;
    static constexpr auto arguments() {
        return std::tuple{arg("selector", &SetNetworkAttachment::selector),
                          arg("nicIndex", &SetNetworkAttachment::nicIndex),
                          arg("mode", &SetNetworkAttachment::mode),
                          arg("bridgedInterface", &SetNetworkAttachment::bridgedInterface),
                          arg("networkID", &SetNetworkAttachment::networkID)};
    }
    friend bool operator==(const SetNetworkAttachment&, const SetNetworkAttachment&) = default;
};

using NetworkAttachmentStates = SelectorOnly<"networkAttachmentStates">;
using MemoryBalloonStatus = SelectorOnly<"memoryBalloonStatus">;

struct SetMemoryBalloonTarget {
    static constexpr std::string_view caseName = "setMemoryBalloonTarget";
    std::string selector;
    std::uint64_t targetMemoryMB = 0;
    static constexpr auto arguments() {
        return std::tuple{arg("selector", &SetMemoryBalloonTarget::selector),
                          arg("targetMemoryMB", &SetMemoryBalloonTarget::targetMemoryMB)};
    }
    friend bool operator==(const SetMemoryBalloonTarget&, const SetMemoryBalloonTarget&) = default;
};

using TrimDisk = SelectorOnly<"trimDisk">;

// ----- Tasks and durable operations ------------------------------------------

// A finished activity of the client for the task history. `kind` is the raw
// text of a durable operation kind; `failed`, when present, is the failure's
// text (a text, not a Boolean).
struct RecordActivity {
    static constexpr std::string_view caseName = "recordActivity";
    std::string kind;
    std::string title;
    std::optional<std::string> detail;
    std::optional<std::string> vmID;
    std::optional<std::string> vmName;
    std::optional<std::string> failed;
    static constexpr auto arguments() {
        return std::tuple{arg("kind", &RecordActivity::kind), arg("title", &RecordActivity::title),
                          arg("detail", &RecordActivity::detail), arg("vmID", &RecordActivity::vmID),
                          arg("vmName", &RecordActivity::vmName),
                          arg("failed", &RecordActivity::failed)};
    }
    friend bool operator==(const RecordActivity&, const RecordActivity&) = default;
};

using PurgeTaskHistory = NoArguments<"purgeTaskHistory">;

struct ListOperations {
    static constexpr std::string_view caseName = "listOperations";
    std::optional<std::string> selector;
    static constexpr auto arguments() {
        return std::tuple{arg("selector", &ListOperations::selector)};
    }
    friend bool operator==(const ListOperations&, const ListOperations&) = default;
};

struct ActivityHistory {
    static constexpr std::string_view caseName = "activityHistory";
    std::optional<std::string> query;
    std::optional<Date> since;
    std::optional<Date> until;
    std::optional<std::vector<std::string>> kinds;
    std::optional<std::vector<std::string>> states;
    std::int64_t limit = 0;
    static constexpr auto arguments() {
        return std::tuple{arg("query", &ActivityHistory::query), arg("since", &ActivityHistory::since),
                          arg("until", &ActivityHistory::until), arg("kinds", &ActivityHistory::kinds),
                          arg("states", &ActivityHistory::states),
                          arg("limit", &ActivityHistory::limit)};
    }
    friend bool operator==(const ActivityHistory&, const ActivityHistory&) = default;
};

using OperationStatus = OperationIDOnly<"operationStatus">;
using CancelOperation = OperationIDOnly<"cancelOperation">;

// ----- Port forwards of a VM -------------------------------------------------

// `forwardJSON` is the JSON text of one port-forward rule, parsed by the
// service, not by the request reader.
struct AddPortForward {
    static constexpr std::string_view caseName = "addPortForward";
    std::string selector;
    std::string forwardJSON;
    static constexpr auto arguments() {
        return std::tuple{arg("selector", &AddPortForward::selector),
                          arg("forwardJSON", &AddPortForward::forwardJSON)};
    }
    friend bool operator==(const AddPortForward&, const AddPortForward&) = default;
};

struct RemovePortForward {
    static constexpr std::string_view caseName = "removePortForward";
    std::string selector;
    std::string forwardSelector;
    static constexpr auto arguments() {
        return std::tuple{arg("selector", &RemovePortForward::selector),
                          arg("forwardSelector", &RemovePortForward::forwardSelector)};
    }
    friend bool operator==(const RemovePortForward&, const RemovePortForward&) = default;
};

// ----- Snapshots -------------------------------------------------------------

using ListSnapshots = SelectorOnly<"listSnapshots">;

struct TakeSnapshot {
    static constexpr std::string_view caseName = "takeSnapshot";
    std::string selector;
    std::string name;  // the snapshot's name
    std::string notes;
    SnapshotCaptureMode mode = SnapshotCaptureMode::diskOnly;
    std::optional<std::string> operationID;
    static constexpr auto arguments() {
        return std::tuple{arg("selector", &TakeSnapshot::selector), arg("name", &TakeSnapshot::name),
                          arg("notes", &TakeSnapshot::notes), arg("mode", &TakeSnapshot::mode),
                          arg("operationID", &TakeSnapshot::operationID)};
    }
    friend bool operator==(const TakeSnapshot&, const TakeSnapshot&) = default;
};

using CancelSnapshot = SelectorAndOperation<"cancelSnapshot">;
using DeleteSnapshot = SelectorAndSnapshot<"deleteSnapshot">;

struct RevertSnapshot {
    static constexpr std::string_view caseName = "revertSnapshot";
    std::string selector;
    std::string snapshotID;
    bool resume = false;
    static constexpr auto arguments() {
        return std::tuple{arg("selector", &RevertSnapshot::selector),
                          arg("snapshotID", &RevertSnapshot::snapshotID),
                          arg("resume", &RevertSnapshot::resume)};
    }
    friend bool operator==(const RevertSnapshot&, const RevertSnapshot&) = default;
};

struct ExportSnapshot {
    static constexpr std::string_view caseName = "exportSnapshot";
    std::string selector;
    std::string snapshotID;
    std::string destinationFolder;
    static constexpr auto arguments() {
        return std::tuple{arg("selector", &ExportSnapshot::selector),
                          arg("snapshotID", &ExportSnapshot::snapshotID),
                          arg("destinationFolder", &ExportSnapshot::destinationFolder)};
    }
    friend bool operator==(const ExportSnapshot&, const ExportSnapshot&) = default;
};

// ----- Creation, images and installers ---------------------------------------

// `configData` holds the JSON bytes of a whole VM configuration.
struct CreateVM {
    static constexpr std::string_view caseName = "createVM";
    Bytes configData;
    std::optional<std::string> locationID;
    static constexpr auto arguments() {
        return std::tuple{arg("configData", &CreateVM::configData),
                          arg("locationID", &CreateVM::locationID)};
    }
    friend bool operator==(const CreateVM&, const CreateVM&) = default;
};

struct CreateVMFromCloudImage {
    static constexpr std::string_view caseName = "createVMFromCloudImage";
    CloudImageVMRequest request;
    static constexpr auto arguments() {
        return std::tuple{arg("_0", &CreateVMFromCloudImage::request)};
    }
    friend bool operator==(const CreateVMFromCloudImage&, const CreateVMFromCloudImage&) = default;
};

using CloudImages = NoArguments<"cloudImages">;

struct PullCloudImage {
    static constexpr std::string_view caseName = "pullCloudImage";
    std::string source;  // a catalogue entry, a web address or an absolute local path
    std::optional<std::string> locationID;
    static constexpr auto arguments() {
        return std::tuple{arg("source", &PullCloudImage::source),
                          arg("locationID", &PullCloudImage::locationID)};
    }
    friend bool operator==(const PullCloudImage&, const PullCloudImage&) = default;
};

struct FetchMacOSInstaller {
    static constexpr std::string_view caseName = "fetchMacOSInstaller";
    std::string catalogID;
    static constexpr auto arguments() {
        return std::tuple{arg("catalogID", &FetchMacOSInstaller::catalogID)};
    }
    friend bool operator==(const FetchMacOSInstaller&, const FetchMacOSInstaller&) = default;
};

struct ImportMacOSInstaller {
    static constexpr std::string_view caseName = "importMacOSInstaller";
    std::string path;
    static constexpr auto arguments() { return std::tuple{arg("path", &ImportMacOSInstaller::path)}; }
    friend bool operator==(const ImportMacOSInstaller&, const ImportMacOSInstaller&) = default;
};

struct DeleteMacOSInstaller {
    static constexpr std::string_view caseName = "deleteMacOSInstaller";
    std::string fileName;
    static constexpr auto arguments() {
        return std::tuple{arg("fileName", &DeleteMacOSInstaller::fileName)};
    }
    friend bool operator==(const DeleteMacOSInstaller&, const DeleteMacOSInstaller&) = default;
};

// ----- Custom networks and firewall ------------------------------------------

// Changes the network `id`, or creates one when `id` is absent. `patchJSON`
// is the JSON text of the fields to set.
struct UpdateNetwork {
    static constexpr std::string_view caseName = "updateNetwork";
    std::optional<std::string> id;
    std::string patchJSON;
    static constexpr auto arguments() {
        return std::tuple{arg("id", &UpdateNetwork::id), arg("patchJSON", &UpdateNetwork::patchJSON)};
    }
    friend bool operator==(const UpdateNetwork&, const UpdateNetwork&) = default;
};

struct DeleteNetwork {
    static constexpr std::string_view caseName = "deleteNetwork";
    std::string id;
    static constexpr auto arguments() { return std::tuple{arg("id", &DeleteNetwork::id)}; }
    friend bool operator==(const DeleteNetwork&, const DeleteNetwork&) = default;
};

struct FirewallStatus {
    static constexpr std::string_view caseName = "firewallStatus";
    bool enforce = false;
    static constexpr auto arguments() { return std::tuple{arg("enforce", &FirewallStatus::enforce)}; }
    friend bool operator==(const FirewallStatus&, const FirewallStatus&) = default;
};

// ----- NVRAM of a macOS VM ---------------------------------------------------

using NVRAMVariables = VMIDOnly<"nvramVariables">;

// Sets the variable `name`; an absent `value` removes it.
struct SetNVRAMVariable {
    static constexpr std::string_view caseName = "setNVRAMVariable";
    std::string vmID;
    std::string name;  // the variable's name
    std::optional<std::string> value;
    static constexpr auto arguments() {
        return std::tuple{arg("vmID", &SetNVRAMVariable::vmID), arg("name", &SetNVRAMVariable::name),
                          arg("value", &SetNVRAMVariable::value)};
    }
    friend bool operator==(const SetNVRAMVariable&, const SetNVRAMVariable&) = default;
};

struct CreateMacOSVM {
    static constexpr std::string_view caseName = "createMacOSVM";
    MacOSVMRequest request;
    static constexpr auto arguments() { return std::tuple{arg("_0", &CreateMacOSVM::request)}; }
    friend bool operator==(const CreateMacOSVM&, const CreateMacOSVM&) = default;
};

// ----- Configuration and disks -----------------------------------------------

using FlattenDisk = VMIDOnly<"flattenDisk">;

struct UpdateConfig {
    static constexpr std::string_view caseName = "updateConfig";
    std::string vmID;
    Bytes configData;
    static constexpr auto arguments() {
        return std::tuple{arg("vmID", &UpdateConfig::vmID), arg("configData", &UpdateConfig::configData)};
    }
    friend bool operator==(const UpdateConfig&, const UpdateConfig&) = default;
};

// Applies only the fields in which `newConfigData` differs from
// `baseConfigData`, the configuration the client started editing from.
struct UpdateConfigMerge {
    static constexpr std::string_view caseName = "updateConfigMerge";
    std::string vmID;
    Bytes baseConfigData;
    Bytes newConfigData;
    static constexpr auto arguments() {
        return std::tuple{arg("vmID", &UpdateConfigMerge::vmID),
                          arg("baseConfigData", &UpdateConfigMerge::baseConfigData),
                          arg("newConfigData", &UpdateConfigMerge::newConfigData)};
    }
    friend bool operator==(const UpdateConfigMerge&, const UpdateConfigMerge&) = default;
};

// `devicesJSON` is the JSON text of the configuration's USB passthrough list.
struct SetUSBPassthroughDevices {
    static constexpr std::string_view caseName = "setUSBPassthroughDevices";
    std::string vmID;
    std::string devicesJSON;
    static constexpr auto arguments() {
        return std::tuple{arg("vmID", &SetUSBPassthroughDevices::vmID),
                          arg("devicesJSON", &SetUSBPassthroughDevices::devicesJSON)};
    }
    friend bool operator==(const SetUSBPassthroughDevices&, const SetUSBPassthroughDevices&) = default;
};

// ----- Copies and moves ------------------------------------------------------

struct CloneVM {
    static constexpr std::string_view caseName = "cloneVM";
    std::string sourceID;
    std::string newName;
    std::optional<std::string> locationID;
    std::optional<bool> asVM;  // true makes the copy of a template a runnable VM
    std::optional<std::string> iconName;
    static constexpr auto arguments() {
        return std::tuple{arg("sourceID", &CloneVM::sourceID), arg("newName", &CloneVM::newName),
                          arg("locationID", &CloneVM::locationID), arg("asVM", &CloneVM::asVM),
                          arg("iconName", &CloneVM::iconName)};
    }
    friend bool operator==(const CloneVM&, const CloneVM&) = default;
};

struct LinkedCloneVM {
    static constexpr std::string_view caseName = "linkedCloneVM";
    std::string sourceID;
    std::string newName;
    std::optional<std::string> locationID;
    static constexpr auto arguments() {
        return std::tuple{arg("sourceID", &LinkedCloneVM::sourceID),
                          arg("newName", &LinkedCloneVM::newName),
                          arg("locationID", &LinkedCloneVM::locationID)};
    }
    friend bool operator==(const LinkedCloneVM&, const LinkedCloneVM&) = default;
};

struct CloneFromSnapshot {
    static constexpr std::string_view caseName = "cloneFromSnapshot";
    std::string vmID;
    std::string snapshotID;
    std::string newName;
    std::optional<std::string> locationID;
    static constexpr auto arguments() {
        return std::tuple{arg("vmID", &CloneFromSnapshot::vmID),
                          arg("snapshotID", &CloneFromSnapshot::snapshotID),
                          arg("newName", &CloneFromSnapshot::newName),
                          arg("locationID", &CloneFromSnapshot::locationID)};
    }
    friend bool operator==(const CloneFromSnapshot&, const CloneFromSnapshot&) = default;
};

using DiscardSavedState = VMIDOnly<"discardSavedState">;

// `format` is the client's wish as text, not an enumeration.
struct AddDisk {
    static constexpr std::string_view caseName = "addDisk";
    std::string vmID;
    std::uint64_t sizeGB = 0;  // units of 2^30 bytes
    std::string format;
    static constexpr auto arguments() {
        return std::tuple{arg("vmID", &AddDisk::vmID), arg("sizeGB", &AddDisk::sizeGB),
                          arg("format", &AddDisk::format)};
    }
    friend bool operator==(const AddDisk&, const AddDisk&) = default;
};

struct RemoveDisk {
    static constexpr std::string_view caseName = "removeDisk";
    std::string vmID;
    std::string diskID;
    static constexpr auto arguments() {
        return std::tuple{arg("vmID", &RemoveDisk::vmID), arg("diskID", &RemoveDisk::diskID)};
    }
    friend bool operator==(const RemoveDisk&, const RemoveDisk&) = default;
};

struct ExpandDisk {
    static constexpr std::string_view caseName = "expandDisk";
    std::string vmID;
    std::string fileName;
    std::uint64_t newSizeGB = 0;  // units of 2^30 bytes
    static constexpr auto arguments() {
        return std::tuple{arg("vmID", &ExpandDisk::vmID), arg("fileName", &ExpandDisk::fileName),
                          arg("newSizeGB", &ExpandDisk::newSizeGB)};
    }
    friend bool operator==(const ExpandDisk&, const ExpandDisk&) = default;
};

using ConvertDiskToASIF = VMFile<"convertDiskToASIF">;
using AttachISO = VMPath<"attachISO">;
using DetachISO = VMIDOnly<"detachISO">;
using MarkBootedOnce = VMIDOnly<"markBootedOnce">;
using SetIsTemplate = VMFlag<"setIsTemplate">;
using SetAutoStart = VMFlag<"setAutoStart">;
using AddNIC = VMIDOnly<"addNIC">;

struct RemoveNIC {
    static constexpr std::string_view caseName = "removeNIC";
    std::string vmID;
    std::string nicID;
    static constexpr auto arguments() {
        return std::tuple{arg("vmID", &RemoveNIC::vmID), arg("nicID", &RemoveNIC::nicID)};
    }
    friend bool operator==(const RemoveNIC&, const RemoveNIC&) = default;
};

using MoveToTrash = VMIDOnly<"moveToTrash">;

struct ExportVM {
    static constexpr std::string_view caseName = "exportVM";
    std::string vmID;
    std::string destinationFolder;
    static constexpr auto arguments() {
        return std::tuple{arg("vmID", &ExportVM::vmID),
                          arg("destinationFolder", &ExportVM::destinationFolder)};
    }
    friend bool operator==(const ExportVM&, const ExportVM&) = default;
};

struct ImportVM {
    static constexpr std::string_view caseName = "importVM";
    std::string sourcePath;
    std::optional<std::string> locationID;
    bool move = false;  // true moves the bundle, false copies it
    static constexpr auto arguments() {
        return std::tuple{arg("sourcePath", &ImportVM::sourcePath),
                          arg("locationID", &ImportVM::locationID), arg("move", &ImportVM::move)};
    }
    friend bool operator==(const ImportVM&, const ImportVM&) = default;
};

struct MigrateVM {
    static constexpr std::string_view caseName = "migrateVM";
    std::string vmID;
    std::string destinationLocationID;
    bool warm = false;  // suspend a running VM, move it, resume it
    static constexpr auto arguments() {
        return std::tuple{arg("vmID", &MigrateVM::vmID),
                          arg("destinationLocationID", &MigrateVM::destinationLocationID),
                          arg("warm", &MigrateVM::warm)};
    }
    friend bool operator==(const MigrateVM&, const MigrateVM&) = default;
};

// ----- macOS installation ----------------------------------------------------

struct InstallMacOS {
    static constexpr std::string_view caseName = "installMacOS";
    std::string vmID;
    std::string ipswPath;
    static constexpr auto arguments() {
        return std::tuple{arg("vmID", &InstallMacOS::vmID), arg("ipswPath", &InstallMacOS::ipswPath)};
    }
    friend bool operator==(const InstallMacOS&, const InstallMacOS&) = default;
};

using InstallStatus = VMIDOnly<"installStatus">;

// ----- Runner reports --------------------------------------------------------

// A runner's report about its VM. `vmID` is used as sent.
struct RunnerEvent {
    static constexpr std::string_view caseName = "runnerEvent";
    std::string vmID;
    ServiceEvent event;
    static constexpr auto arguments() {
        return std::tuple{arg("vmID", &RunnerEvent::vmID), arg("event", &RunnerEvent::event)};
    }
    friend bool operator==(const RunnerEvent&, const RunnerEvent&) = default;
};

}  // namespace requests

// A request to the control service: exactly one of the cases above.
class CorvaneRequest {
public:
    // The cases in their declared order.
    using Cases = std::variant<
        requests::Ping, requests::Status, requests::Shutdown, requests::InstallAgent,
        requests::UninstallAgent, requests::AgentStatus, requests::XPCServiceName,
        requests::Library, requests::List, requests::Show, requests::CheckStart, requests::Start,
        requests::Stop, requests::PowerOff, requests::Suspend, requests::Pause, requests::Resume,
        requests::Restart, requests::ShowWindow, requests::HideWindow, requests::CaptureFrame,
        requests::GuestInfo, requests::TransferFiles, requests::CancelTransfer,
        requests::AttachAgentImage, requests::AttachUSBMassStorage, requests::ListUSB,
        requests::DetachUSB, requests::SetNetworkAttachment, requests::NetworkAttachmentStates,
        requests::MemoryBalloonStatus, requests::SetMemoryBalloonTarget, requests::TrimDisk,
        requests::RecordActivity, requests::PurgeTaskHistory, requests::ListOperations,
        requests::ActivityHistory, requests::OperationStatus, requests::CancelOperation,
        requests::AddPortForward, requests::RemovePortForward, requests::ListSnapshots,
        requests::TakeSnapshot, requests::CancelSnapshot, requests::DeleteSnapshot,
        requests::RevertSnapshot, requests::ExportSnapshot, requests::CreateVM,
        requests::CreateVMFromCloudImage, requests::CloudImages, requests::PullCloudImage,
        requests::FetchMacOSInstaller, requests::ImportMacOSInstaller,
        requests::DeleteMacOSInstaller, requests::UpdateNetwork, requests::DeleteNetwork,
        requests::FirewallStatus, requests::NVRAMVariables, requests::SetNVRAMVariable,
        requests::CreateMacOSVM, requests::FlattenDisk, requests::UpdateConfig,
        requests::UpdateConfigMerge, requests::SetUSBPassthroughDevices, requests::CloneVM,
        requests::LinkedCloneVM, requests::CloneFromSnapshot, requests::DiscardSavedState,
        requests::AddDisk, requests::RemoveDisk, requests::ExpandDisk, requests::ConvertDiskToASIF,
        requests::AttachISO, requests::DetachISO, requests::MarkBootedOnce, requests::SetIsTemplate,
        requests::SetAutoStart, requests::AddNIC, requests::RemoveNIC, requests::MoveToTrash,
        requests::ExportVM, requests::ImportVM, requests::MigrateVM, requests::InstallMacOS,
        requests::InstallStatus, requests::RunnerEvent>;

    static constexpr std::size_t caseCount = std::variant_size_v<Cases>;

    template <class Case>
        requires std::is_constructible_v<Cases, Case&&> && requires { Case::caseName; }
    CorvaneRequest(Case value) : cases_(std::move(value)) {}
    explicit CorvaneRequest(Cases cases) : cases_(std::move(cases)) {}

    // The case name, exactly as it travels ("takeSnapshot", "ping"), never
    // with arguments.
    std::string_view caseName() const;

    // Every case name, in declared order.
    static std::span<const std::string_view> caseNames();

    const Cases& cases() const { return cases_; }
    template <class Case>
    const Case* get() const {
        return std::get_if<Case>(&cases_);
    }
    template <class Case>
    bool is() const {
        return std::holds_alternative<Case>(cases_);
    }
    template <class Visitor>
    decltype(auto) visit(Visitor&& visitor) const {
        return std::visit(std::forward<Visitor>(visitor), cases_);
    }

    // {"<case name>": {<arguments>}}.
    Json toJSON() const;
    // Keeps only the members whose names are case names; exactly one must be
    // left, or reading fails with a type mismatch "Invalid number of keys
    // found, expected one.". Its value must be an object, read by the case's
    // argument list; labels the case does not name are ignored.
    static CorvaneRequest fromJSON(const Json& json, const CodingPath& path);

    friend bool operator==(const CorvaneRequest&, const CorvaneRequest&) = default;

private:
    Cases cases_;
};

// The one text the request reader defines itself.
inline constexpr std::string_view kInvalidNumberOfKeysDescription =
    "Invalid number of keys found, expected one.";

}  // namespace corvane
