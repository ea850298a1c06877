// What the QEMU engine maps of a configuration's directory shares, and the
// command lines of qemu and virtiofsd for those it maps.
#include "platform/vz/qemu_shares.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testsupport/temp_home.h"

namespace corvane::vz {
namespace {
namespace fs = std::filesystem;

// A share of one folder, read-only unless the test changes it. The kind is left at its default,
// which shareRefusal has to take as a single folder.
DirectorySharingDeviceConfiguration folderShare(std::string tag, fs::path folder)
{
    DirectorySharingDeviceConfiguration device;
    device.tag = std::move(tag);
    device.share.directory = SharedDirectory{std::move(folder), true};
    return device;
}

class QEMUSharesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The comma in the path is there for the command line test, where the daemon's option
        // parser would otherwise split the folder's name.
        secrets_ = folder_.path() / "a,b" / ".secrets";
        fs::create_directories(secrets_);
        // Only the token exists at first, so the file to wait for is token.txt until a test writes
        // session.json.
        std::ofstream(secrets_ / "token.txt") << "00112233445566778899aabbccddeeff\n";
        daemon_ = folder_.path() / "virtiofsd";
        std::ofstream(daemon_) << "#!/bin/sh\n";
        // A newly written file has no execute bit, and without one shareRefusal would say that the
        // daemon isn't installed.
        fs::permissions(daemon_, fs::perms::owner_all);
        // Whole MiB, so the expected memory argument is exactly size=512M.
        configuration_.memorySize = 512ull << 20;
    }

    corvane::testing::TempDir folder_;
    fs::path secrets_, daemon_;
    VirtualMachineConfiguration configuration_;
};

// Goes through the refusals of the secrets share one at a time: each case breaks a single
// condition, and its whole sentence is compared, since that is what ends up in the log.
TEST_F(QEMUSharesTest, MapsTheSecretsShareOnlyAsRootWithTheDaemonAndItsFolder)
{
    const std::string without = "; the guest agent starts without its session token.";
    DirectorySharingDeviceConfiguration several = folderShare("com.halvorn.corvane.secrets", {});
    // The folder inside exists and could be served, so the refusal can come only from the share's
    // kind and its missing single directory.
    several.share = DirectoryShare{DirectoryShare::Kind::multiple, std::nullopt, {{"x", SharedDirectory{secrets_, true}}}};
    struct Case {
        const char* name;
        std::vector<DirectorySharingDeviceConfiguration> devices;
        fs::path daemon;
        // Passed to shareRefusal in place of the real user, so the root cases run under any
        // account.
        uid_t user;
        std::optional<std::string> refusal;
        bool mapped;
    };
    const Case cases[] = {
        {"no shares", {}, daemon_, 0, std::nullopt, false},
        {"mapped", {folderShare("com.halvorn.corvane.secrets", secrets_)}, daemon_, 0, std::nullopt, true},
        {"not root", {folderShare("com.halvorn.corvane.secrets", secrets_)}, daemon_, 501,
         "The guest agent's secrets share isn't mapped: virtiofsd needs root and this program runs as user 501" + without, false},
        {"daemon missing", {folderShare("com.halvorn.corvane.secrets", secrets_)}, "/nonexistent/virtiofsd", 0,
         "The guest agent's secrets share isn't mapped: /nonexistent/virtiofsd isn't installed (qemu-system-common has it)" + without,
         false},
        {"folder missing", {folderShare("com.halvorn.corvane.secrets", folder_.path() / "gone")}, daemon_, 0,
         "The guest agent's secrets share isn't mapped: its folder " + (folder_.path() / "gone").string() + " isn't there" + without,
         false},
        {"not one folder", {several}, daemon_, 0,
         "The guest agent's secrets share isn't mapped: it isn't a single folder" + without, false},
    };
    for (const auto& c : cases) {
        configuration_.directorySharingDevices = c.devices;
        // New for each case, so a share mapped in one can't be counted in the next.
        std::vector<MappedShare> mapped;
        EXPECT_EQ(shareRefusal(configuration_, c.daemon, c.user, mapped), c.refusal) << c.name;
        EXPECT_EQ(mapped.size(), c.mapped ? 1u : 0u) << c.name;
        // A failed size check above doesn't stop the test, so the list may be empty here when it
        // shouldn't be.
        if (!mapped.empty()) {
            EXPECT_EQ(mapped[0].tag, "com.halvorn.corvane.secrets") << c.name;
            EXPECT_EQ(mapped[0].folder, secrets_) << c.name;
            EXPECT_TRUE(mapped[0].secrets) << c.name;
            // Written out and not taken from the constant: unplugging names the device by this id,
            // and the expected command lines below have it too.
            EXPECT_EQ(mapped[0].deviceID, "secrets-share") << c.name;
        }
    }
}

// Each shared folder of a Linux guest is a device of its own under its tag,
// read-only as configured, after the secrets share; those the engine can't
// serve, or whose tag the guest couldn't mount by, are named in the log.
TEST_F(QEMUSharesTest, MapsEachSharedFolderUnderItsTagAndSaysWhyItDoesntMapOne)
{
    const fs::path projects = folder_.path() / "projects";
    const fs::path reference = folder_.path() / "reference";
    fs::create_directories(projects);
    fs::create_directories(reference);
    auto readWrite = folderShare("projects", projects);
    // Changed from the helper's read-only, so that the two folders differ and a flag that was
    // dropped or always set would show.
    readWrite.share.directory->readOnly = false;
    const auto readOnly = folderShare("reference", reference);
    // Three devices that can all be served: the secrets share and two folders, one writable and
    // one read-only.
    configuration_.directorySharingDevices = {folderShare("com.halvorn.corvane.secrets", secrets_), readWrite, readOnly};
    std::vector<MappedShare> mapped;
    EXPECT_EQ(shareRefusal(configuration_, daemon_, 0, mapped), std::nullopt);
    // Stops the test when the count is wrong, as the lines below index the list.
    ASSERT_EQ(mapped.size(), 3u);
    EXPECT_TRUE(mapped[0].secrets);
    EXPECT_EQ(mapped[1].tag, "projects");
    EXPECT_EQ(mapped[1].folder, projects);
    EXPECT_FALSE(mapped[1].readOnly);
    EXPECT_FALSE(mapped[1].secrets);
    // The secrets share takes no number, so the first folder is 1 although it is second in the
    // list.
    EXPECT_EQ(mapped[1].deviceID, "folder-share1");
    EXPECT_EQ(mapped[2].tag, "reference");
    EXPECT_TRUE(mapped[2].readOnly);
    EXPECT_EQ(mapped[2].deviceID, "folder-share2");

    DirectorySharingDeviceConfiguration rosetta;
    rosetta.tag = "rosetta";
    // Refused by its kind before its missing directory is looked at, so the sentence names Rosetta
    // and not a single folder.
    rosetta.share.kind = DirectoryShare::Kind::rosetta;
    DirectorySharingDeviceConfiguration automount;
    automount.tag = "com.apple.virtio-fs.automount";
    automount.share = DirectoryShare{DirectoryShare::Kind::multiple, std::nullopt, {{"p", SharedDirectory{projects, false}}}};
    // One byte over the 36 that a tag may have.
    const std::string longTag(37, 't');
    struct Case {
        const char* name;
        std::vector<DirectorySharingDeviceConfiguration> devices;
        uid_t user;
        std::string refusal;
        // What is still mapped besides the refusal, in order. In "folder missing" the first share
        // is refused and "reference" after it is mapped all the same.
        std::vector<std::string> mappedTags;
    };
    // Each case has exactly one refused share, so the expected text is one sentence. In "the same
    // tag twice" the second folder exists and is refused for its tag alone; the first keeps the
    // name.
    const Case cases[] = {
        {"not root", {readWrite}, 501,
         "The shared folder \"projects\" isn't mapped into the guest: virtiofsd needs root and this program runs as user 501.", {}},
        {"folder missing", {folderShare("gone", folder_.path() / "gone"), readOnly}, 0,
         "The shared folder \"gone\" isn't mapped into the guest: its folder " + (folder_.path() / "gone").string() + " isn't there.",
         {"reference"}},
        {"the same tag twice", {readWrite, folderShare("projects", reference)}, 0,
         "The shared folder \"projects\" isn't mapped into the guest: another shared folder has the same tag.", {"projects"}},
        {"a tag too long", {folderShare(longTag, projects)}, 0,
         "The shared folder \"" + longTag + "\" isn't mapped into the guest: its tag must have 1 to 36 bytes.", {}},
        {"no tag", {folderShare("", projects)}, 0,
         "The shared folder \"\" isn't mapped into the guest: its tag must have 1 to 36 bytes.", {}},
        {"several folders", {automount}, 0,
         "The shared folder \"com.apple.virtio-fs.automount\" isn't mapped into the guest: it isn't a single folder.", {}},
        {"rosetta", {rosetta, readOnly}, 0, "The Rosetta share isn't mapped into the guest: the QEMU engine has no Rosetta.",
         {"reference"}},
    };
    for (const auto& c : cases) {
        configuration_.directorySharingDevices = c.devices;
        // `mapped` still has the entries of the call before, three of them in the first case.
        // shareRefusal must clear it, or old tags would turn up in the comparison below.
        EXPECT_EQ(shareRefusal(configuration_, daemon_, c.user, mapped), c.refusal) << c.name;
        std::vector<std::string> tags;
        for (const auto& share : mapped) tags.push_back(share.tag);
        EXPECT_EQ(tags, c.mappedTags) << c.name;
    }
}

// The choice rests on whether session.json exists when the shares are mapped, and its contents
// aren't read. The engine keeps this name to know which read by the guest ends its need for the
// share.
TEST_F(QEMUSharesTest, TheGuestHasWhatItNeedsOnceItReadTheSessionFileOrElseTheToken)
{
    configuration_.directorySharingDevices = {folderShare("com.halvorn.corvane.secrets", secrets_)};
    std::vector<MappedShare> mapped;
    shareRefusal(configuration_, daemon_, 0, mapped);
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_EQ(mapped[0].lastRead, "token.txt");
    // token.txt is still there, so this shows that the session file wins when both exist.
    std::ofstream(secrets_ / "session.json") << R"({"mounts": []})";
    shareRefusal(configuration_, daemon_, 0, mapped);
    // Still one entry after a second call with the same list: the new result replaces the old one
    // and isn't added to it.
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_EQ(mapped[0].lastRead, "session.json");
}

// Compares whole argument lists, order included, because each option and its value are neighbours
// and a chardev has to come before its device.
TEST_F(QEMUSharesTest, CommandLinesOfTheSharesTheSecretsSlotAndTheDaemon)
{
    // The fixture's configuration has no shares yet, so neither a slot nor shared memory is asked
    // for.
    EXPECT_TRUE(shareArguments(configuration_, {}).empty()) << "no slot without a secrets share";

    configuration_.directorySharingDevices = {folderShare("com.halvorn.corvane.secrets", secrets_)};
    // Unmapped (and restored) machines keep the slot, so saved and restored
    // device sets agree, and their memory as qemu makes it.
    EXPECT_EQ(shareArguments(configuration_, {}), (std::vector<std::string>{"-device", "pcie-root-port,id=shares,chassis=1"}));

    // Built by hand, without shareRefusal, to set the descriptor the engine would fill in; the 6
    // must come out as fd=6. Its folder isn't in qemu's arguments at all, only in the daemon's.
    MappedShare share{"com.halvorn.corvane.secrets", secrets_, true, true, "token.txt", "secrets-share", 6};
    EXPECT_EQ(shareArguments(configuration_, {share}),
              (std::vector<std::string>{"-device", "pcie-root-port,id=shares,chassis=1",
                                        "-object", "memory-backend-memfd,id=mach-virt.ram,size=512M,share=on",
                                        "-machine", "memory-backend=mach-virt.ram",
                                        "-chardev", "socket,id=share0,fd=6",
                                        "-device", "vhost-user-fs-pci,bus=shares,chardev=share0,tag=com.halvorn.corvane.secrets,id=secrets-share"}));
    // A shared folder is a device of its own; a comma in its tag is doubled
    // for qemu's option parser. Without a secrets share there is no slot.
    const MappedShare folder{"my,projects", folder_.path(), false, false, {}, "folder-share1", 64};
    // The secrets share uses the chardev share0 and sits on the slot's bus. The folder uses its
    // device id as its chardev's name and has no bus, so the two can't clash.
    EXPECT_EQ(shareArguments(configuration_, {share, folder}),
              (std::vector<std::string>{"-device", "pcie-root-port,id=shares,chassis=1",
                                        "-object", "memory-backend-memfd,id=mach-virt.ram,size=512M,share=on",
                                        "-machine", "memory-backend=mach-virt.ram",
                                        "-chardev", "socket,id=share0,fd=6",
                                        "-device", "vhost-user-fs-pci,bus=shares,chardev=share0,tag=com.halvorn.corvane.secrets,id=secrets-share",
                                        "-chardev", "socket,id=folder-share1,fd=64",
                                        "-device", "vhost-user-fs-pci,chardev=folder-share1,tag=my,,projects,id=folder-share1"}));
    // The slot follows the configuration: with the secrets share taken out of it, the root port
    // goes, while the shared memory stays because a folder is still mapped.
    configuration_.directorySharingDevices = {folderShare("my,projects", folder_.path())};
    EXPECT_EQ(shareArguments(configuration_, {folder}),
              (std::vector<std::string>{"-object", "memory-backend-memfd,id=mach-virt.ram,size=512M,share=on",
                                        "-machine", "memory-backend=mach-virt.ram",
                                        "-chardev", "socket,id=folder-share1,fd=64",
                                        "-device", "vhost-user-fs-pci,chardev=folder-share1,tag=my,,projects,id=folder-share1"}));
    // The folder is one argument, its comma escaped for the daemon's option parser.
    const std::string escaped = (folder_.path() / "a\\,b" / ".secrets").string();
    // Only the comma of "a,b" gets a backslash, and a path without commas or backslashes passes
    // unchanged. --fd=3 is the number startShareDaemonProcess gives the listening socket in the
    // child.
    EXPECT_EQ(shareDaemonArguments("/usr/lib/qemu/virtiofsd", share, 3),
              (std::vector<std::string>{"/usr/lib/qemu/virtiofsd", "--fd=3", "-o", "source=" + escaped, "-o", "sandbox=chroot",
                                        "-o", "log_level=err"}));
}

}  // namespace
}  // namespace corvane::vz
