// Putting the macOS guest agent into a guest installed with Remote Login
// and a known account, over SSH: wait for port 22, make sure the runner's
// own key exists, authorise it (and the user's keys) with one password
// login through `expect`, copy the agent from the guest-tools volume into
// /Applications and open it, wait for it to connect, then let SSH take keys
// only. Every call blocks its thread; waits go through the context's sleep
// so tests can replace it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/provisioning/agentsetup/agent_setup_records.h"

namespace corvane::runner::mac_agent_setup {

inline constexpr std::string_view kSSHTool = "/usr/bin/ssh";
inline constexpr std::string_view kSSHKeygenTool = "/usr/bin/ssh-keygen";
inline constexpr std::string_view kExpectTool = "/usr/bin/expect";

using Clock = std::chrono::steady_clock;

// What a set-up reads the time from, sleeps with, logs to and where the
// user's home folder is.
struct Context {
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<Clock::time_point()> now;
    // One line, without the "[AgentSetup] " lead-in, which the writer adds.
    std::function<void(const std::string&)> log;
    std::filesystem::path home;
    // A TCP connection to the address and port: 0, or the errno of the
    // failure (canConnect's, by default).
    std::function<int(const std::string& address, int port)> connect;
};

// Real sleeps and time, the user's home folder, and `log`.
Context defaultContext(std::function<void(const std::string&)> log);

// The progress texts, in their order.
std::string waitingForSSHText(const std::string& vmName);
std::string authorisingText(const std::string& vmName);
std::string installingText(const std::string& vmName);
std::string waitingForAgentText(const std::string& vmName);
std::string keysOnlyText(const std::string& vmName);

// The whole set-up; true when SSH password logins were turned off, false
// when only that last step failed (the set-up still counts as done).
// Throws MacAgentSetupError or a file-system error.
bool run(const MacAgentSetupRequest& request, AgentSetupProgress& progress, const Context& context);

// A TCP connection to the numeric address and port succeeds within 3 s.
// The errno and text of the last failure are kept for the process.
bool canConnect(const std::string& address, int port);
int lastConnectErrno();
std::string lastConnectError();

// "~/.corvane/ssh/id_ed25519" under `home`.
std::filesystem::path runnerKeyPath(const std::filesystem::path& home);

// The options every SSH call passes, the known-hosts one last.
std::vector<std::string> commonSSHOptions(const std::filesystem::path& knownHosts);

// `ssh` with the runner's key only, in batch mode, running `command` as
// `user`; `input` (when given) on standard input. Never throws: a launch
// failure is status 1 with its description.
SSHOutcome runSSH(const std::string& address, const std::string& user, const std::filesystem::path& knownHosts,
                  const std::string& command, const std::optional<std::string>& input, const Context& context);

// The runner's public key line (made when missing), then the user's own
// keys from their files and agents, each once.
std::vector<std::string> ensureOwnKey(const Context& context);

// Appends the key lines to the account's authorized_keys through one
// password login under `expect`.
void authorizeKey(const std::vector<std::string>& keys, const std::string& address, const std::string& user,
                  const std::string& password, const std::filesystem::path& knownHosts, const Context& context);

// Runs the agent copy script in the guest.
void installAgent(const std::string& address, const std::string& user, const std::filesystem::path& knownHosts,
                  const Context& context);

// Writes the keys-only drop-in of sshd through sudo; removed again when
// `sshd -t` rejects it.
void disablePasswordLogins(const std::string& address, const std::string& user, const std::string& password,
                           const std::filesystem::path& knownHosts, const Context& context);

// Runs `step`, retrying it every 10 s for up to 300 s while it fails with
// sshUnavailable and the VM runs.
void waitForSSH(const std::string& vmName, const std::function<bool()>& isRunning, const std::function<void()>& step,
                const Context& context);

// The bundle's ".secrets/agent-setup.done" exists.
bool doneMarkerExists(const std::filesystem::path& bundle);

// The shell script that installs the agent in the guest, from the tools
// volume into /Applications, keeping the installed copy when the new one
// isn't intact or doesn't open.
const std::string& agentCopyScript();

// "<system root>/private/tmp/corvane-<uid>/tmp", private to this user.
std::filesystem::path userTemporaryFolder();

}  // namespace corvane::runner::mac_agent_setup
