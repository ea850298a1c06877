/*
 * Drives the settings editor and the NVRAM section against a library whose service is scripted, so
 * that what a control sends and what it does with the answer can both be read back. A test puts
 * the answer in place before the action that needs it, acts, runs the main loop until the task
 * behind the action has ended, and then compares the recorded request with the draft. The
 * fixture's library is the shared state: storing a record there plays a change made elsewhere,
 * which the sheet takes in without being called. The bridging fixture adds a registered admin
 * helper whose replies are scripted in the same way.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/foundation/app_bundle.h"
#include "app/library/vm_actions_fixture.h"
#include "app/settings/nvram_section.h"
#include "app/settings/vm_settings_sheet.h"
#include "protocol/payloads/vm_payloads.h"
#include "app/testsupport/fake_admin_helper.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/launchd/daemons.h"
#include "platform/netconfig/bridged_interfaces.h"
#include "protocol/requests/corvane_request.h"

namespace corvane::app {
namespace {

using namespace action_testing;
using K = RequestKind;

// Starts each test with two records, the stopped VM the sheets edit and a template. A test that
// calls setRecords replaces both, so it has to pass the template again if it still wants it.
struct SettingsSheetTest : VMActionsTest {
    SettingsSheetTest()
    {
        listedState = "stopped";
        library->setRecords({recordOf(stoppedVM(), VMRuntimeState::stopped), recordOf(templateConfig())});
    }
    static VMConfig stoppedVM()
    {
        // Fixed values that tests compare against: the 64 GB here is the size the boot disk resize
        // has to start from.
        auto config = vmConfig();
        config.macAddress = "02:00:5e:10:00:01";
        config.diskFormat = DiskFormat::asif;
        config.diskSizeGB = 64;
        return config;
    }
    // Reads the `at`-th request of that name back into its typed arguments by a trip through JSON.
    // The `at()` lookup throws when fewer requests arrived, so a request that was never sent fails
    // the test instead of reading past the end.
    template <RequestKind Kind>
    RequestArguments<Kind> sent(const std::string& name, std::size_t at = 0)
    {
        return decodeJSON<RequestArguments<Kind>>(writeJSON(service.received(name).at(at).arguments));
    }
    // The sheet's service calls run as tasks on the main queue, so nothing is answered until this
    // runs the loop. It gives up after 20 seconds, hence the ASSERT_TRUE around its callers.
    bool waitFor(const std::function<bool()>& done) { return dispatch::runMainLoopUntil(done, 20s); }
    // Plays a change made outside the sheet. The state is written along with the configuration, so
    // a call that leaves it out also sets a running VM back to stopped.
    void storeInLibrary(const VMConfig& config, VMRuntimeState state = VMRuntimeState::stopped)
    {
        library->updateRecord(config.id, [&](LibraryRecord& r) {
            r.config = config;
            r.state = state;
        });
    }
    // Each call makes a new random id, so a test keeps the returned disk in order to recognise it
    // later; calling again with the same name gives a different disk.
    static DiskAttachment disk(const char* name, std::uint64_t size)
    {
        DiskAttachment d;
        d.id = UUID::random();
        d.fileName = name;
        d.sizeGB = size;
        d.format = DiskFormat::asif;
        return d;
    }
};

TEST_F(SettingsSheetTest, AMissingVMHasNoDraftUntilItsRecordExists)
{
    VMSettingsSheet sheet(*library, idOf(kUnknown));
    sheet.reloadFromLibrary();
    EXPECT_FALSE(sheet.draftConfig());
    EXPECT_EQ(kVMMissingTitle, "VM no longer exists");
    // An edit without a draft has to be dropped: it must not create a draft out of an empty
    // configuration.
    sheet.edit([](VMConfig& c) { c.name = "x"; });
    EXPECT_FALSE(sheet.draftConfig());
}

TEST_F(SettingsSheetTest, ChangesElsewhereReplaceACleanDraftAndMergeUnderEdits)
{
    VMSettingsSheet sheet(*library, idOf(kVM));
    sheet.reloadFromLibrary();
    ASSERT_TRUE(sheet.draftConfig());

    auto elsewhere = stoppedVM();
    elsewhere.notes = "set by the command line";
    storeInLibrary(elsewhere);
    // Compared without running the main loop: the sheet follows the record within the call that
    // updates it.
    EXPECT_EQ(sheet.draftConfig(), elsewhere);
    EXPECT_FALSE(sheet.isDirty());

    sheet.edit([](VMConfig& c) { c.name = "Renamed"; });
    // `elsewhere` still has the old name, so each side has changed one field against the common
    // base: the draft its name, the library its memory. The merge keeps the edited name and takes
    // the 8192.
    elsewhere.memoryMB = 8192;
    storeInLibrary(elsewhere);
    EXPECT_EQ(sheet.draftConfig()->name, "Renamed");
    EXPECT_EQ(sheet.draftConfig()->memoryMB, 8192u);
    // The base moves on to the newer stored configuration although the draft keeps its edit. After
    // that only the name counts as unsaved.
    EXPECT_EQ(sheet.loadedConfig(), elsewhere);

    // The record gone: the draft and the form stay.
    library->setRecords({});
    EXPECT_EQ(sheet.draftConfig()->name, "Renamed");
}

TEST_F(SettingsSheetTest, TheDiskListIsTheLibrarysWithTheDraftsPolicies)
{
    auto stored = stoppedVM();
    const auto kept = disk("data.asif", 8);
    const auto removed = disk("old.asif", 4);
    stored.additionalDisks = {kept, removed};
    storeInLibrary(stored);
    VMSettingsSheet sheet(*library, idOf(kVM));
    sheet.reloadFromLibrary();
    // One policy is edited on the disk that stays and one on the disk about to go, so the merge
    // has to treat the same kind of edit in two ways.
    sheet.edit([](VMConfig& c) {
        c.name = "Edited";
        c.additionalDisks[0].cachingPolicy = DiskCachingPolicy::cached;
        c.additionalDisks[1].synchronizationPolicy = DiskSynchronizationPolicy::none;
    });
    const auto added = disk("disk-2.asif", 16);
    stored.additionalDisks = {kept, added};
    // Handed to the sheet directly, so the library's record still lists the old pair; the result
    // comes from the argument alone.
    sheet.syncDraftDisks(stored);
    const auto& disks = sheet.draftConfig()->additionalDisks;
    // Two disks and not three: the edited policy on the removed disk must not bring it back, and
    // the new disk must appear although the draft never had it.
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].id, kept.id);
    EXPECT_EQ(disks[0].cachingPolicy, DiskCachingPolicy::cached);
    EXPECT_EQ(disks[1].id, added.id);
    EXPECT_EQ(sheet.draftConfig()->name, "Edited");
}

TEST_F(SettingsSheetTest, SaveSendsTheNormalisedDraftAgainstTheLoadedBase)
{
    auto stored = stoppedVM();
    // Stored as false and never touched by the edit below, so finding it true in the request shows
    // that normalising happens on the way out.
    stored.trustPolicy.requireApprovalForGuestURLs = false;
    storeInLibrary(stored);
    VMSettingsSheet sheet(*library, idOf(kVM));
    sheet.reloadFromLibrary();
    sheet.edit([](VMConfig& c) { c.name = "Renamed"; });
    ASSERT_TRUE(sheet.canSave());

    // The answer carries the configuration as the service would store it, already normalised. It
    // has to be built before save() so that the scripted reply is there when the request goes out.
    auto saved = normalizedForSave(*sheet.draftConfig());
    VMMutationPayload payload{.state = "updated"};
    ConfigMutationImpact impact;
    impact.liveAppliedFields = {"Name"};
    payload.configImpact = impact;
    payload.config = valueOf(saved);
    service.answer("updateConfigMerge", Answer::payload(payload));
    sheet.save();
    ASSERT_TRUE(waitFor([&] { return !sheet.saving(); }));
    const auto arguments = sent<K::updateConfigMerge>("updateConfigMerge");
    EXPECT_EQ(arguments.vmID, kVM);
    // The base is sent as it was loaded, with the approval flag still false. A normalised base
    // would hide that change from the merge.
    EXPECT_EQ(decodeJSON<VMConfig>(arguments.baseConfigData.data), stored);
    const auto sentConfig = decodeJSON<VMConfig>(arguments.newConfigData.data);
    EXPECT_EQ(sentConfig.name, "Renamed");
    EXPECT_TRUE(sentConfig.trustPolicy.requireApprovalForGuestURLs);
    EXPECT_EQ(service.received("updateConfigMerge")[0].timeout, 30.0);
    // The draft sent had the flag at false and the answer has it at true, so a clean sheet here
    // means that the answer was taken in, not just the name.
    EXPECT_FALSE(sheet.isDirty());
    EXPECT_FALSE(sheet.canSave());
    EXPECT_EQ(sheet.savedImpact, impact);
    EXPECT_EQ(library->lastConfigMutationImpact(), impact);
}

// The last save's impact holds for the section and the stored configuration
// it was made from: another section, or a configuration changed elsewhere,
// ends it; choosing the section on display again doesn't.
TEST_F(SettingsSheetTest, TheSavedImpactEndsWithAnotherSectionOrAnOutsideChange)
{
    VMSettingsSheet sheet(*library, idOf(kVM));
    sheet.reloadFromLibrary();
    ConfigMutationImpact impact;
    impact.liveAppliedFields = {"Name"};
    // Makes one full save under a new name. The ASSERTs in it return from the lambda only, so the
    // test body goes on after a failure here.
    const auto saveRenamed = [&](const std::string& name) {
        // An edit clears the previous impact, so the value checked at the end can only come from
        // this save. It also has to come before the payload, which is built from the edited draft.
        sheet.edit([&](VMConfig& c) { c.name = name; });
        VMMutationPayload payload{.state = "updated"};
        payload.configImpact = impact;
        payload.config = valueOf(normalizedForSave(*sheet.draftConfig()));
        service.answer("updateConfigMerge", Answer::payload(payload));
        sheet.save();
        ASSERT_TRUE(waitFor([&] { return !sheet.saving(); }));
        ASSERT_EQ(sheet.savedImpact, impact);
    };
    saveRenamed("Renamed");
    sheet.select(SettingsSection::general);
    EXPECT_EQ(sheet.savedImpact, impact) << "the section on display chosen again";
    sheet.select(SettingsSection::display);
    EXPECT_EQ(sheet.savedImpact, std::nullopt);

    saveRenamed("Renamed again");
    // The library's refresh with nothing new keeps it.
    storeInLibrary(library->record(idOf(kVM))->config);
    EXPECT_EQ(sheet.savedImpact, impact);
    auto elsewhere = library->record(idOf(kVM))->config;
    // Counting up from the stored value guarantees a difference, whatever number the fixture
    // starts with.
    elsewhere.cpuCount += 1;
    storeInLibrary(elsewhere);
    EXPECT_EQ(sheet.savedImpact, std::nullopt);
    // After the save the draft is clean, so the outside change replaces it instead of being merged
    // under edits.
    EXPECT_EQ(sheet.draftConfig()->cpuCount, elsewhere.cpuCount);
}

TEST_F(SettingsSheetTest, ARefusedSaveKeepsTheEdits)
{
    VMSettingsSheet sheet(*library, idOf(kVM));
    sheet.reloadFromLibrary();
    // The edit gives the save something to lose: the refusal must leave both this name and the
    // dirty state in place.
    sheet.edit([](VMConfig& c) { c.name = "Renamed"; });
    service.answer("updateConfigMerge", Answer::failure("The VM's folder can't be written."));
    sheet.save();
    ASSERT_TRUE(waitFor([&] { return !sheet.saving(); }));
    EXPECT_EQ(sheet.draftConfig()->name, "Renamed");
    EXPECT_TRUE(sheet.isDirty());
    EXPECT_TRUE(sheet.saveFailed);
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"The VM's folder can't be written."}));
    // Reverting drops the refused edit and the failure mark together, and the name falls back to
    // the one in the stored configuration.
    sheet.revert();
    EXPECT_FALSE(sheet.saveFailed);
    EXPECT_EQ(sheet.draftConfig()->name, "Debian");
}

TEST_F(SettingsSheetTest, ThePreviewSplitsWhatAppliesOnResume)
{
    VMSettingsSheet sheet(*library, idOf(kVM));
    sheet.reloadFromLibrary();
    // A clean draft has nothing to preview, so the lines counted further down come from the edits
    // alone.
    EXPECT_TRUE(sheet.pendingChangeImpact().empty());
    sheet.edit([](VMConfig& c) {
        PortForwardConfig forward;
        forward.id = UUID::random();
        forward.hostAddress = "127.0.0.1";
        forward.hostPort = 2222;
        forward.guestPort = 22;
        c.portForwards.push_back(forward);
        c.memoryMB = 8192;
    });
    // Built from the same two steps the preview rests on, classify and then summarise, with the
    // normalised draft as the new side. Only the number of lines is compared, and the ASSERT makes
    // sure that it isn't zero on both sides.
    const auto expected = changeImpactSummary(
        ConfigMutationImpact::classify(library->record(idOf(kVM))->config, normalizedForSave(*sheet.draftConfig())),
        false);
    EXPECT_EQ(sheet.pendingChangeImpact().size(), expected.size());
    ASSERT_FALSE(expected.empty());
    // Only the state changes here while the unsaved edits stay, so any difference in the lines
    // comes from the VM being suspended.
    library->setRecordState(idOf(kVM), VMRuntimeState::suspended);
    const auto lines = sheet.pendingChangeImpact();
    bool resumeLine = false;
    // Matched by its beginning, since the list of settings after the colon isn't what this test is
    // about.
    for (const auto& line : lines) resumeLine = resumeLine || line.text.starts_with("Applies when it resumes: ");
    EXPECT_TRUE(resumeLine);
}

TEST_F(SettingsSheetTest, RemovingADiskKeepsUnsavedEditsAndCancellingClears)
{
    auto stored = stoppedVM();
    const auto data = disk("data.img", 64);
    stored.additionalDisks = {data};
    storeInLibrary(stored);
    VMSettingsSheet sheet(*library, idOf(kVM));
    sheet.reloadFromLibrary();
    sheet.edit([](VMConfig& c) { c.name = "Renamed"; });

    sheet.requestDiskRemoval(data);
    // Saying no has to clear the pending disk as well as send nothing; a disk left pending would
    // still be up for confirmation.
    sheet.confirmDiskRemoval(false);
    EXPECT_FALSE(sheet.pendingDiskRemoval);
    EXPECT_TRUE(service.received("removeDisk").empty());

    auto after = stored;
    // The answer to removeDisk holds only a state and no disk list. The shorter list reaches the
    // draft through the library, which is why both answers have to be in place before the
    // confirmation.
    after.additionalDisks.clear();
    answerLibrary(after);
    service.answer("removeDisk", Answer::payload(VMMutationPayload{.state = "updated"}));
    sheet.requestDiskRemoval(data);
    sheet.confirmDiskRemoval(true);
    // Waits for the draft and not for the request: the sheet follows the record only once the
    // action has ended.
    ASSERT_TRUE(waitFor([&] { return sheet.draftConfig()->additionalDisks.empty(); }));
    EXPECT_EQ(sent<K::removeDisk>("removeDisk").diskID, data.id.string());
    EXPECT_EQ(sheet.draftConfig()->name, "Renamed");
}

TEST_F(SettingsSheetTest, AddingADiskClosesTheSheetFirst)
{
    VMSettingsSheet sheet(*library, idOf(kVM));
    sheet.reloadFromLibrary();
    sheet.edit([](VMConfig& c) { c.name = "Renamed"; });
    sheet.chooseAddDevice(AddDeviceItem::Kind::hardDisk);
    EXPECT_EQ(sheet.selectedSection, SettingsSection::storage);
    EXPECT_TRUE(sheet.showAddDiskSheet);
    // Opening the sheet offers 16 GB in ASIF; the test then picks 64, so that the size in the
    // request can't be the default.
    EXPECT_EQ(sheet.newDiskSizeGB, 16);
    EXPECT_EQ(sheet.newDiskFormat, DiskFormat::asif);
    sheet.newDiskSizeGB = 64;
    auto after = stoppedVM();
    after.additionalDisks = {disk("disk-1.asif", 64)};
    answerLibrary(after);
    service.answer("addDisk", Answer::payload(VMMutationPayload{.state = "updated"}));
    sheet.confirmAddDisk();
    // Checked before the main loop runs, so the sheet has closed while the service's answer is
    // still to come.
    EXPECT_FALSE(sheet.showAddDiskSheet);
    ASSERT_TRUE(waitFor([&] { return sheet.draftConfig()->additionalDisks.size() == 1; }));
    const auto arguments = sent<K::addDisk>("addDisk");
    EXPECT_EQ(arguments.sizeGB, 64u);
    EXPECT_EQ(arguments.format, "asif");
    EXPECT_EQ(sheet.draftConfig()->name, "Renamed");
}

TEST_F(SettingsSheetTest, ALayeredBootDiskIsResizedByItsTopFile)
{
    auto stored = stoppedVM();
    DiskLayerStack stack;
    // With an overlay on the boot disk the request has to name the overlay, the file the VM writes
    // to, and not the base under it.
    stack.overlayFileName = "disk-overlay.asif";
    stored.bootDiskLayers = stack;
    storeInLibrary(stored);
    VMSettingsSheet sheet(*library, idOf(kVM));
    sheet.reloadFromLibrary();
    sheet.beginBootDiskResize();
    EXPECT_TRUE(sheet.showResizePopover);
    EXPECT_EQ(sheet.resize.newSizeGB, 64);
    sheet.applyResize(80);
    EXPECT_FALSE(sheet.showResizePopover);
    // Waits for the library's reload as well as the request, so the action has got past its
    // service call before the sheet goes out of scope.
    ASSERT_TRUE(waitFor([&] { return !service.received("expandDisk").empty() && reloads() > 0; }));
    const auto arguments = sent<K::expandDisk>("expandDisk");
    EXPECT_EQ(arguments.fileName, "disk-overlay.asif");
    EXPECT_EQ(arguments.newSizeGB, 80u);
}

TEST_F(SettingsSheetTest, LiveAdaptersUnplugAndReconnectWithTheDraftsSelection)
{
    auto stored = stoppedVM();
    CustomNetworkConfig lab;
    lab.id = UUID::random();
    lab.name = "Lab";
    auto nic = newNetworkAdapter();
    // One extra adapter gives two live indexes: 0 is the primary interface and 1 is
    // additionalNICs[0].
    stored.additionalNICs = {nic};
    storeInLibrary(stored, VMRuntimeState::running);
    VMSettingsSheet sheet(*library, idOf(kVM));
    sheet.reloadFromLibrary();
    // This choice is never saved. The attach request further down has to carry it all the same,
    // since a reconnect uses the draft's selection.
    sheet.edit([&](VMConfig& c) {
        c.additionalNICs[0].mode = NICConfig::Mode::vmnet;
        c.additionalNICs[0].networkID = lab.id;
    });

    service.answer("setNetworkAttachment", Answer::payload(JSONValue::Object{}));
    sheet.setNICConnection(0, false, false);
    // Both are set before the answer comes: the adapter is marked busy and already shows as
    // unplugged.
    EXPECT_EQ(sheet.busyNICIndex, 0);
    EXPECT_FALSE(sheet.nicConnected(0));
    sheet.setNICConnection(1, true, true);  // ignored while busy
    ASSERT_TRUE(waitFor([&] { return !sheet.busyNICIndex; }));
    ASSERT_EQ(service.received("setNetworkAttachment").size(), 1u);
    auto unplug = sent<K::setNetworkAttachment>("setNetworkAttachment");
    EXPECT_EQ(unplug.selector, kVM);
    EXPECT_EQ(unplug.nicIndex, 0);
    // A request without mode, interface and network is what unplugs the adapter, so none of the
    // three may slip in from the draft.
    EXPECT_FALSE(unplug.mode);
    EXPECT_FALSE(unplug.bridgedInterface);
    EXPECT_FALSE(unplug.networkID);
    EXPECT_EQ(service.received("setNetworkAttachment")[0].timeout, 20.0);

    sheet.setNICConnection(1, true, true);
    ASSERT_TRUE(waitFor([&] { return !sheet.busyNICIndex; }));
    // A reconnect takes two requests, an unplug and then an attach. With the one from before that
    // makes three, at positions 0, 1 and 2.
    ASSERT_EQ(service.received("setNetworkAttachment").size(), 3u);
    EXPECT_FALSE(sent<K::setNetworkAttachment>("setNetworkAttachment", 1).mode);
    const auto attach = sent<K::setNetworkAttachment>("setNetworkAttachment", 2);
    EXPECT_EQ(attach.nicIndex, 1);
    EXPECT_EQ(attach.mode, "vmnet");
    EXPECT_EQ(attach.networkID, lab.id.string());
    EXPECT_FALSE(sheet.nicError);

    // A refusal that brings no text of its own, so the sheet has to show its general sentence.
    service.answer("setNetworkAttachment", Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
    sheet.setNICConnection(1, true, false);
    ASSERT_TRUE(waitFor([&] { return !sheet.busyNICIndex; }));
    EXPECT_EQ(sheet.nicError, std::string(kNICChangeFailed));
}

// A VM that already forwards 2222 (its SSH forward) opens the row without
// an error: no message, the host kept and the rest for the user to fill.
TEST_F(SettingsSheetTest, TheNewForwardRowOfAVMWithItsSSHForwardOpensWithoutAnError)
{
    {
        // Kept in a scope of its own so that this sheet is gone before the records are replaced
        // below, and only the second sheet sees the VM with a forward.
        VMSettingsSheet sheet(*library, idOf(kVM));
        sheet.reloadFromLibrary();
        EXPECT_EQ(sheet.newForward.hostPort, "2222") << "a VM without forwards keeps the defaults";
        EXPECT_EQ(newForwardMessage(sheet.draftConfig(), sheet.newForward), std::nullopt);
    }
    auto config = stoppedVM();
    PortForwardConfig ssh;
    ssh.id = UUID::random();
    ssh.name = "SSH";
    ssh.hostAddress = "127.0.0.1";
    ssh.hostPort = 2222;
    ssh.guestPort = 22;
    ssh.enabled = true;
    config.portForwards = {ssh};
    library->setRecords({recordOf(config, VMRuntimeState::stopped), recordOf(templateConfig())});
    VMSettingsSheet sheet(*library, idOf(kVM));
    sheet.reloadFromLibrary();
    // The default host port 2222 would clash with the SSH forward just stored, so the sheet leaves
    // the port and the name blank and keeps the host.
    EXPECT_EQ(newForwardMessage(sheet.draftConfig(), sheet.newForward), std::nullopt);
    EXPECT_EQ(sheet.newForward.hostAddress, "127.0.0.1");
    EXPECT_EQ(sheet.newForward.hostPort, "");
    EXPECT_EQ(sheet.newForward.name, "");
    // What the user types is checked as before.
    sheet.newForward.hostPort = "2222";
    sheet.newForward.guestPort = "22";
    EXPECT_EQ(newForwardMessage(sheet.draftConfig(), sheet.newForward),
              "Host port 2222 is already forwarded on this VM.");
}

TEST_F(SettingsSheetTest, NewForwardsAndAdaptersGoToTheDraft)
{
    VMSettingsSheet sheet(*library, idOf(kVM));
    sheet.reloadFromLibrary();
    sheet.addForward();
    ASSERT_EQ(sheet.draftConfig()->portForwards.size(), 1u);
    EXPECT_EQ(forwardSummary(sheet.draftConfig()->portForwards[0]), "127.0.0.1:2222 -> guest:22");
    EXPECT_EQ(sheet.newForward.name, "");
    EXPECT_EQ(sheet.newForward.hostAddress, "127.0.0.1");
    // Port 2222 is taken by the forward just added. The row is emptied instead of offering it
    // again, which also turns Add off.
    EXPECT_EQ(sheet.newForward.hostPort, "");
    EXPECT_FALSE(canAddForward(sheet.draftConfig(), sheet.newForward));

    sheet.chooseAddDevice(AddDeviceItem::Kind::networkAdapter);
    sheet.chooseAddDevice(AddDeviceItem::Kind::networkAdapter);
    EXPECT_EQ(sheet.selectedSection, SettingsSection::network);
    ASSERT_EQ(sheet.draftConfig()->additionalNICs.size(), 2u);
    // Adapters added one after the other need different MAC addresses, or they would collide on
    // the same network.
    EXPECT_NE(sheet.draftConfig()->additionalNICs[0].macAddress, sheet.draftConfig()->additionalNICs[1].macAddress);
    sheet.chooseAddDevice(AddDeviceItem::Kind::microphoneInput);
    // The menu's microphone item turns on the input alone; the output has to stay as it was.
    EXPECT_TRUE(sheet.draftConfig()->audioInputDevice);
    EXPECT_FALSE(sheet.draftConfig()->audioOutputDevice);
    EXPECT_EQ(sheet.selectedSection, SettingsSection::advanced);
    // The upper-case extension checks that an ISO is recognised whatever its case: it arrives
    // marked read-only.
    sheet.addStorageImages({"/isos/a.ISO", "/disks/b.img"});
    ASSERT_EQ(sheet.draftConfig()->storageImages.size(), 2u);
    EXPECT_TRUE(sheet.draftConfig()->storageImages[0].readOnly);
}

// ---- NVRAM ------------------------------------------------------------------------------

TEST_F(SettingsSheetTest, NVRAMLoadsWritesAndKeepsOneBusyFlag)
{
    // An empty list is an answer too: variables() then holds a value with nothing in it, unlike
    // the state before the read or after a failed one.
    NVRAMVariablesPayload none{kVM, {}};
    service.answer("nvramVariables", Answer::payload(none));
    MacNVRAMSection section(*library, idOf(kVM));
    // Becoming available is what starts the first read; nothing else here asks for the variables.
    section.setUnavailable(false);
    ASSERT_TRUE(waitFor([&] { return section.variables().has_value(); }));
    EXPECT_TRUE(section.variables()->empty());
    EXPECT_TRUE(section.offersBootArgs());

    // A name made up of spaces counts as none.
    section.newName = "   ";
    EXPECT_FALSE(section.canAdd());
    // The spaces around the value are part of it. They have to survive fillBootArgs, which sets
    // only the name, and reach the request unchanged.
    section.newValue = " -v ";
    section.fillBootArgs();
    EXPECT_EQ(section.newName, "boot-args");
    EXPECT_EQ(section.newValue, " -v ");
    // The service answers a write with the complete list after it, and the section shows that
    // list. This is why boot-args is no longer offered once the write has ended.
    NVRAMVariablesPayload after{kVM, {{"boot-args", " -v "}}};
    service.answer("setNVRAMVariable", Answer::payload(after));
    section.addVariable();
    // The flag is up and the name field empty before the answer comes, so a second add can't start
    // in the meantime.
    EXPECT_TRUE(section.busy());
    EXPECT_FALSE(section.canAdd());
    EXPECT_EQ(section.newName, "");
    ASSERT_TRUE(waitFor([&] { return !section.busy(); }));
    const auto set = service.received("setNVRAMVariable").at(0).arguments;
    EXPECT_EQ(set["name"], "boot-args");
    EXPECT_EQ(set["value"], " -v ");
    EXPECT_FALSE(section.offersBootArgs());

    // An unchanged edit sends nothing; a removal sends no value.
    section.editValue("boot-args", " -v ");
    section.commitEdit("boot-args", " -v ");
    EXPECT_FALSE(section.busy());
    service.answer("setNVRAMVariable", Answer::payload(none));
    section.removeVariable("boot-args");
    ASSERT_TRUE(waitFor([&] { return !section.busy(); }));
    // Either form of a removal passes: an argument that is absent or one that is null. Only an
    // actual value would fail.
    EXPECT_FALSE(service.received("setNVRAMVariable").at(1).arguments.contains("value") &&
                 !service.received("setNVRAMVariable").at(1).arguments["value"].is_null());

    // A failed read shows its error instead of the list.
    service.answer("nvramVariables", Answer::failure("The firmware store is damaged."));
    // Going unavailable and back makes the section read again, this time into the scripted
    // failure.
    section.setUnavailable(true);
    section.setUnavailable(false);
    ASSERT_TRUE(waitFor([&] { return section.loadError().has_value(); }));
    EXPECT_EQ(section.loadError(), "The firmware store is damaged.");
    // The list from the earlier read has to go as well, or the error would stand next to outdated
    // variables.
    EXPECT_FALSE(section.variables());
}

// Picking a bridged interface and saving asks the admin helper to add it to
// the administrator's list of interfaces VMs may be bridged to (the list as
// it stands plus this one), unless it is on it already; a helper that refuses
// (the user isn't an administrator) has its sentence shown with the save's
// result, and the setting is saved all the same.
struct SettingsBridgingTest : SettingsSheetTest {
    // The name the fake helper records for a call and files its scripted replies under. It has to
    // match the sent selector to the letter, colons included.
    static constexpr const char* kSelector = "setBridgedInterfacesWithNames:withReply:";
    static constexpr const char* kRefusal =
        "Only an administrator of this Mac can make this change through Corvane's helper.";
    // An app bundle built under the test's own system root, holding the helper and its launchd
    // description.
    std::filesystem::path bundle;

    // Puts a bundle on disk, points the app at it and registers the helper from it. The executable
    // and its description are written before the registration that refers to them.
    SettingsBridgingTest()
    {
        namespace fs = std::filesystem;
        // Registration goes through the launchctl built next to the tests instead of the system's
        // own. The override holds for the process, so the destructor takes it back.
        platform::setToolOverride("/bin/launchctl", corvane::testing::testBinaryDirectory() /
                                                        "Corvane.app/Contents/Resources/platform-tools/launchctl");
        bundle = home.systemRoot() / "Applications/Corvane.app";
        fs::create_directories(bundle / "Contents/Helpers");
        std::ofstream(bundle / "Contents/Helpers/CorvaneAdminHelper") << "#!/bin/sh\n";
        ::chmod((bundle / "Contents/Helpers/CorvaneAdminHelper").c_str(), 0755);
        launchd::JobDescription job;
        // The label, the Mach service name and the description's file name have to agree, since
        // the registration and the approval below go by them.
        job.label = "com.halvorn.corvane.adminhelper";
        job.bundleProgram = "Contents/Helpers/CorvaneAdminHelper";
        job.machServices = {job.label};
        fs::create_directories(bundle / "Contents/Library/LaunchDaemons");
        job.write(bundle / "Contents/Library/LaunchDaemons/com.halvorn.corvane.adminhelper.plist");
        app_bundle_testing::setMainBundlePath(bundle);
        // Registered and approved: the stand-in answers for the helper.
        launchd::DaemonService("com.halvorn.corvane.adminhelper.plist", bundle).registerService();
        // The approval is an empty file at a path made from the label. Its folder is created
        // first, as ofstream doesn't make folders.
        const fs::path approval = launchd::daemonApprovalPath(job.label);
        fs::create_directories(approval.parent_path());
        std::ofstream(approval) << "";
    }
    // Both settings outlive the fixture object, so leaving them would hand this bundle and this
    // launchctl to later tests in the same process.
    ~SettingsBridgingTest() override
    {
        app_bundle_testing::setMainBundlePath(std::nullopt);
        platform::setToolOverride("/bin/launchctl", {});
    }
    // The administrator's list as root leaves it.
    static void allowed(const std::string& text)
    {
        // Replaces the list as a whole, so each call states the complete set of allowed
        // interfaces.
        const auto file = netconfig::bridgedInterfacesFile();
        std::filesystem::create_directories(file.parent_path());
        platform::writeFileAtomically(file, text, 0644);
    }
    // Saves the draft and waits for everything the save sets off. The answer is the normalised
    // draft itself, so the sheet is clean again afterwards.
    void saveNow(VMSettingsSheet& sheet)
    {
        VMMutationPayload payload{.state = "updated"};
        payload.config = valueOf(normalizedForSave(*sheet.draftConfig()));
        service.answer("updateConfigMerge", Answer::payload(payload));
        sheet.save();
        // The question to the helper follows the save and has a count of its own. Waiting for the
        // save alone could end before the helper has been asked.
        ASSERT_TRUE(waitFor([&] { return !sheet.saving() && !sheet.askingToBridge(); }));
        ASSERT_FALSE(sheet.saveFailed);
    }
};

TEST_F(SettingsBridgingTest, ASavedBridgedInterfaceIsAllowedThroughTheHelperOrItsRefusalShown)
{
    // The list is written by this process and belongs to its user, so without root it wouldn't
    // count and the expected requests would differ.
    if (::geteuid() != 0) GTEST_SKIP() << "The administrator's list counts only as a file root owns.";
    testing::FakeAdminHelper helper;
    allowed("# lab machines\nlab0\n");
    VMSettingsSheet sheet(*library, idOf(kVM));
    sheet.reloadFromLibrary();

    // An administrator: the list as it stands plus the two the adapters name.
    helper.answer(kSelector, Json::array({nullptr}));
    // Four adapters cover the cases: eth1 and eth2 are new, lab0 is on the list already, and eth9
    // belongs to an adapter in NAT mode and must be ignored.
    sheet.edit([](VMConfig& c) {
        c.primaryNetworkMode = NICConfig::Mode::bridged;
        c.bridgedInterface = "eth1";
        NICConfig second;
        second.id = UUID::random();
        second.macAddress = "02:00:5e:10:00:02";
        second.mode = NICConfig::Mode::bridged;
        second.bridgedInterface = "eth2";
        NICConfig third = second;
        third.id = UUID::random();
        third.macAddress = "02:00:5e:10:00:03";
        third.bridgedInterface = "lab0";
        NICConfig nat = second;
        nat.id = UUID::random();
        nat.macAddress = "02:00:5e:10:00:04";
        nat.mode = NICConfig::Mode::nat;
        nat.bridgedInterface = "eth9";
        c.additionalNICs = {second, third, nat};
    });
    saveNow(sheet);
    ASSERT_EQ(helper.selectors(), std::vector<std::string>{kSelector});
    // The request carries the full new list: lab0 once from the file, without the comment line,
    // then eth1 and eth2 in the order of the adapters.
    EXPECT_EQ(helper.received()[0].arguments, Json::array({Json::array({"lab0", "eth1", "eth2"})}));
    EXPECT_EQ(sheet.bridgingNote, std::nullopt);

    // Each one allowed already: the helper isn't asked.
    allowed("lab0\neth1\neth2\n");
    // The rename only gives the save something to send; the bridged adapters are the same as
    // before.
    sheet.edit([](VMConfig& c) { c.name = "Renamed"; });
    saveNow(sheet);
    EXPECT_EQ(helper.received().size(), 1u);

    // Someone who isn't an administrator: the setting is saved, the helper's
    // sentence is the save's result until the next edit.
    allowed("lab0\n");
    helper.answer(kSelector, Json::array({kRefusal}));
    // Dropping the extra adapters leaves only the primary on eth1. The list was cut back to lab0,
    // so the helper is asked for lab0 and eth1.
    sheet.edit([](VMConfig& c) { c.additionalNICs.clear(); });
    saveNow(sheet);
    ASSERT_EQ(helper.received().size(), 2u);
    EXPECT_EQ(helper.received()[1].arguments, Json::array({Json::array({"lab0", "eth1"})}));
    EXPECT_EQ(sheet.bridgingNote, std::optional<std::string>(kRefusal));
    // Takes the last of the saves sent so far, to show that the refusal by the helper didn't keep
    // the bridged setting out of it.
    const auto stored = decodeJSON<VMConfig>(
        sent<K::updateConfigMerge>("updateConfigMerge", service.received("updateConfigMerge").size() - 1)
            .newConfigData.data);
    EXPECT_EQ(stored.primaryNetworkMode, NICConfig::Mode::bridged);
    EXPECT_EQ(stored.bridgedInterface, "eth1");
    EXPECT_FALSE(sheet.isDirty());
    // Any edit ends the note, even one that has nothing to do with the network.
    sheet.edit([](VMConfig& c) { c.name = "Again"; });
    EXPECT_EQ(sheet.bridgingNote, std::nullopt);

    // A VM bridged to nothing asks nothing.
    sheet.edit([](VMConfig& c) { c.primaryNetworkMode = NICConfig::Mode::nat; });
    // The edit changed the mode and not the interface name, so it is the mode that decides whether
    // the helper is asked.
    saveNow(sheet);
    EXPECT_EQ(helper.received().size(), 2u);
    EXPECT_EQ(sheet.bridgingNote, std::nullopt);
}

}  // namespace
}  // namespace corvane::app
