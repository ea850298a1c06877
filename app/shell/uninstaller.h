// Uninstalling Corvane while keeping every virtual machine: a plan (what is
// removed, which VM bundles are kept, where the VMs stay, the registrations
// undone, the tool links, the bundle for the Trash), then its performance,
// item by item, and the texts of the flow's alerts. A folder that holds a VM
// bundle (a folder named "*.corvane" holding a config.json) at any depth, or
// that can't be read through, is never deleted.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/launchd/launchd.h"

namespace corvane::app::Uninstaller {

struct Plan {
    std::vector<std::filesystem::path> removals;
    std::vector<std::filesystem::path> preservedBundles;
    std::vector<std::filesystem::path> storageLocations;
    bool willUnregisterLaunchAgent = false;
    bool willUnregisterAdminHelper = false;
    std::vector<std::string> cliLinks;
    std::optional<std::filesystem::path> appBundleToTrash;
    // "~/.corvane/ssh", left in place because VMs stay that its keys reach.
    std::optional<std::filesystem::path> keptSSHFolder;
};

struct Result {
    std::vector<std::filesystem::path> removed;
    std::vector<std::pair<std::filesystem::path, std::string>> failures;
    std::vector<std::string> notes;
};

// What the uninstaller asks of the system; tests script it.
struct Environment {
    std::filesystem::path home;
    std::filesystem::path supportFolder;
    // Where the menu entry and its icons are (none: there are none to remove).
    std::filesystem::path dataFolder;
    // The application's bundle identifier as its bundle states it (none: the
    // product's own).
    std::optional<std::string> bundleID;
    std::function<std::vector<std::filesystem::path>()> storageLocations;
    std::function<bool()> agentInstalled;
    std::function<bool()> unregisterAgent;
    std::function<launchd::ServiceStatus()> helperStatus;
    // The helper's own clean-up (firewall, links when there are any, resolver
    // files), given at most 10 s; `done` is called when it ends.
    std::function<void(bool removeLinks, std::function<void()> done)> helperCleanup;
    std::function<void()> clearFirewallAppliedAt;
    // Throws when the helper can't be unregistered.
    std::function<void()> unregisterHelper;
    std::function<std::vector<std::string>()> ownedLinks;
    // Throws CLIInstaller::InstallError.
    std::function<void()> removeLinks;
    // Stops the application's own writes into the support folder (its log)
    // before anything is removed.
    std::function<void()> stopApplicationWriters;
    // Ends the user's network host and waits for its end: true when none
    // runs any more. A host left running writes its log into the support
    // folder again, and takes the bundle's removal for an update.
    std::function<bool()> stopNetworkHost;
    std::function<void()> removeDefaultsDomain;
    std::function<std::optional<std::filesystem::path>()> mainBundle;
    // Throws when the item can't go to the Trash.
    std::function<void(const std::filesystem::path&)> trash;
};

// The environment of the running application.
Environment standardEnvironment();

// The user's CorvaneNetworkHost, if one answers on its socket, sent SIGTERM
// and waited for (at most `limit`): true when none runs at the end.
bool stopRunningNetworkHost(std::chrono::milliseconds limit);

// The bundle identifier the per-user paths use: "com.halvorn.corvane" when
// the bundle states none; none when it states one that is empty or holds "/"
// or "..", so that no path is made from it.
std::optional<std::string> usableBundleID(const std::optional<std::string>& stated);
// The per-user paths under home, whether they exist or not; without a usable
// bundle identifier only "~/.corvane".
std::vector<std::filesystem::path> removalPaths(const std::filesystem::path& home,
                                                const std::optional<std::string>& bundleID);

struct BundleScan {
    std::vector<std::filesystem::path> bundles;
    // A folder below could not be read: what it holds is unknown.
    bool unreadable = false;
    bool keeps() const { return unreadable || !bundles.empty(); }
};
// The VM bundles at or under `path`, hidden folders included; links are not
// followed.
BundleScan vmBundles(const std::filesystem::path& path);

std::optional<std::filesystem::path> trashableAppBundle(const std::optional<std::filesystem::path>& mainBundle);

Plan makePlan(const Environment& environment);
// Never throws: every failure becomes a note or a failure entry.
Result perform(const Plan& plan, const Environment& environment);

// ---- The flow's texts ----
// "1 virtual machine is still running. Shut it down, then try again."
std::string stillRunningText(std::size_t count);
std::string confirmationText(const Plan& plan);
std::string resultText(const Result& result);

}  // namespace corvane::app::Uninstaller
