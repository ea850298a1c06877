/*
 * Turns one VM's library record into the plain values its page draws, and turns button presses
 * into calls on the library. The content builders read their arguments and keep nothing between
 * calls; the library, passed in by reference, holds the shared state. Run state decides most of
 * the outcome, and the template flag is tested before it. Pressed actions run as main-queue tasks
 * whose result goes unread here, while the coroutines await their library calls in order because a
 * later step depends on an earlier one. The two key functions give text that changes when the
 * matching page task has new input to work on.
 */
#include "app/detail/vm_page.h"

#include <utility>

#include "app/library/task_center.h"
#include "app/library/vm_library.h"
#include "platform/dispatch/task.h"
#include "platform/dispatch/tick.h"
#include "platform/foundation/date_format.h"
#include "protocol/requests/corvane_request.h"

namespace corvane::app {

namespace {

using runtime::VMRuntimeState;
using A = LifecycleAction;

// Defers to the library's own rule, so the header, banner, boot notice and start check agree with
// pollGuestInfo on which states count as live.
bool isLive(const LibraryRecord& record) { return VMLibrary::isLiveRunState(record.state); }

// One unstructured main-queue task per press; its end is ignored.
void spawnAction(asio::awaitable<void> work) { dispatch::spawn(dispatch::Queue::main(), std::move(work)); }

// Buttons start out enabled. A caller that needs another state changes the returned value before
// adding it, as the erase button does.
LifecycleButton button(A action, std::string title, std::string symbol, std::optional<std::string> help = {})
{
    return {action, std::move(title), std::move(symbol), std::move(help), true};
}

}  // namespace

std::string_view detailTabTitle(VMDetailTab tab)
{
    switch (tab) {
    case VMDetailTab::overview: return "Overview";
    case VMDetailTab::snapshots: return "Snapshots";
    case VMDetailTab::settings: return "Settings";
    }
    // Reached only by a value outside the three enumerators. The switch has no default, so a
    // compiler can warn when a new tab lacks a case.
    return "Overview";
}

std::optional<VMDetailTab> detailTabFromTitle(std::string_view title)
{
    // Compares with what detailTabTitle returns, so the two directions can't drift apart. The
    // match is case-sensitive: "Overview" is found, "overview" is not. A new tab has to join this
    // list too.
    for (const auto tab : {VMDetailTab::overview, VMDetailTab::snapshots, VMDetailTab::settings})
        if (detailTabTitle(tab) == title) return tab;
    return std::nullopt;
}

VMDetailTab visibleTab(const LibraryRecord& record, VMDetailTab stored)
{
    // tabPicker offers a template no overview, so a stored overview would otherwise select a tab
    // the picker doesn't have. Other stored tabs pass through unchanged.
    if (record.config.isTemplate && stored == VMDetailTab::overview) return VMDetailTab::settings;
    return stored;
}

TabPickerContent tabPicker(const LibraryRecord& record)
{
    if (record.config.isTemplate) return {{VMDetailTab::snapshots, VMDetailTab::settings}, 200};
    return {{VMDetailTab::overview, VMDetailTab::snapshots, VMDetailTab::settings}, 280};
}

void chooseDetailTab(VMLibrary& library, VMDetailTab tab)
{
    // Skipping an equal write spares the library's observers a change that changes nothing.
    if (library.vmDetailTab() != tab) library.setVMDetailTab(tab);
}

std::string relativeTimeText(Date from, Date to) { return platform::formatElapsedTime(from, to); }

// The time and the build come in as arguments, so the result depends on nothing but the call and
// can be checked against fixed values.
DetailHeader detailHeader(const LibraryRecord& record, Date now, std::string_view currentBuild)
{
    DetailHeader header;
    header.name = record.config.name;
    header.iconName = record.config.iconName;
    header.os = record.config.os;
    // A template may carry the auto-start flag; the badge stays hidden until it is a template no
    // longer.
    header.showsAutoStartBadge = record.config.autoStart && !record.config.isTemplate;
    header.stateText = std::string(runtime::runtimeStateDisplayName(record.state));
    header.templateMark = record.config.isTemplate;
    // A record can keep its runner's start time after the VM has stopped, so the time alone
    // doesn't prove that it is up. A start 7500 seconds before now reads "up 2 hr, 5 min".
    if (isLive(record) && record.runnerStartedAt)
        header.uptime = "\u00B7 up " + relativeTimeText(*record.runnerStartedAt, now);
    // The builds are compared as text, for inequality only. A runner on "41" under build "42" gets
    // the note; an equal build, or a runner without a known version, gets none.
    if (isLive(record) && record.runnerVersion && *record.runnerVersion != currentBuild) {
        header.updateNote = std::string(kUpdateNote);
        header.updateHelp = "This VM is still running the previous Corvane build (" + *record.runnerVersion +
                            "). Shut it down and start it again to use the updated version.";
    }
    return header;
}

LifecycleControls lifecycleControls(const LibraryRecord& record)
{
    using G = LifecycleControls::Group;
    LifecycleControls controls;
    const auto& config = record.config;
    // Tested before the state, so a template gets these controls even if its record says running.
    // It has exactly one button, chosen by whether a cloud image is set.
    if (config.isTemplate) {
        controls.group = G::templateControls;
        if (config.cloudImage)
            controls.buttons.push_back(button(A::newVMFromTemplate, "New VM\u2026", "plus.square.on.square"));
        else
            controls.buttons.push_back(button(A::cloneAsVM, "Clone as VM", "plus.square.on.square"));
        return controls;
    }
    switch (record.state) {
    case VMRuntimeState::stopped:
    case VMRuntimeState::error: {
        controls.group = G::startControls;
        controls.buttons.push_back(button(A::start, "Start", "play.fill"));
        // A guest of another system keeps the single Start button; these three extras follow it in
        // a fixed order.
        if (config.os == OSKind::macOS) {
            controls.buttons.push_back(button(A::bootToRecovery, "Boot to Recovery", "lifepreserver",
                                              "Cold-boot into macOS Recovery (reinstall, Startup Security, snapshots)"));
            controls.buttons.push_back(button(A::attachGuestTools, "Attach Guest Tools Image", "plus.app.fill",
                                              "Attach the guest tools image to the running VM."));
            auto erase = button(A::eraseAndInstall, "Erase and Install macOS\u2026", "arrow.down.circle");
            // The presence of a layer stack is what counts, not its content. The button stays
            // visible but disabled, and the help, chosen from the flag just set, tells the user
            // why.
            erase.enabled = !config.bootDiskLayers.has_value();
            erase.help = erase.enabled
                             ? "Erase this VM and install macOS from an IPSW, to retry a failed install. To update "
                               "macOS, use Software Update inside the VM."
                             : "This VM shares its disk with linked clones. Flatten its disk (or make a full clone) "
                               "before installing macOS.";
            controls.buttons.push_back(std::move(erase));
        }
        return controls;
    }
    case VMRuntimeState::running:
        controls.group = G::stateButtons;
        controls.buttons = {
            button(A::pause, "Pause", "pause.fill", "Pause the VM in memory (instant resume)"),
            button(A::shutDown, "Shut Down", "power"),
            button(A::powerOff, "Power Off", "xmark.square"),
            button(A::suspend, "Suspend", "moon.zzz", "Save memory to disk and free RAM"),
            button(A::restart, "Restart", "arrow.clockwise"),
        };
        return controls;
    case VMRuntimeState::paused:
        controls.group = G::stateButtons;
        controls.buttons = {
            button(A::resume, "Resume", "play.fill", "Resume the paused VM (kept in memory \u2014 instant)"),
            button(A::suspend, "Suspend", "moon.zzz", "Save the paused VM's memory to disk and free RAM"),
            button(A::powerOff, "Power Off", "xmark.square"),
        };
        return controls;
    // There is no Start here: the user either resumes the saved session or discards it first.
    case VMRuntimeState::suspended:
        controls.group = G::stateButtons;
        controls.buttons = {
            button(A::resume, "Resume", "play.fill"),
            button(A::discardSavedState, "Discard Saved State", "trash",
                   "Delete the saved memory state so the next Start cold-boots from disk"),
        };
        return controls;
    case VMRuntimeState::unresponsive:
        controls.group = G::notResponding;
        controls.buttons = {button(A::powerOff, "Power Off", "xmark.square")};
        return controls;
    // Takes the states not named above, such as suspending, installing, restoring and stopping,
    // and would take a newly added one. The button list stays empty, so no action can be pressed
    // midway.
    default:
        controls.group = G::progress;
        controls.progressText = std::string(runtime::runtimeStateDisplayName(record.state));
        return controls;
    }
}

// The result names only what the caller has to do next. A spawned action's success or failure
// isn't part of it, so none doesn't mean that the action worked.
LifecycleFollowUp performLifecycleAction(VMLibrary& library, const LibraryRecord& record, LifecycleAction action)
{
    const UUID id = record.id();
    switch (action) {
    case A::pause: spawnAction(library.pause(id)); break;
    case A::resume: spawnAction(library.resume(id)); break;
    case A::suspend: spawnAction(library.suspend(id)); break;
    case A::shutDown: spawnAction(library.stop(id)); break;
    case A::restart: spawnAction(library.restart(id)); break;
    // This and the discard below are plain calls, not tasks: the library puts a question to the
    // user first, and a cancel sends nothing to the service.
    case A::powerOff: library.requestPowerOff(id); break;
    case A::discardSavedState: library.requestDiscardSavedState(id); break;
    // Start and recovery share one library call; the flag alone tells them apart.
    case A::start: spawnAction(library.start(id, false)); break;
    case A::bootToRecovery: spawnAction(library.start(id, true)); break;
    case A::attachGuestTools: spawnAction(library.attachGuestTools(id)); break;
    // Leaves the library untouched, because the installing coroutines need an image path that
    // nobody has chosen yet.
    case A::eraseAndInstall: return LifecycleFollowUp::pickRestoreImage;
    case A::cloneAsVM:
        // At once, named for the template; no sheet asks for another name.
        spawnAction(library.createVMFromTemplate(id, "Copy of " + record.config.name, std::nullopt, std::nullopt));
        break;
    case A::newVMFromTemplate:
        // The image first, then the flag that opens the sheet which reads it.
        library.setCreateSheetImage(id.string());
        library.setPresentCreateSheet(true);
        break;
    }
    return LifecycleFollowUp::none;
}

std::string eraseInstallTitle(std::string_view vmName)
{
    return "Erase \u201C" + std::string(vmName) + "\u201D and install macOS?";
}

std::string eraseInstallMessage(std::string_view imageFileName)
{
    return "Everything on this VM's disk is erased (apps, files and accounts) and macOS is installed fresh from " +
           std::string(imageFileName) +
           ". This doesn't upgrade an existing system: to update macOS, use Software Update inside the VM.";
}

std::string safetySnapshotNotes(std::string_view imageFileName)
{
    return "Taken automatically before erasing the VM to install " + std::string(imageFileName) + ".";
}

// The id and the path are taken by value because the coroutine can outlive the caller's variables.
// The library is a reference, so it has to exist for as long as this runs.
asio::awaitable<void> snapshotThenInstall(VMLibrary& library, UUID vmID, std::filesystem::path image)
{
    const bool taken = co_await library.takeSnapshot(vmID, std::string(kSafetySnapshotName),
                                                     safetySnapshotNotes(image.filename().string()),
                                                     SnapshotCaptureMode::diskOnly);
    // The installation erases the disk, so without the snapshot nothing further is sent.
    if (!taken) co_return;
    co_await library.installMacOS(vmID, image.string());
}

// The same installation call without the snapshot in front of it, for a user who goes ahead
// without one.
asio::awaitable<void> eraseAndInstall(VMLibrary& library, UUID vmID, std::filesystem::path image)
{
    co_await library.installMacOS(vmID, image.string());
}

std::optional<StartIssuesBannerContent> startIssuesBanner(const VMLibrary& library, const LibraryRecord& record)
{
    // Suspended doesn't count as live, so a suspended VM can show the banner as well as a stopped
    // one.
    if (record.config.isTemplate || isLive(record)) return std::nullopt;
    const auto found = library.startIssues().find(record.id());
    // An entry with an empty list counts as no entry; otherwise the banner would have a title and
    // nothing below it.
    if (found == library.startIssues().end() || found->second.empty()) return std::nullopt;
    return StartIssuesBannerContent{"\u201C" + record.config.name + "\u201D can't start yet", found->second};
}

std::optional<StopIgnoredNoticeContent> stopIgnoredNotice(const VMLibrary& library, const LibraryRecord& record)
{
    if (record.state != VMRuntimeState::stopping) return std::nullopt;
    // Tasks are matched by their title text, so this has to equal the recorded title to the
    // letter, straight quotes included: Shut down "Debian".
    const std::string title = "Shut down \"" + record.config.name + "\"";
    const TaskRecord* newest = nullptr;
    for (const TaskRecord& task : library.taskCenter().tasks()) {
        // Requiring an error message here is what permits the dereference in the return below.
        if (task.vmID != record.id() || task.kind != DurableOperationKind::lifecycle ||
            task.state != DurableOperationState::failed || task.title != title || !task.errorMessage)
            continue;
        // One of an earlier run of the VM says nothing of this stop.
        if (record.runnerStartedAt && task.createdAt < *record.runnerStartedAt) continue;
        // The strict comparison keeps the first one met when two tasks have the same creation
        // time.
        if (!newest || newest->createdAt < task.createdAt) newest = &task;
    }
    if (!newest) return std::nullopt;
    // The detail is preferred. The fallback is evaluated even when a detail exists, so the error
    // message must be set in both cases.
    return StopIgnoredNoticeContent{"\u201C" + record.config.name + "\u201D is still shutting down",
                                    newest->detail.value_or(*newest->errorMessage)};
}

std::optional<BootRefusedNoticeContent> bootRefusedNotice(const LibraryRecord& record)
{
    if (!isLive(record) || !record.runnerBootNote) return std::nullopt;
    return BootRefusedNoticeContent{"\u201C" + record.config.name + "\u201D didn't boot", *record.runnerBootNote};
}

std::optional<SavedStateNoticeContent> savedStateNotice(const LibraryRecord& record, Date now)
{
    if (record.state != VMRuntimeState::suspended || !record.restoreFailure) return std::nullopt;
    const auto& failure = *record.restoreFailure;
    // A missing flag counts as not locked; in the same way, a missing incompatible flag below
    // still allows another try.
    const bool locked = failure.sessionLocked.value_or(false);
    SavedStateNoticeContent notice;
    notice.title = locked ? "Waiting for the Mac to be unlocked" : "Couldn't resume from the saved state";
    notice.reason = failure.reason;
    // Only exactly one attempt takes the singular: "0 attempts", "1 attempt", "3 attempts".
    notice.savedLine = "Saved " + relativeTimeText(failure.at, now) + " ago \u00B7 " +
                       std::to_string(failure.attempts) + " attempt" + (failure.attempts == 1 ? "" : "s");
    // The two buttons follow separate flags. A locked session hides the start from disk, an
    // incompatible state hides the retry, and with both set neither shows.
    notice.showsTryAgain = !failure.incompatible.value_or(false);
    notice.showsStartFromDisk = !locked;
    return notice;
}

std::string startFromDiskTitle(std::string_view vmName)
{
    return "Start \u201C" + std::string(vmName) + "\u201D from its disk?";
}

asio::awaitable<void> startFromDisk(VMLibrary& library, UUID vmID)
{
    // Taken before the first suspension, since the library may be gone when the coroutine resumes.
    // The weak pointer lets that be noticed without keeping anything alive.
    const std::weak_ptr<const void> alive = library.lifetime();
    co_await library.discardSavedState(vmID);
    if (alive.expired()) co_return;
    // Read again after the discard, because a copy from before it would still say suspended. A VM
    // that has left the library in the meantime isn't started either.
    const auto record = library.record(vmID);
    // Still suspended: the discard failed and said so; starting now would
    // resume the session instead of booting from the disk.
    if (!record || record->state == VMRuntimeState::suspended) co_return;
    co_await library.start(vmID, false);
}

std::string startCheckKey(const LibraryRecord& record)
{
    // Holds the live flag rather than the state, so going from stopped to error keeps the key,
    // while going from stopped to running changes it.
    return record.id().string() + "|" + std::to_string(record.config.hashValue()) + "|" +
           (isLive(record) ? "true" : "false");
}

asio::awaitable<void> runStartCheck(VMLibrary& library, UUID vmID, bool live)
{
    if (live) co_return;
    (void)co_await library.checkStart(vmID);
}

std::string guestInfoPollKey(const LibraryRecord& record)
{
    return record.id().string() + "|" + std::string(runtime::runtimeStateText(record.state));
}

asio::awaitable<void> pollGuestInfo(VMLibrary& library, UUID vmID, runtime::VMRuntimeState state)
{
    // The state is the one passed in at the start and isn't read again, so a VM that stops later
    // ends this loop only through cancellation.
    if (!VMLibrary::isLiveRunState(state)) co_return;
    // The first request goes out without a wait, and each answer is awaited before the sleep, so
    // one task never has two requests open. The interval of 5.0 seconds becomes 5000 ms.
    while (!dispatch::isCancelled()) {
        co_await library.guestInfo(vmID);
        // On the shared ticks, with the state refresh of the same period.
        co_await dispatch::sleepOnTick(std::chrono::milliseconds(static_cast<int>(kGuestInfoPollInterval * 1000)));
    }
}

}  // namespace corvane::app
