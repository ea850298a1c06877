#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "models/disks/disk_image_service.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "platform/tools/hdiutil/hybrid_disc.h"
#include "runner/provisioning/cloudinit/seed_image.h"
#include "runner/provisioning/cloudinit/ssh_host_key.h"
#include "runner/provisioning/cloudinit/user_data.h"

namespace corvane::provisioning {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void writeText(const fs::path& path, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A bundle folder, a private temporary folder for the staging, and the
// built hdiutil in the tool table.
struct SeedFixture : ::testing::Test {
    testing::TempHome home;
    TempDir bundle, temporary, scripts;
    std::string savedTmp;
    void SetUp() override {
        if (const char* tmp = std::getenv("TMPDIR")) savedTmp = tmp;
        ::setenv("TMPDIR", temporary.path().c_str(), 1);
        platform::setToolOverride("/usr/bin/hdiutil",
                                  testing::builtAppBundle() / "Contents" / "Resources" / "platform-tools" / "hdiutil");
    }
    void TearDown() override {
        if (savedTmp.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", savedTmp.c_str(), 1);
        platform::setToolOverride("/usr/bin/hdiutil", {});
        platform::setToolOverride("/usr/bin/ssh-keygen", {});
    }
    void scripted(const char* tool, const std::string& body) {
        const fs::path script = scripts.path() / (std::string(tool).substr(std::string(tool).rfind('/') + 1) + ".sh");
        writeText(script, "#!/bin/sh\n" + body, 0755);
        platform::setToolOverride(tool, script);
    }
    static CloudInitConfig config() {
        CloudInitConfig c;
        c.instanceID = "i-00112233445566778899aabbccddeeff";
        c.hostname = "build-box";
        c.username = "dev";
        return c;
    }
};

TEST_F(SeedFixture, BuildsTheCIDATADiscOfFixedSizeWithAStableHostKey) {
    const fs::path seed = seed_image::build(config(), {"AA:BB:CC:DD:EE:01"}, bundle.path());
    EXPECT_EQ(seed, bundle.path() / "seed.iso");
    EXPECT_EQ(fs::file_size(seed), 4194304u);
    struct stat info {};
    ASSERT_EQ(::stat(seed.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // it carries the host's private key
    EXPECT_EQ(entries(bundle.path()),
              (std::vector<std::string>{"seed.iso", "ssh_host_ed25519_key", "ssh_host_ed25519_key.pub"}));
    EXPECT_TRUE(entries(temporary.path()).empty());

    const auto key = ssh_host_key::load(bundle.path());
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->publicKey.ends_with(" corvane-host-key@build-box"));
    tools::HybridDisc disc(platform::readFile(seed));
    EXPECT_EQ(disc.isoVolumeName(), "CIDATA");
    EXPECT_EQ(disc.jolietVolumeName(), "CIDATA");
    const auto expected = renderSeedDocuments(config(), {"AA:BB:CC:DD:EE:01"}, key);
    std::map<std::string, std::string> files;
    for (const auto& entry : disc.jolietEntries()) files[entry.name] = disc.contents(entry);
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"meta-data", expected.metaData},
                                                          {"network-config", *expected.networkConfig},
                                                          {"user-data", expected.userData}}));

    // Unchanged settings: the file is left alone, and the key is the same.
    const auto built = fs::last_write_time(seed);
    ::sleep(1);
    seed_image::build(config(), {"AA:BB:CC:DD:EE:01"}, bundle.path());
    EXPECT_EQ(fs::last_write_time(seed), built);
    EXPECT_EQ(ssh_host_key::load(bundle.path())->privateKey, key->privateKey);

    // A new host name: a new image in its place, the same key; no MAC, no network-config.
    auto renamed = config();
    renamed.hostname = "other";
    seed_image::build(renamed, {}, bundle.path());
    EXPECT_NE(fs::last_write_time(seed), built);
    EXPECT_EQ(fs::file_size(seed), 4194304u);
    tools::HybridDisc second(platform::readFile(seed));
    std::vector<std::string> names;
    for (const auto& entry : second.jolietEntries()) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"meta-data", "user-data"}));
    EXPECT_EQ(ssh_host_key::load(bundle.path())->publicKey, key->publicKey);
    EXPECT_EQ(entries(bundle.path()).size(), 3u);
}

TEST_F(SeedFixture, FailuresSayWhyAndLeaveTheOldSeedAndNothingElse) {
    writeText(bundle.path() / "seed.iso", "old seed", 0600);
    struct Case {
        std::string script, expected;
        bool exhausted = false;
    };
    const Case cases[] = {
        {"exit 1\n", "Couldn't build the cloud-init seed image: hdiutil exited 1"},
        {"printf 'bad\\377' >&2; exit 4\n", "Couldn't build the cloud-init seed image: hdiutil exited 4"},
        {"echo ' no space left ' >&2; exit 1\n", "Couldn't build the cloud-init seed image: no space left"},
        {"echo 'hdiutil: create failed - kIOReturnNoResources' >&2; exit 1\n", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        scripted("/usr/bin/hdiutil", c.script);
        try {
            seed_image::build(config(), {}, bundle.path());
            ADD_FAILURE() << "built";
        } catch (const SeedImageError& error) {
            EXPECT_TRUE(error.is(SeedImageErrorCode::hdiutilFailed));
            EXPECT_EQ(error.localizedDescription(), c.expected);
        } catch (const DiskImageResourcesExhausted& error) {
            EXPECT_TRUE(c.exhausted);
            EXPECT_EQ(error.detail(), "hdiutil: create failed - kIOReturnNoResources");
        }
        EXPECT_EQ(platform::readFile(bundle.path() / "seed.iso"), "old seed");
        EXPECT_TRUE(entries(temporary.path()).empty());
        for (const auto& name : entries(bundle.path())) EXPECT_FALSE(name.starts_with(".seed-")) << name;
        writeText(bundle.path() / "seed.iso", "old seed", 0600);
    }
}

TEST_F(SeedFixture, AHostKeyFailureEndsTheBuildBeforeAnythingIsWritten) {
    scripted("/usr/bin/ssh-keygen", "exit 1\n");
    try {
        seed_image::build(config(), {}, bundle.path());
        ADD_FAILURE();
    } catch (const SSHHostKeyError& error) {
        EXPECT_EQ(error.localizedDescription(), "Couldn't generate the VM's SSH host key: ssh-keygen exited 1");
    }
    EXPECT_TRUE(entries(bundle.path()).empty());
    EXPECT_TRUE(entries(temporary.path()).empty());
}

TEST_F(SeedFixture, HostKeysLoadOnlyWhenBothHalvesAreUsable) {
    const HostKeyPair made = ssh_host_key::generate(bundle.path(), "corvane-host-key@a");
    EXPECT_TRUE(made.privateKey.find("OPENSSH PRIVATE KEY") != std::string::npos);
    struct stat info {};
    ::stat((bundle.path() / "ssh_host_ed25519_key").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A usable pair is returned as it is, without running the tool.
    writeText(bundle.path() / "ssh_host_ed25519_key.pub", made.publicKey + "\n");
    scripted("/usr/bin/ssh-keygen", "exit 5\n");
    EXPECT_EQ(ssh_host_key::generate(bundle.path(), "other comment").publicKey, made.publicKey);

    const std::string pub = made.publicKey;
    struct Case {
        const char* name;
        std::string privateText, publicText;
    };
    const Case damaged[] = {
        {"PEM private key", "-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----\n", pub},
        {"unknown type", made.privateKey, "ssh-foo " + pub.substr(pub.find(' ') + 1)},
        {"body not base64", made.privateKey, "ssh-ed25519 not*base64 c"},
        {"type only", made.privateKey, "ssh-ed25519"},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.name);
        writeText(bundle.path() / "ssh_host_ed25519_key", c.privateText, 0600);
        writeText(bundle.path() / "ssh_host_ed25519_key.pub", c.publicText);
        EXPECT_EQ(ssh_host_key::load(bundle.path()), std::nullopt);
        EXPECT_FALSE(ssh_host_key::isValidPublicKey(c.publicText) && c.privateText == made.privateKey);
    }
    // Damaged: both files go and the tool runs; its failures are worded.
    scripted("/usr/bin/ssh-keygen", "echo '  Saving key failed  ' >&2; exit 1\n");
    try {
        ssh_host_key::generate(bundle.path(), "c");
        ADD_FAILURE();
    } catch (const SSHHostKeyError& error) {
        EXPECT_EQ(error.localizedDescription(), "Couldn't generate the VM's SSH host key: Saving key failed");
    }
    EXPECT_TRUE(entries(bundle.path()).empty());
    platform::setToolOverride("/usr/bin/ssh-keygen", scripts.path() / "missing-tool");
    try {
        ssh_host_key::generate(bundle.path(), "c");
        ADD_FAILURE();
    } catch (const SSHHostKeyError& error) {
        EXPECT_TRUE(error.localizedDescription().starts_with("Couldn't generate the VM's SSH host key: Couldn't start"))
            << error.localizedDescription();
    }
    platform::setToolOverride("/usr/bin/ssh-keygen", {});
    const HostKeyPair fresh = ssh_host_key::generate(bundle.path(), "corvane-host-key@b");
    EXPECT_NE(fresh.publicKey, made.publicKey);
    EXPECT_TRUE(fresh.publicKey.ends_with(" corvane-host-key@b"));
    ssh_host_key::remove(bundle.path());
    ssh_host_key::remove(bundle.path());  // nothing there: still no failure
    EXPECT_TRUE(entries(bundle.path()).empty());
}

}  // namespace
}  // namespace corvane::provisioning
