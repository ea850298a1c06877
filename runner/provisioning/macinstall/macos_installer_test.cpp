/*
 * Runs whole installations against a temporary VM bundle, with a scripted platform installer and a
 * small generated restore image. The fixture listens in four places: the progress observer, the
 * log sink, the configuration observer and the completion callback. Each test arranges the
 * configuration, bundle, image or host, pumps the main loop until the completion is heard, and
 * then compares the bundle's files and the recorded phases, fractions, warnings and error.
 * Table-driven tests rebuild the fixture for each case by calling TearDown() and SetUp()
 * themselves.
 */
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vz/configuration.h"
#include "platform/vz/identity.h"
#include "platform/vz/installer.h"
#include "platform/vz/restore_image.h"
#include "platform/vz/vz_testing.h"
#include "runner/provisioning/macinstall/installation_progress.h"
#include "runner/provisioning/macinstall/macos_installer.h"
#include "runner/runtime/runtime_log.h"
#include "runner/runtime/vm_error.h"
#include "runner/runtime/vm_store.h"

namespace corvane::provisioning {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

struct InstallerTest : ::testing::Test {
    testing::TempHome home;
    VMConfig config;
    fs::path bundle, ipsw;
    std::unique_ptr<runtime::VMStore> store;
    std::shared_ptr<InstallationProgress> progress;
    std::vector<std::string> phases;
    std::vector<double> fractions;
    std::vector<runtime::LogLine> logs;
    std::optional<vz::VirtualMachineConfiguration> seen;
    // Guards logs while the sink adds a line, in case a line is logged off the main thread.
    std::mutex mutex;

    // Must clear all recorded state itself, because some tests call it several times on the same
    // fixture object; otherwise phases or log lines of one case would show up in the next.
    void SetUp() override {
        config = VMConfig{};
        phases.clear();
        fractions.clear();
        logs.clear();
        seen.reset();
        config.id = UUID::random();
        config.name = "Sonoma";
        config.os = OSKind::macOS;
        // One CPU and 2048 MB are below the image's minimum of 4 CPUs and 4 GiB, so a test can see
        // both values being raised.
        config.cpuCount = 1;
        config.memoryMB = 2048;
        config.macAddress = "52:54:00:12:34:56";
        config.diskFormat = DiskFormat::raw;
        bundle = home.home() / "VMs" / "Sonoma.corvane";
        // The temporary home stays the same when the fixture is rebuilt, so files of the previous
        // case have to be removed here.
        fs::remove_all(bundle);
        fs::create_directories(bundle);
        // Pins the VM's id to this bundle, which is how the installer finds the folder and the
        // disk.
        store = std::make_unique<runtime::VMStore>(std::nullopt, runtime::VMStore::Pinned{config.id, bundle});
        writeDisk("disk.img");
        ipsw = home.home() / "restore.ipsw";
        // The final true marks the configuration as supported; a case below passes false to get
        // the refusal.
        writeImage({{vz::MacHardwareModel::make("Mac14,2"), 4, 4 * kGiB}, true});
        progress = std::make_shared<InstallationProgress>(config.id, config.name, "Preparing…");
        // Called after any change, so each list takes a value only when it differs from its last
        // entry. Fractions start from an assumed 0, which is therefore not recorded itself.
        progress->setObserver([this] {
            if (phases.empty() || phases.back() != progress->phase()) phases.push_back(progress->phase());
            const double last = fractions.empty() ? 0.0 : fractions.back();
            if (progress->fractionCompleted() != last) fractions.push_back(progress->fractionCompleted());
        });
        runtime::setRuntimeLogSink([this](const runtime::LogLine& line) {
            std::lock_guard lock(mutex);
            logs.push_back(line);
        });
        macos_installer_testing::observeConfigurations(
            [this](const vz::VirtualMachineConfiguration& c) { seen = c; });
        // The script reports 0.5 and then 1.7, which is out of range and shows the clamping, and
        // ends without an error.
        vz::installer_testing::setScript(vz::installer_testing::Script{40ms, {0.5, 1.7}, std::nullopt, 0});
    }
    // Removes the hooks that capture this fixture and resets the simulated host. It runs once more
    // after a test that has called it directly, so it must work when repeated.
    void TearDown() override {
        runtime::setRuntimeLogSink({});
        macos_installer_testing::observeConfigurations({});
        vz::installer_testing::setScript(std::nullopt);
        vz::testing::reset();
    }
    void writeDisk(const char* name) {
        std::ofstream(bundle / name, std::ios::binary) << std::string(1024 * 1024, '\0');
    }
    void writeImage(vz::MacOSRestoreImage::Configuration configuration) {
        std::ofstream(ipsw, std::ios::binary) << vz::MacOSRestoreImage::document("24A335", {configuration});
    }
    void oldPlatformFiles() {
        // Each file's content includes its own name, as in "old aux.bin", so a test can tell an
        // old file from a new one and notice files that were mixed up.
        for (const char* name : {"hardwareModel.bin", "machineId.bin", "aux.bin"})
            std::ofstream(bundle / name, std::ios::binary) << "old " << name;
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(bundle)) out.push_back(entry.path().filename().string());
        // A directory iterator gives no fixed order, so the names are sorted to make lists
        // comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Starts an installation and works off the main queue on this thread until the completion is
    // called. A result of none means success; a run that takes longer than 30 s fails the
    // expectation.
    std::optional<platform::Error> run() {
        bool done = false;
        std::optional<platform::Error> result;
        macos_installer::install(config, ipsw, *store, progress, [&](std::optional<platform::Error> error) {
            result = std::move(error);
            done = true;
        });
        // The end is heard behind every fraction the installer reported.
        EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return done; }, 30s));
        return result;
    }
};

TEST_F(InstallerTest, RefusesUnsuitableVMsBeforeTouchingAnything) {
    struct Case {
        const char* name;
        std::function<void(InstallerTest&)> arrange;
        std::string expected;
        bool loaded;  // the image was read
    };
    // The first two cases fail before the image is read, the last two after it. The second needs
    // no file changes: the bundle holds disk.img, while the asif format makes the store look for
    // disk.asif.
    const Case cases[] = {
        {"linked-clone disk",
         [](InstallerTest& t) {
             // The image is deleted as well, so an installer that tried to load it before checking
             // the disk layers would give another error.
             t.config.bootDiskLayers = DiskLayerStack{};
             fs::remove(t.ipsw);
         },
         "Invalid configuration: “Sonoma” shares its disk with linked clones. Flatten its disk or make a full clone "
         "before installing macOS.",
         false},
        {"missing disk.asif", [](InstallerTest& t) { t.config.diskFormat = DiskFormat::asif; },
         "Invalid configuration: “Sonoma” has no boot disk to install onto (disk.asif).", false},
        {"no supported configuration",
         [](InstallerTest& t) { t.writeImage({{vz::MacHardwareModel::make("Mac14,2"), 4, 4 * kGiB}, false}); },
         "This Mac does not support the selected IPSW.", true},
        {"hardware model unsupported here",
         [](InstallerTest&) {
             vz::HostProfile host;
             host.unsupportedHardwareModels = {"Mac14,2"};
             vz::testing::setHostProfile(host);
         },
         "Hardware model from IPSW is not supported on this host.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        oldPlatformFiles();
        c.arrange(*this);
        // Taken after the case is arranged, so the comparison covers only what the installer does.
        const auto before = entries();
        auto error = run();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->localizedDescription(), c.expected);
        EXPECT_EQ(entries(), before);
        EXPECT_EQ(platform::readFile(bundle / "aux.bin"), "old aux.bin");
        // An early refusal never touches the phase, so the list is empty; a refusal after loading
        // shows the loading phase and no other.
        EXPECT_EQ(phases, c.loaded ? std::vector<std::string>{"Loading restore image…"} : std::vector<std::string>{});
    }
    // A file that isn't a restore image fails with the framework's own error.
    std::ofstream(ipsw, std::ios::binary | std::ios::trunc) << "not an image";
    auto error = run();
    ASSERT_TRUE(error);
    // A load failure is handed to the completion as it came, not wrapped in a VMError.
    EXPECT_EQ(error->domain(), "VZErrorDomain");
}

TEST_F(InstallerTest, ASuccessfulInstallLeavesExactlyTheThreeNewFiles) {
    oldPlatformFiles();
    // Two existing folders share the tag "a" and the third path does not exist, so exactly one
    // share should be left.
    config.sharedFolders = {SharedFolder{UUID::random(), "a", home.home().string(), true, std::nullopt},
                            SharedFolder{UUID::random(), "gone", (home.home() / "deleted").string(), false, std::nullopt},
                            SharedFolder{UUID::random(), "a", (home.home() / "VMs").string(), false, std::nullopt}};
    config.serialConsole = true;
    std::ofstream(bundle / "console.log") << "earlier\n";
    EXPECT_EQ(run(), std::nullopt);
    // The complete listing is compared, so any leftover entry in the bundle would fail the test
    // too.
    EXPECT_EQ(entries(), (std::vector<std::string>{"aux.bin", "console.log", "disk.img", "hardwareModel.bin",
                                                   "machineId.bin"}));
    EXPECT_EQ(vz::MacHardwareModel::fromData(platform::readFile(bundle / "hardwareModel.bin"))->model(), "Mac14,2");
    EXPECT_TRUE(vz::MacMachineIdentifier::fromData(platform::readFile(bundle / "machineId.bin")));
    EXPECT_NO_THROW(vz::MacAuxiliaryStorage::open(bundle / "aux.bin")->variables());
    // The scripted installer marks the disk with the build that writeImage() put into the image,
    // which shows that this image was installed on this disk.
    EXPECT_TRUE(platform::readFile(bundle / "disk.img").starts_with("CVZMACOS 24A335\n"));
    EXPECT_EQ(platform::readFile(bundle / "console.log"), "earlier\n");  // appended to, not replaced

    // The order follows the steps: loading in install(), provisioning, the installer run, then the
    // finalizing phase set just before completion.
    EXPECT_EQ(phases, (std::vector<std::string>{"Loading restore image…", "Provisioning platform…",
                                                "Installing macOS…", "Finalizing…"}));
    // Marking the progress complete sets 1.0 again, which is no change and so adds no third entry.
    EXPECT_EQ(fractions, (std::vector<double>{0.5, 1.0}));  // 1.7 is stored as 1.0
    EXPECT_TRUE(progress->isComplete());
    EXPECT_EQ(progress->fractionCompleted(), 1.0);

    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->cpuCount, 4);               // raised to the image's minimum
    EXPECT_EQ(seen->memorySize, 4 * kGiB);      // likewise
    ASSERT_EQ(seen->directorySharingDevices.size(), 1u);
    EXPECT_EQ(seen->directorySharingDevices[0].tag, vz::kMacOSGuestAutomountTag);
    const auto& shares = seen->directorySharingDevices[0].share.directories;
    ASSERT_EQ(shares.size(), 1u);  // the deleted folder left out, the later "a" wins
    EXPECT_EQ(shares.at("a").url, home.home() / "VMs");
    EXPECT_EQ(seen->serialPorts.size(), 1u);
    EXPECT_EQ(seen->storageDevices.at(0).kind, vz::StorageDeviceConfiguration::Kind::virtioBlock);
    // The Mac keyboard is left at its default here, and only the USB keyboard, which is added in
    // any case, is present.
    EXPECT_EQ(seen->keyboards, std::vector<vz::KeyboardKind>{vz::KeyboardKind::usb});
    EXPECT_EQ(seen->usbControllers.size(), 1u);
}

TEST_F(InstallerTest, FractionsHeardBeforeTheEndNeverArriveAfterIt) {
    // A main queue that was busy when the installer reported finds its
    // fractions and its end due at once; the progress still ends at 1.0.
    bool done = false;
    std::optional<platform::Error> result;
    macos_installer::install(config, ipsw, *store, progress, [&](std::optional<platform::Error> error) {
        result = std::move(error);
        done = true;
    });
    // Loading and provisioning run on the main queue before the installer
    // starts; stop as soon as its phase shows, then stall past its end.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return progress->phase() == "Installing macOS…"; }, 30s));
    // Sleeping on this thread means that nothing on the main queue runs, so fractions and the end
    // pile up there and are then delivered in the order they were posted.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return done; }, 30s));
    EXPECT_EQ(result, std::nullopt);
    // If the end overtook a fraction, 0.5 would be missing here, since a completed progress
    // ignores further values.
    EXPECT_EQ(fractions, (std::vector<double>{0.5, 1.0}));
    EXPECT_TRUE(progress->isComplete());
    EXPECT_EQ(progress->fractionCompleted(), 1.0);
    // A fraction posted late leaves a finished installation at its end.
    progress->setFractionCompleted(0.25);
    EXPECT_EQ(progress->fractionCompleted(), 1.0);
}

// The failure comes after the new platform files were committed, so this covers the path back.
// Without previous files, going back means that the new ones disappear and only the disk remains.
TEST_F(InstallerTest, APlatformInstallerFailurePutsThePreviousFilesBack) {
    for (bool hadFiles : {true, false}) {
        SCOPED_TRACE(hadFiles);
        TearDown();
        SetUp();
        if (hadFiles) oldPlatformFiles();
        vz::installer_testing::Script script{40ms, {0.3, 0.6}, platform::Error("VZErrorDomain", 1, "The installation failed."), 1};
        vz::installer_testing::setScript(script);
        auto error = run();
        ASSERT_TRUE(error);
        // An error from the installer itself is wrapped as "underlying" but keeps its own text.
        EXPECT_TRUE(error->is(runtime::VMErrorCode::underlying));
        EXPECT_EQ(error->localizedDescription(), "The installation failed.");
        if (hadFiles) {
            EXPECT_EQ(entries(), (std::vector<std::string>{"aux.bin", "disk.img", "hardwareModel.bin", "machineId.bin"}));
            EXPECT_EQ(platform::readFile(bundle / "machineId.bin"), "old machineId.bin");
        } else {
            EXPECT_EQ(entries(), std::vector<std::string>{"disk.img"});
        }
        // A failure sets no phase of its own, so the last one shown is the step that failed.
        EXPECT_EQ(phases.back(), "Installing macOS…");
        EXPECT_FALSE(progress->isComplete());
    }
}

TEST_F(InstallerTest, AConfigurationThatDoesNotValidateLeavesThePlatformFilesAlone) {
    oldPlatformFiles();
    // One above the limit of 2^30 MB, so the request is replaced by 2^50 bytes instead of being
    // multiplied.
    config.memoryMB = (std::uint64_t(1) << 30) + 1;  // asks for 2^50 bytes, beyond any Mac
    auto error = run();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "VZErrorDomain");
    // The observer is called before validation, which is why the rejected configuration is
    // available here.
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->memorySize, std::uint64_t(1) << 50);
    EXPECT_EQ(entries(), (std::vector<std::string>{"aux.bin", "disk.img", "hardwareModel.bin", "machineId.bin"}));
    // Validation failed before the commit, so the old files were never replaced.
    EXPECT_EQ(platform::readFile(bundle / "aux.bin"), "old aux.bin");
}

TEST_F(InstallerTest, BridgedNetworkingFallsBackWithAWarning) {
    struct Case {
        std::vector<vz::BridgedNetworkInterface> interfaces;
        std::optional<std::string> wanted;
        std::string warning, phase;
        bool bridged;
    };
    // No interface named, a named one that is absent, and no interfaces at all. The first two take
    // the first interface in the list, the third falls back to NAT.
    const Case cases[] = {
        {{{"en0", "Ethernet"}, {"en1", "Wi-Fi"}}, std::nullopt,
         "[Install] Bridged interface (none) unavailable; installing via en0.",
         "Bridged interface (none) is unavailable — installing via en0 instead…", true},
        {{{"en0", "Ethernet"}}, std::string("en7"), "[Install] Bridged interface en7 unavailable; installing via en0.",
         "Bridged interface en7 is unavailable — installing via en0 instead…", true},
        {{}, std::string("en0"), "[Install] No bridgeable interface available; installing with NAT.",
         "No bridgeable interface available — installing with shared (NAT) networking instead…", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        TearDown();
        SetUp();
        // The host is set after the rebuild, because TearDown() resets the simulated platform.
        vz::HostProfile host;
        host.bridgeableInterfaces = c.interfaces;
        vz::testing::setHostProfile(host);
        config.bridgedNetworking = true;
        config.bridgedInterface = c.wanted;
        // A fallback is only a warning; the installation still succeeds.
        EXPECT_EQ(run(), std::nullopt);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].level, runtime::LogLevel::warn);
        EXPECT_EQ(logs[0].category, "Runtime");
        EXPECT_EQ(logs[0].text, c.warning);
        // The fallback's phase comes between provisioning and installing, because the network is
        // chosen while the configuration is being built.
        EXPECT_EQ(phases, (std::vector<std::string>{"Loading restore image…", "Provisioning platform…", c.phase,
                                                    "Installing macOS…", "Finalizing…"}));
        ASSERT_TRUE(seen);
        const auto& attachment = seen->networkDevices.at(0).attachment;
        ASSERT_TRUE(attachment);
        // Compares two truth values, so the NAT case is checked by the same line as the bridged
        // ones.
        EXPECT_EQ(attachment->kind == vz::NetworkDeviceAttachment::Kind::bridged, c.bridged);
        if (c.bridged) {
            // en0 comes first in both bridged cases, also where en1 was there to choose.
            EXPECT_EQ(attachment->interface->identifier, "en0");
        }
    }
}

}  // namespace
}  // namespace corvane::provisioning
