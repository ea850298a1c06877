/*
 * Runs relocateInstallerCache in a temporary home and checks where the files end up and what the
 * service log says. The cases lay out files under the legacy and the default installer folder,
 * make the call, then compare both folders and the log lines with the cache's prefix. On one
 * volume the move is over when the call returns; across volumes a background copy finishes it, so
 * that case waits at the relocation gate before it looks. The last case checks the volume lookup
 * by itself.
 */
#include "service/images/installer_relocation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/foundation/file_metadata.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/testsupport/temp_home.h"
#include "service/images/testing/image_test_files.h"
#include "service/core/service_log_paths.h"
#include "service/images/installer_cache.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace image_testing;

class InstallerRelocationTest : public ::testing::Test {
protected:
    // The override is set through a static hook and would outlast the test that set it. Clearing
    // it here also covers a test that an ASSERT ends early.
    ~InstallerRelocationTest() override { platform::volume_identity_testing::setSeparateVolume(std::nullopt); }

    fs::path legacy() const { return legacyInstallerDirectory(); }
    fs::path target() const { return defaultInstallerDirectory(); }
    // The service log's messages that name the installer cache.
    std::vector<std::string> cacheLines() const {
        // Keeps the text from the prefix on, so whatever the log writes before it doesn't matter
        // to the comparisons. With no log file the stream doesn't open and the list stays empty.
        std::vector<std::string> lines;
        std::ifstream in(serviceLogsFolderURL() / "CorvaneService.log");
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("Installer cache: ");
            if (at != std::string::npos) lines.push_back(line.substr(at));
        }
        return lines;
    }

    testing::TempHome home_;
};

TEST_F(InstallerRelocationTest, NoLegacyFolderDoesNothing) {
    relocateInstallerCache();
    EXPECT_TRUE(cacheLines().empty());
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(InstallerRelocationTest, AFolderHoldingOnlyDSStoreGoesSilently) {
    // A folder with nothing but Finder's file counts as empty: it is removed, and no move is
    // logged.
    writeFile(legacy() / ".DS_Store", "x");
    relocateInstallerCache();
    EXPECT_FALSE(fs::exists(legacy()));
    EXPECT_TRUE(cacheLines().empty());
}

TEST_F(InstallerRelocationTest, ItemsAndPartialDownloadsMoveIntoTheNewFolderWhichIsMade) {
    writeFile(legacy() / "U_15.1_A_R.ipsw", "installer");
    writeFile(legacy() / "Downloads" / "U_15.2_B_R.ipsw.partial", "part");
    writeFile(legacy() / "Downloads" / "U_15.2_B_R.ipsw.partial.meta", "{}");
    // Must neither keep the legacy Downloads folder alive nor add to the count.
    writeFile(legacy() / "Downloads" / ".DS_Store", "x");
    // Already in the new folder, whole: the legacy copy goes uncounted.
    writeFile(target() / "Both.ipsw", "same");
    writeFile(legacy() / "Both.ipsw", "same");
    relocateInstallerCache();
    EXPECT_EQ(platform::tryReadFile(target() / "U_15.1_A_R.ipsw"), "installer");
    EXPECT_EQ(platform::tryReadFile(target() / "Downloads" / "U_15.2_B_R.ipsw.partial"), "part");
    EXPECT_TRUE(fs::exists(target() / "Downloads" / "U_15.2_B_R.ipsw.partial.meta"));
    EXPECT_EQ(platform::tryReadFile(target() / "Both.ipsw"), "same");
    EXPECT_FALSE(fs::exists(legacy()));
    // The three are the installer, the partial and its .meta file; Both.ipsw and .DS_Store don't
    // count.
    EXPECT_EQ(cacheLines(), (std::vector<std::string>{"Installer cache: moved 3 item(s) from " + legacy().string() +
                                                      " to " + target().string() + "."}));
}

TEST_F(InstallerRelocationTest, AShorterCopyAtTheDestinationIsReplaced) {
    // 3 bytes here against 19 in the legacy copy: a shorter file under the same name isn't taken
    // for the finished installer.
    writeFile(target() / "Big.ipsw", "cut");
    writeFile(legacy() / "Big.ipsw", "the whole installer");
    relocateInstallerCache();
    EXPECT_EQ(platform::tryReadFile(target() / "Big.ipsw"), "the whole installer");
    EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(InstallerRelocationTest, AnItemThatCantMoveStaysAndIsCounted) {
    writeFile(legacy() / "Good.ipsw", "g");
    writeFile(legacy() / "Downloads" / "Stuck.ipsw.partial", "s");
    // A file where the new Downloads folder would go: nothing can move into it.
    writeFile(target() / "Downloads", "in the way");
    relocateInstallerCache();
    EXPECT_TRUE(fs::exists(target() / "Good.ipsw"));
    EXPECT_TRUE(fs::exists(legacy() / "Downloads" / "Stuck.ipsw.partial"));
    const auto lines = cacheLines();
    // One line for the item that failed, then the summary. The size is asserted because both are
    // indexed below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("Installer cache: couldn't move Stuck.ipsw.partial to " +
                                     (target() / "Downloads").string() + ": "))
        << lines[0];
    EXPECT_EQ(lines[1], "Installer cache: moved 1 item(s) from " + legacy().string() + " to " + target().string() +
                            "; 1 stayed behind.");
}

TEST_F(InstallerRelocationTest, AcrossVolumesTheCopyRunsBehindTheGate) {
    writeFile(legacy() / "U_15.1_A_R.ipsw", std::string(1 << 20, 'v'));
    // Both folders lie in the same temporary home, so the override has to be in place before the
    // call for them to count as different volumes.
    platform::volume_identity_testing::setSeparateVolume(legacy());
    installerRelocationGate().enter();  // holds the background move's end until the test lets it go
    relocateInstallerCache();
    // Read while the test still holds the gate. Only the first line is compared, as the background
    // copy may add others.
    const auto first = cacheLines();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), "Installer cache: " + target().string() + " is on another volume; copying installers from " +
                                 legacy().string() + " in the background.");
    std::atomic<bool> waited = false;
    std::thread fetch([&] {
        installerRelocationGate().wait();
        waited = true;
    });
    installerRelocationGate().leave();
    // The join returns once wait() has, which is what makes it right to look at the folders below.
    fetch.join();
    EXPECT_TRUE(waited);
    // Once the gate is open the copy is whole under its own name, and no
    // hidden copy is left.
    EXPECT_EQ(fs::file_size(target() / "U_15.1_A_R.ipsw"), 1u << 20);
    for (const auto& entry : fs::directory_iterator(target()))
        EXPECT_NE(entry.path().filename().string().front(), '.');
    EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(InstallerRelocationTest, TheVolumeOfAMissingFolderIsItsNearestAncestors) {
    EXPECT_EQ(platform::volumeIdentifier(home_.home() / "not" / "there"), platform::volumeIdentifier(home_.home()));
    fs::create_directories(home_.home() / "elsewhere");
    platform::volume_identity_testing::setSeparateVolume(home_.home() / "elsewhere");
    // "x" doesn't exist, so the lookup goes up to "elsewhere", which the override puts on a volume
    // of its own.
    EXPECT_NE(platform::volumeIdentifier(home_.home() / "elsewhere" / "x"), platform::volumeIdentifier(home_.home()));
}

}  // namespace
}  // namespace corvane::service
