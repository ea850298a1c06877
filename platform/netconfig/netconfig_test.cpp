/*
 * Checks the system configuration functions against files written below a temporary system root:
 * accounts and groups, the console user, folder permissions, and the interfaces and VLANs kept in
 * the state directory. A test that touches files creates its TempHome before it builds a path,
 * since those paths lie below that root. Several tests rewrite a file and ask again, so they also
 * pin that the answer follows the file as it is now. The walk's test changes real owners and
 * modes, and skips itself without root.
 */
#include "platform/netconfig/netconfig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/folders.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::netconfig {
namespace {

namespace fs = std::filesystem;

// Replaces the whole file, since an ofstream opened this way truncates; a second call for the same
// path leaves nothing of the first text.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(NetconfigUsers, AdministratorsComeFromTheRootsGroupFile) {
    testing::TempHome home;
    write(platform::systemPath("/etc/passwd"),
          "root:x:0:0::/root:/bin/sh\nada:x:501:20::/home/ada:/bin/sh\nbob:x:502:20::/home/bob:/bin/sh\n"
          "cy:x:503:27::/home/cy:/bin/sh\n");
    // The three groups separate the cases: ada (501) is listed in sudo, cy (503) has 27 as primary
    // group and is listed nowhere, and bob (502) is in wheel alone.
    write(platform::systemPath("/etc/group"), "staff:x:20:\nsudo:x:27:ada\nwheel:x:10:bob\n");
    EXPECT_TRUE(userIsAdministrator(0));
    EXPECT_TRUE(userIsAdministrator(501));   // listed in sudo
    EXPECT_TRUE(userIsAdministrator(503));   // sudo is the primary group
    EXPECT_FALSE(userIsAdministrator(502));  // wheel counts only without admin or sudo
    EXPECT_FALSE(userIsAdministrator(777));  // unknown
    EXPECT_EQ(administratorGroupID(), 27u);

    // With an "admin" group present the choice moves from 27 to 80, so bob gains the rights and
    // ada, still listed in sudo, loses them. A group ID kept from the first half would fail here.
    write(platform::systemPath("/etc/group"), "admin:x:80:bob\nsudo:x:27:ada\n");
    EXPECT_TRUE(userIsAdministrator(502));
    EXPECT_FALSE(userIsAdministrator(501));
    EXPECT_EQ(administratorGroupID(), 80u);
}

TEST(NetconfigUsers, TheConsoleUserFileAndTheLoginWindow) {
    testing::TempHome home;
    write(stateDirectory() / "console-user", "ada 501\n");
    ASSERT_TRUE(consoleUser().has_value());
    EXPECT_EQ(consoleUser()->name, "ada");
    EXPECT_EQ(consoleUser()->uid, 501u);
    // The login window is reported as a user with that name, not as an empty optional, so callers
    // must compare the name.
    write(stateDirectory() / "console-user", "loginwindow 0\n");
    EXPECT_EQ(consoleUser()->name, "loginwindow");
}

TEST(NetconfigPaths, TheWalkJudgesEveryFolderUpToTheSystemRoot) {
    // Folders are given to other owners and groups.
    if (::geteuid() != 0) GTEST_SKIP() << "The walk's tests run as root.";
    testing::TempHome home;
    write(platform::systemPath("/etc/group"), "admin:x:80:\n");
    const fs::path tool = platform::systemPath("/Applications/Corvane.app/Contents/Helpers/corvane");
    write(tool, "x");
    // Gives every component from the tool up to and including the system root mode 0755, whatever
    // the umask left, so that each later finding comes from the one folder changed for it.
    for (fs::path p = tool; p != home.systemRoot().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    EXPECT_EQ(firstUnsafePathComponent(tool), std::nullopt);

    const fs::path app = platform::systemPath("/Applications");
    ::chmod(app.c_str(), 0777);
    // The answer is the offending folder, not the tool that was asked about: the components below
    // it pass, and 0777 lets others write.
    EXPECT_EQ(firstUnsafePathComponent(tool), app.string());
    ::chmod(app.c_str(), 0775);
    ::chown(app.c_str(), 0, 20);
    EXPECT_EQ(firstUnsafePathComponent(tool), app.string());
    ::chown(app.c_str(), 0, 80);
    // The mode is still 0775; group 20 failed and group 80 passes, because 80 is the
    // administrators' group in the file above.
    EXPECT_EQ(firstUnsafePathComponent(tool), std::nullopt);
    ::chown(app.c_str(), 4242, 80);
    EXPECT_EQ(firstUnsafePathComponent(tool), app.string());
    ::chown(app.c_str(), 0, 0);

    // The system root itself is judged too.
    ::chmod(home.systemRoot().c_str(), 0777);
    EXPECT_EQ(firstUnsafePathComponent(tool), home.systemRoot().string());
    ::chmod(home.systemRoot().c_str(), 0755);

    EXPECT_EQ(firstUnsafePathComponent(platform::systemPath("/missing/tool")),
              platform::systemPath("/missing/tool").string());

    // A link on the way, in a folder anybody may change, counts as given.
    const fs::path open = platform::systemPath("/open");
    fs::create_directories(open);
    ::chmod(open.c_str(), 0777);
    fs::create_symlink(tool, open / "corvane");
    // The tool behind the link passed above, so this finding comes from the path as given, and it
    // names the link itself.
    EXPECT_EQ(firstUnsafePathComponent(open / "corvane"), (open / "corvane").string());
}

TEST(NetconfigPaths, ToolLinksOfAnyCopyNamedCorvane) {
    EXPECT_TRUE(isAppToolLink("/Applications/Corvane.app/Contents/Helpers/corvane"));
    EXPECT_TRUE(isAppToolLink("/Users/ada/Downloads/Corvane.app/Contents/Helpers/corvane"));
    EXPECT_TRUE(isAppToolLink("/Applications/Corvane.app/Contents/Helpers/cv"));
    // The bundle's folder name must match as a whole: "Corvane 2.app" is refused although the rest
    // of the path is the same.
    EXPECT_FALSE(isAppToolLink("/Applications/Corvane 2.app/Contents/Helpers/corvane"));
    EXPECT_FALSE(isAppToolLink("/usr/bin/corvane"));
}

TEST(NetconfigVLANs, ChangesStayInTheHandleUntilCommit) {
    testing::TempHome home;
    write(stateDirectory() / "interfaces.json", R"({"vlanCapable": ["en0"]})");
    auto handle = Preferences::open("test");
    ASSERT_TRUE(handle.has_value());
    ASSERT_EQ(handle->vlanCapableInterfaces()->size(), 1u);
    EXPECT_EQ(handle->createVLAN({"en0"}, 10), "vlan0");
    // Tags start at 1, so 0 is refused and leaves no VLAN behind; the count after the commit is 1.
    EXPECT_EQ(handle->createVLAN({"en0"}, 0), std::nullopt);
    EXPECT_EQ(Preferences::open("other")->vlanInterfaces()->size(), 0u);
    EXPECT_TRUE(handle->commit());
    EXPECT_EQ(Preferences::open("other")->vlanInterfaces()->size(), 1u);
    write(stateDirectory() / "interfaces.json", R"({"vlanCapable": ["en0"], "refuseCreate": true, "failApply": true})");
    // Tag 11 is in range, so the refusal comes from "refuseCreate". The handle was opened before
    // the file changed, and still obeys the new text.
    EXPECT_EQ(handle->createVLAN({"en0"}, 11), std::nullopt);
    EXPECT_FALSE(handle->apply());
}

TEST(NetconfigInterfaces, TheListedInterfacesOrTheKernelsWithTheConfiguredVLANs) {
    testing::TempHome home;
    write(stateDirectory() / "interfaces.json",
          R"({"interfaces": [{"bsdName": "en0", "displayName": "Wi-Fi", "type": "IEEE80211"},
                              {"bsdName": "bridge0", "type": "Bridge"}, "not an entry"]})");
    auto listed = copyAllNetworkInterfaces();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].bsdName, "en0");
    EXPECT_EQ((*listed)[0].displayName, "Wi-Fi");
    EXPECT_EQ((*listed)[0].type, kInterfaceTypeIEEE80211);
    EXPECT_EQ((*listed)[1].displayName, std::nullopt);
    write(stateDirectory() / "interfaces.json", R"({"interfaces": 3})");
    // A list of the wrong type gives no answer at all; it doesn't fall back to the kernel's
    // interfaces.
    EXPECT_EQ(copyAllNetworkInterfaces(), std::nullopt);

    // Without the list: the kernel's ports and bridges, then the VLANs.
    write(stateDirectory() / "interfaces.json", R"({"vlanCapable": ["en0"]})");
    auto handle = Preferences::open("test");
    ASSERT_TRUE(handle);
    ASSERT_EQ(handle->createVLAN({"en0"}, 666), "vlan0");
    ASSERT_TRUE(handle->setDisplayName("vlan0", "cloudbr-666"));
    ASSERT_TRUE(handle->commit());
    listed = copyAllNetworkInterfaces();
    ASSERT_TRUE(listed);
    ASSERT_FALSE(listed->empty());
    EXPECT_EQ(listed->back().bsdName, "vlan0");
    EXPECT_EQ(listed->back().displayName, "cloudbr-666");
    EXPECT_EQ(listed->back().type, kInterfaceTypeVLAN);
    // The configured VLAN exists in the preferences and not in the kernel, so it is left out of
    // the check against /sys/class/net.
    for (const auto& entry : *listed) {
        if (entry.type == kInterfaceTypeVLAN) continue;
        EXPECT_TRUE(std::filesystem::exists("/sys/class/net/" + entry.bsdName)) << entry.bsdName;
        EXPECT_NE(entry.bsdName, "lo");
    }
}

}  // namespace
}  // namespace corvane::netconfig
