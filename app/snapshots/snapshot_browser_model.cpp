/*
 * Turns snapshots, VM states and running operations into the texts, flags and row models of a
 * snapshot browser. The functions keep no state between calls and draw nothing, so they can be
 * called in any order with whatever data is current. A list goes through filteredSnapshots(), then
 * snapshotListContent() for the choice of view and snapshotTimelineRow() for each row. A banner
 * starts with activeSnapshotOperation(), whose result feeds both chooseSnapshotBanner() and
 * snapshotActionsDisabled(). The sheet functions work out their whole text from the inputs, so a
 * changed choice means calling them again.
 */
#include "app/snapshots/snapshot_browser_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <unicode/uchar.h>

#include "platform/foundation/date_format.h"
#include "platform/foundation/format_bytes.h"
#include "platform/foundation/unicode.h"

namespace corvane::app {

using runtime::Snapshot;
using runtime::VMRuntimeState;

bool snapshotFilterKeeps(SnapshotFilter filter, const Snapshot& snapshot)
{
    switch (filter) {
    case SnapshotFilter::live: return snapshot.includesMemoryState;
    case SnapshotFilter::diskOnly: return !snapshot.includesMemoryState;
    // Leaves the switch for the final true, as would any value without a case of its own.
    case SnapshotFilter::all: break;
    }
    return true;
}

std::shared_ptr<VMOperationProgress> activeSnapshotOperation(
    const std::vector<std::shared_ptr<VMOperationProgress>>& operations, const UUID& vmID)
{
    // Walks from the back, so the operation added last wins when several match. Null entries are
    // skipped.
    for (auto entry = operations.rbegin(); entry != operations.rend(); ++entry) {
        if (!*entry || (*entry)->vmID() != vmID) continue;
        const std::string title = platform::lowercased((*entry)->title());
        // An operation is recognised by its title alone: "Reverting to Base" matches through
        // "revert". A title reworded without either word would no longer show up here. Finished
        // operations are returned as well, so callers have to check isComplete() themselves.
        if (title.find("snapshot") != std::string::npos || title.find("revert") != std::string::npos) return *entry;
    }
    return nullptr;
}

// True for states in which the VM is on its way to another one. Because of the default, the
// compiler won't point out a newly added state: it counts as settled until it is listed here.
bool isTransitionalForSnapshots(VMRuntimeState state)
{
    switch (state) {
    case VMRuntimeState::starting:
    case VMRuntimeState::pausing:
    case VMRuntimeState::resuming:
    case VMRuntimeState::suspending:
    case VMRuntimeState::restoring:
    case VMRuntimeState::installing:
    case VMRuntimeState::stopping:
    case VMRuntimeState::snapshotting:
    case VMRuntimeState::reverting: return true;
    default: return false;
    }
}

bool snapshotActionsDisabled(bool deleting, const VMOperationProgress* activeOperation, VMRuntimeState state)
{
    // Any one of the three reasons is enough. A null operation means there is none, and a finished
    // one no longer blocks, even if its banner is still shown.
    return deleting || (activeOperation && !activeOperation->isComplete()) || isTransitionalForSnapshots(state);
}

std::string snapshotBrowserTitle(const std::string& vmName) { return "Snapshots — " + vmName; }

std::string snapshotBrowserSubtitle(std::size_t snapshotCount, VMRuntimeState state)
{
    // Only a count of exactly 1 takes the singular, so an empty list reads "0 snapshots".
    return std::to_string(snapshotCount) + " snapshot" + (snapshotCount == 1 ? "" : "s") +
           " · Current state: " + std::string(runtime::runtimeStateDisplayName(state));
}

SnapshotBannerChoice chooseSnapshotBanner(std::shared_ptr<VMOperationProgress> activeOperation,
                                          const std::optional<std::string>& deletingSnapshotName)
{
    SnapshotBannerChoice choice;
    // An operation takes precedence over a deletion in progress, whose name is then not shown.
    // With neither, the choice keeps its default kind.
    if (activeOperation) {
        choice.kind = SnapshotBannerChoice::Kind::operation;
        choice.operation = std::move(activeOperation);
    } else if (deletingSnapshotName) {
        choice.kind = SnapshotBannerChoice::Kind::localActivity;
        choice.title = "Deleting snapshot";
        choice.detail = *deletingSnapshotName;
    }
    return choice;
}

ui::Alert deleteSnapshotAlert(const Snapshot& snapshot)
{
    ui::Alert alert;
    alert.style = ui::AlertStyle::warning;
    alert.messageText = "Delete this snapshot?";
    alert.informativeText = snapshot.name + " — this cannot be undone.";
    alert.buttonTitles = {"Delete", "Cancel"};
    // These are positions in buttonTitles, so reordering the titles means changing both numbers.
    alert.destructiveButton = 0;
    alert.cancelButton = 1;
    return alert;
}

// A name made only of whitespace is refused, because trimming leaves nothing of it. The clone
// alert hands this function to its text field as the check.
bool cloneNameAccepted(const std::string& name) { return !platform::trimmedWhitespace(name).empty(); }

ui::Alert cloneSnapshotAlert(const std::string& cloneName)
{
    ui::Alert alert;
    alert.style = ui::AlertStyle::informational;
    alert.messageText = "Clone From Snapshot";
    alert.informativeText = "Create a new VM using the selected snapshot's disk and platform state.";
    alert.buttonTitles = {"Clone", "Cancel"};
    alert.cancelButton = 1;
    alert.textField = ui::AlertTextField{"VM Name", cloneName, 0, &cloneNameAccepted};
    return alert;
}

std::string snapshotDateText(Date date) { return platform::formatMediumDateTime(date); }

std::string snapshotSizeText(std::uint64_t bytes)
{
    // Counts beyond the signed range (no disk holds them) read as its end.
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The smaller value is taken while both are unsigned, before the cast: 2^63 becomes 2^63 - 1
    // and never a negative count.
    return platform::formatBinaryByteCountKBToGB(static_cast<std::int64_t>(std::min(bytes, limit)));
}

// Trims and lowercases the search text once. snapshotMatchesSearch() lowercases only the
// snapshot's side, so it relies on getting a query that has been through here.
std::string snapshotQuery(const std::string& searchText)
{
    return platform::lowercased(platform::trimmedWhitespace(searchText));
}

bool snapshotMatchesSearch(const Snapshot& snapshot, const std::string& query)
{
    // An empty query keeps everything, which is also what a search text of spaces comes to.
    if (query.empty()) return true;
    // Extra words let the kind of snapshot be searched for: "ram" finds live ones and "stopped"
    // those with the disk only. The query is looked up as one piece, so "disk only" matches these
    // words but "only disk" doesn't. Date and size are searched in the form in which they are
    // displayed.
    const std::string text = snapshot.name + " " + snapshot.notes + " " +
                             (snapshot.includesMemoryState ? "live memory ram running" : "disk only stopped") + " " +
                             snapshotDateText(snapshot.createdAt) + " " + snapshotSizeText(snapshot.sizeBytes);
    return platform::lowercased(text).find(query) != std::string::npos;
}

std::vector<Snapshot> filteredSnapshots(const std::vector<Snapshot>& snapshots, SnapshotFilter filter,
                                        const std::string& searchText)
{
    // Prepared once outside the loop, as it is the same for every snapshot.
    const std::string query = snapshotQuery(searchText);
    std::vector<Snapshot> kept;
    for (const auto& snapshot : snapshots)
        if (snapshotFilterKeeps(filter, snapshot) && snapshotMatchesSearch(snapshot, query)) kept.push_back(snapshot);
    // Newest first. The stable sort leaves snapshots with equal times in the order in which they
    // came, so rows don't swap places between calls.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Snapshot& a, const Snapshot& b) { return a.createdAt > b.createdAt; });
    return kept;
}

SnapshotListContent snapshotListContent(std::size_t recordSnapshots, std::size_t visibleSnapshots)
{
    // Has to be tested first: without any snapshots both counts are 0, and that should read as an
    // empty VM and not as a search without hits.
    if (recordSnapshots == 0) return SnapshotListContent::noSnapshots;
    if (visibleSnapshots == 0) return SnapshotListContent::noMatchingSnapshots;
    return SnapshotListContent::timeline;
}

std::string noSnapshotsDescription(VMRuntimeState state)
{
    // Memory is mentioned only for a running VM; in all other states, paused included, the
    // sentence speaks of the disk alone.
    return std::string("Take your first snapshot to capture the VM's disk") +
           (state == VMRuntimeState::running ? " and memory state" : "") + ".";
}

SnapshotTimelineRowModel snapshotTimelineRow(const Snapshot& snapshot, bool isSelected, bool isFirst, bool isLast)
{
    SnapshotTimelineRowModel row;
    // The line through the timeline starts at the first row and ends at the last, so a single row
    // has neither segment.
    row.topSegmentClear = isFirst;
    row.bottomSegmentClear = isLast;
    row.isSelected = isSelected;
    row.name = snapshot.name;
    row.badge = snapshot.includesMemoryState ? SnapshotBadge{"Live", "waveform", ui::NamedColour::accent, 0.14}
                                             : SnapshotBadge{"Disk", "internaldrive", ui::NamedColour::systemGray, 0.14};
    row.dateText = snapshotDateText(snapshot.createdAt);
    row.notesText = snapshot.notes.empty() ? "No notes" : snapshot.notes;
    row.sizeText = snapshotSizeText(snapshot.sizeBytes);
    // Tests whether a private size is known, not whether it is above zero, so a known size of 0
    // still gets its text.
    if (snapshot.privateSizeBytes) row.reclaimText = "reclaim " + snapshotSizeText(*snapshot.privateSizeBytes);
    return row;
}

SnapshotBadge snapshotDetailBadge(bool includesMemoryState)
{
    return includesMemoryState ? SnapshotBadge{"Live snapshot", "waveform", ui::NamedColour::accent, 0.15}
                               : SnapshotBadge{"Disk only", "internaldrive", ui::NamedColour::systemGray, 0.15};
}

std::string revertButtonTooltip(bool includesMemoryState)
{
    return includesMemoryState ? "Restore this snapshot's disk and memory state. You can choose to resume the running "
                                 "state, and optionally snapshot the current state first."
                               : "Replace the VM's disk with this snapshot. The VM is powered off if running; you can "
                                 "optionally snapshot the current state first.";
}

std::string proposedCloneName(const std::string& vmName, const std::string& snapshotName)
{
    return "Copy of " + vmName + " - " + snapshotName;
}

// Created and Size are always there; the other rows appear only when there is something to show.
// Empty notes thus drop their row here, while the timeline row says "No notes".
std::vector<SnapshotDetailRow> snapshotDetailRows(const Snapshot& snapshot)
{
    std::vector<SnapshotDetailRow> rows{{"Created", snapshotDateText(snapshot.createdAt)},
                                        {"Size", snapshotSizeText(snapshot.sizeBytes)}};
    if (snapshot.privateSizeBytes) rows.push_back({"Private Size", snapshotSizeText(*snapshot.privateSizeBytes), true});
    if (!snapshot.notes.empty()) rows.push_back({"Notes", snapshot.notes});
    return rows;
}

std::optional<std::string> bannerPercentText(double fraction)
{
    // Converting NaN or infinity to an int is undefined, so such a fraction gets no text at all.
    if (!std::isfinite(fraction)) return std::nullopt;
    const double clamped = std::clamp(fraction, 0.0, 1.0);
    // Rounding down keeps "100%" for a fraction of 1 or more: 0.999 gives "99%". Negative
    // fractions are clamped and read "0%".
    return std::to_string(static_cast<int>(std::floor(clamped * 100))) + "%";
}

SnapshotOperationBannerModel snapshotOperationBanner(const VMOperationProgress& operation)
{
    using Indicator = SnapshotOperationBannerModel::Indicator;
    SnapshotOperationBannerModel banner;
    banner.title = operation.title();
    // An error takes the place of the detail line, whether or not the operation has finished.
    if (operation.errorMessage()) {
        banner.secondLine = *operation.errorMessage();
        banner.secondLineIsError = true;
    } else {
        banner.secondLine = operation.detail();
    }
    const auto fraction = operation.fractionCompleted();
    // Completion is tested before the fraction, so a finished operation shows the check or the
    // warning even if it still reports progress. One that has an error but isn't complete keeps
    // its bar or spinner.
    if (operation.isComplete()) {
        banner.indicator = operation.errorMessage() ? Indicator::warning : Indicator::check;
    } else if (fraction) {
        banner.indicator = Indicator::bar;
        // A fraction that isn't finite shows as an empty bar, and bannerPercentText() then adds no
        // number to it.
        banner.fraction = std::isfinite(*fraction) ? std::clamp(*fraction, 0.0, 1.0) : 0.0;
        banner.percentText = bannerPercentText(*fraction);
    } else {
        banner.indicator = Indicator::spinner;
    }
    return banner;
}

// Compares the listed fields and no others, so a new hardware setting has to be added here before
// the revert sheet can mention it. The additional disks are among them: a disk added since the
// snapshot makes this true as well as showing up in addedDisks().
bool hardwareSettingsDiffer(const VMConfig& a, const VMConfig& b)
{
    return a.cpuCount != b.cpuCount || a.memoryMB != b.memoryMB || a.bootDiskBus != b.bootDiskBus ||
           a.additionalDisks != b.additionalDisks || a.storageImages != b.storageImages ||
           a.additionalNICs != b.additionalNICs || a.displayWidth != b.displayWidth ||
           a.displayHeight != b.displayHeight || a.additionalDisplays != b.additionalDisplays ||
           a.entropyDevice != b.entropyDevice || a.audioOutputDevice != b.audioOutputDevice ||
           a.audioInputDevice != b.audioInputDevice || a.memoryBallooning != b.memoryBallooning ||
           a.serialConsole != b.serialConsole || a.virtioSocket != b.virtioSocket ||
           a.rosettaShare != b.rosettaShare || a.nestedVirtualization != b.nestedVirtualization ||
           a.trackpadDevice != b.trackpadDevice || a.macKeyboard != b.macKeyboard;
}

std::vector<DiskAttachment> addedDisks(const Snapshot& snapshot, const VMConfig& current)
{
    std::vector<DiskAttachment> added;
    // Without a captured configuration there is nothing to compare with. The empty result then
    // means "unknown" and not "none", and revertSheet() treats that case separately.
    if (!snapshot.capturedConfig) return added;
    const auto& captured = snapshot.capturedConfig->additionalDisks;
    for (const auto& disk : current.additionalDisks) {
        // A disk is known by its file name alone, so one whose size has changed since is not
        // counted as added.
        const bool known = std::any_of(captured.begin(), captured.end(),
                                       [&](const DiskAttachment& old) { return old.fileName == disk.fileName; });
        if (!known) added.push_back(disk);
    }
    return added;
}

RevertSheetModel revertSheet(const RevertSheetInputs& in)
{
    const Snapshot& snapshot = in.snapshot;
    const bool live = snapshot.includesMemoryState;
    // Both parts are needed. With one missing, the notes that depend on the VM's present state or
    // settings are left out and only the general ones remain.
    const bool hasRecord = in.state && in.config;
    RevertSheetModel sheet;
    sheet.title = "Revert to “" + snapshot.name + "”";
    sheet.subtitle = live ? "Live snapshot · disk + memory" : "Disk-only snapshot";
    sheet.showsResumePicker = live;
    if (hasRecord)
        for (const auto& disk : addedDisks(snapshot, *in.config))
            sheet.addedDiskLabels.push_back(disk.fileName + " (" + std::to_string(disk.sizeGB) + " GB)");

    // The notes are shown in the order in which they are added: disk, running VM, lost changes,
    // hardware, added disks. The first and the third are always present.
    sheet.notes.push_back({"internaldrive", std::string("The VM's disk") + (live ? " and saved memory state" : "") +
                                                " will be replaced with this snapshot."});
    // Only a live snapshot that is to be resumed replaces the running memory; a disk-only one, or
    // a live one without resuming, means powering off.
    if (hasRecord && runtime::isActiveRunState(*in.state))
        sheet.notes.push_back({"bolt.slash", live && in.resume
                                                 ? "The VM is running now; its current memory state is discarded and "
                                                   "replaced with the snapshot's."
                                                 : "The VM is running now and will be powered off to revert."});
    sheet.notes.push_back({"exclamationmark.triangle",
                           std::string("Changes made since this snapshot are lost") +
                               (in.takeSafetyFirst ? " — but a safety snapshot of the current state is taken first."
                                                   : ".")});
    // Needs the captured configuration, so for a snapshot without one the sheet says nothing about
    // hardware.
    if (hasRecord && snapshot.capturedConfig && hardwareSettingsDiffer(*snapshot.capturedConfig, *in.config))
        sheet.notes.push_back(
            {"cpu", "The VM's hardware settings changed since this snapshot; they go back to the snapshot's."});
    if (!sheet.addedDiskLabels.empty()) {
        std::string labels;
        // Joins the labels with commas and puts none before the first: "a.img (8 GB), b.img (64
        // GB)".
        for (const auto& label : sheet.addedDiskLabels) labels += (labels.empty() ? "" : ", ") + label;
        sheet.notes.push_back({"trash", std::string(sheet.addedDiskLabels.size() == 1
                                                        ? "This disk was added after the snapshot and is moved to the Trash"
                                                        : "These disks were added after the snapshot and are moved to the Trash") +
                                            ": " + labels + "."});
    } else if (hasRecord && !snapshot.capturedConfig && !in.config->additionalDisks.empty()) {
        // The added disks can't be named without a captured configuration, so this general
        // sentence is used if the VM has additional disks at all.
        sheet.notes.push_back({"trash", "Disks added after this snapshot are moved to the Trash."});
    }
    return sheet;
}

RevertArguments revertArguments(const Snapshot& snapshot, bool resume, bool takeSafetyFirst)
{
    // A disk-only snapshot has no memory to resume, so the choice is dropped even if it is still
    // set.
    return {snapshot.includesMemoryState && resume, takeSafetyFirst};
}

RevertArguments revertSheetInitialChoices(const Snapshot& snapshot, const std::optional<VMConfig>&)
{
    // The safety snapshot starts on whether or not disks were added since.
    return {snapshot.includesMemoryState, true};
}

// One code point that is neither a tab nor a Unicode space separator is enough. An empty name is
// refused, and so is one made only of no-break spaces (U+00A0).
bool snapshotNameAccepted(const std::string& name)
{
    for (const char32_t codePoint : platform::codePoints(name))
        if (codePoint != U'\t' && u_charType(static_cast<UChar32>(codePoint)) != U_SPACE_SEPARATOR) return true;
    return false;
}

NewSnapshotSheetModel newSnapshotSheet(const NewSnapshotSheetInputs& in)
{
    NewSnapshotSheetModel sheet;
    const bool running = in.state == VMRuntimeState::running;
    const bool paused = in.state == VMRuntimeState::paused;
    const bool memoryMode = in.captureMode == SnapshotCaptureMode::diskAndMemory;
    // The chosen mode counts only while the VM is running or paused. A suspended VM already has
    // its memory saved, so that goes into the snapshot whatever the mode says; in all other states
    // it is the disk alone.
    sheet.capturesMemory = ((running || paused) && memoryMode) || in.state == VMRuntimeState::suspended;
    sheet.showsModePicker = running || paused;
    // Only a definite yes from the tools, together with guest information, hides the warning. It
    // depends on the running state and not on the mode, so choosing memory capture doesn't remove
    // it.
    sheet.showsGuestToolsWarning = running && !(in.hasGuestInformation && in.toolsConnected == true);
    sheet.badge = sheet.capturesMemory
                      ? SnapshotBadge{"Live · RAM + Disk", "waveform", ui::NamedColour::accent, 0.18}
                      : SnapshotBadge{"Disk only", "internaldrive", ui::NamedColour::systemGray, 0.15};
    // The order of the tests matters: each mode-specific case comes before the plain one for the
    // same state. The last branch takes every state that is not running, paused or suspended.
    if (running && memoryMode)
        sheet.modeDescription = "Captures RAM contents, CPU registers, device state, disk image, and a screenshot. The "
                                "VM is paused while the memory state is written, then resumed automatically.";
    else if (running)
        sheet.modeDescription = "Flushes the guest filesystem when the agent is connected, pauses the VM briefly, clones "
                                "the disk using APFS copy-on-write, and resumes without saving RAM.";
    else if (paused && memoryMode)
        sheet.modeDescription = "Captures the paused VM's RAM contents, CPU registers, device state, disk image, and a "
                                "screenshot. The VM stays paused afterwards.";
    else if (paused)
        sheet.modeDescription = "The VM is paused, so its disk is already quiescent: it's cloned using APFS "
                                "copy-on-write without saving RAM, and the VM stays paused.";
    else if (in.state == VMRuntimeState::suspended)
        sheet.modeDescription =
            "Includes the existing suspended RAM state along with the disk image and a screenshot.";
    else
        sheet.modeDescription = "Captures only the disk image — the VM isn't running so there's no RAM state to save. "
                                "Start the VM first if you want a live snapshot.";
    // While a snapshot is being taken the sheet can't be confirmed again, cancelled or dismissed;
    // the name matters only for the first of these.
    sheet.takeEnabled = !in.isTakingSnapshot && snapshotNameAccepted(in.name);
    sheet.cancelEnabled = !in.isTakingSnapshot;
    sheet.dismissAllowed = !in.isTakingSnapshot;
    sheet.takeTitle = in.isTakingSnapshot ? "Taking Snapshot…" : "Take Snapshot";
    // Follows capturesMemory and not the chosen mode, so a suspended VM also reads "disk and
    // memory". Otherwise the text keeps its default.
    if (in.isTakingSnapshot)
        sheet.progressText = sheet.capturesMemory ? "Capturing disk and memory…" : "Capturing disk…";
    return sheet;
}

}  // namespace corvane::app
