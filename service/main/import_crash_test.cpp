// The built CorvaneService ended during an import: at each of its steps by
// the crash-point hook, and with SIGKILL while it copies a large disk. After
// each end the library holds no bundle with the old identity, the secrets or
// the machine identifier; the source of a copy is as it was, and the next
// start sweeps the copy's work folder away; the VM of a move is in the
// library once after the next start, with the identity the import gave it.
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "protocol/requests/corvane_request.h"
#include "service/library/export_import.h"
#include "service/main/test_support.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace main_testing;
using K = RequestKind;

// What ties a bundle to its VM and to this Mac.
const std::vector<std::string> kIdentityEntries{"machineId.bin", ".secrets", "seed.iso", "provisioning.json",
                                                "ssh_host_ed25519_key", "ssh_host_ed25519_key.pub", "state.vzsave"};

class ImportCrashTest : public ::testing::Test {
protected:
    ImportCrashTest() {
        VMConfig config;
        config.id = UUID::random();
        config.name = "big";
        config.os = OSKind::linux;
        id_ = config.id;
        source_ = home_.home() / "Downloads" / "big.corvane";
        fs::create_directories(source_ / ".secrets");
        platform::writeFileAtomically(source_ / "config.json", writeVMConfigJSON(config));
        for (const auto& entry : kIdentityEntries)
            if (entry != ".secrets") std::ofstream(source_ / entry) << "belongs to the original";
        std::ofstream(source_ / ".secrets/token") << "guest-token";
        std::ofstream(source_ / "disk.img") << "boot disk";
        sourceConfig_ = platform::readFile(source_ / "config.json");
        root_ = StorageLocationStore::defaultLocationURL();
        fs::create_directories(root_);
    }
    ~ImportCrashTest() override { setCrashPoint(std::nullopt); }

    void setCrashPoint(const std::optional<std::string>& point) const {
        main_testing::setCrashPoint(home_.systemRoot(), point);
    }
    void makeDiskLarge() const { writeLargeFile(source_ / "disk.img", 768); }
    CorvaneRequest importRequest(bool move) const {
        return CorvaneRequest::make<K::importVM>({source_.string(), std::nullopt, move});
    }

    // No bundle of the library carries the old identity or what belongs to it.
    void expectNoOldIdentityInLibrary(const std::string& when) const {
        for (const VMItem& item : scanLibrary(StorageLocationStore::rootURLs()).items) {
            EXPECT_NE(item.config.id, id_) << when;
            for (const auto& entry : kIdentityEntries)
                EXPECT_FALSE(platform::itemExists(item.bundleURL / entry)) << when << ": " << entry;
        }
        for (const auto& issue : scanLibrary(StorageLocationStore::rootURLs()).issues)
            ADD_FAILURE() << when << ": " << issue.bundlePath << ": " << issue.reason;
    }
    std::size_t libraryBundles() const { return scanLibrary(StorageLocationStore::rootURLs()).items.size(); }
    bool sourceAsItWas() const {
        return platform::tryReadFile(source_ / "config.json") == sourceConfig_ &&
               fs::exists(source_ / ".secrets/token") && fs::exists(source_ / "machineId.bin");
    }
    // Folders beside the library's bundles that aren't bundles.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_))
            if (entry.path().extension() != ".corvane") names.push_back(entry.path().filename().string());
        return names;
    }
    // Once the service answers: the socket a killed one left doesn't count.
    void awaitServing() const { main_testing::awaitServing(driver_); }
    // Starts the service once more, so its start-up sweep runs, and ends it.
    void restart() const {
        ServingProcess again;
        awaitServing();
    }

    testing::TempHome home_;
    DriverTree driver_;
    UUID id_;
    fs::path source_;
    fs::path root_;
    std::string sourceConfig_;
};

TEST_F(ImportCrashTest, ACopyEndedAtAnyStepLeavesNoBundleWithTheOldIdentityAndTheSourceAsItWas) {
    const std::vector<std::string> points{"import copy", "import identity", "import snapshots",
                                          "import config", "import enter"};
    std::size_t entered = 0;
    for (const std::string& point : points) {
        setCrashPoint(point);
        {
            ServingProcess service;
            awaitServing();
            const platform::ProcessResult result = driver_.send(importRequest(false));
            EXPECT_EQ(result.exitStatus, 2) << point << ": " << result.standardOutput << result.standardError;
        }
        expectNoOldIdentityInLibrary(point);
        EXPECT_TRUE(sourceAsItWas()) << point;
        if (point == "import enter") ++entered;
        EXPECT_EQ(libraryBundles(), entered) << point;

        setCrashPoint(std::nullopt);
        restart();
        EXPECT_TRUE(leftovers().empty()) << point << ": " << (leftovers().empty() ? "" : leftovers()[0]);
        expectNoOldIdentityInLibrary(point + " after the restart");
        EXPECT_EQ(libraryBundles(), entered) << point;
    }

    // Without a crash point the import goes through.
    ServingProcess service;
    awaitServing();
    const platform::ProcessResult result = driver_.send(importRequest(false));
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    EXPECT_EQ(parseJSON(result.standardOutput)["result"]["state"], "imported");
    expectNoOldIdentityInLibrary("a finished import");
    EXPECT_EQ(libraryBundles(), entered + 1);
}

// A move takes the user's only copy away from its source at its first step,
// so a crash after that must not hide it: the next start brings it into the
// library with the identity the import gave it, and says so in the log.
TEST_F(ImportCrashTest, AMoveEndedAtAnyStepLeavesTheVMListedOnceWithItsNewIdentity) {
    const fs::path prepared = root_ / (std::string("big.corvane") + kImportMoveSuffix);
    for (const std::string point : {"import copy", "import config", "import enter"}) {
        setCrashPoint(point);
        {
            ServingProcess service;
            awaitServing();
            EXPECT_EQ(driver_.send(importRequest(true)).exitStatus, 2) << point;
        }
        EXPECT_FALSE(fs::exists(source_)) << point << ": a move takes the bundle away at its first step";
        // The identity the import chose before the crash, wherever it stands now.
        std::optional<std::string> chosen;
        if (point == "import enter") {
            ASSERT_EQ(libraryBundles(), 1u) << point;
            chosen = scanLibrary(StorageLocationStore::rootURLs()).items[0].config.id.string();
        } else {
            const auto journal = platform::tryReadFile(prepared.string() + ".json");
            ASSERT_TRUE(journal) << point;
            const Json entry = parseJSON(*journal);
            chosen = parseJSON(entry["configuration"].get<std::string>())["id"].get<std::string>();
            EXPECT_NE(*chosen, id_.string()) << point;
        }

        setCrashPoint(std::nullopt);
        const auto linesStartingWith = [](const std::string& start) {
            const auto messages = serviceLogMessages();
            return std::count_if(messages.begin(), messages.end(),
                                 [&](const std::string& message) { return message.starts_with(start); });
        };
        const std::string finished =
            "Finished the import of \"big\" that an earlier run left unfinished; the VM is in the library at ";
        const auto finishedBefore = linesStartingWith(finished);
        const auto housekeepingBefore = linesStartingWith("Startup housekeeping finished.");
        {
            ServingProcess again;
            awaitServing();
            EXPECT_TRUE(waitUntil(
                [&] { return linesStartingWith("Startup housekeeping finished.") == housekeepingBefore + 1; }, 60s));
            EXPECT_EQ(linesStartingWith(finished), finishedBefore + (point != "import enter" ? 1 : 0)) << point;
        }
        expectNoOldIdentityInLibrary(point);
        const auto items = scanLibrary(StorageLocationStore::rootURLs()).items;
        ASSERT_EQ(items.size(), 1u) << point;
        EXPECT_EQ(items[0].config.id.string(), *chosen) << point << ": the new identity is kept";
        EXPECT_EQ(items[0].bundleURL, root_ / "big.corvane") << point;
        EXPECT_EQ(platform::tryReadFile(items[0].bundleURL / "disk.img"), "boot disk") << point;
        EXPECT_FALSE(fs::exists(source_)) << point;
        EXPECT_TRUE(leftovers().empty()) << point << ": " << (leftovers().empty() ? "" : leftovers()[0]);

        // Ready for the next round: the bundle back at its source.
        fs::remove_all(items[0].bundleURL);
        fs::create_directories(source_ / ".secrets");
        platform::writeFileAtomically(source_ / "config.json", sourceConfig_);
        for (const auto& entry : kIdentityEntries)
            if (entry != ".secrets") std::ofstream(source_ / entry) << "belongs to the original";
        std::ofstream(source_ / ".secrets/token") << "guest-token";
        std::ofstream(source_ / "disk.img") << "boot disk";
    }
}

TEST_F(ImportCrashTest, AServiceKilledWhileItCopiesALargeDiskLeavesNothingInTheLibrary) {
    makeDiskLarge();
    const int watcher = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watcher, 0);
    {
        ServingProcess service;
        awaitServing();
        auto importing = std::async(std::launch::async, [&] { return driver_.send(importRequest(false)); });
        ASSERT_TRUE(awaitCreated(watcher, root_, "big.corvane.tmp"));
        ASSERT_TRUE(awaitCreated(watcher, root_ / "big.corvane.tmp", "disk.img"));
        service.signal(SIGSTOP);
        EXPECT_FALSE(fs::exists(root_ / "big.corvane"));
        service.kill();
        EXPECT_EQ(importing.get().exitStatus, 2);
    }
    ::close(watcher);
    EXPECT_EQ(libraryBundles(), 0u);
    expectNoOldIdentityInLibrary("killed while copying");
    EXPECT_TRUE(sourceAsItWas());

    restart();
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(libraryBundles(), 0u);
    EXPECT_EQ(fs::file_size(source_ / "disk.img"), 768u << 20);
}

}  // namespace
}  // namespace corvane::service
