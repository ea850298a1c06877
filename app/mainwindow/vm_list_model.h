// The sidebar's VM list as plain values: which form the list shows, the
// search filter and the drag reorder, the context menu of one VM by its run
// state, the presets of the clone sheet, and the texts of the sidebar's
// confirmations. The Qt view in widgets/ draws these and runs their actions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/library_record.h"
#include "models/storage/storage_location.h"

namespace corvane::app {

// ---- Run states ----------------------------------------------------------

// Live: the runner owns the machine. Busy: live or installing.
bool isLiveVM(runtime::VMRuntimeState state);
bool isBusyVM(runtime::VMRuntimeState state);
// The boot disk reads a base layer that another VM owns.
bool isLinkedClone(const VMConfig& config);

// ---- Search and order ----------------------------------------------------

// Spaces and tabs trimmed from both ends; line breaks stay.
std::string trimmedHorizontalSpace(std::string_view text);
// True when the search, trimmed of spaces and tabs, is empty.
bool isSearchEmpty(std::string_view searchText);
// The records whose name or OS label ("macOS", "Linux") contains the trimmed
// query, case-insensitively, in their order; all of them for an empty query.
RecordList filteredRecords(const RecordList& ordered, std::string_view searchText);
// The drag's move: nothing while a search is active (false), else the
// library's move of its ordered VMs, which saves the order.
bool moveVMRows(VMLibrary& library, std::string_view searchText, const std::set<std::size_t>& offsets,
                std::size_t destination);

inline constexpr std::string_view kLoadErrorTitle = "Couldn't load your library";
inline constexpr std::string_view kLoadErrorSymbol = "exclamationmark.triangle";
inline constexpr std::string_view kRetryTitle = "Retry";
inline constexpr std::string_view kNoMatchesText = "No matches.";
inline constexpr std::string_view kServiceStartingText = "Waiting for Corvane\u2019s background service to start\u2026";
inline constexpr std::string_view kNoVMsText = "No virtual machines yet.";

// What the list shows now.
struct VMListContent {
    enum class Form { error, rows, placeholder };
    Form form = Form::placeholder;
    std::string errorText;               // the error form's reason
    bool retryEnabled = true;            // false while a refresh runs
    std::string placeholder;             // the placeholder's one text
    RecordList rows;                     // the rows, in display order
    bool reorderable = false;            // rows can be dragged (no search)
    bool showsUnreadableItems = false;   // the library failed to read bundles
};
VMListContent vmListContent(const VMLibrary& library, std::string_view searchText);

// The record a context click or a double click acts on: the first id's,
// and for the menu only when exactly one id was clicked.
std::optional<LibraryRecord> menuRecord(const VMLibrary& library, const std::vector<UUID>& clicked);
std::optional<LibraryRecord> primaryActionRecord(const VMLibrary& library, const std::vector<UUID>& clicked);

// ---- The context menu ----------------------------------------------------

enum class VMMenuCommand {
    divider, start, bootToRecovery, shutDown, powerOff, suspend, restart, resume, discardSavedState,
    openInWindow, clone, linkedClone, flattenDisk, convertToTemplate, moveToLocation, exportVM,
    revealInFinder, moveToTrash,
};

struct VMMenuItem {
    VMMenuCommand command = VMMenuCommand::divider;
    std::string title;
    bool enabled = true;
    std::string help;
    bool destructive = false;
    // The submenu of "Move to Location": every registered location.
    std::vector<StorageLocation> locations;
};

inline constexpr std::string_view kLinkedCloneHelpASIF =
    "Fork this VM without copying its disk. Both VMs share the current disk state and store only their own "
    "changes.";
inline constexpr std::string_view kLinkedCloneHelpOther =
    "Linked clones need an ASIF boot disk. Convert this VM's disk in Settings \u2192 Storage first.";
inline constexpr std::string_view kFlattenDiskHelp =
    "Copies the shared disk layers this VM reads into its own single disk file. The VM must be stopped and have "
    "no snapshots.";

// The menu of one VM, built from its record and the registered locations.
std::vector<VMMenuItem> vmContextMenu(const LibraryRecord& record, const std::vector<StorageLocation>& locations);

// ---- The sidebar's sheets and confirmations --------------------------------

struct PendingWarmMigration {
    UUID id;
    LibraryRecord record;
    UUID locationID;
    std::string locationName;
};

// The fields of the sidebar state that the VM menu fills: the clone sheet
// shows while `cloneSource` holds a record, each confirmation while its field
// holds a value.
struct VMListSheetState {
    std::optional<LibraryRecord> cloneSource;
    std::string cloneName;
    std::optional<UUID> cloneLocationID;
    bool cloneIsLinked = false;
    std::optional<LibraryRecord> pendingDelete;
    std::optional<PendingWarmMigration> pendingWarmMigration;
};

// What a menu command leads to: a library operation to run, or a sheet or
// confirmation to present (written into the state), or a folder to choose.
struct VMRowAction {
    enum class Kind {
        none, start, stop, suspend, restart, resume, openWindow, flattenDisk, convertToTemplate, migrate,
        requestPowerOff, requestDiscardSavedState, revealInFinder, chooseExportFolder, presentCloneSheet,
        presentTrash, presentWarmMigration,
    };
    Kind kind = Kind::none;
    UUID vmID;
    bool recovery = false;
    std::optional<UUID> locationID;
};

// Runs the menu item's command on the sidebar state: presets for the
// sheets, the pending confirmations, or the library operation to start.
// `location` is the submenu entry for "Move to Location".
VMRowAction performVMMenuCommand(const VMLibrary& library, VMListSheetState& state, const LibraryRecord& record,
                                 VMMenuCommand command, const std::optional<StorageLocation>& location = std::nullopt);

// "Copy of " + the name, unchanged.
std::string cloneNameForVM(std::string_view name);
// The template's name without "Template" (case-sensitive) and trimmed of
// spaces and tabs; the name + " VM" when that leaves nothing.
std::string cloneNameForTemplate(std::string_view templateName);
void beginClone(const VMLibrary& library, VMListSheetState& state, const LibraryRecord& record, bool linked);
void beginCloneFromTemplate(const VMLibrary& library, VMListSheetState& state, const LibraryRecord& record);

// The clone sheet by mode.
struct CloneSheetContent {
    enum class Mode { linkedClone, fromTemplate, fullClone };
    Mode mode = Mode::fullClone;
    std::string title;
    std::string explanation;
    std::string primaryButton;
    std::string sourceLabel;  // "Template" or "Source"
    std::string sourceName;
    std::string osLabel;      // "macOS" or "Linux"
    bool showsLocationPicker = false;
};
CloneSheetContent cloneSheetContent(const LibraryRecord& source, bool linked, std::size_t locationCount);
// The picker's entry: the chosen location, else the default one.
UUID clonePickerLocation(const VMListSheetState& state, const UUID& defaultLocationID);
// The primary button is enabled for a name that isn't blank once trimmed.
bool clonePrimaryEnabled(std::string_view name);

// What the primary button sends, taken before the sheet closes.
struct CloneRequest {
    CloneSheetContent::Mode mode = CloneSheetContent::Mode::fullClone;
    UUID sourceID;
    std::string name;  // trimmed
    std::optional<UUID> locationID;
};
// Empties `cloneSource` and gives the request; none without a source or
// with a blank name.
std::optional<CloneRequest> submitCloneSheet(VMListSheetState& state);
// Starts the library operation of the request on a main-queue task.
void startCloneRequest(VMLibrary& library, CloneRequest request);

// A confirmation dialog as values.
struct ConfirmationDialog {
    std::string title;
    std::string message;
    // The buttons, the first the default; `destructive` marks the first.
    std::vector<std::string> buttons;
    bool destructive = false;
    bool refusal = false;  // nothing can be moved: one "OK" that cancels
};
ConfirmationDialog warmMigrationDialog(const PendingWarmMigration& pending);
// From the record and its linked-clone dependents, in the library's order.
ConfirmationDialog trashDialog(const std::optional<LibraryRecord>& pending,
                               const RecordList& dependents);
ConfirmationDialog installerTrashDialog(std::string_view name, std::uint64_t bytes);

inline constexpr std::string_view kWarmMoveButton = "Suspend, Move, and Resume";
inline constexpr std::string_view kMoveToTrashButton = "Move to Trash";
inline constexpr std::string_view kCancelButton = "Cancel";
inline constexpr std::string_view kOKButton = "OK";

}  // namespace corvane::app
