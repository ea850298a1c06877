// Tests only: a simulated macOS guest for the set-up over SSH. A stand-in
// `ssh` plays the guest: with the runner's key it checks the guest's
// authorized_keys, without it asks for the password; then it runs the
// remote command with `sh`, the guest's absolute paths rewritten under the
// guest folder, with stub codesign, xattr, open, sleep, sudo and sshd.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "runner/provisioning/agentsetup/mac_agent_setup.h"

namespace corvane::runner::testing {

namespace fs = std::filesystem;

class SimulatedMacGuest {
public:
    SimulatedMacGuest() {
        if (const char* sock = std::getenv("SSH_AUTH_SOCK")) savedSocket_ = sock;
        ::unsetenv("SSH_AUTH_SOCK");
        fs::create_directories(root() / "Users/alice");
        fs::create_directories(root() / "Applications");
        fs::create_directories(bundle());
        write(root() / ".password", "s3cret pass\n");
        writeApp(root() / "Volumes/Corvane Agent/CorvaneAgent.app", "new");
        const std::string r = root().string();
        write(tools() / "ssh",
              "#!/bin/sh\n"
              "root='" + r + "'\n"
              "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> \"$root/.ssh-calls\"\n"
              "[ -n \"${TQ_PASSWORD+x}\" ] && touch \"$root/.password-leaked\"\n"
              "for cmd; do :; done\n"
              "key=''; prev=''\n"
              "for a in \"$@\"; do [ \"$prev\" = '-i' ] && key=\"$a\"; prev=\"$a\"; done\n"
              "if [ -f \"$root/.ssh-down\" ]; then echo 'ssh: connect to host port 22: Connection refused' >&2; exit 255; fi\n"
              "if [ -n \"$key\" ]; then\n"
              "  body=$(cut -d' ' -f2 \"$key.pub\")\n"
              "  grep -qF \"$body\" \"$root/Users/alice/.ssh/authorized_keys\" 2>/dev/null || "
              "{ echo 'alice@mac: Permission denied (publickey).' >&2; exit 255; }\n"
              "else\n"
              "  printf 'Password:'\n"
              "  read -r answer\n"
              "  if [ \"$answer\" != \"$(cat \"$root/.password\")\" ]; then echo; echo 'alice@mac: Permission denied (keyboard-interactive).'; exit 255; fi\n"
              "  echo\n"
              "fi\n"
              "cmd=$(printf '%s' \"$cmd\" | sed -e \"s#/Volumes/#$root/Volumes/#g\" -e \"s#/Applications/#$root/Applications/#g\" "
              "-e \"s#/etc/#$root/etc/#g\" -e \"s#/usr/sbin/#$root/usr/sbin/#g\")\n"
              "PATH=\"$root/stubs:$PATH\" HOME=\"$root/Users/alice\" exec sh -c \"$cmd\"\n",
              0755);
        stub("codesign", "[ -f '" + r + "/.codesign-fails' ] && exit 1; exit 0");
        stub("xattr", "exit 0");
        stub("sleep", "exit 0");
        stub("open", "echo \"$*\" >> '" + r + "/.opened'; [ -f '" + r + "/.open-fails' ] && exit 1; exit 0");
        stub("sudo",
             "read -r answer; [ \"$answer\" = \"$(cat '" + r + "/.password')\" ] || { echo 'Sorry, try again.' >&2; exit 1; }\n"
             "while [ \"$1\" != /bin/sh ]; do shift; done; exec \"$@\"");
        write(root() / "usr/sbin/sshd",
              "#!/bin/sh\n[ \"$1\" = -t ] && [ -f '" + r + "/.sshd-rejects' ] && { echo 'line 2: Bad configuration option' >&2; exit 1; }\nexit 0\n",
              0755);
        platform::setToolOverride(mac_agent_setup::kSSHTool, tools() / "ssh");
    }
    ~SimulatedMacGuest() {
        for (auto tool : {mac_agent_setup::kSSHTool, mac_agent_setup::kExpectTool, mac_agent_setup::kSSHKeygenTool})
            platform::setToolOverride(tool, {});
        if (savedSocket_) ::setenv("SSH_AUTH_SOCK", savedSocket_->c_str(), 1);
    }

    fs::path root() const { return guest_.path(); }
    fs::path tools() const { return tools_.path(); }
    fs::path home() const { return home_.home(); }
    fs::path bundle() const { return home_.home() / "VMs/Mac VM.corvanevm"; }
    fs::path knownHosts() const { return bundle() / ".secrets" / kAgentSetupKnownHosts; }

    static void write(const fs::path& path, const std::string& text, mode_t mode = 0644) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void stub(const std::string& name, const std::string& body) const {
        write(root() / "stubs" / name, "#!/bin/sh\n" + body + "\n", 0755);
    }
    // An application folder whose Info.plist says which copy it is.
    static void writeApp(const fs::path& app, const std::string& which) {
        write(app / "Contents/Info.plist", which);
        write(app / "Contents/MacOS/CorvaneAgent", "#!/bin/sh\n", 0755);
    }
    void flag(const std::string& name, bool on = true) const {
        if (on) write(root() / name, "");
        else fs::remove(root() / name);
    }
    bool flagged(const std::string& name) const { return fs::exists(root() / name); }
    // Every ssh call, its arguments each in brackets.
    std::vector<std::string> sshCalls() const {
        std::vector<std::string> calls;
        std::ifstream in(root() / ".ssh-calls");
        for (std::string line; std::getline(in, line);) calls.push_back(line);
        return calls;
    }
    // A stand-in expect that records its run and keeps a copy of its
    // script, then prints `output` and exits with `status`.
    void fakeExpect(int status, const std::string& output) const {
        const std::string r = root().string();
        write(tools() / "expect",
              "#!/bin/sh\n"
              "echo run >> '" + r + "/.expect-runs'\n"
              "stat -c %a \"$2\" > '" + r + "/.script-mode'\n"
              "cp \"$2\" '" + r + "/.expect-script'\n"
              "stat -c %a \"$(dirname \"$2\")\" > '" + r + "/.folder-mode'\n"
              "printf '%s' \"$TQ_PASSWORD\" > '" + r + "/.expect-password'\n"
              "printf '%s\\n' \"$@\" > '" + r + "/.expect-arguments'\n"
              "printf '%s' '" + output + "'\n"
              "exit " + std::to_string(status) + "\n",
              0755);
        platform::setToolOverride(mac_agent_setup::kExpectTool, tools() / "expect");
    }

    // A context on a clock that only sleeps move.
    mac_agent_setup::Context context() {
        mac_agent_setup::Context context;
        context.now = [this] { return mac_agent_setup::Clock::time_point(elapsed); };
        context.sleep = [this](std::chrono::milliseconds d) {
            elapsed += d;
            sleeps.push_back(d);
        };
        context.log = [this](const std::string& line) { logs.push_back(line); };
        context.home = home();
        context.connect = [this](const std::string&, int port) {
            ++connects;
            EXPECT_EQ(port, 22);
            if (connectResults.empty()) return 0;
            const int result = connectResults.front();
            connectResults.erase(connectResults.begin());
            return result;
        };
        return context;
    }

    MacAgentSetupRequest request() {
        MacAgentSetupRequest request;
        request.vmName = "Mac VM";
        request.bundle = bundle();
        request.username = "alice";
        request.password = "s3cret pass";
        request.guestAddress = [this]() -> std::optional<std::string> {
            ++addressAsks;
            if (addressAsks <= addressMissingFor) return std::nullopt;
            return std::string("192.168.64.7");
        };
        request.isRunning = [this] { return running; };
        request.isAgentConnected = [this] { return ++agentAsks > agentLateBy; };
        return request;
    }

    std::chrono::milliseconds elapsed{0};
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::string> logs;
    std::vector<int> connectResults;
    int connects = 0;
    int addressAsks = 0, addressMissingFor = 0;
    int agentAsks = 0, agentLateBy = 0;
    bool running = true;

private:
    corvane::testing::TempHome home_;
    corvane::testing::TempDir guest_;
    corvane::testing::TempDir tools_;
    std::optional<std::string> savedSocket_;
};

}  // namespace corvane::runner::testing
