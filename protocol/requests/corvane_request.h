// The requests a client can make of CorvaneService.
//
// One case per operation, named by a RequestKind, each carrying that
// operation's arguments under their labels. On the wire a request is a JSON
// object with exactly one member, named by the case, whose value is the
// object of the case's arguments:
//     {"start": {"selector": "dev", "headless": true, "recovery": false}}
// A case without arguments writes an empty object; the two cases that carry
// one unlabelled record (createVMFromCloudImage, createMacOSVM) put it under
// "_0".
//
// The arguments of a case are a record of the field table (CORVANE_RECORD
// here, its table in the family's source), so every label is spelled once
// and drives writing, reading and equality alike. Cases that take the same
// arguments share one record (SelectorArguments for every case that names
// only a VM); the kind tells them apart.
//
// Serving a request is a switch on its kind, and `as<K>()` gives the
// arguments of the case K as its record:
//     switch (request.kind()) {
//     case RequestKind::ping:
//         return pong();
//     case RequestKind::start: {
//         const requests::Start& start = request.as<RequestKind::start>();
//         return startVM(start.selector, start.headless, start.recovery);
//     }
//     case RequestKind::stop:
//         return stopVM(request.as<RequestKind::stop>().selector);
//     ...
//     }
// Leave out a `default:` so that the compiler names every case nobody
// serves. `as<K>()` checks the kind, so a record shared by several cases is
// read under the kind of its own branch; code that serves a whole family
// alike asks by record instead: `request.get<requests::SelectorArguments>()`
// is the arguments of any case that names only a VM, or null.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/coding_fwd.h"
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

// The arguments of the cases. A member of type std::optional<T> is an
// optional argument; every other member is required (a Boolean too: it has
// no default on the wire).
namespace requests {

// ----- Records shared by a family of cases -----------------------------------

// A case without arguments.
struct NoArguments {
    CORVANE_RECORD(NoArguments)
};

// A case whose only argument is the VM `selector` (identifier, name or prefix).
struct SelectorArguments {
    std::string selector;
    CORVANE_RECORD(SelectorArguments)
};

// A case whose only argument is `vmID`.
struct VMIDArguments {
    std::string vmID;
    CORVANE_RECORD(VMIDArguments)
};

// A case acting on one durable operation by its `operationID`.
struct OperationIDArguments {
    std::string operationID;
    CORVANE_RECORD(OperationIDArguments)
};

// A case that cancels work on a VM, optionally naming the operation.
struct SelectorOperationArguments {
    std::string selector;
    std::optional<std::string> operationID;
    CORVANE_RECORD(SelectorOperationArguments)
};

// A case that sets one Boolean of a VM (`value`).
struct VMFlagArguments {
    std::string vmID;
    bool value = false;
    CORVANE_RECORD(VMFlagArguments)
};

// ----- Service ---------------------------------------------------------------

// Ends the service once the requests in flight finish; `restart` true lets
// launchd start it again. Absent means false.
struct Shutdown {
    std::optional<bool> restart;
    CORVANE_RECORD(Shutdown)
};

// ----- Library and VM lifecycle ----------------------------------------------

struct Library {
    bool includeSnapshots = false;
    CORVANE_RECORD(Library)
};

struct Start {
    std::string selector;
    bool headless = false;  // start without showing the VM's window
    bool recovery = false;  // cold-boot a macOS guest into macOS Recovery
    CORVANE_RECORD(Start)
};

// ----- Guest and devices of a running VM -------------------------------------

struct TransferFiles {
    std::string selector;
    std::vector<std::string> paths;
    std::optional<std::string> operationID;
    CORVANE_RECORD(TransferFiles)
};

struct AttachUSBMassStorage {
    std::string selector;
    std::string path;
    CORVANE_RECORD(AttachUSBMassStorage)
};

struct DetachUSB {
    std::string selector;
    std::string uuid;
    CORVANE_RECORD(DetachUSB)
};

struct SetNetworkAttachment {
    std::string selector;
    std::int64_t nicIndex = 0;
    std::optional<std::string> mode;
    std::optional<std::string> bridgedInterface;
    std::optional<std::string> networkID;
    CORVANE_RECORD(SetNetworkAttachment)
};

struct SetMemoryBalloonTarget {
    std::string selector;
    std::uint64_t targetMemoryMB = 0;
    CORVANE_RECORD(SetMemoryBalloonTarget)
};

// ----- Tasks and durable operations ------------------------------------------

// A finished activity of the client for the task history. `kind` is the raw
// text of a durable operation kind; `failed`, when present, is the failure's
// text (a text, not a Boolean).
struct RecordActivity {
    std::string kind;
    std::string title;
    std::optional<std::string> detail;
    std::optional<std::string> vmID;
    std::optional<std::string> vmName;
    std::optional<std::string> failed;
    CORVANE_RECORD(RecordActivity)
};

struct ListOperations {
    std::optional<std::string> selector;
    CORVANE_RECORD(ListOperations)
};

struct ActivityHistory {
    std::optional<std::string> query;
    std::optional<Date> since;
    std::optional<Date> until;
    std::optional<std::vector<std::string>> kinds;
    std::optional<std::vector<std::string>> states;
    std::int64_t limit = 0;
    CORVANE_RECORD(ActivityHistory)
};

// ----- Port forwards of a VM -------------------------------------------------

// `forwardJSON` is the JSON text of one port-forward rule, parsed by the
// service, not by the request reader.
struct AddPortForward {
    std::string selector;
    std::string forwardJSON;
    CORVANE_RECORD(AddPortForward)
};

struct RemovePortForward {
    std::string selector;
    std::string forwardSelector;
    CORVANE_RECORD(RemovePortForward)
};

// ----- Snapshots -------------------------------------------------------------

struct TakeSnapshot {
    std::string selector;
    std::string name;  // the snapshot's name
    std::string notes;
    SnapshotCaptureMode mode = SnapshotCaptureMode::diskOnly;
    std::optional<std::string> operationID;
    CORVANE_RECORD(TakeSnapshot)
};

struct DeleteSnapshot {
    std::string selector;
    std::string snapshotID;
    CORVANE_RECORD(DeleteSnapshot)
};

struct RevertSnapshot {
    std::string selector;
    std::string snapshotID;
    bool resume = false;
    CORVANE_RECORD(RevertSnapshot)
};

struct ExportSnapshot {
    std::string selector;
    std::string snapshotID;
    std::string destinationFolder;
    CORVANE_RECORD(ExportSnapshot)
};

// ----- Creation, images and installers ---------------------------------------

// `configData` holds the JSON bytes of a whole VM configuration.
struct CreateVM {
    Bytes configData;
    std::optional<std::string> locationID;
    CORVANE_RECORD(CreateVM)
};

// The request record travels unlabelled, under "_0".
struct CreateVMFromCloudImage {
    CloudImageVMRequest request;
    CORVANE_RECORD(CreateVMFromCloudImage)
};

struct PullCloudImage {
    std::string source;  // a catalogue entry, a web address or an absolute local path
    std::optional<std::string> locationID;
    CORVANE_RECORD(PullCloudImage)
};

struct FetchMacOSInstaller {
    std::string catalogID;
    CORVANE_RECORD(FetchMacOSInstaller)
};

struct ImportMacOSInstaller {
    std::string path;
    CORVANE_RECORD(ImportMacOSInstaller)
};

struct DeleteMacOSInstaller {
    std::string fileName;
    CORVANE_RECORD(DeleteMacOSInstaller)
};

// ----- Custom networks and firewall ------------------------------------------

// Changes the network `id`, or creates one when `id` is absent. `patchJSON`
// is the JSON text of the fields to set.
struct UpdateNetwork {
    std::optional<std::string> id;
    std::string patchJSON;
    CORVANE_RECORD(UpdateNetwork)
};

struct DeleteNetwork {
    std::string id;
    CORVANE_RECORD(DeleteNetwork)
};

struct FirewallStatus {
    bool enforce = false;
    CORVANE_RECORD(FirewallStatus)
};

// ----- NVRAM of a macOS VM ---------------------------------------------------

// Sets the variable `name`; an absent `value` removes it.
struct SetNVRAMVariable {
    std::string vmID;
    std::string name;  // the variable's name
    std::optional<std::string> value;
    CORVANE_RECORD(SetNVRAMVariable)
};

// The request record travels unlabelled, under "_0".
struct CreateMacOSVM {
    MacOSVMRequest request;
    CORVANE_RECORD(CreateMacOSVM)
};

// ----- Configuration and disks -----------------------------------------------

struct UpdateConfig {
    std::string vmID;
    Bytes configData;
    CORVANE_RECORD(UpdateConfig)
};

// Applies only the fields in which `newConfigData` differs from
// `baseConfigData`, the configuration the client started editing from.
struct UpdateConfigMerge {
    std::string vmID;
    Bytes baseConfigData;
    Bytes newConfigData;
    CORVANE_RECORD(UpdateConfigMerge)
};

// `devicesJSON` is the JSON text of the configuration's USB passthrough list.
struct SetUSBPassthroughDevices {
    std::string vmID;
    std::string devicesJSON;
    CORVANE_RECORD(SetUSBPassthroughDevices)
};

// ----- Copies, moves and disks -----------------------------------------------

struct CloneVM {
    std::string sourceID;
    std::string newName;
    std::optional<std::string> locationID;
    std::optional<bool> asVM;  // true makes the copy of a template a runnable VM
    std::optional<std::string> iconName;
    CORVANE_RECORD(CloneVM)
};

struct LinkedCloneVM {
    std::string sourceID;
    std::string newName;
    std::optional<std::string> locationID;
    CORVANE_RECORD(LinkedCloneVM)
};

struct CloneFromSnapshot {
    std::string vmID;
    std::string snapshotID;
    std::string newName;
    std::optional<std::string> locationID;
    CORVANE_RECORD(CloneFromSnapshot)
};

// `format` is the client's wish as text, not an enumeration.
struct AddDisk {
    std::string vmID;
    std::uint64_t sizeGB = 0;  // units of 2^30 bytes
    std::string format;
    CORVANE_RECORD(AddDisk)
};

struct RemoveDisk {
    std::string vmID;
    std::string diskID;
    CORVANE_RECORD(RemoveDisk)
};

struct ExpandDisk {
    std::string vmID;
    std::string fileName;
    std::uint64_t newSizeGB = 0;  // units of 2^30 bytes
    CORVANE_RECORD(ExpandDisk)
};

struct ConvertDiskToASIF {
    std::string vmID;
    std::string fileName;  // the disk image file of the VM
    CORVANE_RECORD(ConvertDiskToASIF)
};

struct AttachISO {
    std::string vmID;
    std::string path;  // the image on the Mac
    CORVANE_RECORD(AttachISO)
};

struct RemoveNIC {
    std::string vmID;
    std::string nicID;
    CORVANE_RECORD(RemoveNIC)
};

struct ExportVM {
    std::string vmID;
    std::string destinationFolder;
    CORVANE_RECORD(ExportVM)
};

struct ImportVM {
    std::string sourcePath;
    std::optional<std::string> locationID;
    bool move = false;  // true moves the bundle, false copies it
    CORVANE_RECORD(ImportVM)
};

struct MigrateVM {
    std::string vmID;
    std::string destinationLocationID;
    bool warm = false;  // suspend a running VM, move it, resume it
    CORVANE_RECORD(MigrateVM)
};

// ----- macOS installation ----------------------------------------------------

struct InstallMacOS {
    std::string vmID;
    std::string ipswPath;
    CORVANE_RECORD(InstallMacOS)
};

// ----- Runner reports --------------------------------------------------------

// A runner's report about its VM. `vmID` is used as sent.
struct RunnerEvent {
    std::string vmID;
    ServiceEvent event;
    CORVANE_RECORD(RunnerEvent)
};

}  // namespace requests

// Every case in its declared order: its kind, which is also its name on the
// wire, and the record of its arguments (in namespace requests). The one list
// the enumeration, the argument types and the reader's table are made from;
// a new case is one more line here and, for a new record, its table.
#define CORVANE_REQUEST_CASES(X)                              \
    /* Service */                                             \
    X(ping, NoArguments)                                      \
    X(status, NoArguments)                                    \
    X(shutdown, Shutdown)                                     \
    X(installAgent, NoArguments)                              \
    X(uninstallAgent, NoArguments)                            \
    X(agentStatus, NoArguments)                               \
    X(xpcServiceName, NoArguments)                            \
    /* Library and VM lifecycle */                            \
    X(library, Library)                                       \
    X(list, NoArguments)                                      \
    X(show, SelectorArguments)                                \
    X(checkStart, SelectorArguments)                          \
    X(start, Start)                                           \
    X(stop, SelectorArguments)                                \
    X(powerOff, SelectorArguments)                            \
    X(suspend, SelectorArguments)                             \
    X(pause, SelectorArguments)                               \
    X(resume, SelectorArguments)                              \
    X(restart, SelectorArguments)                             \
    X(showWindow, SelectorArguments)                          \
    X(hideWindow, SelectorArguments)                          \
    /* Guest and devices of a running VM */                   \
    X(captureFrame, SelectorArguments)                        \
    X(guestInfo, SelectorArguments)                           \
    X(transferFiles, TransferFiles)                           \
    X(cancelTransfer, SelectorOperationArguments)             \
    X(attachAgentImage, SelectorArguments)                    \
    X(attachUSBMassStorage, AttachUSBMassStorage)             \
    X(listUSB, SelectorArguments)                             \
    X(detachUSB, DetachUSB)                                   \
    X(setNetworkAttachment, SetNetworkAttachment)             \
    X(networkAttachmentStates, SelectorArguments)             \
    X(memoryBalloonStatus, SelectorArguments)                 \
    X(setMemoryBalloonTarget, SetMemoryBalloonTarget)         \
    X(trimDisk, SelectorArguments)                            \
    /* Tasks and durable operations */                        \
    X(recordActivity, RecordActivity)                         \
    X(purgeTaskHistory, NoArguments)                          \
    X(listOperations, ListOperations)                         \
    X(activityHistory, ActivityHistory)                       \
    X(operationStatus, OperationIDArguments)                  \
    X(cancelOperation, OperationIDArguments)                  \
    /* Port forwards of a VM */                               \
    X(addPortForward, AddPortForward)                         \
    X(removePortForward, RemovePortForward)                   \
    /* Snapshots */                                           \
    X(listSnapshots, SelectorArguments)                       \
    X(takeSnapshot, TakeSnapshot)                             \
    X(cancelSnapshot, SelectorOperationArguments)             \
    X(deleteSnapshot, DeleteSnapshot)                         \
    X(revertSnapshot, RevertSnapshot)                         \
    X(exportSnapshot, ExportSnapshot)                         \
    /* Creation, images and installers */                     \
    X(createVM, CreateVM)                                     \
    X(createVMFromCloudImage, CreateVMFromCloudImage)         \
    X(cloudImages, NoArguments)                               \
    X(pullCloudImage, PullCloudImage)                         \
    X(fetchMacOSInstaller, FetchMacOSInstaller)               \
    X(importMacOSInstaller, ImportMacOSInstaller)             \
    X(deleteMacOSInstaller, DeleteMacOSInstaller)             \
    /* Custom networks and firewall */                        \
    X(updateNetwork, UpdateNetwork)                           \
    X(deleteNetwork, DeleteNetwork)                           \
    X(firewallStatus, FirewallStatus)                         \
    /* NVRAM of a macOS VM */                                 \
    X(nvramVariables, VMIDArguments)                          \
    X(setNVRAMVariable, SetNVRAMVariable)                     \
    X(createMacOSVM, CreateMacOSVM)                           \
    /* Configuration */                                       \
    X(flattenDisk, VMIDArguments)                             \
    X(updateConfig, UpdateConfig)                             \
    X(updateConfigMerge, UpdateConfigMerge)                   \
    X(setUSBPassthroughDevices, SetUSBPassthroughDevices)     \
    /* Copies, moves and disks */                             \
    X(cloneVM, CloneVM)                                       \
    X(linkedCloneVM, LinkedCloneVM)                           \
    X(cloneFromSnapshot, CloneFromSnapshot)                   \
    X(discardSavedState, VMIDArguments)                       \
    X(addDisk, AddDisk)                                       \
    X(removeDisk, RemoveDisk)                                 \
    X(expandDisk, ExpandDisk)                                 \
    X(convertDiskToASIF, ConvertDiskToASIF)                   \
    X(attachISO, AttachISO)                                   \
    X(detachISO, VMIDArguments)                               \
    X(markBootedOnce, VMIDArguments)                          \
    X(setIsTemplate, VMFlagArguments)                         \
    X(setAutoStart, VMFlagArguments)                          \
    X(addNIC, VMIDArguments)                                  \
    X(removeNIC, RemoveNIC)                                   \
    X(moveToTrash, VMIDArguments)                             \
    X(exportVM, ExportVM)                                     \
    X(importVM, ImportVM)                                     \
    X(migrateVM, MigrateVM)                                   \
    /* macOS installation */                                  \
    X(installMacOS, InstallMacOS)                             \
    X(installStatus, VMIDArguments)                           \
    /* Runner reports */                                      \
    X(runnerEvent, RunnerEvent)

// One enumerator per case, in declared order, spelled as the case's name.
enum class RequestKind : std::uint8_t {
#define CORVANE_REQUEST_KIND_ENUMERATOR(name, Arguments) name,
    CORVANE_REQUEST_CASES(CORVANE_REQUEST_KIND_ENUMERATOR)
#undef CORVANE_REQUEST_KIND_ENUMERATOR
};

inline constexpr std::size_t kRequestKindCount = 0
#define CORVANE_REQUEST_KIND_COUNT(name, Arguments) +1
    CORVANE_REQUEST_CASES(CORVANE_REQUEST_KIND_COUNT)
#undef CORVANE_REQUEST_KIND_COUNT
    ;

// Every case name, indexed by kind.
inline constexpr std::array<std::string_view, kRequestKindCount> kRequestCaseNames{
#define CORVANE_REQUEST_CASE_NAME(name, Arguments) #name,
    CORVANE_REQUEST_CASES(CORVANE_REQUEST_CASE_NAME)
#undef CORVANE_REQUEST_CASE_NAME
};

// The case name of a kind, exactly as it travels ("takeSnapshot", "ping").
constexpr std::string_view caseName(RequestKind kind) {
    return kRequestCaseNames[static_cast<std::size_t>(kind)];
}

// The record of arguments of the case K: RequestArguments<RequestKind::show>
// is requests::SelectorArguments.
template <RequestKind K>
struct RequestArgumentsOf;
#define CORVANE_REQUEST_ARGUMENTS_OF(name, Arguments)   \
    template <>                                         \
    struct RequestArgumentsOf<RequestKind::name> {      \
        using type = requests::Arguments;               \
    };
CORVANE_REQUEST_CASES(CORVANE_REQUEST_ARGUMENTS_OF)
#undef CORVANE_REQUEST_ARGUMENTS_OF

template <RequestKind K>
using RequestArguments = typename RequestArgumentsOf<K>::type;

namespace detail {

// Which kinds carry the record T, indexed by kind.
template <class T>
inline constexpr std::array<bool, kRequestKindCount> kKindsCarrying{
#define CORVANE_REQUEST_CARRIES(name, Arguments) std::is_same_v<T, requests::Arguments>,
    CORVANE_REQUEST_CASES(CORVANE_REQUEST_CARRIES)
#undef CORVANE_REQUEST_CARRIES
};

template <class T>
constexpr std::size_t countKindsCarrying() {
    std::size_t count = 0;
    for (const bool carries : kKindsCarrying<T>) count += carries ? 1 : 0;
    return count;
}

// The record of arguments of some case.
template <class T>
concept RequestArgumentRecord = countKindsCarrying<T>() > 0;

// The record of arguments of exactly one case, which therefore names it.
template <class T>
concept SingleCaseRecord = countKindsCarrying<T>() == 1;

template <class T>
constexpr RequestKind onlyKindCarrying() {
    for (std::size_t i = 0; i < kRequestKindCount; ++i)
        if (kKindsCarrying<T>[i]) return static_cast<RequestKind>(i);
    return RequestKind{};
}

template <class T>
void destroyArguments(const void* arguments) {
    delete static_cast<const T*>(arguments);
}

// Shares a record behind a pointer to void. The deleter is a plain function,
// so every record shares one kind of control block and each record type adds
// only its own constructor and destructor to a build.
template <class T>
std::shared_ptr<const void> shareArguments(T arguments) {
    const void* held = new const T(std::move(arguments));
    return std::shared_ptr<const void>(held, &destroyArguments<T>);
}

}  // namespace detail

// A request to the control service: exactly one case and its arguments.
// Copies share the arguments, which never change once the request is made,
// so a request is cheap to pass by value; a moved-from request still holds
// its case.
class CorvaneRequest {
public:
    static constexpr std::size_t caseCount = kRequestKindCount;

    // A case whose record belongs to it alone: CorvaneRequest(requests::Start{...}).
    template <detail::SingleCaseRecord Arguments>
    CorvaneRequest(Arguments arguments)
        : CorvaneRequest(detail::onlyKindCarrying<Arguments>(),
                         detail::shareArguments(std::move(arguments))) {}

    // Any case, named by its kind: CorvaneRequest::make<RequestKind::stop>({"dev"}).
    template <RequestKind K>
    static CorvaneRequest make(RequestArguments<K> arguments) {
        return CorvaneRequest(K, detail::shareArguments(std::move(arguments)));
    }

    CorvaneRequest(const CorvaneRequest&) = default;
    CorvaneRequest& operator=(const CorvaneRequest&) = default;

    RequestKind kind() const { return kind_; }

    // The case name, exactly as it travels ("takeSnapshot", "ping"), never
    // with arguments.
    std::string_view caseName() const { return corvane::caseName(kind_); }

    // Every case name, in declared order.
    static std::span<const std::string_view> caseNames() { return kRequestCaseNames; }

    // The arguments of the case K; throws std::logic_error when the request
    // is another case.
    template <RequestKind K>
    const RequestArguments<K>& as() const {
        if (kind_ != K) throwNotTheCase(K);
        return *static_cast<const RequestArguments<K>*>(arguments_.get());
    }

    // Whether the case carries the record T (for a shared record: any case of
    // its family), and the arguments as T or null.
    template <detail::RequestArgumentRecord T>
    bool is() const {
        return detail::kKindsCarrying<T>[static_cast<std::size_t>(kind_)];
    }
    template <detail::RequestArgumentRecord T>
    const T* get() const {
        return is<T>() ? static_cast<const T*>(arguments_.get()) : nullptr;
    }

    // {"<case name>": {<arguments>}}.
    Json toJSON() const;
    // Keeps only the members whose names are case names; exactly one must be
    // left, or reading fails with a type mismatch "Invalid number of keys
    // found, expected one.". Its value must be an object, read by the case's
    // record; labels the record does not name are ignored.
    static CorvaneRequest fromJSON(const Json& json, const CodingPath& path);

    // The same case with equal arguments.
    friend bool operator==(const CorvaneRequest& a, const CorvaneRequest& b);

private:
    CorvaneRequest(RequestKind kind, std::shared_ptr<const void> arguments)
        : kind_(kind), arguments_(std::move(arguments)) {}

    [[noreturn]] void throwNotTheCase(RequestKind asked) const;

    RequestKind kind_;
    // A requests::* record, of the type RequestArguments<kind_>; never null.
    std::shared_ptr<const void> arguments_;
};

// The one text the request reader defines itself.
inline constexpr std::string_view kInvalidNumberOfKeysDescription =
    "Invalid number of keys found, expected one.";

}  // namespace corvane
