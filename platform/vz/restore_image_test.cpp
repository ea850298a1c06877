/*
 * Checks restore images and the installer that consumes them, through real files in a temporary
 * home. The tests write a host profile or an image document, call the loading or installing code,
 * and compare what comes back. Main-queue completions arrive only while the test pumps the main
 * loop, whereas the newest-image query answers on a background queue and is waited for with a
 * condition variable. The installer tests share a fixture that builds a machine and records
 * progress, and a process-wide script decides how the installation runs.
 */
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vz/configuration.h"
#include "platform/vz/errors.h"
#include "platform/vz/installer.h"
#include "platform/vz/machine.h"
#include "platform/vz/restore_image.h"
#include "platform/vz/vz_testing.h"

namespace corvane::vz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The newest supported restore image comes from the host profile's file:
// its address, version parts and build, or its error; with neither the
// query never answers.
TEST(RestoreImage, TheNewestSupportedImageIsTheHostProfilesAnswer) {
    corvane::testing::TempHome home;
    const fs::path host = home.systemRoot() / "var/db/corvane-vz/host.json";
    fs::create_directories(host.parent_path());
    // Held by shared_ptr from both the waiting test and the completion, so an answer that comes
    // after the wait has given up still writes into live memory.
    struct Answer {
        std::mutex lock;
        std::condition_variable arrived;
        std::optional<LatestSupportedRestoreImage> image;
        std::optional<platform::Error> error;
        bool answered = false;
    };
    // Turns the asynchronous query into a blocking one. If 5 seconds pass unanswered it returns an
    // Answer with neither image nor error, and the caller's ASSERT fails instead of the test
    // hanging.
    const auto ask = [] {
        auto answer = std::make_shared<Answer>();
        MacOSRestoreImage::fetchLatestSupported([answer](auto image, auto error) {
            std::lock_guard guard(answer->lock);
            answer->image = image;
            answer->error = error;
            answer->answered = true;
            answer->arrived.notify_all();
        });
        std::unique_lock guard(answer->lock);
        // The predicate covers an answer that arrived before this thread took the lock; its
        // notification would otherwise be missed and the full 5 seconds spent.
        answer->arrived.wait_for(guard, 5s, [&] { return answer->answered; });
        return answer;
    };
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the query reads it. Opening it again further down truncates it, so one profile's
    // keys don't carry over into the next.
    std::ofstream(host) << R"({"latestRestoreImage":{"url":"https://updates.test/U_15.3.1_24D70_R.ipsw",)"
                           R"("version":"15.3.1","build":"24D70"}})";
    auto answer = ask();
    ASSERT_TRUE(answer->image);
    EXPECT_EQ(answer->image->url, "https://updates.test/U_15.3.1_24D70_R.ipsw");
    EXPECT_EQ(answer->image->majorVersion, 15);
    EXPECT_EQ(answer->image->minorVersion, 3);
    EXPECT_EQ(answer->image->patchVersion, 1);
    EXPECT_EQ(answer->image->buildVersion, "24D70");

    // A version with fewer than three parts still gives an image: "15" leaves the minor and patch
    // versions at 0.
    std::ofstream(host) << R"({"latestRestoreImage":{"url":"u","version":"15","build":"24A335"}})";
    answer = ask();
    ASSERT_TRUE(answer->image);
    EXPECT_EQ(answer->image->minorVersion, 0);
    EXPECT_EQ(answer->image->patchVersion, 0);

    std::ofstream(host) << R"({"latestRestoreImageError":{"domain":"VZErrorDomain","code":1,)"
                           R"("description":"The network is offline."}})";
    answer = ask();
    ASSERT_TRUE(answer->error);
    EXPECT_EQ(answer->error->localizedDescription(), "The network is offline.");

    std::ofstream(host) << "{}";
    bool called = false;
    MacOSRestoreImage::fetchLatestSupported([&called](auto, auto) { called = true; });
    EXPECT_FALSE(called);
}

// Loads one image through the asynchronous call, then rewrites the same file to try the blocking
// one with no supported configuration, with unreadable contents and with no file.
TEST(RestoreImage, LoadsItsConfigurationsAndPicksTheLastSupportedOne) {
    corvane::testing::TempHome home;
    const fs::path ipsw = home.home() / "a.ipsw";
    // The supported flags run true, true, false, so the right choice is the middle entry. Taking
    // the first supported one would give Mac13,1, and taking the last regardless of support would
    // give Mac15,9.
    std::ofstream(ipsw) << MacOSRestoreImage::document(
        "24A335", {{{MacHardwareModel::make("Mac13,1"), 2, 1ull << 32}, true},
                   {{MacHardwareModel::make("Mac14,2"), 4, 1ull << 33}, true},
                   {{MacHardwareModel::make("Mac15,9"), 8, 1ull << 34}, false}});
    std::shared_ptr<MacOSRestoreImage> image;
    std::optional<platform::Error> error;
    bool done = false;
    MacOSRestoreImage::load(ipsw, [&](std::shared_ptr<MacOSRestoreImage> loaded, std::optional<platform::Error> e) {
        EXPECT_TRUE(dispatch::isMainQueue());
        image = loaded, error = e, done = true;
    });
    // The completion is delivered on the main queue, which this thread has to run itself; blocking
    // here without pumping the loop would keep it from ever arriving.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return done; }, 5s));
    ASSERT_TRUE(image) << error->localizedDescription();
    EXPECT_EQ(image->buildVersion(), "24A335");
    const auto best = image->mostFeaturefulSupportedConfiguration();
    ASSERT_TRUE(best);
    EXPECT_EQ(best->hardwareModel.model(), "Mac14,2");
    EXPECT_EQ(best->minimumSupportedCPUCount, 4);
    // 1 << 33 is 8589934592, too large for 32 bits, so this also shows that the size passes
    // through the JSON at full width.
    EXPECT_EQ(best->minimumSupportedMemorySize, 1ull << 33);

    std::ofstream(ipsw, std::ios::trunc) << MacOSRestoreImage::document(
        "24A335", {{{MacHardwareModel::make("Mac15,9"), 8, 1ull << 34}, false}});
    EXPECT_EQ(MacOSRestoreImage::loadNow(ipsw)->mostFeaturefulSupportedConfiguration(), std::nullopt);
    // One text isn't JSON at all, the other is valid JSON of a foreign format. Both must end in
    // the same error, which names the file without its folder.
    for (const std::string& text : {std::string("PK\x03\x04 zip"), std::string("{\"format\": \"other\"}")}) {
        std::ofstream(ipsw, std::ios::trunc) << text;
        try {
            MacOSRestoreImage::loadNow(ipsw);
            ADD_FAILURE();
        } catch (const platform::Error& failure) {
            EXPECT_EQ(failure.domain(), kVZErrorDomain);
            EXPECT_EQ(failure.localizedDescription(), "The restore image \"a.ipsw\" couldn't be read.");
        }
    }
    EXPECT_THROW(MacOSRestoreImage::loadNow(home.home() / "missing.ipsw"), platform::Error);
}

// Builds a machine that meets the image's needs: the same hardware model, 2 CPUs where 1 is
// required, and 1 GiB where 0 is. The home is declared first because the paths after it are
// initialised from it, and members are destroyed in reverse, so the machine goes before the folder
// holding its files.
struct InstallerFixture : ::testing::Test {
    corvane::testing::TempHome home;
    fs::path disk = home.home() / "disk.img", ipsw = home.home() / "a.ipsw";
    std::shared_ptr<VirtualMachine> machine;

    void SetUp() override {
        // 4096 zero bytes give the tests a known starting content, from which they can tell
        // whether an installation wrote to the disk.
        std::ofstream(disk, std::ios::binary) << std::string(4096, '\0');
        std::ofstream(ipsw) << MacOSRestoreImage::document("24A335", {{{MacHardwareModel::make("Mac14,2"), 1, 0}, true}});
        VirtualMachineConfiguration c;
        c.vmID = "installer-test";
        c.cpuCount = 2;
        c.memorySize = 1ull << 30;
        c.bootLoader = BootLoader{BootLoader::Kind::macOS, nullptr, {}, {}};
        const auto model = MacHardwareModel::make("Mac14,2");
        c.platform = PlatformConfiguration{
            std::nullopt, MacPlatformConfiguration{model, MacMachineIdentifier::make(),
                                                   MacAuxiliaryStorage::create(home.home() / "aux.bin", model)}};
        StorageDeviceConfiguration storage;
        storage.attachment = DiskImageStorageDeviceAttachment::fromFile(disk, false);
        c.storageDevices.push_back(storage);
        machine = VirtualMachine::make(std::move(c));
    }
    // The script outlives a test, so it is cleared here, lest a later installation in this process
    // follow it.
    void TearDown() override { installer_testing::setScript(std::nullopt); }

    // What the progress observer heard by the time the installation
    // completed; nothing may come after it.
    std::optional<platform::Error> install(MacOSInstaller& installer, std::vector<double>* seen) {
        // Guards the list of fractions, as the observer isn't assumed to run on the main thread.
        // The completion copies the list under the same lock, which fixes what had been heard at
        // that moment.
        std::mutex mutex;
        std::vector<double> heard;
        auto token = installer.progress()->observeFractionCompleted([&](double value) {
            std::lock_guard lock(mutex);
            heard.push_back(value);
        });
        bool done = false;
        std::optional<platform::Error> result;
        installer.install([&](std::optional<platform::Error> error) {
            EXPECT_TRUE(dispatch::isMainQueue());
            std::lock_guard lock(mutex);
            *seen = heard;
            result = error, done = true;
        });
        EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return done; }, 5s));
        // A condition that is never true keeps the loop running for the whole 20 ms, giving a
        // stray observation time to show up before the two lists are compared.
        dispatch::runMainLoopUntil([] { return false; }, 20ms);
        std::lock_guard lock(mutex);
        EXPECT_EQ(heard, *seen) << "an observation came after the completion";
        return result;
    }
};

// Three scripted fractions give two observations, since the repeated 0.4 is no change. The build
// named in the image document ends up in a line at the very start of the disk.
TEST_F(InstallerFixture, ReportsProgressAndWritesTheBuildOntoTheDisk) {
    installer_testing::setScript(installer_testing::Script{40ms, {0.4, 0.4, 1.2}, std::nullopt, 0});
    MacOSInstaller installer(machine, ipsw);
    std::vector<double> seen;
    EXPECT_EQ(install(installer, &seen), std::nullopt);
    EXPECT_EQ(seen, (std::vector<double>{0.4, 1.2}));  // changes only; above 1 as the platform reports it
    EXPECT_TRUE(platform::readFile(disk).starts_with("CVZMACOS 24A335\n"));
}

// The script lists three fractions but carries an error and the number 2: 0.3 and 0.6 are heard,
// 0.9 isn't, and the completion gets the error. The disk must still hold its 4096 zero bytes, so a
// failed run leaves no build line behind.
TEST_F(InstallerFixture, AnInjectedFailureEndsTheInstallationWithItsError) {
    installer_testing::setScript(
        installer_testing::Script{40ms, {0.3, 0.6, 0.9}, platform::Error("VZErrorDomain", 1, "Installation failed."), 2});
    MacOSInstaller installer(machine, ipsw);
    std::vector<double> seen;
    auto error = install(installer, &seen);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Installation failed.");
    EXPECT_EQ(seen, (std::vector<double>{0.3, 0.6}));
    EXPECT_EQ(platform::readFile(disk), std::string(4096, '\0'));
}

}  // namespace
}  // namespace corvane::vz
