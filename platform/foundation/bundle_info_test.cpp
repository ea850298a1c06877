// Finding the application bundle from any program of the installed tree.
#include "platform/foundation/bundle_info.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// The version keys of an information dictionary, so a test sees whose
// dictionary it got: "<short version> (<build>) <commit>".
std::string versionOf(const BundleInfoDictionary& info) {
    std::string text = infoText(info, "CFBundleShortVersionString").value_or("?") + " (" +
                       infoText(info, "CFBundleVersion").value_or("?") + ")";
    if (auto commit = infoText(info, "GitCommit")) text += " " + *commit;
    return text;
}

void writeFile(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

std::string infoPlist(const std::string& identifier, const std::string& extra = "") {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>)" +
           identifier + R"(</string>
)" + extra + R"(</dict>
</plist>
)";
}

const std::string kVersionKeys = R"(  <key>CFBundleShortVersionString</key><string>2.0</string>
  <key>CFBundleVersion</key><string>345</string>
  <key>GitCommit</key><string>abc1234</string>
  <key>LSMinimumSystemVersion</key><integer>27</integer>
)";

// A bundle-shaped install tree in a temporary folder:
//   Corvane.app/Contents/{Info.plist, MacOS/Corvane, Helpers/CorvaneService,
//   Helpers/CorvaneVMRunner.app/Contents/{Info.plist, MacOS/CorvaneVMRunner}}
class AppBundleTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(temp.path());
        app = root / "Applications" / "Corvane.app";
        writeFile(app / "Contents" / "Info.plist", infoPlist("com.halvorn.corvane", kVersionKeys));
        writeFile(app / "Contents" / "MacOS" / "Corvane", "#!/bin/sh\n", true);
        writeFile(app / "Contents" / "Helpers" / "CorvaneService", "#!/bin/sh\n", true);
        runner = app / "Contents" / "Helpers" / "CorvaneVMRunner.app";
        writeFile(runner / "Contents" / "Info.plist", infoPlist("com.halvorn.corvane.runner"));
        writeFile(runner / "Contents" / "MacOS" / "CorvaneVMRunner", "#!/bin/sh\n", true);
    }

    testing::TempDir temp;
    fs::path root, app, runner;
};

TEST_F(AppBundleTree, EveryProgramInsideFindsTheApplication) {
    for (const fs::path& executable :
         {app / "Contents" / "MacOS" / "Corvane", app / "Contents" / "Helpers" / "CorvaneService",
          runner / "Contents" / "MacOS" / "CorvaneVMRunner"}) {
        SCOPED_TRACE(executable.string());
        EXPECT_EQ(locateAppBundle(executable), app);
        const auto info = appBundleInfo(executable);
        ASSERT_TRUE(info);
        EXPECT_EQ(versionOf(*info), "2.0 (345) abc1234");
    }
}

TEST_F(AppBundleTree, AProgramStartedThroughASymlinkFindsTheBundleOfItsRealFile) {
    const fs::path bin = root / "usr" / "local" / "bin";
    fs::create_directories(bin);
    fs::create_symlink(app / "Contents" / "Helpers" / "CorvaneService", bin / "corvane-service");
    // A chain of links, the first one relative.
    fs::create_symlink("corvane-service", bin / "corvane");
    fs::create_symlink(runner / "Contents" / "MacOS" / "CorvaneVMRunner", bin / "runner");
    for (const char* name : {"corvane-service", "corvane", "runner"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(locateAppBundle(bin / name), app);
        ASSERT_TRUE(appBundleInfo(bin / name));
        EXPECT_EQ(versionOf(*appBundleInfo(bin / name)), "2.0 (345) abc1234");
    }
    // A link to the application bundle's folder itself resolves the same way.
    fs::create_symlink(app, root / "Corvane-link.app");
    EXPECT_EQ(locateAppBundle(root / "Corvane-link.app" / "Contents" / "Helpers" / "CorvaneService"),
              app);
}

TEST_F(AppBundleTree, OnlyAnAppBundleWithTheApplicationsIdentifierCounts) {
    // Outside any bundle.
    writeFile(root / "bin" / "tool", "", true);
    EXPECT_FALSE(locateAppBundle(root / "bin" / "tool"));
    EXPECT_FALSE(appBundleInfo(root / "bin" / "tool"));
    // A ".app" of another identifier, and a folder named like the application
    // that is no ".app", are walked past.
    const fs::path other = root / "Other.app";
    writeFile(other / "Contents" / "Info.plist", infoPlist("com.example.other"));
    writeFile(other / "Contents" / "MacOS" / "Other", "", true);
    EXPECT_FALSE(locateAppBundle(other / "Contents" / "MacOS" / "Other"));
    const fs::path plain = root / "Corvane";
    writeFile(plain / "Contents" / "Info.plist", infoPlist("com.halvorn.corvane"));
    writeFile(plain / "Contents" / "MacOS" / "Corvane", "", true);
    EXPECT_FALSE(locateAppBundle(plain / "Contents" / "MacOS" / "Corvane"));
    // A program that does not exist can't be resolved.
    EXPECT_FALSE(locateAppBundle(root / "missing" / "tool"));
}

TEST_F(AppBundleTree, AnApplicationWithoutReadableInformationGivesNoBuild) {
    writeFile(app / "Contents" / "Info.plist", "<plist><dict><key>unclosed");
    EXPECT_FALSE(locateAppBundle(app / "Contents" / "Helpers" / "CorvaneService"));
    EXPECT_FALSE(appBundleInfo(app / "Contents" / "Helpers" / "CorvaneService"));
}

TEST_F(AppBundleTree, BinaryPropertyListsReadToo) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string("com.halvorn.corvane"));
    plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string("3.1"));
    plist_dict_set_item(dict, "CFBundleVersion", plist_new_string("7"));
    plist_dict_set_item(dict, "Data", plist_new_data("ab", 2));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    writeFile(app / "Contents" / "Info.plist", std::string(bytes, length));
    plist_to_bin_free(bytes);
    plist_free(dict);

    const auto info = appBundleInfo(app / "Contents" / "MacOS" / "Corvane");
    ASSERT_TRUE(info);
    EXPECT_EQ(versionOf(*info), "3.1 (7)");
    EXPECT_FALSE(infoText(*info, "Data"));  // data is no text
}

// A pool thread may still look up the program's bundle while the process
// exits (a helper task at the end of the application's run): the bundle it
// reads must still be there while the exit handlers run. Under the
// sanitizers a read of a destroyed bundle ends the child with an error
// report instead of its own exit status.
TEST(MainBundle, StaysReadableFromAnotherThreadWhileTheProcessExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            (void)Bundle::main();
            for (int n = 0; n < 4; ++n)
                std::thread([] {
                    for (;;) {
                        const auto path = Bundle::main().executablePath();
                        if (!path || path->empty()) std::_Exit(3);
                    }
                }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::platform
