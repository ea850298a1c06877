// What the QEMU engine maps of a configuration's directory shares, and the
// command lines of qemu and virtiofsd for the one it maps.
#include "platform/vz/qemu_shares.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testsupport/temp_home.h"

namespace corvane::vz {
namespace {
namespace fs = std::filesystem;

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
        secrets_ = folder_.path() / "a,b" / ".secrets";
        fs::create_directories(secrets_);
        std::ofstream(secrets_ / "token.txt") << "00112233445566778899aabbccddeeff\n";
        daemon_ = folder_.path() / "virtiofsd";
        std::ofstream(daemon_) << "#!/bin/sh\n";
        fs::permissions(daemon_, fs::perms::owner_all);
        configuration_.memorySize = 512ull << 20;
    }

    corvane::testing::TempDir folder_;
    fs::path secrets_, daemon_;
    VirtualMachineConfiguration configuration_;
};

TEST_F(QEMUSharesTest, MapsTheSecretsShareOnlyAsRootWithTheDaemonAndItsFolder)
{
    const std::string without = "; the guest agent starts without its session token.";
    DirectorySharingDeviceConfiguration several = folderShare("com.halvorn.corvane.secrets", {});
    several.share = DirectoryShare{DirectoryShare::Kind::multiple, std::nullopt, {{"x", SharedDirectory{secrets_, true}}}};
    struct Case {
        const char* name;
        std::vector<DirectorySharingDeviceConfiguration> devices;
        fs::path daemon;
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
        {"a shared folder beside it", {folderShare("com.halvorn.corvane.secrets", secrets_), folderShare("projects", secrets_)},
         daemon_, 0,
         std::string("The shared folder \"projects\" isn't mapped into the guest: the QEMU engine maps only the guest agent's secrets share."),
         true},
    };
    for (const auto& c : cases) {
        configuration_.directorySharingDevices = c.devices;
        std::optional<MappedShare> mapped;
        EXPECT_EQ(shareRefusal(configuration_, c.daemon, c.user, mapped), c.refusal) << c.name;
        EXPECT_EQ(mapped.has_value(), c.mapped) << c.name;
        if (mapped) {
            EXPECT_EQ(mapped->tag, "com.halvorn.corvane.secrets") << c.name;
            EXPECT_EQ(mapped->folder, secrets_) << c.name;
        }
    }
}

TEST_F(QEMUSharesTest, TheGuestHasWhatItNeedsOnceItReadTheSessionFileOrElseTheToken)
{
    configuration_.directorySharingDevices = {folderShare("com.halvorn.corvane.secrets", secrets_)};
    std::optional<MappedShare> mapped;
    shareRefusal(configuration_, daemon_, 0, mapped);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->lastRead, "token.txt");
    std::ofstream(secrets_ / "session.json") << R"({"mounts": []})";
    shareRefusal(configuration_, daemon_, 0, mapped);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->lastRead, "session.json");
}

TEST_F(QEMUSharesTest, CommandLinesOfTheShareItsSlotAndItsDaemon)
{
    EXPECT_TRUE(shareArguments(configuration_, nullptr, 6).empty()) << "no slot without a secrets share";

    configuration_.directorySharingDevices = {folderShare("com.halvorn.corvane.secrets", secrets_)};
    // Unmapped (and restored) machines keep the slot, so saved and restored
    // device sets agree, and their memory as qemu makes it.
    EXPECT_EQ(shareArguments(configuration_, nullptr, 6), (std::vector<std::string>{"-device", "pcie-root-port,id=shares,chassis=1"}));

    const MappedShare share{"com.halvorn.corvane.secrets", secrets_, true, "token.txt"};
    EXPECT_EQ(shareArguments(configuration_, &share, 6),
              (std::vector<std::string>{"-device", "pcie-root-port,id=shares,chassis=1",
                                        "-object", "memory-backend-memfd,id=mach-virt.ram,size=512M,share=on",
                                        "-machine", "memory-backend=mach-virt.ram",
                                        "-chardev", "socket,id=share0,fd=6",
                                        "-device", "vhost-user-fs-pci,bus=shares,chardev=share0,tag=com.halvorn.corvane.secrets,id=secrets-share"}));
    // The folder is one argument, its comma escaped for the daemon's option parser.
    const std::string escaped = (folder_.path() / "a\\,b" / ".secrets").string();
    EXPECT_EQ(shareDaemonArguments("/usr/lib/qemu/virtiofsd", share, 3),
              (std::vector<std::string>{"/usr/lib/qemu/virtiofsd", "--fd=3", "-o", "source=" + escaped, "-o", "sandbox=chroot",
                                        "-o", "log_level=err"}));
}

}  // namespace
}  // namespace corvane::vz
