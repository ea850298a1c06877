// The built CorvaneService moving VMs between storage locations: ended with
// SIGKILL while it copies a large bundle, and at every step of the move's
// file work; after the next start exactly one bundle holds the VM, whole.
// And a warm move of a VM that the real runner runs: suspended, copied and
// resumed at the new place.
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "protocol/requests/corvane_request.h"
#include "service/core/library_scan.h"
#include "service/core/runner_client.h"
#include "service/core/runner_registry.h"
#include "service/main/test_support.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace main_testing;
using K = RequestKind;

class MigrateCrashTest : public ::testing::Test {
protected:
    MigrateCrashTest() {
        config_.id = UUID::random();
        config_.name = "big";
        config_.cpuCount = 2;
        config_.memoryMB = 512;
        config_.macAddress = "02:00:00:00:00:2A";
        bundle_ = StorageLocationStore::defaultLocationURL() / "big.corvane";
        fast_ = addStorageLocation("Fast", home_.home() / "Fast");
    }

    // The bundle with a disk of `megabytes` MiB whose blocks all hold data,
    // a few of them different so that a torn copy would show.
    void writeBundle(int megabytes) {
        fs::remove_all(bundle_);
        fs::create_directories(bundle_);
        platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
        FILE* file = std::fopen((bundle_ / "disk.img").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::string block(1 << 20, '\x5a');
        for (int i = 0; i < megabytes; ++i) {
            block[0] = static_cast<char>(i);
            ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), file), block.size());
        }
        std::fclose(file);
        diskSize_ = fs::file_size(bundle_ / "disk.img");
    }
    // Whether the disk holds exactly what writeBundle wrote.
    bool diskIsWhole(const fs::path& disk) const {
        if (fs::file_size(disk) != diskSize_) return false;
        FILE* stream = std::fopen(disk.c_str(), "rb");
        if (!stream) return false;
        std::string expected(1 << 20, '\x5a'), read(1 << 20, '\0');
        bool whole = true;
        for (std::uintmax_t i = 0; whole && i < diskSize_ >> 20; ++i) {
            expected[0] = static_cast<char>(i);
            whole = std::fread(read.data(), 1, read.size(), stream) == read.size() && read == expected;
        }
        std::fclose(stream);
        return whole;
    }
    // Waits until the service started last answers and has finished its
    // start-up housekeeping, the sweep among it. (The killed one's socket
    // file may still be there.)
    bool awaitServing() const {
        return waitUntil([&] { return driver_.send(CorvaneRequest::make<K::list>({}), 5).exitStatus == 0; }, 60s) &&
               waitUntil(startupHousekeepingFinished, 60s);
    }

    // Every bundle of the library that holds the VM's id, and any bundle-
    // like folder in its two locations.
    std::vector<fs::path> holders() const {
        std::vector<fs::path> found;
        for (const fs::path& folder : {bundle_.parent_path(), fast_.url})
            for (const auto& entry : fs::directory_iterator(folder)) {
                const auto text = platform::tryReadFile(entry.path() / "config.json");
                if (text && parseJSON(*text).value("id", "") == config_.id.string()) found.push_back(entry.path());
            }
        return found;
    }
    std::vector<std::string> fastEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fast_.url)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The one holder is whole, and the library sees it once.
    void expectOneWholeBundleAt(const fs::path& bundle) {
        const auto found = holders();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0], bundle);
        EXPECT_TRUE(diskIsWhole(bundle / "disk.img"));
        EXPECT_FALSE(fs::exists(bundle / ".moved-to"));
        int seen = 0;
        const LibraryScanResult scan = scanLibrary(StorageLocationStore::rootURLs());
        for (const auto& item : scan.items) seen += item.config.id == config_.id;
        EXPECT_EQ(seen, 1);
    }
    platform::ProcessResult migrate(bool warm = false) const {
        return driver_.send(CorvaneRequest::make<K::migrateVM>({"big", fast_.id.string(), warm}));
    }

    testing::TempHome home_;
    DriverTree driver_;
    VMConfig config_;
    fs::path bundle_;
    StorageLocation fast_;
    std::uintmax_t diskSize_ = 0;
};

TEST_F(MigrateCrashTest, AServiceKilledWhileItCopiesLeavesTheOldBundleAloneAndTheNextStartClearsTheCopy) {
    writeBundle(768);
    const int watcher = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watcher, 0);
    {
        ServingProcess service;
        ASSERT_TRUE(awaitServing());
        auto moving = std::async(std::launch::async, [&] { return migrate(); });
        ASSERT_TRUE(awaitCreated(watcher, fast_.url, "big.corvane.tmp"));
        ASSERT_TRUE(awaitCreated(watcher, fast_.url / "big.corvane.tmp", "disk.img"));
        service.signal(SIGSTOP);
        EXPECT_LT(fs::file_size(fast_.url / "big.corvane.tmp/disk.img"), diskSize_) << "caught while it copies";
        service.kill();
        EXPECT_EQ(moving.get().exitStatus, 2);
    }
    ::close(watcher);
    EXPECT_EQ(fastEntries(), (std::vector<std::string>{"big.corvane.tmp"})) << "the killed move's leftover";

    ServingProcess restarted;
    ASSERT_TRUE(awaitServing());
    EXPECT_TRUE(fastEntries().empty()) << "the start removed the work folder";
    expectOneWholeBundleAt(bundle_);

    // The next move goes through.
    const platform::ProcessResult moved = migrate();
    ASSERT_EQ(moved.exitStatus, 0) << moved.standardOutput << moved.standardError;
    EXPECT_EQ(parseJSON(moved.standardOutput)["result"]["bundlePath"], (fast_.url / "big.corvane").string());
    expectOneWholeBundleAt(fast_.url / "big.corvane");
}

TEST_F(MigrateCrashTest, AServiceEndedAtAnyStepOfTheMoveLeavesOneBundleOfTheVMOnceItStartsAgain) {
    const fs::path crashPoint = home_.systemRoot() / "var/db/corvane-crash-point.json";
    fs::create_directories(crashPoint.parent_path());
    const auto settledLines = [] {
        const auto messages = serviceLogMessages();
        return static_cast<std::size_t>(std::count(
            messages.begin(), messages.end(), "Moved 1 VM bundle(s) that an interrupted move left behind to the Trash."));
    };
    struct Point {
        std::string step;
        bool endsMoved;  // the VM is in the destination afterwards
    };
    for (const Point& point : {Point{"copy", false}, Point{"mark", false}, Point{"rename", false},
                               Point{"trash", true}, Point{"finish", true}}) {
        SCOPED_TRACE(point.step);
        fs::remove_all(fast_.url);
        fs::create_directories(fast_.url);
        writeBundle(8);
        platform::writeFileAtomically(crashPoint, "{\"point\": \"move " + point.step + "\"}");
        {
            ServingProcess service;
            ASSERT_TRUE(awaitServing());
            EXPECT_EQ(migrate().exitStatus, 2) << "the service ended in the middle of the move";
            service.kill();
        }
        fs::remove(crashPoint);

        const std::size_t settledBefore = settledLines();
        ServingProcess restarted;
        ASSERT_TRUE(awaitServing());
        expectOneWholeBundleAt(point.endsMoved ? fast_.url / "big.corvane" : bundle_);
        const auto entries = fastEntries();
        EXPECT_EQ(entries, point.endsMoved ? std::vector<std::string>{"big.corvane"} : std::vector<std::string>{});
        // Ended between the rename and the Trash: the start sends the old bundle there.
        EXPECT_EQ(settledLines(), settledBefore + (point.step == "trash" ? 1 : 0));
    }
}

TEST_F(MigrateCrashTest, AWarmMoveSuspendsTheRunningVMAndResumesItAtTheNewPlace) {
    fs::create_directories(bundle_);
    platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
    platform::writeFileAtomically(bundle_ / "disk.img", std::string(4096, '\0'));
    ServingProcess service;
    ASSERT_TRUE(awaitServing());
    const platform::ProcessResult started = driver_.send(CorvaneRequest::make<K::start>({"big", true, false}));
    ASSERT_EQ(started.exitStatus, 0) << started.standardOutput << started.standardError;
    const auto before = RunnerRegistry().record(config_.id.string());
    ASSERT_TRUE(before);

    // With the screen locked the move is refused before anything happens.
    const fs::path console = home_.systemRoot() / "var/db/corvane-console.json";
    fs::create_directories(console.parent_path());
    platform::writeFileAtomically(console, R"({"state": "locked"})");
    const platform::ProcessResult locked = migrate(true);
    EXPECT_EQ(locked.exitStatus, 1);
    EXPECT_EQ(parseJSON(locked.standardOutput).value("error", ""),
              "This Mac's screen is locked, and a warm move ends by restoring the VM's session, which macOS only "
              "allows while you're logged in at the Mac and it's unlocked. Unlock it and try again, or stop the VM "
              "and move it cold.");
    EXPECT_EQ(RunnerRegistry().record(config_.id.string())->pid, before->pid);
    fs::remove(console);

    const platform::ProcessResult moved = migrate(true);
    ASSERT_EQ(moved.exitStatus, 0) << moved.standardOutput << moved.standardError;
    const fs::path bundle = fast_.url / "big.corvane";
    EXPECT_EQ(parseJSON(moved.standardOutput)["result"]["bundlePath"], bundle.string());
    EXPECT_FALSE(fs::exists(bundle_));
    EXPECT_TRUE(fs::exists(home_.home() / ".local/share/Trash/files/big.corvane/config.json"));

    // A new runner serves the VM from its new bundle.
    const auto after = RunnerRegistry().record(config_.id.string());
    ASSERT_TRUE(after);
    EXPECT_NE(after->pid, before->pid);
    const platform::ProcessResult shown = driver_.send(CorvaneRequest::make<K::show>({"big"}));
    ASSERT_EQ(shown.exitStatus, 0) << shown.standardOutput;
    const Json summary = parseJSON(shown.standardOutput)["result"];
    EXPECT_EQ(summary.value("bundlePath", ""), bundle.string()) << summary.dump();
    EXPECT_EQ(summary.value("state", ""), "running") << summary.dump();

    const platform::ProcessResult off = driver_.send(CorvaneRequest::make<K::powerOff>({"big"}));
    EXPECT_EQ(off.exitStatus, 0) << off.standardOutput;
    EXPECT_TRUE(waitUntil([&] { return !RunnerRegistry().record(config_.id.string()); }, 30s));
}

}  // namespace
}  // namespace corvane::service
