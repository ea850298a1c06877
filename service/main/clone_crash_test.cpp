// The built CorvaneService driven through its control socket to copy, fork
// and flatten VMs, and ended during each of them: at each step by the
// crash-point hook, and with SIGKILL while it copies a large disk. After the
// next start the library is whole: no half copy, no clone whose base its
// source still writes, a layered disk or a flat one but never a flattened
// disk.asif under a configuration naming layers, none of the flatten's
// temporary files, and no record left running.
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <set>

#include "base/json_coding.h"
#include "models/disks/disk_image_service.h"
#include "models/storage/storage_location_store.h"
#include "platform/diskimages/disk_image.h"
#include "platform/foundation/files.h"
#include "protocol/requests/corvane_request.h"
#include "service/main/test_support.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace main_testing;
using K = RequestKind;

constexpr std::uint64_t kMiB = 1ull << 20;

// The error code overload keeps a missing or unreadable folder from throwing; it then gives an
// empty set.
std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
    return names;
}

// Runs the service as a separate process, because a crash point or a signal has to end it without
// ending the test. Each round sends a request to a service that dies, restarts it for the repairs,
// and then reads the library straight from disk.
class CloneCrashTest : public ::testing::Test {
protected:
    CloneCrashTest() {
        root_ = StorageLocationStore::defaultLocationURL();
        fs::create_directories(root_);
    }
    // Clears the crash point even when a test leaves early, so that no later service start meets
    // it.
    ~CloneCrashTest() override { setCrashPoint(std::nullopt); }

    // A stopped Linux VM with an ASIF boot disk holding a little data.
    fs::path putVM(const std::string& name) {
        VMConfig config;
        config.id = UUID::random();
        config.name = name;
        config.os = OSKind::linux;
        config.diskFormat = DiskFormat::asif;
        config.diskSizeGB = 1;
        const fs::path bundle = root_ / config.bundleName();
        fs::create_directories(bundle);
        platform::writeFileAtomically(bundle / "config.json", writeVMConfigJSON(config));
        DiskImageService::createImage(bundle / "disk.asif", 64 * kMiB, DiskFormat::asif);
        const std::string data(4096, 'd');
        // Writes 4096 bytes at offset 1 MiB, so the image is not empty and a flatten has content
        // to carry over.
        platform::DiskImage::open(bundle / "disk.asif", platform::DiskImageAccess::readWrite)
            ->write(kMiB, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
        return bundle;
    }

    void setCrashPoint(const std::optional<std::string>& point) const {
        main_testing::setCrashPoint(home_.systemRoot(), point);
    }
    void awaitServing() const { main_testing::awaitServing(driver_); }
    // Sends one request to a fresh service that the crash point ends.
    void sendToCrashingService(const std::string& point, const CorvaneRequest& request) {
        // The point is set before the service starts and cleared only after the inner scope has
        // ended that process, so the next start runs without it.
        setCrashPoint(point);
        {
            ServingProcess service;
            awaitServing();
            const platform::ProcessResult result = driver_.send(request);
            // Status 2 is what the driver returns when the service goes away before answering. An
            // answered request gives 0, so this also fails if the crash point was never reached.
            EXPECT_EQ(result.exitStatus, 2) << point << ": " << result.standardOutput << result.standardError;
        }
        setCrashPoint(std::nullopt);
    }
    // The log gathers messages from several service runs within a test, so callers compare counts
    // instead of looking for the line.
    static std::size_t housekeepingRuns() {
        const auto messages = serviceLogMessages();
        return std::count(messages.begin(), messages.end(), std::string("Startup housekeeping finished."));
    }
    // Starts the service once more, so its start-up repairs and the recovery
    // of its records run, and ends it once they have.
    void restart() const {
        // Taken before the start; read any later, the count could already include the run being
        // waited for. With one earlier run it is 1, and the wait ends at 2.
        const std::size_t before = housekeepingRuns();
        ServingProcess again;
        awaitServing();
        // Accepting requests doesn't mean the housekeeping is done, and leaving this scope ends
        // the service, so the wait keeps the repairs from being cut short.
        EXPECT_TRUE(waitUntil([&] { return housekeepingRuns() > before; }, 30s));
    }
    Json send(const CorvaneRequest& request) const {
        const platform::ProcessResult result = driver_.send(request);
        EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
        return parseJSON(result.standardOutput)["result"];
    }
    // Scans in the test's own process, so it also works while no service runs, before the start-up
    // repairs.
    std::vector<VMItem> library() const { return scanLibrary(StorageLocationStore::rootURLs()).items; }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        // extension() is only the last suffix: "copy.corvane.tmp" gives ".tmp" and is listed,
        // while a full "copy.corvane" is not. Tests therefore check the library's size as well.
        for (const auto& entry : fs::directory_iterator(root_))
            if (entry.path().extension() != ".corvane") names.push_back(entry.path().filename().string());
        return names;
    }
    void expectNoRecordRunning(const std::string& when) const {
        for (const auto& record : allOperationRecords())
            EXPECT_NE(record.state, DurableOperationState::running) << when << ": " << record.title;
    }
    // Every file a layered VM's configuration names is there, and its
    // bundle holds no overlay nobody names; a flat VM has its disk.asif.
    void expectWholeDisks(const std::string& when) const {
        const auto items = library();
        // Collects the files named by the whole library first. A base may lie in another VM's
        // bundle, so whether a file is unused can only be judged once each configuration has been
        // read.
        std::set<std::string> named;
        for (const auto& item : items) {
            if (!item.config.bootDiskLayers) {
                EXPECT_TRUE(fs::exists(item.bundleURL / "disk.asif")) << when << ": " << item.config.name;
                continue;
            }
            named.insert((item.bundleURL / item.config.bootDiskLayers->overlayFileName).string());
            EXPECT_TRUE(fs::exists(item.bundleURL / item.config.bootDiskLayers->overlayFileName)) << when;
            for (const auto& base : item.config.bootDiskLayers->bases) {
                // A base without a vmID belongs to the VM whose stack names it; otherwise the
                // owner is looked up by id.
                const auto owner = std::find_if(items.begin(), items.end(), [&](const VMItem& other) {
                    return base.vmID ? other.config.id == *base.vmID : other.config.id == item.config.id;
                });
                // Returns from this helper before the owner is dereferenced; the calling test goes
                // on.
                ASSERT_NE(owner, items.end()) << when;
                named.insert((owner->bundleURL / base.fileName).string());
                EXPECT_TRUE(fs::exists(owner->bundleURL / base.fileName)) << when << ": " << base.fileName;
            }
        }
        for (const auto& item : items)
            for (const auto& file : filesIn(item.bundleURL)) {
                EXPECT_FALSE(file.starts_with(".flat-") || file.starts_with(".flattening-") ||
                             file == ".disk-before-flatten.asif")
                    << when << ": " << file;
                // Next to layers, disk.asif is legitimate only as a base that some stack names. An
                // unnamed one is a flattened disk whose configuration was never switched over.
                if (file.starts_with("overlay-") || (file == "disk.asif" && item.config.bootDiskLayers)) {
                    EXPECT_TRUE(named.contains((item.bundleURL / file).string())) << when << ": " << file;
                }
            }
    }

    testing::TempHome home_;
    DriverTree driver_;
    fs::path root_;
};

TEST_F(CloneCrashTest, AFullCloneEndedAtAnyStepLeavesNothingInTheLibrary) {
    const fs::path source = putVM("base");
    // Kept as text, so the later comparison also catches a rewrite of the source's configuration
    // that changes no value.
    const std::string config = platform::readFile(source / "config.json");
    for (const std::string point : {"clone copied", "clone configured"}) {
        sendToCrashingService(point, CorvaneRequest::make<K::cloneVM>({"base", "copy", std::nullopt, std::nullopt,
                                                                        std::nullopt}));
        // Checked before the restart: an unfinished copy must not count as a VM even while its
        // files are still there.
        EXPECT_EQ(library().size(), 1u) << point;
        restart();
        EXPECT_TRUE(leftovers().empty()) << point;
        EXPECT_EQ(library().size(), 1u) << point;
        EXPECT_EQ(platform::readFile(source / "config.json"), config) << point;
        expectNoRecordRunning(point);
    }
    // Uses the name "copy" once more, which shows that the interrupted attempts left nothing
    // behind that blocks it.
    ServingProcess service;
    awaitServing();
    const Json reply =
        send(CorvaneRequest::make<K::cloneVM>({"base", "copy", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(reply["state"], "cloned");
    EXPECT_EQ(library().size(), 2u);
}

TEST_F(CloneCrashTest, AForkEndedAtAnyStepLeavesNoCloneAndTheSourceWhole) {
    const fs::path source = putVM("base");
    for (const std::string point : {"fork source overlay", "fork clone built", "fork source moved"}) {
        // The source has run since any earlier fork, so each fork seals.
        Json document = parseJSON(platform::readFile(source / "config.json"));
        // In the first round the source still has a flat disk and no such key. Indexing would then
        // insert a null, and erasing from a null throws.
        if (document.contains("bootDiskLayers")) document["bootDiskLayers"].erase("overlayUntouched");
        platform::writeFileAtomically(source / "config.json", writeJSON(document));
        sendToCrashingService(point, CorvaneRequest::make<K::linkedCloneVM>({"base", "fork", std::nullopt}));
        restart();
        EXPECT_TRUE(leftovers().empty()) << point;
        // The clone must be gone at each point, even "fork source moved", while the source may
        // stay layered; expectWholeDisks accepts either form of its disk.
        EXPECT_EQ(library().size(), 1u) << point;
        expectWholeDisks(point);
    }
    ServingProcess service;
    awaitServing();
    const Json reply = send(CorvaneRequest::make<K::linkedCloneVM>({"base", "fork", std::nullopt}));
    EXPECT_EQ(reply["state"], "linkedCloned");
    EXPECT_FALSE(reply.contains("warnings"));
    EXPECT_EQ(library().size(), 2u);
    expectWholeDisks("a finished fork");
}

TEST_F(CloneCrashTest, AFlattenEndedAtAnyStepLeavesTheLayeredDiskOrTheFlatOne) {
    const fs::path source = putVM("base");
    const std::string diskBefore = platform::readFile(source / "disk.asif");
    for (const std::string point : {"flatten copied", "flatten replaced", "flatten configured"}) {
        SCOPED_TRACE(point);
        // A fork whose clone is gone again: the source owns disk.asif and
        // writes an overlay above it, so its flatten replaces disk.asif.
        {
            // The inner scope ends this service before the configuration is edited and before the
            // crash point is set for the next start.
            ServingProcess service;
            awaitServing();
            const Json fork = send(CorvaneRequest::make<K::linkedCloneVM>({"base", "fork", std::nullopt}));
            fs::remove_all(fork["bundlePath"].get<std::string>());
        }
        // The source has written into its overlay since, so no collection
        // takes the layer back.
        Json document = parseJSON(platform::readFile(source / "config.json"));
        document["bootDiskLayers"].erase("overlayUntouched");
        platform::writeFileAtomically(source / "config.json", writeJSON(document));
        sendToCrashingService(point, CorvaneRequest::make<K::flattenDisk>({"base"}));
        restart();
        expectWholeDisks(point);
        expectNoRecordRunning(point);
        const VMConfig config = readVMConfigJSON(platform::readFile(source / "config.json"));
        // Both outcomes are valid, depending on how far the flatten got. With layers still named,
        // disk.asif is the base under the overlay and must be byte for byte what it was; a
        // finished flatten has replaced it.
        if (config.bootDiskLayers) {
            EXPECT_EQ(platform::readFile(source / "disk.asif"), diskBefore);
        }
        // The next round starts from a flat disk again.
        if (config.bootDiskLayers) {
            // Without this the next fork would add a layer to a source that is already layered,
            // and its flatten would start from a deeper stack.
            ServingProcess service;
            awaitServing();
            EXPECT_EQ(send(CorvaneRequest::make<K::flattenDisk>({"base"}))["state"], "flattened");
        }
        expectWholeDisks(point + ", flattened");
    }
}

TEST_F(CloneCrashTest, AClonesFlattenEndedAfterItsDiskWasPlacedLeavesItLayered) {
    putVM("base");
    std::string clone;
    {
        ServingProcess service;
        awaitServing();
        clone = send(CorvaneRequest::make<K::linkedCloneVM>({"base", "fork", std::nullopt}))["bundlePath"];
    }
    // Unlike the source, the clone owns no disk.asif before its flatten. Ended at this point, it
    // holds a flat disk that its configuration doesn't mention yet.
    sendToCrashingService("flatten replaced", CorvaneRequest::make<K::flattenDisk>({"fork"}));
    // Confirms that the crash came after the disk was placed; otherwise its absence after the
    // restart would prove nothing.
    EXPECT_TRUE(fs::exists(fs::path(clone) / "disk.asif"));
    restart();
    // The configuration decides: it still names the layers, so the start-up repair drops the new
    // disk and the clone keeps reading its stack.
    EXPECT_FALSE(fs::exists(fs::path(clone) / "disk.asif"));
    EXPECT_TRUE(readVMConfigJSON(platform::readFile(fs::path(clone) / "config.json")).bootDiskLayers);
    expectWholeDisks("the clone's flatten");
    expectNoRecordRunning("the clone's flatten");
}

TEST_F(CloneCrashTest, AServiceKilledWhileItCopiesALargeDiskLeavesNothingInTheLibrary) {
    VMConfig config;
    config.id = UUID::random();
    config.name = "big";
    config.os = OSKind::linux;
    const fs::path source = root_ / config.bundleName();
    fs::create_directories(source);
    platform::writeFileAtomically(source / "config.json", writeVMConfigJSON(config));
    // The file is large so that its copy is still under way when the signals arrive.
    writeLargeFile(source / "disk.img", 768);
    // Close-on-exec keeps the descriptor out of the service process started below, and
    // non-blocking reads return at once when no event is pending.
    const int watcher = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watcher, 0);
    {
        ServingProcess service;
        awaitServing();
        // The driver blocks until the service answers or dies, so it runs on its own thread while
        // this one watches the folders.
        auto cloning = std::async(std::launch::async, [&] {
            return driver_.send(CorvaneRequest::make<K::cloneVM>({"big", "copy", std::nullopt, std::nullopt,
                                                                  std::nullopt}));
        });
        // Waits first for the temporary bundle and then for the disk inside it, so the service is
        // stopped after the disk copy has begun.
        ASSERT_TRUE(awaitCreated(watcher, root_, "copy.corvane.tmp"));
        ASSERT_TRUE(awaitCreated(watcher, root_ / "copy.corvane.tmp", "disk.img"));
        // Freezes the service so it can't finish the copy between the check for the final bundle
        // and the kill. SIGKILL also ends a stopped process.
        service.signal(SIGSTOP);
        EXPECT_FALSE(fs::exists(root_ / "copy.corvane"));
        service.kill();
        EXPECT_EQ(cloning.get().exitStatus, 2);
    }
    ::close(watcher);
    // Before any repair, the temporary bundle may still be in the folder, but the scan must not
    // take it for a VM.
    EXPECT_EQ(library().size(), 1u);
    restart();
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(library().size(), 1u);
    expectNoRecordRunning("the killed clone");
}

}  // namespace
}  // namespace corvane::service
