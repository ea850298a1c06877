/*
 * Checks which VMs become SSH hosts, with which user and key, and what a refresh leaves on disk.
 * The fixture builds library items with real bundle folders in a temporary home, because the host
 * key is read from a file in the bundle. The scans are plain lambdas, and the refresh is called
 * directly, so nothing here waits for the queue.
 */
#include "service/core/ssh_config_refresh.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKjJ+GZA+LruveYKb0wselrY5QfwdjoNXI+8H1Ybucjo";

class SSHConfigRefreshTest : public ::testing::Test {
protected:
    LibraryItem vm(const std::string& name, OSKind os) {
        LibraryItem item;
        item.config.id = UUID::random();
        item.config.name = name;
        item.config.os = os;
        item.bundle = home_.home() / "VMs" / (name + ".corvanevm");
        fs::create_directories(item.bundle);
        return item;
    }
    // The key text is written exactly as given, including line ends and malformed content; none
    // leaves the bundle without a key file.
    LibraryItem linux(const std::string& name, const std::optional<std::string>& keyFile) {
        LibraryItem item = vm(name, OSKind::linux);
        CloudInitConfig cloudInit;
        cloudInit.username = "dev";
        item.config.cloudInit = cloudInit;
        if (keyFile) std::ofstream(item.bundle / "ssh_host_ed25519_key.pub") << *keyFile;
        return item;
    }
    testing::TempHome home_;
};

TEST_F(SSHConfigRefreshTest, UsableVMsBecomeHostsWithTheirUsersAndKeys) {
    // Has a user and a valid key, so only the template flag can keep it out.
    LibraryItem templ = linux("base", kKey);
    templ.config.isTemplate = true;
    LibraryItem mac = vm("mac", OSKind::macOS);
    MacProvisioningConfig provisioning;
    // Provisioning that is present but has an empty name must fall back to the service's login
    // name.
    provisioning.username = "";
    mac.config.macProvisioning = provisioning;
    LibraryItem macNamed = vm("mac2", OSKind::macOS);
    provisioning.username = "anna";
    macNamed.config.macProvisioning = provisioning;
    const LibraryItem noCloudInit = vm("plain", OSKind::linux);
    // The indexes below follow this order. Of nine items the template and the Linux VM without
    // cloud-init drop out, so "keyed" becomes host 2 and the bad keys start at 3.
    const std::vector<LibraryItem> items{
        templ, mac, macNamed, noCloudInit,
        linux("keyed", kKey + " root@vm\n"), linux("nokey", std::nullopt), linux("typeonly", "ssh-ed25519\n"),
        linux("badtype", "ssh-foo AAAAC3NzaC1lZDI1NTE5AAAAIBm9\n"), linux("notbase64", "ssh-ed25519 not*base64\n")};
    const auto hosts = sshHosts(items);
    std::vector<std::string> names;
    for (const auto& host : hosts) names.push_back(host.name);
    EXPECT_EQ(names, (std::vector<std::string>{"mac", "mac2", "keyed", "nokey", "typeonly", "badtype", "notbase64"}));
    EXPECT_FALSE(hosts[0].user.empty());  // the service's own login name
    EXPECT_EQ(hosts[1].user, "anna");
    EXPECT_EQ(hosts[0].hostKey, std::nullopt);
    EXPECT_EQ(hosts[2].user, "dev");
    // The trailing comment of the key line stays; only the line end is trimmed.
    EXPECT_EQ(hosts[2].hostKey, kKey + " root@vm");
    for (std::size_t i = 3; i < hosts.size(); ++i) EXPECT_EQ(hosts[i].hostKey, std::nullopt) << hosts[i].name;
}

TEST_F(SSHConfigRefreshTest, ARefreshWritesTheFilesAndAFailedScanWritesNothing) {
    const fs::path folder = home_.home() / ".corvane/ssh";
    // Runs before the successful refresh, while no file exists yet, so the absence of one proves
    // that nothing was written.
    refreshSSHConfig([] { return std::optional<std::vector<LibraryItem>>(); }, "/Apps/Corvane.app/Contents/Helpers");
    EXPECT_FALSE(fs::exists(folder / "config"));
    const std::vector<LibraryItem> items{linux("keyed", kKey)};
    refreshSSHConfig([&] { return std::optional(items); }, "/Apps/Corvane.app/Contents/Helpers");
    const std::string config = platform::tryReadFile(folder / "config").value_or("");
    EXPECT_NE(config.find("/Apps/Corvane.app/Contents/Helpers/corvane"), std::string::npos) << config;
    EXPECT_NE(platform::tryReadFile(folder / "known_hosts").value_or("").find(kKey), std::string::npos);
}

}  // namespace
}  // namespace corvane::service
