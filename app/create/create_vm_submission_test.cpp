// The sheet's submission against the scripted service: which requests each
// path sends and in what order, the configuration createVM carries, what is
// remembered (the account name, never the password), the failure texts and
// when the sheet closes.
#include "app/create/create_sheet_test_fixture.h"
#include "app/create/ssh_keys.h"
#include "platform/foundation/files.h"
#include "protocol/payloads/install_payloads.h"

namespace corvane::app {
namespace {

using namespace create_testing;
using Source = CreateVMSheetModel::LinuxSource;

// The parts of a configuration that differ per VM, set to fixed values.
Json comparable(Json config)
{
    // The parameter is a copy, so overwriting the three fields leaves the caller's JSON as it was.
    // With them fixed, one equality check covers the whole rest of the configuration; tests that
    // care about the id read it from sentConfig() again.
    config["id"] = "ID";
    config["macAddress"] = "MAC";
    config["createdAt"] = "DATE";
    return config;
}

// The whole configuration of a macOS VM from a restore image and of a
// Linux VM from an installer disc, as the sheet builds them.
const char* const kMacOSConfig = R"({
  "id": "ID", "name": "Studio", "os": "macOS", "cpuCount": 4, "memoryMB": 8192, "diskSizeGB": 64, "macAddress": "MAC",
  "additionalDisks": [], "storageImages": [], "additionalNICs": [], "nestedVirtualization": false, "secureBoot": false,
  "bootDiskBus": "virtio", "diskFormat": "asif", "bootDiskCachingPolicy": "automatic",
  "bootDiskSynchronizationPolicy": "full", "displayWidth": 2560, "displayHeight": 1440, "displayPPI": 144,
  "gpuAcceleration": true, "primaryNetworkMode": "nat", "bridgedNetworking": false, "memoryBallooning": false,
  "entropyDevice": true, "audioOutputDevice": true, "audioInputDevice": true, "independentAudioDevices": true,
  "trackpadDevice": true, "macKeyboard": true,
  "macProvisioning": {"fullName": "Mac", "username": "mac", "password": " pass word ", "logsInAutomatically": true,
                      "enablesRemoteLogin": false},
  "sharedFolders": [], "rosettaShare": false, "serialConsole": false, "virtioSocket": true, "dynamicResolution": true,
  "additionalDisplays": [], "headlessMode": false, "usbPassthroughDevices": [],
  "guestTools": {"enabled": true, "attachInstallerOnBoot": true, "allowRuntimeUSBAttach": true,
                 "preferredTransport": "automatic"},
  "trustPolicy": {"clipboardSyncEnabledByDefault": true, "requireApprovalForGuestFiles": true,
                  "requireApprovalForGuestURLs": true, "requireApprovalForAutoPortForwarding": true},
  "windowPolicy": {"closeAction": "hide", "openInSeparateWindowByDefault": true, "captureSystemKeys": true,
                   "releaseInputShortcut": "controlCommand"},
  "remoteAccess": {"reserved": true, "noVNCWebSocketEnabled": false, "bindAddress": "127.0.0.1"},
  "portForwards": [], "autoForwardPorts": false, "isTemplate": false, "autoStart": false, "iconName": "macos",
  "notes": "", "createdAt": "DATE", "hasBootedOnce": false
})";

const char* const kLinuxConfig = R"({
  "id": "ID", "name": "Disc box", "os": "linux", "cpuCount": 2, "memoryMB": 12288, "diskSizeGB": 64, "macAddress": "MAC",
  "installerPath": "/isos/debian-13-arm64-netinst.iso",
  "additionalDisks": [], "storageImages": [], "additionalNICs": [], "nestedVirtualization": false, "secureBoot": false,
  "bootDiskBus": "virtio", "diskFormat": "asif", "bootDiskCachingPolicy": "automatic",
  "bootDiskSynchronizationPolicy": "full", "displayWidth": 1920, "displayHeight": 1080, "displayPPI": 80,
  "gpuAcceleration": false, "primaryNetworkMode": "nat", "bridgedNetworking": false, "memoryBallooning": false,
  "entropyDevice": true, "audioOutputDevice": true, "audioInputDevice": false, "independentAudioDevices": true,
  "trackpadDevice": false, "macKeyboard": true,
  "sharedFolders": [], "rosettaShare": false, "serialConsole": false, "virtioSocket": true, "dynamicResolution": false,
  "additionalDisplays": [], "headlessMode": false, "usbPassthroughDevices": [],
  "guestTools": {"enabled": true, "attachInstallerOnBoot": true, "allowRuntimeUSBAttach": true,
                 "preferredTransport": "automatic"},
  "trustPolicy": {"clipboardSyncEnabledByDefault": true, "requireApprovalForGuestFiles": true,
                  "requireApprovalForGuestURLs": true, "requireApprovalForAutoPortForwarding": true},
  "windowPolicy": {"closeAction": "hide", "openInSeparateWindowByDefault": true, "captureSystemKeys": true,
                   "releaseInputShortcut": "controlCommand"},
  "remoteAccess": {"reserved": true, "noVNCWebSocketEnabled": false, "bindAddress": "127.0.0.1"},
  "portForwards": [], "autoForwardPorts": false, "isTemplate": false, "autoStart": false, "iconName": "debian",
  "notes": "", "createdAt": "DATE", "hasBootedOnce": false
})";

// A test scripts the service's answers, opens a sheet, calls create() and then uses runUntil until
// the awaited request, error or closing has happened. Only after that wait are the recorded
// requests compared, because create() returns before the answers are in.
struct SubmissionTest : CreateSheetTest {
    // Set by the dismiss callback that openSheet() installs and never cleared by it, so a test
    // that opens a second sheet has to reset it first.
    bool closed = false;
    // A creation through the service ends by asking for the image list again.
    // A test waits for that last request: one still on its way when the test
    // ends is sent again by the client's retry, to the next test's service.
    bool listAskedAgain()
    {
        return runUntil([&] { return !service.received("cloudImages").empty(); });
    }
    // The request kinds in the order the service received them. Requests for the image list are
    // left out, so that an exact comparison doesn't depend on when that list is asked for.
    std::vector<std::string> kinds() const
    {
        std::vector<std::string> sent;
        for (const auto& request : service.received())
            if (request.kind != "cloudImages") sent.push_back(request.kind);
        return sent;
    }
    std::shared_ptr<CreateVMSheetModel> openSheet()
    {
        auto sheet = makeSheet();
        // The callback holds a plain pointer to the fixture, so the sheet must not be dismissed
        // after the fixture is gone.
        sheet->dismiss = [this] { closed = true; };
        return sheet;
    }
    Json sentConfig() const
    {
        const auto created = service.received("createVM");
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
        // returning void. The test therefore runs on after a failure, and the next line keeps
        // created[0] from being read when nothing was sent.
        EXPECT_EQ(created.size(), 1u);
        if (created.empty()) return {};
        // The configuration travels as bytes inside the JSON arguments: the argument is written
        // out as JSON, decoded to Bytes, and those bytes are in turn the JSON text of the
        // configuration.
        const auto bytes = decodeJSON<Bytes>(writeJSON(created[0].arguments["configData"]));
        return parseJSON(bytes.data);
    }
    // The library lists what createVM made.
    void listCreated()
    {
        // Only library requests are answered here. For the others the responder returns nothing,
        // and the tests script them with service.answer.
        service.setResponder([this](const ScriptedService::Received& request) -> std::optional<Answer> {
            if (request.kind != "library") return std::nullopt;
            LibraryPayload listed;
            // The list is built when the request arrives, not when the responder is set. The sheet
            // makes up the VM's id during create(), so a list fixed beforehand couldn't contain
            // it.
            for (const auto& created : service.received("createVM")) {
                const auto bytes = decodeJSON<Bytes>(writeJSON(created.arguments["configData"]));
                listed.vms.push_back(summaryOf(readVMConfigJSON(bytes.data)));
            }
            return Answer::payload(listed);
        });
    }
};

// The full macOS path from a restore image: create the VM, reload the library, then start the
// installation for the same id. listCreated() makes the reload return the new VM, which the checks
// of selection and order at the end look for.
TEST_F(SubmissionTest, RestoreImageCreatesThenInstalls)
{
    listCreated();
    service.answer("createVM", Answer::payload(VMMutationPayload{}));
    service.answer("installMacOS", Answer::payload(InstallStartedPayload{}));
    auto sheet = openSheet();
    sheet->setOS(OSKind::macOS);
    sheet->setIPSWPath("/restore/UniversalMac.ipsw");
    // The surrounding spaces are there to be trimmed: the expected configuration has the name
    // "Studio" and the user name "mac". The password set below keeps its spaces, since they may be
    // part of it.
    sheet->editName("  Studio ");
    sheet->setProvisionUsername(" mac ");
    sheet->setProvisionPassword(" pass word ");
    sheet->setProvisionRemoteLogin(false);
    // The pick must have no effect on a macOS VM: the expected configuration still says "macos" as
    // iconName.
    sheet->pickIcon("ubuntu");
    ASSERT_TRUE(sheet->createButtonEnabled());
    sheet->create();
    // The sheet is already closed at this point while its submission still runs, so the two states
    // are checked separately.
    EXPECT_TRUE(sheet->submitting());
    EXPECT_TRUE(closed);  // at once: the installation's progress shows elsewhere
    // Waits for the last request of the chain. Waiting for closed would return at once here,
    // before the requests have been sent.
    ASSERT_TRUE(runUntil([&] { return !service.received("installMacOS").empty(); }));
    EXPECT_EQ(kinds(), (std::vector<std::string>{"createVM", "library", "installMacOS"}));
    EXPECT_EQ(service.received("createVM")[0].timeout, 30);
    EXPECT_EQ(comparable(sentConfig()), parseJSON(kMacOSConfig));
    // The id is taken from the configuration that was sent, so the checks below tie the
    // installation, the selection and the first place in the order to that very VM.
    const auto id = UUID::parse(sentConfig()["id"].get<std::string>());
    EXPECT_EQ(service.received("installMacOS")[0].arguments["vmID"], id->string());
    EXPECT_EQ(service.received("installMacOS")[0].arguments["ipswPath"], "/restore/UniversalMac.ipsw");
    EXPECT_EQ(library->selectedVMID(), id);
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(library->vmOrder().front(), *id);
    // The account name is remembered trimmed; the password nowhere.
    EXPECT_EQ(defaults.stringForKey(kLastProvisionUsernameKey), std::optional<std::string>("mac"));
    // The raw file is searched and not a single key, so the password would be found under whatever
    // key it was stored. The text without its outer spaces matches both the trimmed and the
    // untrimmed form.
    EXPECT_EQ(platform::tryReadFile(defaults.file()).value_or("").find("pass word"), std::string::npos);
    EXPECT_TRUE(errors().empty());
}

// The Linux path differs from the macOS one in two ways: no installation request follows the
// reload, and the sheet closes only once the requests are done.
TEST_F(SubmissionTest, LinuxInstallerDiscIsCreatedAndSelected)
{
    listCreated();
    service.answer("createVM", Answer::payload(VMMutationPayload{}));
    auto sheet = openSheet();
    sheet->setLinuxSource(Source::installer);
    sheet->setInstallerPath("/isos/debian-13-arm64-netinst.iso");
    sheet->editName("Disc box");
    // Fractions are cut off, not rounded: 2.7 must arrive as 2 processors, and the 12.9 GB below
    // as 12 GB, where rounding would give 3 and 13.
    sheet->setCPUCount(2.7);
    sheet->setMemoryGB(12.9);
    sheet->setDiskGB(64);
    // A user name left in the form must neither reach the configuration nor be remembered when the
    // VM runs Linux.
    sheet->setProvisionUsername("ignored");
    sheet->create();
    EXPECT_FALSE(closed);  // the sheet stays open while the requests run
    // For this path closing marks the end of the work, so the request list is complete and
    // submitting() is false again afterwards.
    ASSERT_TRUE(runUntil([&] { return closed; }));
    EXPECT_FALSE(sheet->submitting());
    EXPECT_EQ(kinds(), (std::vector<std::string>{"createVM", "library"}));
    EXPECT_EQ(comparable(sentConfig()), parseJSON(kLinuxConfig));
    EXPECT_EQ(library->selectedVMID(), UUID::parse(sentConfig()["id"].get<std::string>()));
    // No account for Linux: the stored name is left alone.
    EXPECT_EQ(defaults.stringForKey(kLastProvisionUsernameKey), std::nullopt);
}

// With no path set the key has to be absent from the configuration, not present with an empty
// text.
TEST_F(SubmissionTest, AnEmptyDiscPathMakesAnEmptyDisk)
{
    service.answer("createVM", Answer::payload(VMMutationPayload{}));
    auto sheet = openSheet();
    sheet->setLinuxSource(Source::installer);
    sheet->create();
    ASSERT_TRUE(runUntil([&] { return closed; }));
    EXPECT_FALSE(sentConfig().contains("installerPath"));
}

// Two kinds of refusal, one after the other. A default response gives a general text naming the
// request, while a failure's own message is shown word for word. In both cases the sheet still
// closes.
TEST_F(SubmissionTest, RefusalsAreShownAndTheSheetCloses)
{
    service.answer("createVM", Answer::response(CorvaneResponse{}));
    auto sheet = openSheet();
    sheet->setLinuxSource(Source::installer);
    sheet->create();
    ASSERT_TRUE(runUntil([&] { return closed; }));
    EXPECT_EQ(errors(), (std::vector<std::string>{"CorvaneService createVM failed."}));
    // No library request may follow: a refused creation leaves nothing to reload or select.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"createVM"}));

    // Clears the first text, so that the comparison at the end sees the second failure alone.
    library->presentError(std::nullopt);
    service.answer("createVM", Answer::failure("The storage location is offline."));
    // Without this reset the wait below would be over at once, on the closing of the first sheet.
    closed = false;
    auto again = openSheet();
    again->setLinuxSource(Source::installer);
    again->create();
    ASSERT_TRUE(runUntil([&] { return closed; }));
    EXPECT_EQ(errors(), (std::vector<std::string>{"The storage location is offline."}));
}

// The VM has been created, but the reload after it fails. The chain must end there: installMacOS
// is not sent, nothing is selected, and the reload's message is shown.
TEST_F(SubmissionTest, AFailedReloadStopsTheInstallation)
{
    service.answer("createVM", Answer::payload(VMMutationPayload{}));
    service.answer("library", Answer::failure("The library couldn't be read."));
    auto sheet = openSheet();
    sheet->setOS(OSKind::macOS);
    sheet->setIPSWPath("/restore/UniversalMac.ipsw");
    sheet->create();
    // The error is the signal to wait for, because a macOS sheet closes before any answer arrives.
    ASSERT_TRUE(runUntil([&] { return !errors().empty(); }));
    EXPECT_EQ(kinds(), (std::vector<std::string>{"createVM", "library"}));
    EXPECT_EQ(library->selectedVMID(), std::nullopt);
}

// Both a restore image and a catalogue installer are set. The installer decides: a single
// createMacOSVM request goes out, in place of the createVM, library and installMacOS chain.
TEST_F(SubmissionTest, ACatalogueInstallerWinsOverAFile)
{
    service.answer("createMacOSVM", Answer::failure("No room."));
    auto sheet = openSheet();
    sheet->setOS(OSKind::macOS);
    sheet->setIPSWPath("/restore/UniversalMac.ipsw");
    sheet->setMacOSInstaller("macos-27");
    // Only blanks count as no user name, so the request carries no provisioning and no name is
    // stored.
    sheet->setProvisionUsername("   ");
    sheet->create();
    EXPECT_TRUE(closed);
    ASSERT_TRUE(runUntil([&] { return !errors().empty(); }));
    ASSERT_TRUE(listAskedAgain());
    EXPECT_EQ(kinds(), (std::vector<std::string>{"createMacOSVM"}));
    const auto sent = service.received("createMacOSVM")[0].arguments["_0"];
    EXPECT_EQ(sent["installer"], "macos-27");
    EXPECT_EQ(sent["memoryMB"], 8192);
    EXPECT_FALSE(sent.contains("provisioning"));
    EXPECT_EQ(defaults.stringForKey(kLastProvisionUsernameKey), std::nullopt);
}

// The test never picks a template, it only puts one in the library before the sheet opens; the
// sheet has to settle on it by itself.
TEST_F(SubmissionTest, ATemplateIsCopied)
{
    auto base = recordNamed("Base box", OSKind::linux, true);
    library->setRecords({base});
    service.answer("cloneVM", Answer::failure("The template is busy."));
    auto sheet = openSheet();
    sheet->setLinuxSource(Source::templateCopy);
    sheet->editName("Copy");
    sheet->create();
    // Like the installer disc, and unlike a cloud image, a copy keeps the sheet open until the
    // answer is in, even when that answer is a failure.
    EXPECT_FALSE(closed);
    ASSERT_TRUE(runUntil([&] { return closed; }));
    EXPECT_FALSE(sheet->submitting());
    const auto sent = service.received("cloneVM");
    ASSERT_EQ(sent.size(), 1u);
    // Either form of "no icon" passes, an absent key or an explicit null, since the test picked no
    // icon.
    EXPECT_FALSE(sent[0].arguments.contains("iconName") && !sent[0].arguments["iconName"].is_null());
    EXPECT_EQ(errors(), (std::vector<std::string>{"The template is busy."}));
}

// A newly opened sheet already stands on the cloud image source, so none is set here. No key was
// looked for or chosen, which makes the sheet fall back to the application's own key.
TEST_F(SubmissionTest, ACloudImageWithoutKeysGetsTheApplicationsKey)
{
    service.answer("createVMFromCloudImage", Answer::failure("The image isn't there."));
    auto sheet = openSheet();
    sheet->editName(" dev box ");
    sheet->cloudForm().setNetwork("nat");
    sheet->create();
    EXPECT_TRUE(closed);
    ASSERT_TRUE(runUntil([&] { return !service.received("createVMFromCloudImage").empty(); }));
    ASSERT_TRUE(listAskedAgain());
    const auto sent = service.received("createVMFromCloudImage")[0].arguments["_0"];
    // By now the sheet has made the key pair, so this call reads the existing .pub file back. Had
    // the sheet not made one, a fresh key would be generated here and the comparison below would
    // fail.
    const std::string appKey = appPublicKey(home.home());
    EXPECT_EQ(sent["sshAuthorizedKeys"], Json::array({appKey}));
    EXPECT_EQ(sent["name"], "dev box");
    EXPECT_EQ(sent["network"], "nat");
    EXPECT_EQ(sent["diskSizeGB"], 32);
    // The choices of the form are remembered although the service refused the creation.
    EXPECT_EQ(defaults.stringForKey(kLastRuntimeKey), std::optional<std::string>("none"));
    EXPECT_EQ(defaults.boolForKey(kLastMountHomeKey), std::optional<bool>(false));
}

// Keys that were found but deselected are a decision by the user, unlike finding none: the request
// carries an empty list and the application's key isn't added.
TEST_F(SubmissionTest, ACloudImageWithKeysFoundButNoneChosenSendsNone)
{
    keysOnDisk = {{"ssh-ed25519 AAAA laptop", "id_ed25519.pub"}};
    service.answer("createVMFromCloudImage", Answer::failure("The image isn't there."));
    auto sheet = openSheet();
    sheet->cloudForm().discoverKeys();
    // The search runs in the background. Deselecting must wait until the key is in the form's
    // list.
    ASSERT_TRUE(runUntil([&] { return !sheet->cloudForm().discoveringKeys(); }));
    sheet->cloudForm().setKeySelected("ssh-ed25519 AAAA laptop", false);
    sheet->create();
    ASSERT_TRUE(runUntil([&] { return !service.received("createVMFromCloudImage").empty(); }));
    ASSERT_TRUE(listAskedAgain());
    EXPECT_EQ(service.received("createVMFromCloudImage")[0].arguments["_0"]["sshAuthorizedKeys"], Json::array());
    // Even the making of the application's key must not happen when it isn't used.
    EXPECT_FALSE(std::filesystem::exists(appKeyPath(home.home())));
}

// An unreadable .pub file must be reported and never replaced by a new key. The error comes before
// any request, so no VM is made that nobody could log in to.
TEST_F(SubmissionTest, AnAppKeyThatCantBeReadStopsTheCreation)
{
    auto file = appKeyPath(home.home());
    // Appends to the file name itself, giving id_ed25519.pub; the / operator would add a path
    // component.
    file += ".pub";
    std::filesystem::create_directories(file.parent_path());
    platform::writeFileAtomically(file, "garbage");
    auto sheet = openSheet();
    sheet->editName("dev box");
    sheet->create();
    ASSERT_TRUE(runUntil([&] { return !errors().empty(); }));
    // The sheet puts the text of the KeyCreationError in parentheses. That text ends with its own
    // full stop, hence the ".)." in the middle.
    EXPECT_EQ(errors()[0], "\u201cdev box\u201d wasn't created: no SSH key could be set up for it (Corvane's public key at " +
                               file.string() + " is missing or unreadable.). Add a key in the form, or create one with "
                                               "ssh-keygen.");
    EXPECT_TRUE(service.received("createVMFromCloudImage").empty());
}

}  // namespace
}  // namespace corvane::app
