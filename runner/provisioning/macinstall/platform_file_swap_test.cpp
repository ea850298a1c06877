#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "runner/provisioning/macinstall/platform_file_swap.h"
#include "runner/runtime/vm_error.h"

namespace corvane::provisioning {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kNames = {"hardwareModel.bin", "machineId.bin", "aux.bin"};

struct SwapTest : ::testing::Test {
    testing::TempDir dir;
    fs::path bundle = dir.path() / "Mac.corvane";
    PlatformFileSwap swap{bundle, kNames};

    void SetUp() override { fs::create_directories(bundle); }
    void put(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    void oldSet() {
        for (const auto& name : kNames) put(bundle / name, "old " + name);
    }
    void staged() {
        for (const auto& name : kNames) put(bundle / ".install-new" / name, "new " + name);
    }
    // name → content of the platform files in the bundle, and the swap's entries.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& name : kNames)
            if (auto text = platform::tryReadFile(bundle / name)) out[name] = *text;
        return out;
    }
    std::map<std::string, std::string> old() const {
        std::map<std::string, std::string> out;
        for (const auto& name : kNames) out[name] = "old " + name;
        return out;
    }
    bool has(const char* entry) const { return fs::exists(bundle / entry); }
};

TEST_F(SwapTest, EveryInterruptedStateRecoversThePreviousFiles) {
    struct Case {
        const char* name;
        bool hadFiles;
        std::function<void(SwapTest&)> arrange;
    };
    const Case cases[] = {
        {"idle", true, [](SwapTest& t) { t.oldSet(); }},
        {"idle, never installed", false, [](SwapTest&) {}},
        {"staged", true, [](SwapTest& t) { t.oldSet(), t.staged(); }},
        {"setting aside: two set aside, no marker", true,
         [](SwapTest& t) {
             t.oldSet();
             t.staged();
             fs::create_directories(t.bundle / ".install-backup");
             for (int i = 0; i < 2; ++i) fs::rename(t.bundle / kNames[i], t.bundle / ".install-backup" / kNames[i]);
         }},
        {"swapping: marker, one new file in", true,
         [](SwapTest& t) {
             t.oldSet();
             t.staged();
             fs::create_directories(t.bundle / ".install-backup");
             for (const auto& name : kNames) fs::rename(t.bundle / name, t.bundle / ".install-backup" / name);
             t.put(t.bundle / ".install-backup" / ".set-aside", "");
             fs::rename(t.bundle / ".install-new" / kNames[0], t.bundle / kNames[0]);
         }},
        {"committed", true,
         [](SwapTest& t) {
             t.oldSet();
             t.staged();
             t.swap.commit();
         }},
        {"committed, never installed before", false,
         [](SwapTest& t) {
             t.staged();
             t.swap.commit();
         }},
        {"swapping, never installed before: marker, one new file in", false,
         [](SwapTest& t) {
             t.staged();
             t.put(t.bundle / ".install-backup" / ".set-aside", "");
             fs::rename(t.bundle / ".install-new" / kNames[1], t.bundle / kNames[1]);
         }},
    };
    const std::map<std::string, std::string> none;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bundle);
        fs::create_directories(bundle);
        c.arrange(*this);
        swap.restoreBackup();
        swap.discardStaging();
        EXPECT_EQ(files(), c.hadFiles ? old() : none);
        EXPECT_FALSE(has(".install-new"));
        EXPECT_FALSE(has(".install-backup"));
        // The next installation starts from a clean, empty staging folder.
        fs::remove_all(bundle);
        fs::create_directories(bundle);
        c.arrange(*this);
        swap.prepareStaging();
        EXPECT_EQ(files(), c.hadFiles ? old() : none);
        EXPECT_TRUE(fs::is_directory(bundle / ".install-new"));
        EXPECT_TRUE(fs::is_empty(bundle / ".install-new"));
        EXPECT_FALSE(has(".install-backup"));
    }
}

TEST_F(SwapTest, CommitSetsAsideThenMovesInAndRollsBackItsOwnFailure) {
    oldSet();
    staged();
    swap.commit();
    for (const auto& name : kNames) {
        EXPECT_EQ(platform::readFile(bundle / name), "new " + name);
        EXPECT_EQ(platform::readFile(bundle / ".install-backup" / name), "old " + name);
    }
    EXPECT_TRUE(has(".install-backup/.set-aside"));
    EXPECT_TRUE(fs::is_empty(bundle / ".install-new"));
    swap.removeInstallFolder("-backup");
    swap.discardStaging();
    EXPECT_FALSE(has(".install-backup"));
    EXPECT_FALSE(has(".install-new"));

    // A staged file missing: the commit fails and the previous files are back.
    fs::remove_all(bundle);
    oldSet();
    staged();
    fs::remove(bundle / ".install-new" / "aux.bin");
    EXPECT_THROW(swap.commit(), platform::Error);
    EXPECT_EQ(files(), old());
    EXPECT_FALSE(has(".install-backup"));
}

TEST_F(SwapTest, ABackupThatCantGoBackIsKeptAndRefusesTheNextInstall) {
    oldSet();
    staged();
    swap.commit();
    // Something in the way of moving "aux.bin" back.
    fs::remove(bundle / "aux.bin");
    put(bundle / "aux.bin" / "in-the-way", "x");
    swap.restoreBackup();
    EXPECT_TRUE(has(".install-backup/aux.bin"));
    EXPECT_EQ(platform::readFile(bundle / "hardwareModel.bin"), "old hardwareModel.bin");
    try {
        swap.prepareStaging();
        ADD_FAILURE();
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(runtime::VMErrorCode::invalidConfig));
        EXPECT_EQ(error.localizedDescription(),
                  "Invalid configuration: A previous install left this VM's platform files in " +
                      (bundle / ".install-backup").string() +
                      ", and they couldn't be put back. Move them back into the VM's bundle, or remove that folder, "
                      "and try again.");
    }
    EXPECT_TRUE(fs::is_directory(bundle / ".install-new"));  // nothing else changed
}

}  // namespace
}  // namespace corvane::provisioning
