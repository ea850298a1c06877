/*
 * Runs the setup script under /bin/sh against a throwaway folder that stands in for the guest's
 * file system, then checks the exit status, the commands called and the files left behind. Stub
 * programs append their name and arguments to one call log, so a test can compare whole command
 * sequences in order. The script is written anew before each run, which lets a test choose the
 * digest pinned in it.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::provisioning {
namespace {

namespace fs = std::filesystem;

const char* const kArchive = "nerdctl-full-2.4.0-linux-arm64.tar.gz";

void writeText(const fs::path& path, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is complete on disk
    // before the mode changes and before a script is executed.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// A simulated guest: programs come only from its bin folders, where the
// test links the few real tools the script needs and stubs the rest.
struct Guest {
    // Must stay declared before calls, whose initializer reads it.
    testing::TempDir root;
    fs::path calls = root.path() / "calls";
    Guest() {
        fs::create_directories(root.path() / "bin");
        fs::create_directories(root.path() / "tmp");
        for (const char* tool : {"mktemp", "mkdir", "cp", "rm", "rmdir", "cut", "sha256sum", "tar", "gzip", "cat"}) {
            // The first folder that has the tool wins; a tool found in neither is left out without
            // an error.
            for (const char* folder : {"/usr/bin/", "/bin/"}) {
                if (fs::exists(std::string(folder) + tool)) {
                    fs::create_symlink(std::string(folder) + tool, root.path() / "bin" / tool);
                    break;
                }
            }
        }
        for (const char* tool : {"systemctl", "usermod", "mount", "umount", "loginctl"}) stub(tool, "exit 0\n");
    }
    void stub(const std::string& name, const std::string& body) {
        // A call such as "apt-get update -q" adds exactly that line to the log before the body
        // runs, so a stub that fails is still recorded.
        writeText(root.path() / "usr/bin" / name,
                  "#!/bin/sh\necho \"" + name + " $*\" >> '" + calls.string() + "'\n" + body, 0755);
    }
    std::string script(const std::string& digest) const {
        std::string text = platform::readFile(CORVANE_SETUP_RUNTIME_SCRIPT);
        const std::string placeholder = "@CORVANE_NERDCTL_SHA256@";
        // The script must contain the placeholder: without it find gives npos and replace throws.
        // An empty digest leaves nothing in its place.
        text.replace(text.find(placeholder), placeholder.size(), digest);
        return text;
    }
    platform::ProcessResult run(const std::vector<std::string>& arguments, const std::string& digest = "") const {
        const fs::path file = root.path() / "setup-runtime.sh";
        writeText(file, script(digest), 0755);
        // env sets the variable for the child alone and then starts the shell, so the test process
        // keeps its own environment.
        std::vector<std::string> all = {"CORVANE_SYSTEM_ROOT=" + root.path().string(), "/bin/sh", file.string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return platform::runProcess("/usr/bin/env", all);
    }
    // The log file appears with the first stub call, so a missing file reads as no calls.
    std::string called() const { return platform::tryReadFile(calls).value_or(""); }
};

TEST(SetupRuntime, RefusesUnknownRuntimesAndUnsafeUsers) {
    Guest guest;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"lxc", "--user", "dev"}, std::vector<std::string>{"docker"},
          std::vector<std::string>{"docker", "--user", "dev;reboot"}, std::vector<std::string>{"docker", "--user", "-o"},
          std::vector<std::string>{"docker", "--user", "dev", "--extra"}}) {
        const auto result = guest.run(arguments);
        EXPECT_EQ(result.exitStatus, 2) << arguments[0];
        EXPECT_TRUE(result.standardError.starts_with("setup-runtime: ")) << result.standardError;
    }
    // One guest serves the whole loop, so this single check covers each refusal: none may reach a
    // stubbed program.
    EXPECT_EQ(guest.called(), "");
}

TEST(SetupRuntime, PackageRuntimesUseTheGuestsPackageManager) {
    struct Case {
        std::string runtime, expected;
        int status;
    };
    const Case cases[] = {
        {"docker",
         "apt-get update -q\napt-get install -y -q docker.io\nsystemctl enable --now docker\nusermod -aG docker dev\n", 0},
        {"podman", "apt-get update -q\napt-get install -y -q podman\nloginctl enable-linger dev\n", 0},
        {"k3s", "apt-get update -q\napt-get install -y -q k3s\n", 1},  // not in this archive: no script is fetched
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime);
        // A new guest for each case starts with an empty call log, which the exact comparison
        // below relies on.
        Guest guest;
        // Only a command line containing k3s fails: the update passes, the install exits with 100,
        // and the script must then end with status 1 and no further call.
        guest.stub("apt-get", "case \"$*\" in *k3s*) exit 100;; esac\nexit 0\n");
        const auto result = guest.run({c.runtime, "--user", "dev"});
        EXPECT_EQ(result.exitStatus, c.status) << result.standardError;
        EXPECT_EQ(guest.called(), c.expected);
    }
}

TEST(SetupRuntime, ContainerdIsUnpackedOnlyWhenItsDigestMatches) {
    Guest guest;
    const fs::path source = guest.root.path() / "bundle-source";
    writeText(source / "bin" / "containerd", "#!/bin/sh\n", 0755);
    const fs::path cache = guest.root.path() / "run/corvane/corvane-cache";
    fs::create_directories(cache);
    // With -C the entries start at bin/, which is why a successful run is expected to produce
    // usr/local/bin/containerd.
    ASSERT_EQ(platform::runProcess("/bin/tar", {"-czf", (cache / kArchive).string(), "-C", source.string(), "bin"})
                  .exitStatus,
              0);
    auto sum = platform::runProcess("/usr/bin/sha256sum", {(cache / kArchive).string()});
    // sha256sum prints 64 hex digits followed by the file name; only the digits are the digest.
    const std::string digest = sum.standardOutput.substr(0, 64);

    struct Case {
        const char* name;
        std::string pinned;
        int status;
        bool unpacked;
    };
    const Case cases[] = {
        {"no pinned digest", "", 1, false},
        {"another digest, nothing to download with", std::string(64, 'a'), 1, false},
        {"the pinned digest", digest, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The guest and its cached archive are shared by the cases, so the previous run's files
        // and calls are removed to keep them from satisfying this case's checks.
        fs::remove_all(guest.root.path() / "usr/local");
        fs::remove(guest.calls);
        const auto result = guest.run({"containerd", "--user", "dev"}, c.pinned);
        EXPECT_EQ(result.exitStatus, c.status) << result.standardError;
        EXPECT_EQ(fs::exists(guest.root.path() / "usr/local/bin/containerd"), c.unpacked);
        EXPECT_EQ(guest.called().find("systemctl enable --now containerd") != std::string::npos, c.unpacked);
        // Failed and successful runs alike must leave the guest's tmp folder empty.
        int left = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(guest.root.path() / "tmp")) ++left;
        EXPECT_EQ(left, 0);
    }
}

}  // namespace
}  // namespace corvane::provisioning
