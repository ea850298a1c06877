// What a VM's snapshots tab shows, worked out from the library's values: the
// header texts, the action lock, the banner, the timeline with its search and
// filter, the detail pane, and the revert and new-snapshot sheets. Plain
// values and pure functions; the views feed them and run the actions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/operation_progress.h"
#include "base/uuid.h"
#include "models/config/vm_config.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/named_colour.h"
#include "protocol/requests/corvane_request.h"
#include "runner/runtime/run_state.h"
#include "runner/runtime/snapshot.h"

namespace corvane::app {

// ---- The browser's frame ----------------------------------------------------

enum class SnapshotFilter { all, live, diskOnly };

struct SnapshotFilterSegment {
    SnapshotFilter filter;
    std::string_view rawValue;
    std::string_view title;
    std::string_view symbol;
};
inline constexpr std::array<SnapshotFilterSegment, 3> kSnapshotFilterSegments{{
    {SnapshotFilter::all, "all", "All", "square.stack.3d.up"},
    {SnapshotFilter::live, "live", "Live", "waveform"},
    {SnapshotFilter::diskOnly, "diskOnly", "Disk", "internaldrive"},
}};
bool snapshotFilterKeeps(SnapshotFilter filter, const runtime::Snapshot& snapshot);

inline constexpr int kSnapshotDetailPaneWidth = 280;

// The newest entry of this VM whose title, lower-cased, holds "snapshot" or
// "revert", complete or not.
std::shared_ptr<VMOperationProgress> activeSnapshotOperation(
    const std::vector<std::shared_ptr<VMOperationProgress>>& operations, const UUID& vmID);
// starting, pausing, resuming, suspending, restoring, installing, stopping,
// snapshotting, reverting.
bool isTransitionalForSnapshots(runtime::VMRuntimeState state);
// The lock every snapshot action of the browser obeys.
bool snapshotActionsDisabled(bool deleting, const VMOperationProgress* activeOperation,
                             runtime::VMRuntimeState state);

std::string snapshotBrowserTitle(const std::string& vmName);
// "3 snapshots · Current state: Running".
std::string snapshotBrowserSubtitle(std::size_t snapshotCount, runtime::VMRuntimeState state);

// The banner area: the operation's banner, the local deletion's, or none.
struct SnapshotBannerChoice {
    enum class Kind { none, operation, localActivity };
    Kind kind = Kind::none;
    std::shared_ptr<VMOperationProgress> operation;
    std::string title;
    std::string detail;
};
SnapshotBannerChoice chooseSnapshotBanner(std::shared_ptr<VMOperationProgress> activeOperation,
                                          const std::optional<std::string>& deletingSnapshotName);

// "Delete this snapshot?" with "Delete" (destructive) and "Cancel".
ui::Alert deleteSnapshotAlert(const runtime::Snapshot& snapshot);
// "Clone From Snapshot" with its "VM Name" field holding `cloneName`;
// "Clone" needs a name that isn't blank.
ui::Alert cloneSnapshotAlert(const std::string& cloneName);
// White space and line breaks trimmed, something is left.
bool cloneNameAccepted(const std::string& name);

// ---- The list, its search and filter -----------------------------------------

// Medium date and short time; binary KB, MB or GB.
std::string snapshotDateText(Date date);
std::string snapshotSizeText(std::uint64_t bytes);

// The search text trimmed of white space and line breaks, lower-cased.
std::string snapshotQuery(const std::string& searchText);
// `query` as snapshotQuery gives it.
bool snapshotMatchesSearch(const runtime::Snapshot& snapshot, const std::string& query);
// Kept by the filter, then by the search, newest first (ties in the
// record's order).
std::vector<runtime::Snapshot> filteredSnapshots(const std::vector<runtime::Snapshot>& snapshots,
                                                 SnapshotFilter filter, const std::string& searchText);

enum class SnapshotListContent { noSnapshots, noMatchingSnapshots, timeline };
SnapshotListContent snapshotListContent(std::size_t recordSnapshots, std::size_t visibleSnapshots);
std::string noSnapshotsDescription(runtime::VMRuntimeState state);

// ---- A timeline row -----------------------------------------------------------

struct SnapshotBadge {
    std::string text;
    std::string symbol;
    ui::NamedColour fill = ui::NamedColour::systemGray;
    double opacity = 0.14;
};

struct SnapshotTimelineRowModel {
    bool topSegmentClear = false;
    bool bottomSegmentClear = false;
    bool isSelected = false;
    std::string name;
    SnapshotBadge badge;
    std::string dateText;
    std::string notesText;  // "No notes" for none
    std::string sizeText;
    std::optional<std::string> reclaimText;  // "reclaim " + private size
};
SnapshotTimelineRowModel snapshotTimelineRow(const runtime::Snapshot& snapshot, bool isSelected, bool isFirst,
                                             bool isLast);

// ---- The detail pane ----------------------------------------------------------

SnapshotBadge snapshotDetailBadge(bool includesMemoryState);
std::string revertButtonTooltip(bool includesMemoryState);
// "Copy of <VM> - <snapshot>".
std::string proposedCloneName(const std::string& vmName, const std::string& snapshotName);

struct SnapshotDetailRow {
    std::string label;
    std::string value;
    bool hasInfoButton = false;  // the private size's explanation
};
// Created, Size, then Private Size when known and Notes when not empty.
std::vector<SnapshotDetailRow> snapshotDetailRows(const runtime::Snapshot& snapshot);

inline constexpr std::string_view kExportPanelPrompt = "Export";
inline constexpr std::string_view kExportPanelMessage = "Choose a destination folder to save the snapshot bundle.";
inline constexpr std::string_view kPrivateSizeExplanation =
    "Space freed by deleting this snapshot. Starts near zero and grows as the VM changes.";

// ---- The banners ------------------------------------------------------------------

struct SnapshotOperationBannerModel {
    enum class Indicator { check, warning, bar, spinner };
    Indicator indicator = Indicator::spinner;
    std::string title;
    std::string secondLine;
    bool secondLineIsError = false;
    double fraction = 0;                     // for the bar
    std::optional<std::string> percentText;  // while running with a fraction
};
SnapshotOperationBannerModel snapshotOperationBanner(const VMOperationProgress& operation);
// ⌊fraction × 100⌋ "%"; none for a fraction that isn't a finite number.
std::optional<std::string> bannerPercentText(double fraction);

// ---- The revert sheet -------------------------------------------------------------

// The twenty hardware fields, compared in their order.
bool hardwareSettingsDiffer(const VMConfig& captured, const VMConfig& current);
// The current configuration's additional disks whose file name no disk of
// the captured configuration has (none without one).
std::vector<DiskAttachment> addedDisks(const runtime::Snapshot& snapshot, const VMConfig& current);

struct RevertNote {
    std::string symbol;
    std::string text;
};

struct RevertSheetModel {
    std::string title;     // "Revert to “<name>”"
    std::string subtitle;  // by capture mode
    std::vector<RevertNote> notes;
    bool showsResumePicker = false;
    std::vector<std::string> addedDiskLabels;  // "<file> (<n> GB)"
};
struct RevertSheetInputs {
    runtime::Snapshot snapshot;
    // The VM's record now: none when the library has none.
    std::optional<runtime::VMRuntimeState> state;
    std::optional<VMConfig> config;
    bool resume = true;
    bool takeSafetyFirst = true;
};
RevertSheetModel revertSheet(const RevertSheetInputs& inputs);
// The revert's arguments: resume only with memory state.
struct RevertArguments {
    bool resume = false;
    bool takeSafetyFirst = true;
    friend bool operator==(const RevertArguments&, const RevertArguments&) = default;
};
RevertArguments revertArguments(const runtime::Snapshot& snapshot, bool resume, bool takeSafetyFirst);
// The sheet's starting values once shown.
RevertArguments revertSheetInitialChoices(const runtime::Snapshot& snapshot, const std::optional<VMConfig>& current);

inline constexpr std::string_view kResumeChoice = "Resume the restored running state";
inline constexpr std::string_view kPowerOffChoice = "Leave the VM powered off";
inline constexpr std::string_view kSafetyToggleTitle = "Snapshot current state first";
inline constexpr std::string_view kSafetyToggleNote = "Lets you return to where you are now if the revert is wrong.";

// ---- The new-snapshot sheet -------------------------------------------------------

struct NewSnapshotSheetModel {
    bool capturesMemory = false;
    bool showsModePicker = false;
    bool showsGuestToolsWarning = false;
    SnapshotBadge badge;
    std::string modeDescription;
    bool takeEnabled = false;
    bool cancelEnabled = true;
    bool dismissAllowed = true;
    std::string takeTitle;                     // "Take Snapshot" or "Taking Snapshot…"
    std::optional<std::string> progressText;  // while taking
};
struct NewSnapshotSheetInputs {
    std::optional<runtime::VMRuntimeState> state;  // none without a record
    std::optional<bool> toolsConnected;            // the stored guest information's
    bool hasGuestInformation = false;
    std::string name = "Snapshot";
    SnapshotCaptureMode captureMode = SnapshotCaptureMode::diskAndMemory;
    bool isTakingSnapshot = false;
};
NewSnapshotSheetModel newSnapshotSheet(const NewSnapshotSheetInputs& inputs);
// Spaces (Unicode space separators) and tabs trimmed, something is left.
bool snapshotNameAccepted(const std::string& name);

inline constexpr std::string_view kGuestToolsWarning =
    "Guest tools aren't connected, so the disk is captured as it is at the pause — like a power cut. Files the "
    "guest hasn't flushed may be incomplete.";

}  // namespace corvane::app
