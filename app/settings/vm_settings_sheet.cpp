/*
 * Holds the editable draft of one VM's configuration beside the library's record and keeps the two
 * in step. draft_ is what the form edits, loaded_ is the stored configuration those edits started
 * from, and observed_ is the one last seen in the library; a draft that differs from loaded_ has
 * unsaved edits. Form changes go through edit() and are stored by save(), while disk and adapter
 * connection actions go to the library at once, as coroutines on the main queue. Such a coroutine
 * can outlive the sheet, so it carries a weak lifeline and asks alive() for the sheet again after
 * awaiting.
 */
#include "app/settings/vm_settings_sheet.h"

#include <algorithm>
#include <exception>

#include "app/foundation/admin_helper_client.h"
#include "app/foundation/service_client.h"
#include "app/library/round_trip_json.h"
#include "models/config/config_classification.h"
#include "platform/dispatch/task.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::app {

namespace {

using Lifeline = std::weak_ptr<VMSettingsSheet*>;

constexpr double kAttachmentChangeTimeout = 20;
constexpr double kBridgingAllowanceTimeout = 20;

// The word that changeAttachment puts into the attachment request for this mode.
std::string modeWord(NICConfig::Mode mode)
{
    switch (mode) {
    case NICConfig::Mode::nat: return "nat";
    case NICConfig::Mode::bridged: return "bridged";
    case NICConfig::Mode::vmnet: return "vmnet";
    }
    return "nat";
}

// The sheet, when both it and its library still live.
VMSettingsSheet* alive(const Lifeline& lifeline, const std::weak_ptr<const void>& library)
{
    // The lock holds the small cell with the sheet's address, not the sheet itself. The returned
    // pointer is therefore good only until the caller suspends again, and has to be fetched anew
    // after each co_await.
    const auto sheet = lifeline.lock();
    if (!sheet || library.expired()) return nullptr;
    return *sheet;
}

// Runs one library action and then refreshes the sheet if it is still there. The work is taken by
// value so that it lives in the coroutine's frame: what its lambda captured, such as a disk name,
// stays valid while the library's coroutine runs.
asio::awaitable<void> runThen(Lifeline lifeline, std::weak_ptr<const void> libraryLifetime, VMLibrary* library,
                              std::function<asio::awaitable<void>(VMLibrary&)> work, bool syncAfter)
{
    co_await work(*library);
    VMSettingsSheet* sheet = alive(lifeline, libraryLifetime);
    if (!sheet) co_return;
    // The record is looked up after the work, as the action may have changed or removed it.
    if (syncAfter)
        if (const auto found = sheet->record()) sheet->syncDraftDisks(found->config);
    sheet->notify();
}

// Sends the edited configuration with the base it was made from. Both are copies, because the
// sheet's draft_ and loaded_ can change while the library works, and finishSave has to compare
// against the base that was really sent.
asio::awaitable<void> saveTask(Lifeline lifeline, std::weak_ptr<const void> libraryLifetime, VMLibrary* library,
                               VMConfig edited, std::optional<VMConfig> base)
{
    const auto impact = co_await library->updateConfig(edited, base);
    VMSettingsSheet* sheet = alive(lifeline, libraryLifetime);
    if (!sheet) co_return;
    sheet->finishSave(impact, base);
    // finishSave has just set saveFailed, so the helper is asked about bridging only for a
    // configuration that was stored.
    if (!sheet->saveFailed) sheet->allowBridging(edited);
}

// The setting is saved whatever the helper answers: an administrator's
// answer allows the interface, anyone else's says who may.
asio::awaitable<void> allowBridgingTask(Lifeline lifeline, std::weak_ptr<const void> libraryLifetime,
                                        std::vector<std::string> names)
{
    std::optional<std::string> refusal;
    try {
        (void)co_await AdminHelperClient::allowBridgedInterfaces(std::move(names), kBridgingAllowanceTimeout);
    } catch (const std::exception& error) {
        refusal = error.what();
    }
    VMSettingsSheet* sheet = alive(lifeline, libraryLifetime);
    if (!sheet) co_return;
    sheet->finishBridgingAsk(std::move(refusal));
}

asio::awaitable<void> loadConnections(Lifeline lifeline, std::weak_ptr<const void> libraryLifetime,
                                      VMLibrary* library, UUID vmID)
{
    auto states = co_await library->networkAttachmentStates(vmID);
    VMSettingsSheet* sheet = alive(lifeline, libraryLifetime);
    // An empty answer carries no states, so the ones already shown are kept.
    if (!sheet || states.empty()) co_return;
    sheet->liveNICConnections = std::move(states);
    sheet->notify();
}

// One attachment request; the failure's text, none when it went through.
asio::awaitable<std::optional<std::string>> sendAttachment(VMLibrary* library, CorvaneRequest request)
{
    std::string failure;
    try {
        const CorvaneResponse response = co_await library->client().send(std::move(request), kAttachmentChangeTimeout);
        if (response.ok) co_return std::nullopt;
        // A refusal without a usable message gets the general text, so a failed request never
        // comes back looking like success.
        co_return response.error && !response.error->empty() ? *response.error : std::string(kNICChangeFailed);
    } catch (const std::system_error& error) {
        // Cancellation isn't a failure to show the user; it is passed on so that the calling
        // coroutine ends as well.
        if (dispatch::isCancellation(error)) throw;
        failure = error.what();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    co_return failure;
}

// Unplugging uses the same request kind as attaching, but with only the VM and the adapter's index
// filled in.
CorvaneRequest unplugRequest(const UUID& vmID, std::int64_t index)
{
    return CorvaneRequest::make<RequestKind::setNetworkAttachment>({vmID.string(), index, {}, {}, {}});
}

// Carries out what setNICConnection started: sends the request or requests, shows the outcome,
// then reads the real states back. The adapter stays marked busy until that reading is in.
asio::awaitable<void> changeAttachment(Lifeline lifeline, std::weak_ptr<const void> libraryLifetime,
                                       VMLibrary* library, UUID vmID, std::int64_t index, bool connected,
                                       bool reattach)
{
    std::optional<std::string> failure;
    if (!connected) {
        failure = co_await sendAttachment(library, unplugRequest(vmID, index));
    } else {
        // Reconnect unplugs first; only the attach that follows counts.
        if (reattach) co_await sendAttachment(library, unplugRequest(vmID, index));
        VMSettingsSheet* sheet = alive(lifeline, libraryLifetime);
        // The network comes from the draft, so an attach uses the selection now in the form even
        // if it hasn't been saved. It is read after the unplug, to pick up edits made in the
        // meantime.
        const auto selection = nicAttachmentSelection(sheet ? sheet->draftConfig() : std::nullopt, index);
        std::optional<std::string> network;
        if (selection.networkID) network = selection.networkID->string();
        requests::SetNetworkAttachment attach{vmID.string(), index, modeWord(selection.mode), selection.bridgedInterface,
                                    network};
        CorvaneRequest request = CorvaneRequest::make<RequestKind::setNetworkAttachment>(std::move(attach));
        failure = co_await sendAttachment(library, std::move(request));
    }
    if (VMSettingsSheet* sheet = alive(lifeline, libraryLifetime)) {
        // On success this is empty and clears an older message. It is set before the states are
        // read, so the user needn't wait for them to see a failure.
        sheet->nicError = failure;
        sheet->notify();
    } else {
        co_return;
    }
    auto states = co_await library->networkAttachmentStates(vmID);
    VMSettingsSheet* sheet = alive(lifeline, libraryLifetime);
    if (!sheet) co_return;
    // These replace the state setNICConnection assumed, which corrects the switch after a failed
    // request.
    if (!states.empty()) sheet->liveNICConnections = std::move(states);
    sheet->busyNICIndex.reset();
    sheet->notify();
}

}  // namespace

VMSettingsSheet::VMSettingsSheet(VMLibrary& library, UUID vmID)
    : library_(library), vmID_(vmID), lifeline_(std::make_shared<VMSettingsSheet*>(this))
{
    // The callback captures this, which is why the destructor must remove it. The library is held
    // by reference and has to outlive the sheet.
    observer_ = library_.observers().add([this](VMLibrary::Field field) {
        if (field == VMLibrary::Field::records || field == VMLibrary::Field::customNetworks) libraryChanged();
    });
}

VMSettingsSheet::~VMSettingsSheet() { library_.observers().remove(observer_); }

std::optional<VMRuntimeState> VMSettingsSheet::state() const
{
    const auto found = record();
    if (!found) return std::nullopt;
    return found->state;
}

void VMSettingsSheet::notify()
{
    if (changed) changed();
}

// Runs on each change of the records or custom networks, many of which don't touch this VM.
// Comparing with observed_ keeps those from clearing the saved impact or merging the draft; they
// only redraw.
void VMSettingsSheet::libraryChanged()
{
    const auto found = record();
    std::optional<VMConfig> now = found ? std::optional(found->config) : std::nullopt;
    const bool configChanged = now != observed_;
    observed_ = now;
    // A record that went away leaves the draft and the form as they are.
    // A stored configuration changed elsewhere is no longer the one the last
    // save's impact spoke of.
    if (configChanged && now) {
        savedImpact.reset();
        syncDraftDisks(*now);
    }
    notify();
}

// Makes the stored configuration the new starting point and drops unsaved edits. Without a record
// nothing changes. Setting observed_ as well keeps a later library notice about this same
// configuration from counting as a change.
void VMSettingsSheet::reloadFromLibrary()
{
    const auto found = record();
    if (!found) return;
    draft_ = found->config;
    loaded_ = found->config;
    observed_ = found->config;
    // A row the user hasn't touched starts afresh for this configuration.
    const NewForwardFields untouched;
    // A forward row with something typed in it is kept, since it isn't part of the draft yet.
    if (newForward.name == untouched.name && newForward.hostAddress == untouched.hostAddress &&
        newForward.hostPort == untouched.hostPort && newForward.guestPort == untouched.guestPort)
        newForward = freshForwardFields(draft_);
    notify();
}

// Brings a newer stored configuration under the user's edits. With nothing loaded, or no unsaved
// edits, the draft simply becomes the current one; otherwise draft, old base and current are
// merged. Afterwards loaded_ is the current configuration, so isDirty() reports just what still
// differs from the library.
void VMSettingsSheet::syncDraftDisks(const VMConfig& current)
{
    observed_ = current;
    if (!loaded_ || !draft_) {
        draft_ = current;
        loaded_ = current;
        notify();
        return;
    }
    if (current == *loaded_) return;
    if (*draft_ == *loaded_) {
        draft_ = current;
        loaded_ = current;
        notify();
        return;
    }
    auto merged = roundTripJSON(*draft_, *loaded_, current);
    // Without a merged result the sheet falls back to the stored configuration, and the unsaved
    // edits are gone.
    if (!merged) {
        draft_ = current;
        loaded_ = current;
        notify();
        return;
    }
    // The disks are the library's: it made, grew or removed them.
    merged->diskSizeGB = current.diskSizeGB;
    merged->installerPath = current.installerPath;
    std::vector<DiskAttachment> disks = current.additionalDisks;
    // The list starts from the library's disks and takes only the two policies from the draft. If
    // the user changed disk A's caching while the library added B and removed C, the result is A
    // with the new caching and B as stored; C doesn't return.
    for (auto& disk : disks) {
        const auto edited = std::find_if(draft_->additionalDisks.begin(), draft_->additionalDisks.end(),
                                         [&](const DiskAttachment& d) { return d.id == disk.id; });
        if (edited == draft_->additionalDisks.end()) continue;
        disk.cachingPolicy = edited->cachingPolicy;
        disk.synchronizationPolicy = edited->synchronizationPolicy;
    }
    merged->additionalDisks = std::move(disks);
    // This has to come after the loop, whose iterators point into the old draft's disks.
    draft_ = std::move(*merged);
    loaded_ = current;
    notify();
}

// The way form changes reach the draft. The change works on a copy, so one that throws leaves the
// draft as it was. The last save's impact and bridging note are dropped because they no longer
// describe what is shown. Without a draft the change isn't run.
void VMSettingsSheet::edit(const std::function<void(VMConfig&)>& change)
{
    if (!draft_) return;
    VMConfig copy = *draft_;
    change(copy);
    draft_ = std::move(copy);
    savedImpact.reset();
    bridgingNote.reset();
    notify();
}

bool VMSettingsSheet::isDirty() const { return draft_ && loaded_ && *draft_ != *loaded_; }

void VMSettingsSheet::select(SettingsSection section)
{
    // The last save's impact is told where it was made; another section is
    // another matter.
    if (section != selectedSection) savedImpact.reset();
    selectedSection = section;
    notify();
}

// ---- Add-device menu -------------------------------------------------------------------

void VMSettingsSheet::chooseAddDevice(AddDeviceItem::Kind kind)
{
    using K = AddDeviceItem::Kind;
    // Sound, microphone and network adapter change the draft right away. The other kinds only open
    // a sheet or panel, and the device follows once the user has chosen; a panel callback that
    // isn't set is skipped.
    switch (kind) {
    case K::soundOutput:
        edit([](VMConfig& c) { c.audioOutputDevice = true; });
        select(SettingsSection::advanced);
        break;
    case K::microphoneInput:
        edit([](VMConfig& c) { c.audioInputDevice = true; });
        select(SettingsSection::advanced);
        break;
    case K::networkAdapter:
        addNetworkAdapter();
        select(SettingsSection::network);
        break;
    case K::hardDisk:
        select(SettingsSection::storage);
        openAddDiskSheet();
        break;
    case K::diskImage:
        select(SettingsSection::storage);
        if (showImagePanel) showImagePanel();
        break;
    case K::sharedFolder:
        select(SettingsSection::sharing);
        if (showFolderPanel) showFolderPanel();
        break;
    }
}

void VMSettingsSheet::addStorageImages(const std::vector<std::string>& paths)
{
    edit([&](VMConfig& c) {
        for (const auto& path : paths) c.storageImages.push_back(newStorageImage(path));
    });
}

void VMSettingsSheet::addSharedFolder(const std::string& path)
{
    edit([&](VMConfig& c) { c.sharedFolders.push_back(newSharedFolder(path, c)); });
}

// ---- Disks -------------------------------------------------------------------------------

void VMSettingsSheet::runAction(std::function<asio::awaitable<void>(VMLibrary&)> work, bool syncAfter)
{
    // The coroutine gets the library's lifetime token along with the lifeline, so that alive() can
    // tell when either is gone.
    dispatch::spawn(dispatch::Queue::main(),
                    runThen(lifeline_, library_.lifetime(), &library_, std::move(work), syncAfter));
}

void VMSettingsSheet::openAddDiskSheet()
{
    // Each opening starts from the same defaults, whatever was entered and cancelled before.
    newDiskSizeGB = 16;
    newDiskFormat = DiskFormat::asif;
    showAddDiskSheet = true;
    notify();
}

void VMSettingsSheet::requestDiskRemoval(const DiskAttachment& disk)
{
    pendingDiskRemoval = disk;
    notify();
}

void VMSettingsSheet::requestDiskConversion(std::string fileName)
{
    pendingASIFConversion = std::move(fileName);
    notify();
}

void VMSettingsSheet::requestBootDiskConversion()
{
    if (!draft_) return;
    // The shown configuration's format names the boot disk's file.
    requestDiskConversion(draft_->diskFormat == DiskFormat::asif ? "disk.asif" : "disk.img");
}

void VMSettingsSheet::beginBootDiskResize()
{
    if (!draft_) return;
    // The disk chosen here is kept in resize, and applyResize takes its name from there, so one of
    // the two begin methods must run first.
    resize = bootDiskResize(*draft_);
    showResizePopover = true;
    notify();
}

void VMSettingsSheet::beginDiskResize(const DiskAttachment& disk)
{
    if (!draft_) return;
    resize = additionalDiskResize(disk, *draft_);
    showResizePopover = true;
    notify();
}

void VMSettingsSheet::confirmDiskRemoval(bool confirmed)
{
    // The pending disk is copied before it is cleared, and cleared on a refusal too, so the
    // question closes either way. The work captures ids instead of the sheet, which may be gone
    // before the work ends.
    const auto disk = pendingDiskRemoval;
    pendingDiskRemoval.reset();
    notify();
    if (!confirmed || !disk) return;
    const UUID vm = vmID_;
    const UUID diskID = disk->id;
    runAction([vm, diskID](VMLibrary& library) { return library.removeDisk(vm, diskID); });
}

void VMSettingsSheet::confirmConversion(bool confirmed)
{
    const auto name = pendingASIFConversion;
    pendingASIFConversion.reset();
    notify();
    if (!confirmed || !name) return;
    const UUID vm = vmID_;
    runAction([vm, name = *name](VMLibrary& library) { return library.convertDiskToASIF(vm, name); });
}

void VMSettingsSheet::confirmAddDisk()
{
    // A negative size becomes 0 before the cast to unsigned. So does NaN, because std::max returns
    // its first argument when the comparison is false.
    const auto size = static_cast<std::uint64_t>(std::max(0.0, newDiskSizeGB));
    const DiskFormat format = newDiskFormat;
    showAddDiskSheet = false;
    notify();
    const UUID vm = vmID_;
    runAction([vm, size, format](VMLibrary& library) { return library.addDisk(vm, size, format); });
}

void VMSettingsSheet::cancelAddDisk()
{
    showAddDiskSheet = false;
    notify();
}

void VMSettingsSheet::applyResize(std::uint64_t sizeGB)
{
    showResizePopover = false;
    notify();
    const UUID vm = vmID_;
    runAction([vm, name = resize.diskName, sizeGB](VMLibrary& library) { return library.expandDisk(vm, name, sizeGB); });
}

void VMSettingsSheet::cancelResize()
{
    showResizePopover = false;
    notify();
}

void VMSettingsSheet::attachISO(const std::string& path)
{
    const UUID vm = vmID_;
    runAction([vm, path](VMLibrary& library) { return library.attachISO(vm, path); });
}

void VMSettingsSheet::detachISO()
{
    const UUID vm = vmID_;
    runAction([vm](VMLibrary& library) { return library.detachISO(vm); });
}

void VMSettingsSheet::attachImageNow(const StorageImageAttachment& image)
{
    // The path is copied out of the image, whose reference need not last as long as the work. The
    // false skips syncing the draft afterwards; the sheet is still redrawn.
    const UUID vm = vmID_;
    runAction([vm, path = image.path](VMLibrary& library) { return library.attachUSBMassStorage(vm, path); },
              false);
}

// ---- Network -----------------------------------------------------------------------------

bool VMSettingsSheet::nicConnected(std::int64_t index) const
{
    // An adapter with no known state counts as connected, which is also what shows before the
    // first states arrive.
    if (index < 0 || static_cast<std::size_t>(index) >= liveNICConnections.size()) return true;
    return liveNICConnections[static_cast<std::size_t>(index)];
}

void VMSettingsSheet::setNICConnection(std::int64_t index, bool connected, bool reattach)
{
    // One change runs at a time: while any adapter is busy, further requests are ignored, and
    // changeAttachment clears the mark when it finishes.
    if (busyNICIndex || index < 0) return;
    busyNICIndex = index;
    nicError.reset();
    while (liveNICConnections.size() <= static_cast<std::size_t>(index)) liveNICConnections.push_back(true);
    // The wanted state is shown before the library answers. The padding above makes room: index 2
    // in an empty list gives true, true and then the wanted value.
    liveNICConnections[static_cast<std::size_t>(index)] = connected;
    notify();
    dispatch::spawn(dispatch::Queue::main(), changeAttachment(lifeline_, library_.lifetime(), &library_, vmID_, index,
                                                              connected, reattach));
}

void VMSettingsSheet::loadNICConnections()
{
    dispatch::spawn(dispatch::Queue::main(), loadConnections(lifeline_, library_.lifetime(), &library_, vmID_));
}

void VMSettingsSheet::addNetworkAdapter()
{
    edit([](VMConfig& c) { c.additionalNICs.push_back(newNetworkAdapter()); });
}

void VMSettingsSheet::removeNetworkAdapter(std::size_t position)
{
    // The position counts within additionalNICs only; one past its end removes nothing.
    edit([position](VMConfig& c) {
        if (position < c.additionalNICs.size())
            c.additionalNICs.erase(c.additionalNICs.begin() + static_cast<std::ptrdiff_t>(position));
    });
}

void VMSettingsSheet::addForward()
{
    const auto forward = forwardFromFields(newForward);
    // Fields that don't make a forward leave both the row and the draft untouched.
    if (!forward) return;
    edit([&](VMConfig& c) { c.portForwards.push_back(*forward); });
    // The host address stays in the row, ready for the next forward.
    newForward.name.clear();
    newForward.hostPort.clear();
    newForward.guestPort.clear();
    notify();
}

// ---- Save --------------------------------------------------------------------------------

std::vector<ImpactLine> VMSettingsSheet::pendingChangeImpact() const
{
    const auto found = record();
    if (!found || !draft_) return {};
    // The draft is normalized just as save() does it and compared with the library's present
    // record, not with loaded_, so the preview matches what a save would change now.
    const auto impact = ConfigMutationImpact::classify(found->config, normalizedForSave(*draft_));
    if (impact.liveAppliedFields.empty() && impact.restartRequiredFields.empty()) return {};
    return changeImpactSummary(impact, found->state == VMRuntimeState::suspended);
}

void VMSettingsSheet::save()
{
    if (!draft_) return;
    // Counts saves under way; finishSave takes one off when the answer arrives. The task gets its
    // own copy of the draft, so edits made after this point aren't part of this save.
    ++savesInFlight_;
    bridgingNote.reset();
    notify();
    dispatch::spawn(dispatch::Queue::main(), saveTask(lifeline_, library_.lifetime(), &library_,
                                                      normalizedForSave(*draft_), loaded_));
}

void VMSettingsSheet::revert()
{
    saveFailed = false;
    savedImpact.reset();
    bridgingNote.reset();
    // If the record is gone, the reload does nothing and the draft keeps its edits; only the
    // messages are cleared.
    reloadFromLibrary();
}

void VMSettingsSheet::finishBridgingAsk(std::optional<std::string> refusal)
{
    if (bridgingAsks_ > 0) --bridgingAsks_;
    // An answer without a refusal leaves the note alone; save() has already cleared the one from
    // an earlier save.
    if (refusal) bridgingNote = std::move(refusal);
    notify();
}

void VMSettingsSheet::allowBridging(const VMConfig& saved)
{
    auto names = bridgedInterfacesOf(saved);
    if (names.empty()) return;
    // Counted before the task starts and taken off in finishBridgingAsk, so the two must stay
    // paired. A configuration without bridged interfaces never gets here.
    ++bridgingAsks_;
    dispatch::spawn(dispatch::Queue::main(), allowBridgingTask(lifeline_, library_.lifetime(), std::move(names)));
}

void VMSettingsSheet::finishSave(const std::optional<ConfigMutationImpact>& impact,
                                 const std::optional<VMConfig>& base)
{
    if (savesInFlight_ > 0) --savesInFlight_;
    const auto found = record();
    // A reply without an impact still stored the change when the record
    // moved on from the base it was made against.
    const bool stored = impact || (found && base && found->config != *base);
    if (stored) {
        saveFailed = false;
        reloadFromLibrary();
        // Set after the reload, which has brought observed_ up to date; a later notice of the same
        // configuration then doesn't wipe the impact in libraryChanged. When only the moved record
        // showed success, this is empty and clears the old impact.
        savedImpact = impact;
    } else {
        // A refused save keeps the user's edits: the library said why, and
        // whatever it now holds is merged in under them.
        saveFailed = true;
        if (found) syncDraftDisks(found->config);
    }
    notify();
}

}  // namespace corvane::app
