/*
 * Runs handleCreateMacOSVM against a temporary library, with the catalogue, Apple's latest-image
 * answer, the download and the installer replaced by local closures. The closures note what they
 * were asked in fetched_, validated_ and installs_, while the VM bundle is really written, so
 * tests compare those notes with what a scan finds on disk. Covered are the values a new Mac gets,
 * the ways to name an installer, the refusals that leave no VM behind, and a failed installation
 * start, which does leave one.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "platform/dispatch/clock.h"
#include "platform/foundation/files.h"
#include "service/dispatch/operation_updates.h"
#include "service/images/image_import_error.h"
#include "service/library/image_vms.h"
#include "service/library/library_test_fixture.h"

namespace corvane::service {
namespace {

using namespace library_testing;
namespace fs = std::filesystem;

// Each test gets its own home, installer file and empty notes. A test that needs another answer
// from a seam takes macContext() and overwrites that one closure before the call.
class MacOSVMTest : public LibraryTest {
protected:
    MacOSVMTest() {
        ipsw_ = home_.home() / "UniversalMac_15.3.1_24D70_Restore.ipsw";
        // The content is four bytes of text, not a real restore image, so these tests can only
        // pass while creation doesn't read the image itself.
        std::ofstream(ipsw_) << "ipsw";
    }

    ImageVMContext macContext() {
        ImageVMContext context{context_};
        context.updates = std::make_shared<OperationUpdates>(operations_);
        context.installers.catalogue = [] {
            CloudImageCatalog catalogue;
            catalogue.version = 1;
            CloudImageCatalogEntry sequoia;
            sequoia.id = "macos-15";
            sequoia.name = "macOS Sequoia";
            sequoia.url = "https://updates.example/UniversalMac_15.3.1_24D70_Restore.ipsw";
            sequoia.os = "macos";
            sequoia.aliases = std::vector<std::string>{"sequoia"};
            catalogue.images = {sequoia};
            return catalogue;
        };
        // Answers on the calling thread before the call returns. The URL equals that of the
        // catalogue entry, and a request for the latest image ends up fetching that entry,
        // "macos-15".
        context.installers.latestRestoreImage = [](auto done) {
            done(LatestRestoreImage{"https://updates.example/UniversalMac_15.3.1_24D70_Restore.ipsw", 15, 3, 1,
                                    "24D70"});
        };
        context.fetchRestoreImage = [this](const CloudImageCatalogEntry& entry) {
            fetched_.push_back(entry.id);
            return ipsw_;
        };
        // Notes the account before the real check runs, so a rejected account is recorded too.
        context.validateProvisioning = [this](const MacProvisioningConfig& account) {
            validated_.push_back(account);
            validateMacProvisioning(account);
        };
        context.installMacOS = [this](const std::string& vmID, const fs::path& image) {
            // Noted before the refusal, so a start that fails still leaves an entry in installs_.
            installs_.push_back(vmID + " " + image.string());
            if (refuseInstall_) throw ServiceError::usage("The installer couldn't start.");
            InstallStartedPayload started;
            started.state = "installing";
            started.vmID = vmID;
            return started;
        };
        return context;
    }

    MacOSVMRequest requestFor(const std::string& installer, const std::string& name = "Mac") {
        MacOSVMRequest request;
        request.installer = installer;
        request.name = name;
        request.cpuCount = 4;
        request.memoryMB = 8192;
        request.diskSizeGB = 64;
        return request;
    }

    VMConfig onlyVM() {
        const auto items = context_.scanLibrary().items;
        // EXPECT rather than ASSERT, because the fatal form can't be used in a function that
        // returns a value. The next line therefore has to handle an empty list itself.
        EXPECT_EQ(items.size(), 1u);
        return items.empty() ? VMConfig{} : items.front().config;
    }

    fs::path ipsw_;
    std::vector<std::string> fetched_, installs_;
    std::vector<MacProvisioningConfig> validated_;
    bool refuseInstall_ = false;
};

TEST_F(MacOSVMTest, ALocalRestoreImageGivesAMacWithTheDefaultsAndStartsItsInstallation) {
    // Two conversions are set up here: "~" has to become the temporary home, and the blanks and
    // line break around the name have to go, leaving "My Mac".
    MacOSVMRequest request = requestFor("~/UniversalMac_15.3.1_24D70_Restore.ipsw", "  My Mac \n");
    // The three sizes lie below the minimums and are raised, not refused: 1 CPU becomes 2, 2048 MB
    // becomes 4096 and 20 GB becomes 32.
    request.cpuCount = 1;
    request.memoryMB = 2048;
    request.diskSizeGB = 20;
    const InstallStartedPayload started = handleCreateMacOSVM(macContext(), request);
    EXPECT_EQ(started.state, "installing");
    const VMConfig config = onlyVM();
    // Comparing the whole list shows that the installation was started exactly once, for the id
    // stored in the library and with the expanded image path.
    EXPECT_EQ(installs_, std::vector<std::string>{vmIDOf(config) + " " + ipsw_.string()});
    EXPECT_EQ(config.name, "My Mac");
    EXPECT_EQ(config.os, OSKind::macOS);
    EXPECT_EQ(config.cpuCount, 2);
    EXPECT_EQ(config.memoryMB, 4096u);
    EXPECT_EQ(config.diskSizeGB, 32u);
    EXPECT_FALSE(config.installerPath);
    EXPECT_EQ(config.diskFormat, DiskFormat::asif);
    EXPECT_FALSE(config.bootDiskLayers);
    EXPECT_EQ(config.displayWidth, 2560);
    EXPECT_EQ(config.displayHeight, 1440);
    EXPECT_EQ(config.displayPPI, 144);
    EXPECT_TRUE(config.gpuAcceleration);
    EXPECT_EQ(config.primaryNetworkMode, NICConfig::Mode::nat);
    EXPECT_FALSE(config.memoryBallooning);
    EXPECT_TRUE(config.entropyDevice && config.audioOutputDevice && config.audioInputDevice &&
                config.independentAudioDevices && config.trackpadDevice && config.macKeyboard);
    EXPECT_FALSE(config.macProvisioning);
    EXPECT_FALSE(config.cloudInit || config.cloudImage);
    EXPECT_TRUE(config.sharedFolders.empty());
    EXPECT_FALSE(config.rosettaShare || config.serialConsole || config.headlessMode || config.nestedVirtualization ||
                 config.secureBoot);
    EXPECT_TRUE(config.virtioSocket && config.dynamicResolution);
    EXPECT_TRUE(config.guestTools.enabled && config.guestTools.attachInstallerOnBoot &&
                config.guestTools.allowRuntimeUSBAttach);
    EXPECT_EQ(config.windowPolicy.closeAction, VMWindowPolicy::CloseAction::hide);
    EXPECT_EQ(config.remoteAccess.bindAddress, "127.0.0.1");
    EXPECT_FALSE(config.autoForwardPorts || config.isTemplate || config.autoStart);
    EXPECT_EQ(config.iconName, "macos");
    EXPECT_EQ(config.notes, "");
    EXPECT_FALSE(config.hasBootedOnce);
    EXPECT_EQ(config.bootDiskBus, "virtio");
    // Looks at the stored JSON because a decoded configuration can't tell a missing key from a
    // null one.
    const auto document = parseJSON(platform::readFile(context_.resolve("My Mac").configURL));
    EXPECT_FALSE(document.contains("installerPath"));

    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(context_.resolve("My Mac").bundleURL))
        files.insert(entry.path().filename().string());
    // Compares the complete folder listing, so a leftover temporary file or a second disk would
    // fail the test too.
    EXPECT_EQ(files, (std::set<std::string>{"config.json", "disk.asif"}));
}

TEST_F(MacOSVMTest, TheDiskIsAtMost16384GB) {
    MacOSVMRequest request = requestFor(ipsw_.string());
    // Above the limit the size is cut, not refused: 20000 becomes 16384.
    request.diskSizeGB = 20000;
    handleCreateMacOSVM(macContext(), request);
    EXPECT_EQ(onlyVM().diskSizeGB, 16384u);
}

TEST_F(MacOSVMTest, RefusalsCreateNothing) {
    // A name of blanks only is empty once trimmed, so it counts as missing.
    EXPECT_EQ(errorOf([&] { handleCreateMacOSVM(macContext(), requestFor(ipsw_.string(), " \t")); }),
              "A name is required.");
    // The message carries the expanded path, not the "~" the request was sent with.
    EXPECT_EQ(errorOf([&] { handleCreateMacOSVM(macContext(), requestFor("~/missing.ipsw")); }),
              "No IPSW at " + (home_.home() / "missing.ipsw").string() + ".");
    // A word that is no path is looked up in the catalogue, and the refusal repeats it in the
    // spelling of the request.
    EXPECT_EQ(errorOf([&] { handleCreateMacOSVM(macContext(), requestFor("Tahoe")); }),
              "\"Tahoe\" isn't a macOS installer in the catalogue (see: tarn images).");
    MacOSVMRequest badAccount = requestFor(ipsw_.string());
    badAccount.provisioning = MacProvisioningConfig{"Ann", "9ann", "secret", false, false};
    const std::string refusal = errorOf([&] { handleCreateMacOSVM(macContext(), badAccount); });
    // rfind with position 0 is a starts-with test. Only the prefix and the presence of some text
    // after it are pinned, so the validator can reword its reason freely.
    EXPECT_EQ(refusal.rfind("Automatic setup: ", 0), 0u) << refusal;
    EXPECT_GT(refusal.size(), std::string("Automatic setup: ").size());
    // Checked once after the four refusals, so a VM left behind by any of them would show here.
    EXPECT_TRUE(context_.scanLibrary().items.empty());
    EXPECT_TRUE(installs_.empty());
}

TEST_F(MacOSVMTest, AnAccountWithoutAFullNameIsCheckedUnderItsUserNameAndStoredAsSent) {
    MacOSVMRequest request = requestFor(ipsw_.string());
    request.provisioning = MacProvisioningConfig{"", "ann", "secret", true, true};
    handleCreateMacOSVM(macContext(), request);
    ASSERT_EQ(validated_.size(), 1u);
    // The validator seam gets the empty full name unchanged, and the real check accepts it. The
    // stored configuration keeps it empty as well, so the user name isn't copied into it at any
    // point seen here.
    EXPECT_EQ(validated_[0].fullName, "");
    EXPECT_NO_THROW(validateMacProvisioning(validated_[0]));
    const VMConfig config = onlyVM();
    ASSERT_TRUE(config.macProvisioning);
    EXPECT_EQ(config.macProvisioning->fullName, "");
    EXPECT_EQ(config.macProvisioning->username, "ann");
}

TEST_F(MacOSVMTest, LatestAndCatalogueNamesPickTheirInstaller) {
    const char* words[] = {"latest", "LATEST", "macos-latest", "MacOS-Latest"};
    int n = 0;
    // The counter gives the VMs the names L0 to L3, so they differ. The spellings show that case
    // doesn't matter for the latest image; "Sequoia" below does the same for the lower-case alias
    // in the catalogue.
    for (const char* word : words) handleCreateMacOSVM(macContext(), requestFor(word, "L" + std::to_string(n++)));
    handleCreateMacOSVM(macContext(), requestFor("Sequoia", "S"));
    // Four requests for the latest image and one by name make five downloads of the same entry;
    // repeated requests aren't merged into one.
    EXPECT_EQ(fetched_, (std::vector<std::string>{"macos-15", "macos-15", "macos-15", "macos-15", "macos-15"}));
}

TEST_F(MacOSVMTest, LatestGivesUpAfterSixtySecondsWithoutAnAnswer) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    // Puts the manual clock in place before the handler starts, so the handler's timeout runs on
    // it and the test needs no real minute.
    dispatch::ScopedClock scoped(clock);
    ImageVMContext context = macContext();
    context.installers.latestRestoreImage = [](auto) {};  // never answers
    // The handler blocks until it has an answer or times out, so it runs on a second thread while
    // this one moves the clock.
    auto refusal = std::async(std::launch::async, [&] {
        return errorOf([&] { handleCreateMacOSVM(context, requestFor("latest")); });
    });
    // Time may only be advanced once the timeout is registered; a timer set after the first
    // advance would count its sixty seconds from 59 and still be pending at 60. The 30 seconds are
    // real time and only bound this wait.
    ASSERT_TRUE(clock->waitForPendingTimers(1, std::chrono::seconds(30)));
    clock->advance(std::chrono::seconds(59));
    // At 59 seconds the handler must still be waiting; the 100 milliseconds of real time give a
    // too early refusal the chance to show. One more second reaches 60 and releases it.
    EXPECT_EQ(refusal.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(refusal.get(), "Apple's software update service didn't answer.");
    EXPECT_TRUE(context_.scanLibrary().items.empty());
}

TEST_F(MacOSVMTest, ACancelledDownloadCreatesNoVM) {
    ImageVMContext context = macContext();
    // The return type is spelled out because the body only throws, and a lambda without a return
    // statement would be deduced as void.
    context.fetchRestoreImage = [](const CloudImageCatalogEntry&) -> fs::path { throw ImageImportError::cancelled(); };
    EXPECT_EQ(errorOf([&] { handleCreateMacOSVM(context, requestFor("sequoia")); }),
              ImageImportError::cancelled().localizedDescription());
    // No VM exists afterwards, so the image has to be fetched before the bundle is created; the
    // cancellation reaches the caller with its own text.
    EXPECT_TRUE(context_.scanLibrary().items.empty());
}

TEST_F(MacOSVMTest, TheVMStaysWhenItsInstallationCantStart) {
    refuseInstall_ = true;
    EXPECT_EQ(errorOf([&] { handleCreateMacOSVM(macContext(), requestFor(ipsw_.string(), "Kept")); }),
              "The installer couldn't start.");
    // The bundle is written before the installer is started, and the failure is passed on without
    // undoing it. This sets it apart from the refusals above, which come before anything is
    // created.
    EXPECT_EQ(onlyVM().name, "Kept");
}

}  // namespace
}  // namespace corvane::service
