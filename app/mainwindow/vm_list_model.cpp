/*
 * Turns the library's state and the user's clicks into plain values for the VM list: rows or a
 * placeholder, context menus, sheet texts, dialogs and actions. Most functions here are pure and
 * only read the library; moveVMRows reorders it and startCloneRequest launches work on it. A menu
 * command passes through performVMMenuCommand, which returns an action to carry out and, for
 * clone, live move and trash, first records the subject in VMListSheetState. The clone path then
 * runs from beginClone or beginCloneFromTemplate, through the sheet, to submitCloneSheet and
 * finally startCloneRequest. The same tests for live, busy and blank search are reused throughout,
 * so that menus, dialogs and list agree.
 */
#include "app/mainwindow/vm_list_model.h"

#include <algorithm>

#include "app/library/vm_library.h"
#include "models/storage/storage_location.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/format_bytes.h"
#include "platform/foundation/unicode.h"

namespace corvane::app {

using runtime::VMRuntimeState;

bool isLiveVM(VMRuntimeState state) { return VMLibrary::isLiveRunState(state); }

// Busy is wider than live: a VM being installed counts as busy even where the library doesn't
// class that state as live. Clone and Export are disabled on busy, while Open in Window and the
// warm move go by live.
bool isBusyVM(VMRuntimeState state) { return isLiveVM(state) || state == VMRuntimeState::installing; }

bool isLinkedClone(const VMConfig& config) { return config.isLinkedClone(); }

// Strips spaces and tabs from both ends; inner spacing and line breaks stay. For " \tweb 1 " first
// is 2 and last is 6, so five characters, "web 1", are returned.
std::string trimmedHorizontalSpace(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    // Text that is empty or all blanks ends here, so the second search below is sure to find a
    // character.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

bool isSearchEmpty(std::string_view searchText) { return trimmedHorizontalSpace(searchText).empty(); }

namespace {

// Every kind other than macOS is labelled Linux. The label is shown on the clone sheet and is also
// matched by the search.
std::string_view osLabel(OSKind os) { return os == OSKind::macOS ? "macOS" : "Linux"; }

// Folds only the haystack; the needle must already be folded, or capitals in it would fail to
// match. This lets filteredRecords fold the query once instead of once per record.
bool containsFolded(std::string_view haystack, const std::string& foldedNeedle)
{
    return platform::caseFolded(haystack).find(foldedNeedle) != std::string::npos;
}

}  // namespace

// Keeps the incoming order and matches a substring of either the name or the OS label, so "lin"
// finds each Linux VM as well as a VM named "Berlin".
RecordList filteredRecords(const RecordList& ordered, std::string_view searchText)
{
    const auto query = trimmedHorizontalSpace(searchText);
    // A blank query returns the whole list, which is what makes the row offsets in moveVMRows line
    // up with the library's order.
    if (query.empty()) return ordered;
    const auto folded = platform::caseFolded(query);
    return ordered.filtered([&](const LibraryRecord& record) {
        return containsFolded(record.config.name, folded) || containsFolded(osLabel(record.config.os), folded);
    });
}

bool moveVMRows(VMLibrary& library, std::string_view searchText, const std::set<std::size_t>& offsets,
                std::size_t destination)
{
    // Offsets count the rows on screen. Under a filter they would point at different records in
    // the full order, so the move is refused and false tells the caller nothing changed. A search
    // of only blanks filters nothing and is allowed.
    if (!isSearchEmpty(searchText)) return false;
    library.moveVMs(offsets, destination);
    return true;
}

// Picks one of three forms in order: error, rows, placeholder. Unreadable items are flagged before
// that choice, so the flag is set whichever form results.
VMListContent vmListContent(const VMLibrary& library, std::string_view searchText)
{
    VMListContent content;
    content.showsUnreadableItems = !library.loadIssues().empty();
    // A load error takes over the list only when there are no records; with records present, the
    // rows are still shown.
    if (library.records().empty() && library.libraryLoadError()) {
        content.form = VMListContent::Form::error;
        content.errorText = *library.libraryLoadError();
        // Retry is off while a refresh is already under way.
        content.retryEnabled = !library.isRefreshingLibrary();
        return content;
    }
    content.rows = filteredRecords(library.orderedVMs(), searchText);
    if (!content.rows.empty()) {
        content.form = VMListContent::Form::rows;
        // Uses the same test as moveVMRows, so dragging is offered exactly when a move would be
        // accepted.
        content.reorderable = isSearchEmpty(searchText);
        return content;
    }
    content.form = VMListContent::Form::placeholder;
    // The typed text, not the trimmed one: a search of spaces finds nothing.
    if (!searchText.empty())
        content.placeholder = kNoMatchesText;
    else if (library.serviceIsStarting())
        content.placeholder = kServiceStartingText;
    else
        content.placeholder = kNoVMsText;
    return content;
}

// The menu acts on a single VM, so a click covering none or several rows yields no record.
std::optional<LibraryRecord> menuRecord(const VMLibrary& library, const std::vector<UUID>& clicked)
{
    if (clicked.size() != 1) return std::nullopt;
    return library.record(clicked.front());
}

// Unlike menuRecord this accepts a multiple selection and takes its first entry. An id the library
// no longer knows, or a VM that isn't live, gives no action.
std::optional<LibraryRecord> primaryActionRecord(const VMLibrary& library, const std::vector<UUID>& clicked)
{
    if (clicked.empty()) return std::nullopt;
    auto record = library.record(clicked.front());
    if (!record || !isLiveVM(record->state)) return std::nullopt;
    return record;
}

// Builds the menu in display order from one reading of the record's state. Commands that make no
// sense in the state are left out, while those in the middle section mostly stay visible but
// disabled. A suspended VM gets both Start and Resume, plus Discard Saved State.
std::vector<VMMenuItem> vmContextMenu(const LibraryRecord& record, const std::vector<StorageLocation>& locations)
{
    using C = VMMenuCommand;
    const auto state = record.state;
    const bool live = isLiveVM(state);
    const bool busy = isBusyVM(state);
    const bool linked = isLinkedClone(record.config);
    const bool stopped = state == VMRuntimeState::stopped;
    const bool macOS = record.config.os == OSKind::macOS;
    std::vector<VMMenuItem> items;
    // The returned pointer is into the vector and goes stale at the next add, which may
    // reallocate. Use it at once, as the help, locations and destructive assignments below do.
    auto add = [&](C command, std::string title, bool enabled = true) {
        VMMenuItem item;
        item.command = command;
        item.title = std::move(title);
        item.enabled = enabled;
        items.push_back(std::move(item));
        return &items.back();
    };

    if (stopped || state == VMRuntimeState::suspended || state == VMRuntimeState::error) add(C::start, "Start");
    if (macOS && (stopped || state == VMRuntimeState::error)) add(C::bootToRecovery, "Boot to Recovery");
    if (state == VMRuntimeState::running) {
        add(C::shutDown, "Shut Down");
        add(C::powerOff, "Power Off");
        add(C::suspend, "Suspend");
        add(C::restart, "Restart");
    } else if (state == VMRuntimeState::paused) {
        add(C::resume, "Resume");
        add(C::suspend, "Suspend");
        add(C::powerOff, "Power Off");
    } else if (state == VMRuntimeState::unresponsive) {
        add(C::powerOff, "Power Off");
    } else if (state == VMRuntimeState::suspended) {
        add(C::resume, "Resume");
        add(C::discardSavedState, "Discard Saved State");
    }
    add(C::divider, "");
    add(C::openInWindow, "Open in Window", live);
    // A linked clone can't be fully cloned, and a busy VM can't be either; a suspended VM can,
    // provided the library doesn't count suspended as live.
    add(C::clone, "Clone\u2026", !busy && !linked);
    const bool asif = record.config.diskFormat == DiskFormat::asif;
    // Needs a stopped VM with an ASIF disk. The help text depends on the disk format alone, so a
    // running ASIF VM shows the ASIF text beside a disabled item.
    add(C::linkedClone, "Linked Clone\u2026", stopped && asif)->help =
        std::string(asif ? kLinkedCloneHelpASIF : kLinkedCloneHelpOther);
    // The item appears only for a VM whose boot disk has layers, and is enabled once it is stopped
    // and has no snapshots.
    if (record.config.bootDiskLayers)
        add(C::flattenDisk, "Flatten Disk", stopped && record.snapshots.empty())->help = std::string(kFlattenDiskHelp);
    add(C::convertToTemplate, "Convert to Template", stopped && !linked);
    // With fewer than two locations there is nowhere else to move to, so the item is omitted. The
    // full list is attached, including the VM's current location.
    if (locations.size() >= 2) add(C::moveToLocation, "Move to Location")->locations = locations;
    add(C::exportVM, "Export\u2026", !busy);
    add(C::revealInFinder, "Reveal in Finder");
    add(C::divider, "");
    // Stays enabled in every state; trashDialog words the confirmation for a live VM and refuses
    // when other VMs depend on this one.
    add(C::moveToTrash, "Move to Trash\u2026")->destructive = true;
    return items;
}

std::string cloneNameForVM(std::string_view name) { return "Copy of " + std::string(name); }

// Removes each exact, case-sensitive "Template" and trims the ends: "Ubuntu Template" becomes
// "Ubuntu". If nothing is left, as with "Template" itself, the original name gets a suffix:
// "Template VM".
std::string cloneNameForTemplate(std::string_view templateName)
{
    std::string base(templateName);
    constexpr std::string_view word = "Template";
    // The search resumes at the cut, since erasing has shifted the rest of the text down to that
    // index.
    for (auto at = base.find(word); at != std::string::npos; at = base.find(word, at)) base.erase(at, word.size());
    base = trimmedHorizontalSpace(base);
    if (base.empty()) return std::string(templateName) + " VM";
    return base;
}

// Fills every clone field together, so nothing from an earlier sheet carries over. The source's
// own location is preselected, and a set cloneSource is what later lets submitCloneSheet succeed.
void beginClone(const VMLibrary& library, VMListSheetState& state, const LibraryRecord& record, bool linked)
{
    state.cloneIsLinked = linked;
    state.cloneName = cloneNameForVM(record.config.name);
    state.cloneLocationID = library.storageLocationOf(record);
    state.cloneSource = record;
}

void beginCloneFromTemplate(const VMLibrary& library, VMListSheetState& state, const LibraryRecord& record)
{
    state.cloneIsLinked = false;
    state.cloneName = cloneNameForTemplate(record.config.name);
    state.cloneLocationID = library.storageLocationOf(record);
    state.cloneSource = record;
}

// Starts nothing itself: it returns what the caller should do and prepares sheet state where a
// question must come first. A divider, or a move without a location, comes back with the VM's id
// but the action's kind left at its default.
VMRowAction performVMMenuCommand(const VMLibrary& library, VMListSheetState& state, const LibraryRecord& record,
                                 VMMenuCommand command, const std::optional<StorageLocation>& location)
{
    using C = VMMenuCommand;
    using K = VMRowAction::Kind;
    VMRowAction action;
    action.vmID = record.id();
    switch (command) {
    case C::divider: return action;
    case C::start: action.kind = K::start; return action;
    case C::bootToRecovery:
        action.kind = K::start;
        // Recovery is an ordinary start with this flag set, not a separate kind.
        action.recovery = true;
        return action;
    case C::shutDown: action.kind = K::stop; return action;
    case C::powerOff: action.kind = K::requestPowerOff; return action;
    case C::suspend: action.kind = K::suspend; return action;
    case C::restart: action.kind = K::restart; return action;
    case C::resume: action.kind = K::resume; return action;
    case C::discardSavedState: action.kind = K::requestDiscardSavedState; return action;
    case C::openInWindow: action.kind = K::openWindow; return action;
    case C::clone:
    case C::linkedClone:
        beginClone(library, state, record, command == C::linkedClone);
        action.kind = K::presentCloneSheet;
        return action;
    case C::flattenDisk: action.kind = K::flattenDisk; return action;
    case C::convertToTemplate: action.kind = K::convertToTemplate; return action;
    case C::moveToLocation:
        if (!location) return action;
        action.locationID = location->id;
        // The state as the menu saw it decides: a live VM is asked about first.
        if (isLiveVM(record.state)) {
            state.pendingWarmMigration = PendingWarmMigration{UUID::random(), record, location->id, location->name};
            action.kind = K::presentWarmMigration;
        } else {
            action.kind = K::migrate;
        }
        return action;
    case C::exportVM: action.kind = K::chooseExportFolder; return action;
    case C::revealInFinder: action.kind = K::revealInFinder; return action;
    case C::moveToTrash:
        state.pendingDelete = record;
        action.kind = K::presentTrash;
        return action;
    }
    return action;
}

// Tests linked before template, the same order as submitCloneSheet, so the sheet's wording matches
// the request it produces.
CloneSheetContent cloneSheetContent(const LibraryRecord& source, bool linked, std::size_t locationCount)
{
    CloneSheetContent content;
    const auto& name = source.config.name;
    const std::string copyText =
        "APFS clonefile is used to copy the disk \u2014 the copy is near-instant and uses ~0 extra disk space until "
        "it diverges from the original.";
    if (linked) {
        content.mode = CloneSheetContent::Mode::linkedClone;
        content.title = "Linked Clone";
        content.explanation = "The clone shares \u201c" + name +
                              "\u201d's current disk and stores only its own changes \u2014 nothing is copied, "
                              "whatever the disk's size. That shared state becomes read-only for both VMs, so \u201c" +
                              name +
                              "\u201d can't be deleted while the clone exists, and the clone can't be snapshotted, "
                              "exported, or made into a template.";
        content.primaryButton = "Create Linked Clone";
    } else if (source.config.isTemplate) {
        content.mode = CloneSheetContent::Mode::fromTemplate;
        content.title = "Create VM from Template";
        content.explanation = copyText;
        content.primaryButton = "Create VM";
    } else {
        content.mode = CloneSheetContent::Mode::fullClone;
        content.title = "Clone Virtual Machine";
        content.explanation = copyText;
        content.primaryButton = "Clone";
    }
    // Follows the record rather than the mode, so a linked clone of a template is still labelled
    // "Template".
    content.sourceLabel = source.config.isTemplate ? "Template" : "Source";
    content.sourceName = name;
    content.osLabel = std::string(osLabel(source.config.os));
    content.showsLocationPicker = locationCount >= 2;
    return content;
}

// Shows the default when no location is chosen. The state isn't updated, so submitCloneSheet still
// passes on an unset location.
UUID clonePickerLocation(const VMListSheetState& state, const UUID& defaultLocationID)
{
    return state.cloneLocationID.value_or(defaultLocationID);
}

bool clonePrimaryEnabled(std::string_view name) { return !trimmedHorizontalSpace(name).empty(); }

// Turns the sheet's state into a request with the trimmed name. Without a source, or with a blank
// name, it returns nothing and leaves the state as it was, so the sheet can stay open.
std::optional<CloneRequest> submitCloneSheet(VMListSheetState& state)
{
    if (!state.cloneSource || !clonePrimaryEnabled(state.cloneName)) return std::nullopt;
    CloneRequest request;
    request.name = trimmedHorizontalSpace(state.cloneName);
    request.locationID = state.cloneLocationID;
    request.sourceID = state.cloneSource->id();
    request.mode = state.cloneIsLinked             ? CloneSheetContent::Mode::linkedClone
                   : state.cloneSource->config.isTemplate ? CloneSheetContent::Mode::fromTemplate
                                                          : CloneSheetContent::Mode::fullClone;
    // Cleared only after the id and mode have been read from it. A second submit then finds no
    // source and can't create a duplicate clone.
    state.cloneSource.reset();
    return request;
}

// Spawns the matching library task on the main queue and returns without waiting. The request is
// taken by value so that its name can be moved into the task.
void startCloneRequest(VMLibrary& library, CloneRequest request)
{
    switch (request.mode) {
    case CloneSheetContent::Mode::linkedClone:
        dispatch::spawn(dispatch::Queue::main(),
                        library.linkedClone(request.sourceID, std::move(request.name), request.locationID));
        return;
    case CloneSheetContent::Mode::fromTemplate:
        dispatch::spawn(dispatch::Queue::main(), library.createVMFromTemplate(request.sourceID, std::move(request.name),
                                                                              request.locationID, std::nullopt));
        return;
    case CloneSheetContent::Mode::fullClone:
        dispatch::spawn(dispatch::Queue::main(),
                        library.cloneVM(request.sourceID, std::move(request.name), request.locationID));
        return;
    }
}

namespace {

// Built in place: GCC 12 takes the joined temporaries of "\"" + name for a
// copy of unbounded size and warns in the optimised build.
std::string inQuotes(std::string_view name)
{
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted += '"';
    quoted += name;
    quoted += '"';
    return quoted;
}

}  // namespace

ConfirmationDialog warmMigrationDialog(const PendingWarmMigration& pending)
{
    ConfirmationDialog dialog;
    dialog.title = "Move while running?";
    dialog.message = inQuotes(pending.record.config.name) + " is running. It will be suspended, moved to " +
                     pending.locationName +
                     ", and resumed there; the guest is paused while the copy runs. Moving to another volume copies "
                     "snapshots in full, so the VM takes more space there.";
    dialog.buttons = {std::string(kWarmMoveButton), std::string(kCancelButton)};
    return dialog;
}

// Gives one of three results: a bare title without buttons when nothing is pending, a destructive
// confirmation when there are no dependents, or a refusal with only an OK button when there are.
ConfirmationDialog trashDialog(const std::optional<LibraryRecord>& pending,
                               const RecordList& dependents)
{
    ConfirmationDialog dialog;
    if (!pending) {
        dialog.title = "Move to Trash?";
        return dialog;
    }
    const bool isTemplate = pending->config.isTemplate;
    const auto& name = pending->config.name;
    if (dependents.empty()) {
        dialog.title = isTemplate ? "Move Template to Trash?" : "Move VM to Trash?";
        if (isTemplate)
            dialog.message = "The template " + inQuotes(name) + " and its disk go to the Trash.";
        else if (isLiveVM(pending->state))
            dialog.message = inQuotes(name) + " is running. It's turned off, and its whole bundle goes to the Trash.";
        else
            dialog.message = inQuotes(name) + " and its whole bundle go to the Trash.";
        dialog.buttons = {std::string(kMoveToTrashButton), std::string(kCancelButton)};
        dialog.destructive = true;
        return dialog;
    }
    dialog.title = std::string("Can't Move ") + (isTemplate ? "Template" : "VM") + " to Trash";
    const auto n = dependents.size();
    std::string message;
    // Names at most three dependents and counts the rest. With five, A to E, the text starts "A",
    // "B", "C" and 2 more were made from; the subtraction below is reached only from four up, so
    // it can't wrap.
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 3); ++i) {
        if (i > 0) message += ", ";
        message += inQuotes(dependents[i].config.name);
    }
    if (n >= 4) message += " and " + std::to_string(n - 3) + " more";
    // Verb and pronoun follow the total: one dependent "was made from" the VM and "reads" its
    // disk, several "were" and "read".
    const bool one = n == 1;
    message += std::string(" ") + (one ? "was" : "were") + " made from " + inQuotes(name) + " and " +
               (one ? "reads" : "read") + " its disk. Flatten or delete " + (one ? "it" : "them") + " first.";
    dialog.message = std::move(message);
    dialog.buttons = {std::string(kOKButton)};
    dialog.refusal = true;
    return dialog;
}

ConfirmationDialog installerTrashDialog(std::string_view name, std::uint64_t bytes)
{
    ConfirmationDialog dialog;
    dialog.title = "Move Installer to Trash?";
    dialog.message = std::string(name) + " (" + platform::formatByteCount(static_cast<std::int64_t>(bytes)) +
                     ") goes to the Trash. VMs already installed from it are unaffected; it's downloaded again the "
                     "next time it's needed.";
    dialog.buttons = {std::string(kMoveToTrashButton), std::string(kCancelButton)};
    dialog.destructive = true;
    return dialog;
}

}  // namespace corvane::app
