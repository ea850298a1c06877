/*
 * Installs and updates the macOS guest agent over SSH through a set of replaceable step functions,
 * so the flow itself holds no network code. The `agentSetup` command checks the configuration,
 * marks the shared progress as running and calls a starter; the set-up body later moves that
 * progress to done or failed, which a status request then reads. The update body doesn't use the
 * progress: it looks for the guest's address until port 22 answers, runs the copy script and
 * returns the failure text, if there is one. Its waits go through the shared thread state, so
 * ending that state cuts them short.
 */
#include "runner/process/agent_setup.h"

#include <algorithm>
#include <cctype>
#include <future>

#include <nlohmann/json.hpp>

#include "models/config/vm_config.h"
#include "models/networks/guest_address_lookup.h"
#include "platform/foundation/folders.h"
#include "platform/dispatch/queue.h"
#include "runner/provisioning/agentsetup/mac_agent_setup.h"
#include "runner/runtime/runtime_log.h"

namespace corvane::runner {
namespace fs = std::filesystem;

void agentSetupLog(const std::string& message) {
    runtime::runtimeLog(runtime::LogLevel::info, "Runtime", "[AgentSetup] " + message);
}

MacAgentSetupSteps macAgentSetupSteps() {
    MacAgentSetupSteps steps;
    steps.run = [](const MacAgentSetupRequest& request, AgentSetupProgress& progress) {
        auto context = mac_agent_setup::defaultContext(agentSetupLog);
        // A request that brings its own sleep function replaces the default one, so the caller
        // decides how the set-up waits.
        if (request.sleep) context.sleep = request.sleep;
        return mac_agent_setup::run(request, progress, context);
    };
    steps.arpAddresses = [](const std::string& mac) { return lookupARPAddresses(mac); };
    steps.leaseAddress = [](const std::string& mac, std::optional<Date> since) {
        return lookupLeaseAddressesByMAC(dhcpLeaseFile(), since, normalizeMACAddress(mac));
    };
    steps.canConnect = [](const std::string& address) { return mac_agent_setup::canConnect(address, 22); };
    steps.runAgentCopyScript = [](const std::string& address, const std::string& user, const fs::path& knownHosts) {
        return mac_agent_setup::runSSH(address, user, knownHosts, mac_agent_setup::agentCopyScript(), std::nullopt,
                                       mac_agent_setup::defaultContext(agentSetupLog));
    };
    steps.runnerKeyPath = [] { return mac_agent_setup::runnerKeyPath(platform::homeDirectory()); };
    return steps;
}

MacAgentSetupSteps unavailableMacAgentSetupSteps() {
    MacAgentSetupSteps steps;
    // Throwing rather than returning false matters: false would mean a successful set-up with
    // password logins still on. performAgentSetup puts this text into the progress as the failure.
    steps.run = [](const MacAgentSetupRequest&, AgentSetupProgress&) -> bool {
        throw MacAgentSetupError::failed(
            "This Corvane VM Runner can't install the Corvane agent over SSH. Install it from the Corvane Agent "
            "volume in the guest.");
    };
    steps.arpAddresses = [](const std::string&) { return std::vector<std::string>{}; };
    steps.leaseAddress = [](const std::string&, std::optional<Date>) { return std::optional<std::string>(); };
    steps.canConnect = [](const std::string&) { return false; };
    // With canConnect answering false above, runMacAgentUpdate doesn't get as far as this step. A
    // direct caller sees 255, the status ssh itself exits with when it can't connect.
    steps.runAgentCopyScript = [](const std::string&, const std::string&, const fs::path&) {
        return SSHOutcome{255, "ssh is not available"};
    };
    steps.runnerKeyPath = [] {
        const char* home = std::getenv("HOME");
        // A path can't be built from a null pointer, so an unset HOME becomes the empty text and
        // the result is the relative ".corvane/ssh/id_ed25519".
        return fs::path(home ? home : "") / ".corvane" / "ssh" / "id_ed25519";
    };
    return steps;
}

void AgentSetupThreadState::end() {
    {
        // The flag is atomic, yet it is set under the lock: otherwise a sleeper that had just
        // found it false but was not yet waiting would miss the wake-up and sleep its full time.
        std::lock_guard guard(lock);
        ended = true;
    }
    wake.notify_all();
}

bool AgentSetupThreadState::sleep(std::chrono::milliseconds duration) {
    std::unique_lock guard(lock);
    // wait_for returns the predicate's last value, so a time-out gives false and this returns
    // true. The predicate also absorbs spurious wake-ups and returns at once when `ended` was set
    // before the call.
    return !wake.wait_for(guard, duration, [&] { return ended.load(); });
}

bool AgentSetupThreadState::askMain(std::function<bool()> question) {
    if (ended) return false;
    // Posting from the main queue and then waiting on it would block the very queue that has to
    // answer.
    if (dispatch::isMainQueue()) return question();
    // Shared with the posted task because the caller may leave early once `ended` is set; the task
    // can still run after that and needs a live promise to write to.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> future = answer->get_future();
    dispatch::Queue::main().post([answer, question = std::move(question)] {
        bool value = false;
        // A question that throws counts as no. The exception must not get past this point, or the
        // promise would stay unset and the waiting thread would go on polling until `ended`.
        try {
            value = question();
        } catch (...) {
        }
        answer->set_value(value);
    });
    // The controller may be going while it is asked: then the answer is no.
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (ended) return false;
    return future.get();
}

std::optional<std::string> findGuestAddress(const MacAgentSetupSteps& steps, const std::string& mac,
                                            std::optional<Date> since) {
    // `since` limits the lease lookup alone; an ARP entry wins without regard to it. A step left
    // unset is skipped, and with neither set there is no address.
    if (steps.arpAddresses) {
        const auto addresses = steps.arpAddresses(mac);
        if (!addresses.empty()) return addresses.front();
    }
    if (steps.leaseAddress) return steps.leaseAddress(mac, since);
    return std::nullopt;
}

bool holdsProvisioningPassword(const VMConfig& config) {
    return config.os == OSKind::macOS && config.macProvisioning && !config.macProvisioning->username.empty() &&
           !config.macProvisioning->password.empty();
}

bool eligibleForAgentSetup(const VMConfig& config) {
    // The order of the operands matters: macProvisioning is dereferenced here after
    // holdsProvisioningPassword has found it present.
    return holdsProvisioningPassword(config) && config.macProvisioning->enablesRemoteLogin;
}

// Asks for a user name but, unlike eligibleForAgentSetup, not for a password: the update logs in
// with the runner's key. An account whose password has been cleared from the configuration
// therefore still gets updates, provided the set-up is done and the key exists.
bool macAgentUpdateDue(const VMConfig& config, const MacAgentUpdateFacts& facts) {
    return config.os == OSKind::macOS && !facts.updateTried && !facts.restoredSavedSession &&
           config.guestTools.enabled && config.guestTools.attachInstallerOnBoot && facts.agentConnected &&
           facts.agentOutdated && config.macProvisioning && !config.macProvisioning->username.empty() &&
           facts.setupDone && facts.runnerKeyExists && !facts.setupRunning;
}

namespace {

Json progressReply(const std::string& state, const std::string& detail) {
    Json result = Json::object();
    result["state"] = state;
    result["detail"] = detail;
    Json reply = Json::object();
    // `ok` tells that the command was answered, not that the set-up went well: a failed set-up is
    // reported as ok with the state "failed".
    reply["ok"] = true;
    reply["result"] = std::move(result);
    return reply;
}

}  // namespace

Json agentSetupReply(const std::optional<VMConfig>& config, const fs::path& bundle, AgentSetupProgress& progress,
                     const std::string& subcommand, const std::function<void()>& startSetup) {
    if (!config) throw std::runtime_error("no configuration loaded");
    // Status is answered before the eligibility check, so it works for any loaded configuration.
    if (subcommand == "status") {
        const auto now = progress.read();
        return progressReply(now.state, now.detail);
    }
    if (subcommand != "start") throw std::runtime_error("agentSetup takes start or status");
    if (!eligibleForAgentSetup(*config)) {
        Json reply = Json::object();
        reply["ok"] = false;
        reply["error"] = kAgentSetupIneligible;
        return reply;
    }
    std::error_code error;
    // With the error_code overload, a marker that can't be examined counts as absent instead of
    // throwing, and the start goes on.
    if (fs::exists(bundle / ".secrets" / kAgentSetupDoneMarker, error)) return progressReply("done", "already set up");
    const auto now = progress.read();
    // A second start during a set-up returns the current detail and starts nothing.
    if (now.state == "running") return progressReply("running", now.detail);
    // Must come before startSetup(): set afterwards, it could overwrite a "done" or "failed" that
    // a quick set-up thread had already written.
    progress.set("running", "Starting");
    startSetup();
    return progressReply("running", "Starting");
}

void performAgentSetup(const MacAgentSetupSteps& steps, MacAgentSetupRequest request,
                       std::shared_ptr<AgentSetupProgress> progress) {
    const std::string name = request.vmName;
    // Turns a failure into progress and a log line here, because an exception that leaves a
    // thread's function ends the whole process.
    try {
        // Calling an empty std::function would throw too, but with a text that tells the user
        // nothing.
        if (!steps.run) throw MacAgentSetupError::failed("No set-up steps are available.");
        const bool keysOnly = steps.run(request, *progress);
        progress->set("done", keysOnly ? "Corvane Agent installed and connected; SSH takes keys only"
                                       : "Corvane Agent installed and connected; SSH password logins are still on "
                                         "(see the runner log)");
        runtime::runtimeLog(runtime::LogLevel::info, "Runtime", "[AgentSetup] Corvane Agent set up in " + name + ".");
    } catch (const std::exception& failure) {
        progress->set("failed", failure.what());
        runtime::runtimeLog(runtime::LogLevel::error, "Runtime", "[AgentSetup] " + name + ": " + failure.what());
    }
}

namespace {

// Text of white space alone makes the two searches cross: for two spaces `begin` is at 2 and `end`
// at 0, hence the comparison before the string is built. The lambdas take unsigned char because
// isspace is undefined for negative char values.
std::string trimmed(const std::string& text) {
    const auto begin = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    const auto end =
        std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) { return std::isspace(c); }).base();
    return begin < end ? std::string(begin, end) : std::string();
}

}  // namespace

std::optional<std::string> runMacAgentUpdate(const MacAgentSetupSteps& steps, const std::string& vmName,
                                             const fs::path& bundle, const std::string& username,
                                             const std::string& mac, const std::string& oldBuild,
                                             const std::function<bool()>& isRunning, AgentSetupThreadState& thread) {
    std::optional<std::string> failure;
    try {
        // A steady clock keeps the limit unaffected by changes of the system time. It is checked
        // between tries, so a script already running is not cut off. With the defaults of 5 s and
        // 120 s there are at most about 24 tries.
        const auto deadline = std::chrono::steady_clock::now() + steps.updateDeadline;
        bool updated = false;
        while (!updated && std::chrono::steady_clock::now() < deadline) {
            // A stopped VM leaves the loop with `updated` still false, and so ends in the
            // noAddress error below, as do an ended thread and a passed deadline.
            if (!isRunning()) break;
            const auto address = findGuestAddress(steps, mac, std::nullopt);
            // An address alone is not enough, since a booting guest can have one before its SSH
            // server listens. Until the port answers, the loop sleeps and looks the address up
            // afresh, so a changed address is picked up.
            if (address && steps.canConnect && steps.canConnect(*address)) {
                std::error_code ignored;
                // Makes the folder for the known-hosts file passed to the script. An error here
                // doesn't stop the update.
                fs::create_directories(bundle / ".secrets", ignored);
                runtime::runtimeLog(runtime::LogLevel::info, "Runtime",
                                    "[AgentSetup] Updating the Corvane agent in \"" + vmName + "\" over SSH (" +
                                        *address + ").");
                const SSHOutcome outcome = steps.runAgentCopyScript
                                               ? steps.runAgentCopyScript(*address, username,
                                                                          bundle / ".secrets" / kAgentSetupKnownHosts)
                                               : SSHOutcome{255, ""};
                const std::string output = trimmed(outcome.output);
                if (outcome.status == 0) {
                    runtime::runtimeLog(runtime::LogLevel::info, "Runtime",
                                        "[AgentSetup] Corvane Agent in " + vmName + " updated from " + oldBuild + ".");
                    updated = true;
                    break;
                }
                // Once the script step has run, nothing is retried: both throws leave the loop.
                // Status 255 is ssh's own failure, while other non-zero values are reported as the
                // script's, with its trimmed output as the text.
                if (outcome.status == 255) throw MacAgentSetupError::sshUnavailable(output);
                throw MacAgentSetupError::failed(output);
            }
            if (!thread.sleep(steps.updateRetry)) break;
        }
        if (!updated) throw MacAgentSetupError::noAddress();
    } catch (const std::exception& error) {
        failure = error.what();
        runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                            "[AgentSetup] Updating the agent in " + vmName + " failed: " + *failure);
    }
    return failure;
}

}  // namespace corvane::runner
