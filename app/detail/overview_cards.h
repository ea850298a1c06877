// The overview tab of one VM as plain values: its two layouts, the order and
// conditions of its cards, and what each card shows (machine, guest tools,
// snapshots, live statistics, storage, network, port forwards, memory
// balloon, USB mass storage), with the edits its controls save. The tab's
// view state lives in OverviewState (app/detail/live_stats.h); the widgets
// draw these values afresh at every change of the record or the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/detail/live_stats.h"
#include "app/library/vm_library.h"
#include "platform/ui/named_colour.h"

namespace corvane::app {

// ---- Layout ------------------------------------------------------------------------

inline constexpr double kWideOverviewWidth = 980;
bool isWideOverview(double width);
struct WideColumns {
    double summary = 0;  // max(0.33 w, 300)
    double live = 0;     // max(0.23 w, 240); the configuration column takes the rest
};
WideColumns wideColumns(double width);
inline constexpr double kNarrowCardMaxWidth = 480;

bool showsNotesCard(const LibraryRecord& record);
bool showsDevelopmentCard(const LibraryRecord& record);

// The configuration column's cards, in order.
enum class SectionCard { configuration, guestTools, memoryBalloon, snapshots, usbMassStorage };
std::vector<SectionCard> sectionCards(const LibraryRecord& record);
std::string_view sectionCardTitle(SectionCard card);

// ---- Shared rows and byte texts ------------------------------------------------------

struct InfoRowContent {
    std::string symbol;  // none when empty
    std::string label;
    std::string value;
    friend bool operator==(const InfoRowContent&, const InfoRowContent&) = default;
};

// Memory, disk and storage sizes: powers of 1024 in MB or GB ("8 GB", "1.5 GB").
std::string overviewByteText(std::int64_t bytes);
// Transfer rates: powers of 1024 in KB, MB or GB.
std::string rateByteText(std::int64_t bytes);

// ---- Configuration card ------------------------------------------------------------

std::vector<InfoRowContent> machineRows(const LibraryRecord& record);
struct FlattenRowContent {
    std::string text;  // "<size> in disk layers no clone uses any more."
    bool enabled = false;
};
inline constexpr std::string_view kFlattenHelp =
    "Merges the layers into one disk file. The VM must be stopped and have no snapshots.";
// Where the flatten row stands among the machine rows: after the extra disks.
std::optional<FlattenRowContent> flattenRow(const LibraryRecord& record);

// ---- Guest tools card --------------------------------------------------------------

enum class GuestToolsStatus { running, outdated, notDetected, vmNotRunning, disabled };
std::string_view guestToolsStatusText(GuestToolsStatus status);
ui::NamedColour guestToolsStatusColour(GuestToolsStatus status);
GuestToolsStatus guestToolsStatus(const VMLibrary& library, const LibraryRecord& record);

struct GuestToolsContent {
    GuestToolsStatus status = GuestToolsStatus::disabled;
    std::optional<std::string> installHint;
    std::optional<std::string> updateHint;
    std::vector<InfoRowContent> facts;
    bool toolsEnabled = false;
    bool showsSuspendedNote = false;
    bool showsClipboardPicker = false;
    ClipboardSharing clipboard = ClipboardSharing::both;
};
inline constexpr std::string_view kGuestToolsToggleHelp =
    "Guest tools add devices to the VM, so turning them on or off applies at its next start from shut down.";
inline constexpr std::string_view kSuspendedToolsNote =
    "Applies once the VM is shut down and started again; it resumes as it was saved.";
GuestToolsContent guestToolsContent(const VMLibrary& library, const LibraryRecord& record);
// The "Guest OS" value: the name, a space and the version, unless the name
// already holds the version as a word of its own (an os-release
// PRETTY_NAME such as "Debian GNU/Linux 12 (bookworm)" names it), in which
// case the name alone; an empty part leaves the other without a space.
std::string guestOSText(std::string_view osName, std::string_view osVersion);
// The picker's cases in order, and their titles.
const std::vector<ClipboardSharing>& clipboardChoices();
std::string_view clipboardChoiceTitle(ClipboardSharing sharing);
ClipboardSharing clipboardSelection(const VMTrustPolicy& policy);
// The copy with the direction chosen (and the default flag that goes with it).
VMConfig withClipboardSharing(VMConfig config, ClipboardSharing sharing);
VMConfig withGuestToolsEnabled(VMConfig config, bool enabled);
// Saves an overview edit against the record's configuration as its base, so
// that a change saved meanwhile by another window is merged, not replaced.
// A task of its own; the control shows the record that comes back.
void saveOverviewEdit(VMLibrary& library, VMConfig edited, VMConfig base);

// ---- Snapshots card ----------------------------------------------------------------

// The three newest, newest first; equal times keep the record's order.
std::vector<runtime::Snapshot> recentSnapshots(const LibraryRecord& record);
bool takeSnapshotEnabled(runtime::VMRuntimeState state);
// "Show All (<n>)"; none without snapshots.
std::optional<std::string> showAllSnapshotsTitle(const LibraryRecord& record);
// The link's press: the Snapshots tab, written only when it differs.
void showAllSnapshots(VMLibrary& library);

// ---- Live statistics card ----------------------------------------------------------

struct StatTileContent {
    std::string symbol;
    std::string title;
    std::string detail;
    std::optional<std::string> value;  // "—" is drawn when absent
    double fraction = 0;               // 0…1 for the bar
    bool red = false;
    bool dimmed = false;
    const std::vector<double>* history = nullptr;  // none: no sparkline
};
inline constexpr std::string_view kNotRunningDetail = "VM not running";
inline constexpr std::string_view kNoFigureText = "\u2014";
// CPU, Memory, GPU and Network.
std::vector<StatTileContent> liveStatTiles(const LibraryRecord& record, const OverviewState& state);
bool usesOnlyCustomNetworks(const VMConfig& config);
std::int64_t provisionedDiskBytes(const VMConfig& config);

struct StorageSegmentContent {
    std::string label;
    std::int64_t bytes = 0;
    ui::NamedColour colour = ui::NamedColour::accent;
    std::string valueText;
    friend bool operator==(const StorageSegmentContent&, const StorageSegmentContent&) = default;
};
struct StorageTileContent {
    std::int64_t total = 0;
    std::optional<std::string> value;  // absent while the bundle is unmeasured
    std::vector<StorageSegmentContent> segments;
    std::int64_t capacity = 0;
};
StorageTileContent storageTile(const VMConfig& config, const LiveStats& stats);
inline constexpr std::string_view kRunnerLogTitle = "Runner Log";
inline constexpr std::string_view kRunnerLogHelp = "Tail this VM's runner log";
inline constexpr std::string_view kLogViewerScene = "log-viewer";
// The log viewer's value for the VM's runner log.
std::string runnerLogSource(const UUID& vmID);

// ---- Network and port forwarding ---------------------------------------------------

std::string networkModeText(const VMLibrary& library, NICConfig::Mode mode, const std::optional<UUID>& networkID,
                            const std::optional<std::string>& bridgedInterface);

struct CopyRowContent {
    std::string label;
    std::string value;
    friend bool operator==(const CopyRowContent&, const CopyRowContent&) = default;
};
struct GuestNICBlock {
    std::string name;
    std::vector<CopyRowContent> rows;  // MAC, then IPv4 and IPv6 addresses
};
struct NetworkSectionContent {
    // With guest information: one block per guest NIC; without it, the
    // configuration's rows and the one copyable IPv4 row.
    std::vector<GuestNICBlock> guestNICs;
    std::vector<InfoRowContent> rows;
    std::optional<CopyRowContent> address;
    bool fromGuest = false;
    // The running VM's note on its network, above either form.
    std::optional<std::string> note;
};
NetworkSectionContent networkSection(const VMLibrary& library, const LibraryRecord& record);

struct AutoForwardRowContent {
    std::string title;
    std::string detail;
    bool active = false;  // the green bolt, else the orange warning
    std::optional<std::string> link;
    std::optional<std::string> linkHelp;
};
AutoForwardRowContent autoForwardRow(const AutoPortForward& forward);
struct ConfiguredForwardRowContent {
    UUID id;
    std::string title;
    std::string detail;
};
ConfiguredForwardRowContent configuredForwardRow(const PortForwardConfig& forward);
struct PortForwardingContent {
    std::vector<AutoForwardRowContent> automatic;
    std::vector<ConfiguredForwardRowContent> configured;
    bool showsNone = false;
};
PortForwardingContent portForwardingSection(const LibraryRecord& record);

// The first forward of that id, off when there is none.
bool forwardEnabled(const VMConfig& config, const UUID& forwardID);
// The edited copy, none when no forward has that id (then nothing is saved).
std::optional<VMConfig> withForwardEnabled(VMConfig config, const UUID& forwardID, bool enabled);
// The switch's write: saved against the record's configuration as base.
bool setForwardEnabled(VMLibrary& library, const LibraryRecord& record, const UUID& forwardID, bool enabled);

// ---- Memory balloon ----------------------------------------------------------------

std::uint64_t balloonFloorMB(OSKind os, std::uint64_t configuredMB);
// amount ÷ 1024 to one decimal, halves away from zero, written "%g".
std::string gibText(std::uint64_t megabytes);
// The target the field's text stands for: clamped to the floor … C; none
// while ballooning is off, the VM not live, or the text not a positive number.
std::optional<std::uint64_t> parsedBalloonTargetMB(std::string_view text, const LibraryRecord& record);
std::string balloonHint(const LibraryRecord& record, const std::optional<std::uint64_t>& currentMB);
std::string balloonConfirmTitle(std::string_view vmName, const std::optional<std::uint64_t>& pendingMB);
std::string balloonConfirmMessage(std::uint64_t configuredMB);
// Apply: sends at once from C/2 up, else holds the target for confirmation.
void applyBalloonTarget(VMLibrary& library, const LibraryRecord& record, const std::shared_ptr<OverviewState>& state);
asio::awaitable<void> sendBalloonTarget(VMLibrary& library, UUID vmID, std::uint64_t targetMB,
                                        std::shared_ptr<OverviewState> state);
asio::awaitable<void> loadBalloonStatus(VMLibrary& library, LibraryRecord record,
                                        std::shared_ptr<OverviewState> state);

// ---- USB mass storage --------------------------------------------------------------

struct USBDeviceRowContent {
    std::string kind;  // "USB Device" without a text kind
    std::optional<std::string> uuid;
};
USBDeviceRowContent usbDeviceRow(const VMLibrary::USBDevice& device);
bool usbAttachEnabled(const VMConfig& config);
inline constexpr std::string_view kUSBAttachDisabledNote =
    "Runtime USB mass-storage attach is disabled in Settings \u2192 USB.";
// The disk-image extensions the attach panel offers.
const std::vector<std::string>& diskImageExtensions();
// The list again while the VM is live; the list keeps its contents otherwise.
asio::awaitable<void> refreshUSBDevicesIfLive(VMLibrary& library, LibraryRecord record,
                                              std::shared_ptr<OverviewState> state);
asio::awaitable<void> refreshUSBDevices(VMLibrary& library, UUID vmID, std::shared_ptr<OverviewState> state);
asio::awaitable<void> attachUSBImage(VMLibrary& library, UUID vmID, std::string path,
                                     std::shared_ptr<OverviewState> state);
asio::awaitable<void> ejectUSBDevice(VMLibrary& library, UUID vmID, std::string uuid,
                                     std::shared_ptr<OverviewState> state);

}  // namespace corvane::app
