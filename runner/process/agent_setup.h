// Putting the macOS guest agent into a guest that was set up automatically
// with Remote Login: the `agentSetup` command's progress, the set-up and
// update threads, and the steps over SSH they use. The steps are
// runner/provisioning/agentsetup's, with the guest address lookups of the
// network models; tests give their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "runner/provisioning/agentsetup/agent_setup_records.h"

namespace corvane {
struct VMConfig;
}

namespace corvane::runner {

inline constexpr const char* kAgentSetupIneligible =
    "This VM wasn't set up automatically with Remote Login; nothing to do.";

struct MacAgentSetupSteps {
    // The whole set-up; true when SSH password logins are off afterwards.
    // Writes the progress's detail as it goes; throws MacAgentSetupError.
    std::function<bool(const MacAgentSetupRequest&, AgentSetupProgress&)> run;
    // The host's ARP table: the addresses known for a MAC address.
    std::function<std::vector<std::string>(const std::string& mac)> arpAddresses;
    // The DHCP server's lease of a MAC address that has not expired and was
    // granted no earlier than `since` (when given).
    std::function<std::optional<std::string>(const std::string& mac, std::optional<Date> since)> leaseAddress;
    // A TCP connection to port 22 of the address can be made.
    std::function<bool(const std::string& address)> canConnect;
    // Runs the agent copy script as `user` with the runner's key only.
    std::function<SSHOutcome(const std::string& address, const std::string& user,
                             const std::filesystem::path& knownHosts)>
        runAgentCopyScript;
    // The runner's own key, "~/.corvane/ssh/id_ed25519".
    std::function<std::filesystem::path()> runnerKeyPath;
    // The update's patience: tries every 5 s for 120 s.
    std::chrono::milliseconds updateRetry{5000};
    std::chrono::milliseconds updateDeadline{120000};
};

// The steps over SSH for real: the set-up, the host's ARP table and DHCP
// leases, port 22, the copy script with the runner's key. Log lines go to
// the runtime log with "[AgentSetup] " before them.
MacAgentSetupSteps macAgentSetupSteps();

// Steps that find no address and fail the set-up, for tests that must not
// reach any guest.
MacAgentSetupSteps unavailableMacAgentSetupSteps();

// A line of the set-up in the runtime log, "[AgentSetup] " before it.
void agentSetupLog(const std::string& message);

// Shared by the controller and its set-up threads: once `ended`, questions
// to the main queue answer false and sleeps end.
struct AgentSetupThreadState {
    std::atomic<bool> ended{false};
    std::mutex lock;
    std::condition_variable wake;
    void end();
    // Sleeps `duration` of real time; false when ended first.
    bool sleep(std::chrono::milliseconds duration);
    // Runs `question` on the main queue and waits for its answer; false once
    // ended. On the main queue itself it runs at once.
    bool askMain(std::function<bool()> question);
};

// The guest's address: the first ARP entry, else the lease.
std::optional<std::string> findGuestAddress(const MacAgentSetupSteps& steps, const std::string& mac,
                                            std::optional<Date> since);

// The reply of `agentSetup` for `subcommand`, given the bundle folder and a
// starter of the set-up thread (called at most once, after the progress
// says "running"). Throws the refusal texts that fail the command.
Json agentSetupReply(const std::optional<VMConfig>& config, const std::filesystem::path& bundle,
                     AgentSetupProgress& progress, const std::string& subcommand,
                     const std::function<void()>& startSetup);

// The configuration's account may be set up over SSH.
bool eligibleForAgentSetup(const VMConfig& config);
// The account's password is still in the configuration.
bool holdsProvisioningPassword(const VMConfig& config);

// What decides on an update of an outdated macOS guest agent besides the
// configuration.
struct MacAgentUpdateFacts {
    bool updateTried = false;
    bool restoredSavedSession = false;
    bool agentConnected = false;
    bool agentOutdated = false;
    // The automatic set-up once succeeded (its marker file exists).
    bool setupDone = false;
    bool runnerKeyExists = false;
    bool setupRunning = false;
};
bool macAgentUpdateDue(const VMConfig& config, const MacAgentUpdateFacts& facts);

// The body of the set-up thread: the set-up, then its outcome in the
// progress and the log.
void performAgentSetup(const MacAgentSetupSteps& steps, MacAgentSetupRequest request,
                       std::shared_ptr<AgentSetupProgress> progress);

// The body of the update thread: tries the copy script over SSH until it
// ran or the deadline passed; the error's description on failure.
std::optional<std::string> runMacAgentUpdate(const MacAgentSetupSteps& steps, const std::string& vmName,
                                             const std::filesystem::path& bundle, const std::string& username,
                                             const std::string& mac, const std::string& oldBuild,
                                             const std::function<bool()>& isRunning,
                                             AgentSetupThreadState& thread);

}  // namespace corvane::runner
