// One VM's page as plain values: the tab it shows, the header and state line
// of the toolbar, the lifecycle controls of each run state, the stopped and
// template controls, the erase-and-install flow, the start-issues banner,
// the saved-state notice, and the page's two tasks (the start check and the
// guest-information polling). The widgets of app/detail/widgets/page draw
// these values and hand presses back to the actions below.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/library/library_record.h"

namespace corvane::app {

inline constexpr double kGuestInfoPollInterval = 5.0;  // seconds between guest-information requests

// "Overview", "Snapshots", "Settings": the raw value and the title.
std::string_view detailTabTitle(VMDetailTab tab);
// Exactly those three texts.
std::optional<VMDetailTab> detailTabFromTitle(std::string_view title);

// A template on the overview shows its settings, without changing the stored tab.
VMDetailTab visibleTab(const LibraryRecord& record, VMDetailTab stored);

struct TabPickerContent {
    std::vector<VMDetailTab> tabs;
    int minimumWidth = 280;
};
TabPickerContent tabPicker(const LibraryRecord& record);
// Writes the tab only when it differs from the stored one.
void chooseDetailTab(VMLibrary& library, VMDetailTab tab);

// The platform's relative wording of the time between two dates ("5 min",
// "2 hr"), for the state line, the notice and the snapshots card.
std::string relativeTimeText(Date from, Date to);

// The header: icon, name, badge, and the state line's pieces.
struct DetailHeader {
    std::string name;
    std::optional<std::string> iconName;
    OSKind os = OSKind::linux;
    bool showsAutoStartBadge = false;
    std::string stateText;  // drawn in the state's one colour
    bool templateMark = false;          // "· Template"
    std::optional<std::string> uptime;  // "· up <relative>"
    std::optional<std::string> updateNote;
    std::optional<std::string> updateHelp;
};
inline constexpr std::string_view kTemplateMark = "\u00B7 Template";
inline constexpr std::string_view kUpdateNote = "\u00B7 restart to finish updating";
DetailHeader detailHeader(const LibraryRecord& record, Date now, std::string_view currentBuild);

// ---- Lifecycle controls ------------------------------------------------------------

enum class LifecycleAction {
    pause, resume, suspend, shutDown, powerOff, restart, discardSavedState,
    start, bootToRecovery, attachGuestTools, eraseAndInstall, cloneAsVM, newVMFromTemplate,
};

struct LifecycleButton {
    LifecycleAction action = LifecycleAction::start;
    std::string title;
    std::string symbol;
    std::optional<std::string> help;
    bool enabled = true;
    friend bool operator==(const LifecycleButton&, const LifecycleButton&) = default;
};

struct LifecycleControls {
    // Which rule chose them: the template and start groups stand in a row of
    // their own, the state buttons one toolbar button each.
    enum class Group { templateControls, startControls, stateButtons, notResponding, progress };
    Group group = Group::progress;
    std::vector<LifecycleButton> buttons;
    // The progress line's state label.
    std::string progressText;
};
inline constexpr std::string_view kNotRespondingTitle = "Not Responding";
inline constexpr std::string_view kNotRespondingHelp =
    "The VM's runner process is alive but isn't answering. Power Off stops it by force.";
inline constexpr std::string_view kRevealTitle = "Reveal";
inline constexpr std::string_view kRevealHelp = "Reveal VM folder in Finder";

// The first matching rule: template, stopped or error, running, paused,
// suspended, unresponsive, any passage.
LifecycleControls lifecycleControls(const LibraryRecord& record);

// What a press leads to besides a library action: the open panel of the
// restore image, or the clone sheet.
enum class LifecycleFollowUp { none, pickRestoreImage };
// Runs the button's action for the record as it is now: a task for the
// asynchronous actions, the confirmations for the destructive ones, the
// create-sheet flags for "New VM…".
LifecycleFollowUp performLifecycleAction(VMLibrary& library, const LibraryRecord& record, LifecycleAction action);

// ---- Erase and install macOS -------------------------------------------------------

inline constexpr std::string_view kSafetySnapshotName = "Before installing macOS";
inline constexpr std::string_view kSnapshotThenEraseTitle = "Take a Snapshot, Then Erase";
inline constexpr std::string_view kEraseAndInstallTitle = "Erase and Install";
// The restore images the picker offers.
inline constexpr std::string_view kRestoreImageExtension = "ipsw";
std::string eraseInstallTitle(std::string_view vmName);
std::string eraseInstallMessage(std::string_view imageFileName);
std::string safetySnapshotNotes(std::string_view imageFileName);
// The disk-only safety snapshot, then the installation only when it was taken.
asio::awaitable<void> snapshotThenInstall(VMLibrary& library, UUID vmID, std::filesystem::path image);
asio::awaitable<void> eraseAndInstall(VMLibrary& library, UUID vmID, std::filesystem::path image);

// ---- Start issues and the saved-state notice ---------------------------------------

struct StartIssuesBannerContent {
    std::string title;  // "“<name>” can't start yet"
    std::vector<std::string> issues;
};
// Only for a VM that is not live and not a template, with issues stored.
std::optional<StartIssuesBannerContent> startIssuesBanner(const VMLibrary& library, const LibraryRecord& record);

// A stop the guest hasn't finished 30 s after it was asked, as the runner
// told it (the window's alert asks only where the window is shown): while
// the VM is stopping, the newest failed "Shut down" task of this runner's
// life.
struct StopIgnoredNoticeContent {
    std::string title;    // "“<name>” is still shutting down"
    std::string message;  // the task's sentence: waiting is safe, forcing discards
};
inline constexpr std::string_view kForcePowerOffTitle = "Force Power Off";
std::optional<StopIgnoredNoticeContent> stopIgnoredNotice(const VMLibrary& library, const LibraryRecord& record);

// Why the guest of a running VM didn't boot, as its runner noted it (the
// firmware refused the boot loader: the machine runs on, in the firmware):
// while the VM is live and its runner's record says so.
struct BootRefusedNoticeContent {
    std::string title;    // "“<name>” didn't boot"
    std::string message;  // the runner's note: why, and what to do
};
std::optional<BootRefusedNoticeContent> bootRefusedNotice(const LibraryRecord& record);

struct SavedStateNoticeContent {
    std::string title;
    std::string reason;
    std::string savedLine;  // "Saved <at> ago · <n> attempt(s)"
    bool showsTryAgain = false;
    bool showsStartFromDisk = false;
};
inline constexpr std::string_view kTryAgainTitle = "Try Again";
inline constexpr std::string_view kStartFromDiskButton = "Start from Disk\u2026";
inline constexpr std::string_view kStartFromDiskHelp =
    "Discards the saved session and starts the VM from its disk as it is now.";
inline constexpr std::string_view kStartFromDiskConfirm = "Start from Disk";
inline constexpr std::string_view kStartFromDiskMessage =
    "The saved session is discarded; anything the guest hadn't written to disk when it was suspended is lost.";
// A suspended VM with a failed resume only.
std::optional<SavedStateNoticeContent> savedStateNotice(const LibraryRecord& record, Date now);
std::string startFromDiskTitle(std::string_view vmName);
// The saved state is discarded first; the VM starts only once the discard
// went through (its record no longer suspended), so a failed discard never
// resumes the session the user chose to throw away; its error is shown.
asio::awaitable<void> startFromDisk(VMLibrary& library, UUID vmID);

// ---- The page's tasks ----------------------------------------------------------------

// Changes with the id, the whole configuration and the live flag.
std::string startCheckKey(const LibraryRecord& record);
// The start check of a VM that is not live; nothing for a live one.
asio::awaitable<void> runStartCheck(VMLibrary& library, UUID vmID, bool live);
// "<id>|<state>": a change of state restarts the polling.
std::string guestInfoPollKey(const LibraryRecord& record);
// Asks the guest information every 5 s while the state it started with is
// live; ends at once otherwise, and with the task's cancellation.
asio::awaitable<void> pollGuestInfo(VMLibrary& library, UUID vmID, runtime::VMRuntimeState state);

}  // namespace corvane::app
