#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "models/config/ssh_key_discovery.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const std::string kBodyA = "QUFBQUMzTnphQzFsWkRJMU5URTU=";
const std::string kBodyB = "QkJCQkMzTnphQzFsWkRJMU5URTU=";
const std::string kBodyC = "Q0NDQ0MzTnphQzFsWkRJMU5URTU=";

class KeyDiscovery : public ::testing::Test {
protected:
    KeyDiscovery() {
        if (const char* sock = std::getenv("SSH_AUTH_SOCK")) savedSocket_ = sock;
        ::unsetenv("SSH_AUTH_SOCK");
        fs::create_directories(home() / ".ssh");
    }
    ~KeyDiscovery() override {
        platform::setToolOverride(kSSHAddTool, {});
        if (savedSocket_) ::setenv("SSH_AUTH_SOCK", savedSocket_->c_str(), 1);
        else ::unsetenv("SSH_AUTH_SOCK");
    }
    fs::path home() const { return home_.home(); }
    void write(const fs::path& path, const std::string& text, mode_t mode = 0644) const {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
    }
    // A stand-in ssh-add: records each run, then runs `body`.
    void fakeAgent(const std::string& body) {
        const fs::path script = tools_.path() / "ssh-add";
        write(script, "#!/bin/sh\necho \"$SSH_AUTH_SOCK\" >> " + (tools_.path() / "runs").string() + "\n" + body + "\n",
              0755);
        platform::setToolOverride(kSSHAddTool, script);
    }
    std::vector<std::string> agentRuns() const {
        std::vector<std::string> runs;
        std::ifstream in(tools_.path() / "runs");
        for (std::string line; std::getline(in, line);) runs.push_back(line);
        return runs;
    }

    testing::TempHome home_;
    testing::TempDir tools_;
    std::optional<std::string> savedSocket_;
};

TEST(KnownHostsKey, TypeAndBodyOfAValidLine) {
    struct Case {
        std::string line;
        std::optional<std::string> identity;
    };
    const Case cases[] = {
        {"ssh-ed25519 " + kBodyA + " me@mac", "ssh-ed25519 " + kBodyA},
        {"ssh-ed25519  " + kBodyA + "   a comment with spaces", "ssh-ed25519 " + kBodyA},
        {"ssh-rsa " + kBodyB, "ssh-rsa " + kBodyB},
        {"ssh-ed25519", std::nullopt},
        {"ssh-nothing " + kBodyA, std::nullopt},
        {"ssh-ed25519 not*base64", std::nullopt},
        {"ssh-ed25519\t" + kBodyA, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(knownHostsKey(c.line), c.identity) << c.line;
}

TEST_F(KeyDiscovery, FilesInNameOrderWithBadLinesDropped) {
    write(home() / ".ssh/id_rsa.pub", "ssh-rsa " + kBodyB + " rsa key\n");
    write(home() / ".ssh/id_ecdsa.pub",
          "ecdsa-sha2-nistp256 " + kBodyC + " first\r\nssh-ed25519\nssh-unknown " + kBodyA +
              "\nssh-ed25519 bad*body\n\n  ssh-ed25519 " + kBodyA + " a comment with spaces  \n");
    write(home() / ".ssh/notes.txt", "ssh-ed25519 " + kBodyB + " ignored\n");
    fs::create_directories(home() / ".ssh/folder.pub");
    const auto keys = discoverSSHKeys(home(), false);
    const std::vector<SSHKey> expected{
        {"ecdsa-sha2-nistp256 " + kBodyC + " first", "id_ecdsa.pub"},
        {"ssh-ed25519 " + kBodyA + " a comment with spaces", "id_ecdsa.pub"},
        {"ssh-rsa " + kBodyB + " rsa key", "id_rsa.pub"},
    };
    EXPECT_EQ(keys, expected);
}

TEST_F(KeyDiscovery, AKeyFoundTwiceIsListedOnceWithItsFirstSource) {
    write(home() / ".ssh/id_ed25519.pub", "ssh-ed25519 " + kBodyA + " file comment\n");
    ::setenv("SSH_AUTH_SOCK", (home() / "agent.sock").c_str(), 1);
    fakeAgent("printf 'ssh-ed25519 " + kBodyA + " agent comment\\nssh-rsa " + kBodyB + " agent only\\n'");
    const auto keys = discoverSSHKeys(home(), true);
    const std::vector<SSHKey> expected{
        {"ssh-ed25519 " + kBodyA + " file comment", "id_ed25519.pub"},
        {"ssh-rsa " + kBodyB + " agent only", "ssh-agent"},
    };
    EXPECT_EQ(keys, expected);
}

TEST_F(KeyDiscovery, WithoutAnyAgentSocketNothingIsStarted) {
    write(home() / ".ssh/id_ed25519.pub", "ssh-ed25519 " + kBodyA + "\n");
    fakeAgent("printf 'ssh-rsa " + kBodyB + "\\n'");
    EXPECT_EQ(discoverSSHKeys(home(), true).size(), 1u);
    EXPECT_TRUE(agentRuns().empty());
}

TEST_F(KeyDiscovery, TheOtherAgentsAreAskedWhenTheirSocketsExist) {
    const fs::path secretive = home() / "Library/Containers/com.maxgoedjen.Secretive.SecretAgent/Data/socket.ssh";
    const fs::path onePassword = home() / "Library/Group Containers/2BUA8C4S2C.com.1password/t/agent.sock";
    write(secretive, "");
    write(onePassword, "");
    fakeAgent("case \"$SSH_AUTH_SOCK\" in *socket.ssh) printf 'ssh-rsa " + kBodyB +
              " s\\n';; *agent.sock) printf 'ssh-rsa " + kBodyC + " o\\n';; esac");
    const auto keys = discoverSSHKeys(home(), true);
    const std::vector<SSHKey> expected{{"ssh-rsa " + kBodyB + " s", "Secretive"}, {"ssh-rsa " + kBodyC + " o", "1Password"}};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(agentRuns(), (std::vector<std::string>{secretive.string(), onePassword.string()}));
}

TEST_F(KeyDiscovery, AnAgentWithoutKeysOrThatHangsGivesNone) {
    fakeAgent("echo 'The agent has no identities.'; exit 1");
    EXPECT_TRUE(sshAgentKeyLines(std::chrono::seconds(3), home() / "agent.sock").empty());
    const fs::path ended = tools_.path() / "ended";
    fakeAgent("trap 'touch " + ended.string() + "; exit 0' TERM; printf 'ssh-rsa " + kBodyB +
              "\\n'; while :; do sleep 0.05; done");
    EXPECT_TRUE(sshAgentKeyLines(std::chrono::milliseconds(300), home() / "agent.sock").empty());
    EXPECT_TRUE(fs::exists(ended));
}

}  // namespace
}  // namespace corvane
