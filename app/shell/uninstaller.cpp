/*
 * Removes the application's traces from the user's account while leaving virtual machines where
 * they are. makePlan gathers what is there into a Plan, confirmationText words it for the user,
 * perform carries it out and resultText reports the outcome. The two steps reach the system
 * through an Environment of hooks, each checked for being set before it is called;
 * standardEnvironment supplies the real ones. Files are judged by vmBundles both when planning and
 * again just before deletion. The order in plan.removals matters, since perform deletes in that
 * order.
 */
#include "app/shell/uninstaller.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include "app/foundation/admin_helper_client.h"
#include "app/foundation/app_bundle.h"
#include "app/foundation/cli_installer.h"
#include "app/foundation/control_plane_log.h"
#include "app/foundation/service_launcher.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/trash.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/models/desktop_entry.h"
#include "service/networking/network_host_client.h"

namespace corvane::app::Uninstaller {

namespace fs = std::filesystem;

namespace {

// Stands in only when no identifier is stated at all; a stated one that is unusable doesn't fall
// back to it.
constexpr std::string_view kProductBundleID = "com.halvorn.corvane";

// A VM bundle is a folder named "*.corvane" that holds a VM's config.json:
// the name alone also fits the application's own folders named after its
// bundle identifier ("Library/Caches/com.halvorn.corvane"), which must go.
bool isBundle(const fs::path& path)
{
    // std::filesystem gives a name that is just ".corvane" no extension, so the folder of that
    // name in the home directory is never taken for a bundle itself. A link to a bundle isn't one
    // either, as symlink_status doesn't follow it.
    if (path.extension() != ".corvane") return false;
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(path, error))) return false;
    return fs::exists(fs::symlink_status(path / "config.json", error));
}

// Collects the bundles below `folder` into the caller's result, going down folder by folder. A
// bundle that is found isn't entered, so nothing nested in it is listed on its own. A folder that
// can't be opened sets `unreadable` instead of throwing, which tells "nothing found" from "could
// not look".
void scan(const fs::path& folder, BundleScan& result)
{
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error) {
        result.unreadable = true;
        return;
    }
    for (const fs::directory_iterator end; listing != end; listing.increment(error)) {
        if (error) {
            result.unreadable = true;
            return;
        }
        const auto& entry = *listing;
        const auto status = entry.symlink_status(error);
        if (error) {
            // One entry whose status can't be read marks the scan but doesn't end it, as the
            // entries after it may still be bundles.
            result.unreadable = true;
            continue;
        }
        // A link to a folder is no directory to symlink_status, so the scan stays within the tree
        // and can't go round in circles.
        if (!fs::is_directory(status)) continue;
        if (isBundle(entry.path())) result.bundles.push_back(entry.path());
        else scan(entry.path(), result);
    }
}

// For a, b and c the loop puts "", ", " and ", and " in front of the items in turn, giving "a, b,
// and c"; two items are joined by "and" alone. No items give an empty text.
std::string listText(const std::vector<std::string>& items)
{
    if (items.size() == 1) return items[0];
    if (items.size() == 2) return items[0] + " and " + items[1];
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? ", and " : ", ") + items[i];
    return text;
}

// Whether VMs stay on this Mac after the uninstall: their SSH keys stay too.
bool vmsRemain(const Plan& plan)
{
    // Bundles already found in the support folder settle it; only without them are the storage
    // locations scanned. Both lists must be filled before this is called, or the SSH keys could be
    // listed for removal.
    if (!plan.preservedBundles.empty()) return true;
    for (const auto& location : plan.storageLocations)
        if (vmBundles(location).keeps()) return true;
    return false;
}

}  // namespace

std::optional<std::string> usableBundleID(const std::optional<std::string>& stated)
{
    if (!stated) return std::string(kProductBundleID);
    // The identifier becomes a path component in removalPaths. An empty one would name the whole
    // of Library/Caches, and a slash or ".." could lead out of the intended folder, as
    // "../Documents" would.
    if (stated->empty() || stated->find('/') != std::string::npos || stated->find("..") != std::string::npos)
        return std::nullopt;
    return stated;
}

// Only builds candidates; makePlan drops those that don't exist. Without a usable identifier the
// four Library paths are left out and only the home directory's .corvane remains.
std::vector<fs::path> removalPaths(const fs::path& home, const std::optional<std::string>& bundleID)
{
    std::vector<fs::path> paths;
    if (bundleID) {
        paths.push_back(home / "Library/Preferences" / (*bundleID + ".plist"));
        paths.push_back(home / "Library/Caches" / *bundleID);
        paths.push_back(home / "Library/HTTPStorages" / *bundleID);
        paths.push_back(home / "Library/Saved Application State" / (*bundleID + ".savedState"));
    }
    paths.push_back(home / ".corvane");
    return paths;
}

// A path that is itself a bundle gives just that one, without a scan. A real folder is searched to
// the bottom; a plain file, a link or a missing path gives an empty result.
BundleScan vmBundles(const fs::path& path)
{
    BundleScan result;
    if (isBundle(path)) {
        result.bundles.push_back(path);
        return result;
    }
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(path, error))) scan(path, result);
    return result;
}

// Gives nothing unless the path ends in .app, and nothing for a copy inside a build tree:
// /Applications/Corvane.app comes back, /x/DerivedData/y/Corvane.app doesn't. The check is on the
// text of the path alone.
std::optional<fs::path> trashableAppBundle(const std::optional<fs::path>& mainBundle)
{
    if (!mainBundle || mainBundle->extension() != ".app") return std::nullopt;
    const auto text = mainBundle->string();
    if (text.find("/DerivedData/") != std::string::npos || text.find("/Build/Products/") != std::string::npos)
        return std::nullopt;
    return mainBundle;
}

// Deletes nothing itself. The storage locations and the support folder come first because the
// decision about the SSH keys rests on both.
Plan makePlan(const Environment& environment)
{
    Plan plan;
    if (environment.storageLocations) plan.storageLocations = environment.storageLocations();
    std::error_code error;
    const auto& support = environment.supportFolder;
    // The logs go after everything else, and the support folder after them:
    // whatever still writes a line while the rest goes would bring the
    // folder back.
    std::optional<fs::path> logs;
    bool removeSupport = false;
    if (fs::is_directory(support, error)) {
        std::vector<fs::path> entries;
        fs::directory_iterator listing(support, error);
        if (!error)
            for (const auto& entry : listing) entries.push_back(entry.path());
        bool anyKept = false;
        // An entry that vmBundles wants kept is left out of the removals as a whole, with whatever
        // else it holds, rather than being emptied around its bundles.
        for (const auto& entry : entries) {
            const auto found = vmBundles(entry);
            if (!found.keeps()) {
                if (entry == support / "logs") logs = entry;
                else plan.removals.push_back(entry);
                continue;
            }
            anyKept = true;
            plan.preservedBundles.insert(plan.preservedBundles.end(), found.bundles.begin(), found.bundles.end());
        }
        // A single kept entry keeps the support folder too, since deleting the folder would take
        // the entry with it.
        removeSupport = !anyKept;
    }
    const bool keepSSH = vmsRemain(plan);
    for (const auto& path : removalPaths(environment.home, usableBundleID(environment.bundleID))) {
        // Looks at the link, not its target, so a link that points nowhere still counts as present
        // and is cleaned up.
        if (!fs::exists(fs::symlink_status(path, error))) continue;
        if (path.filename() == ".corvane" && keepSSH && fs::is_directory(fs::symlink_status(path, error))) {
            // The VMs stay, and so do the keys that reach them.
            fs::directory_iterator listing(path, error);
            if (error) continue;
            // With VMs staying, the folder's entries are listed one by one, because listing the
            // folder itself would take ssh along. When no VM stays, the whole folder is listed
            // below instead.
            for (const auto& entry : listing) {
                if (entry.path().filename() == "ssh") plan.keptSSHFolder = entry.path();
                else plan.removals.push_back(entry.path());
            }
            continue;
        }
        plan.removals.push_back(path);
    }
    // The menu entry and its icons: exactly the files it consists of.
    if (!environment.dataFolder.empty())
        for (const auto& file : ui::desktopEntryFiles(environment.dataFolder))
            if (fs::exists(fs::symlink_status(file, error))) plan.removals.push_back(file);
    if (logs) plan.removals.push_back(*logs);
    if (removeSupport) plan.removals.push_back(support);
    // A missing hook counts as nothing installed, here and for the helper, and perform then skips
    // that step. For the helper, every status except notRegistered leads to its removal.
    plan.willUnregisterLaunchAgent = environment.agentInstalled && environment.agentInstalled();
    plan.willUnregisterAdminHelper =
        environment.helperStatus && environment.helperStatus() != launchd::ServiceStatus::notRegistered;
    if (environment.ownedLinks) plan.cliLinks = environment.ownedLinks();
    plan.appBundleToTrash = trashableAppBundle(environment.mainBundle ? environment.mainBundle() : std::nullopt);
    return plan;
}

// Works from what could write or start again, through links and files, to the settings, with the
// application bundle last. The failures it catches become notes or entries in `failures`, and the
// steps after them still run.
Result perform(const Plan& plan, const Environment& environment)
{
    Result result;
    auto& notes = result.notes;
    // Nothing of the application may write into the support folder from
    // here on, or its logs come back once they are gone.
    if (environment.stopApplicationWriters) environment.stopApplicationWriters();
    if (plan.willUnregisterLaunchAgent) {
        // A missing hook counts as a failure here, so the user is told how to remove the item by
        // hand.
        const bool gone = environment.unregisterAgent && environment.unregisterAgent();
        notes.push_back(gone ? "Unregistered the CorvaneService background item."
                             : "Could not unregister the background item \xE2\x80\x94 remove \xE2\x80\x9C" "Corvane\xE2\x80\x9D "
                               "in System Settings \xE2\x86\x92 General \xE2\x86\x92 Login Items.");
    }
    // With the service gone nothing starts the network host again; it goes
    // before any file does.
    if (environment.stopNetworkHost && !environment.stopNetworkHost())
        notes.push_back("Could not stop CorvaneNetworkHost \xE2\x80\x94 restart your computer, then remove "
                        "Corvane's support folder if it is back.");
    if (plan.willUnregisterAdminHelper) {
        if (environment.helperCleanup) {
            // The helper gets at most 10 s; its task may outlive the wait.
            struct Signal {
                std::mutex mutex;
                std::condition_variable condition;
                bool done = false;
            };
            // Shared with the callback, which may run after the wait has given up. A Signal on
            // this function's stack could be gone by then.
            auto signal = std::make_shared<Signal>();
            environment.helperCleanup(!plan.cliLinks.empty(), [signal] {
                std::lock_guard lock(signal->mutex);
                signal->done = true;
                signal->condition.notify_all();
            });
            std::unique_lock lock(signal->mutex);
            // The predicate covers a callback that ran before the wait began, whose notification
            // nobody would have heard. After 10 s the uninstall goes on whether or not the helper
            // has finished.
            signal->condition.wait_for(lock, std::chrono::seconds(10), [&] { return signal->done; });
        }
        if (environment.clearFirewallAppliedAt) environment.clearFirewallAppliedAt();
        try {
            if (environment.unregisterHelper) environment.unregisterHelper();
            notes.push_back("Removed the network helper and its firewall rules.");
        } catch (const std::exception&) {
            notes.push_back("Could not remove the network helper \xE2\x80\x94 turn \xE2\x80\x9C" "Corvane\xE2\x80\x9D off "
                            "in System Settings \xE2\x86\x92 General \xE2\x86\x92 Login Items.");
        }
    }
    if (!plan.cliLinks.empty()) {
        const auto list = listText(plan.cliLinks);
        // The helper may have removed the links by now, so they are looked up again. removeLinks,
        // which can end with the user cancelling the authorization, is called only when some are
        // left.
        const bool left = environment.ownedLinks && !environment.ownedLinks().empty();
        if (!left) {
            notes.push_back("Removed " + list + ".");
        } else {
            try {
                if (environment.removeLinks) environment.removeLinks();
                notes.push_back("Removed " + list + ".");
            } catch (const CLIInstaller::InstallError& error) {
                if (error.kind() == CLIInstaller::InstallError::Kind::userCancelled)
                    notes.push_back("Left " + list + " in place (authorization cancelled).");
                else
                    notes.push_back("Could not remove " + list + ": " + error.what());
            } catch (const std::exception& error) {
                notes.push_back("Could not remove " + list + ": " + error.what());
            }
        }
    }
    std::error_code ignored;
    for (const auto& path : plan.removals) {
        // The disk may have changed since the plan was made, so each path is scanned again right
        // before it goes. For the support folder, last in the list, this also finds a bundle that
        // was put there after planning.
        const auto found = vmBundles(path);
        if (found.keeps()) {
            notes.push_back("Kept " + path.filename().string() + " \xE2\x80\x94 it contains virtual machines.");
            continue;
        }
        std::error_code error;
        // A path that is already gone counts as removed, not as a failure, and so adds to the
        // number in resultText.
        if (!fs::exists(fs::symlink_status(path, error))) {
            result.removed.push_back(path);
            continue;
        }
        // Deletes a link itself, not what it points to. After an error part of a folder may be
        // gone already; the path is reported as failed and the loop goes on with the next one.
        fs::remove_all(path, error);
        if (error) result.failures.emplace_back(path, error.message());
        else result.removed.push_back(path);
    }
    if (plan.keptSSHFolder && fs::exists(fs::symlink_status(*plan.keptSSHFolder, ignored)))
        notes.push_back("Kept " + plan.keptSSHFolder->string() +
                        " \xE2\x80\x94 the virtual machines that stay are reached with its keys.");
    if (environment.removeDefaultsDomain) environment.removeDefaultsDomain();
    notes.push_back("Cleared Corvane's settings, including license-agreement acceptance.");
    if (!plan.preservedBundles.empty())
        notes.push_back("Kept " + std::to_string(plan.preservedBundles.size()) +
                        " virtual machine bundle(s) found inside the support folder.");
    if (plan.appBundleToTrash) {
        try {
            if (environment.trash) environment.trash(*plan.appBundleToTrash);
            notes.push_back("Moved " + plan.appBundleToTrash->filename().string() + " to the Trash.");
        } catch (const std::exception& error) {
            notes.push_back(std::string("Could not move the app to the Trash: ") + error.what());
        }
    }
    return result;
}

// For 1 this reads "1 virtual machine is still running. Shut it down, then try again."; for 3, "3
// virtual machines are still running. Shut them down, then try again."
std::string stillRunningText(std::size_t count)
{
    const bool one = count == 1;
    return std::to_string(count) + " virtual machine" + (one ? " is" : "s are") + " still running. Shut " +
           (one ? "it" : "them") + " down, then try again.";
}

// Works from the plan alone, so it must be given the same plan that perform will get. The
// paragraphs on kept bundles and on the Trash appear only when the plan has them.
std::string confirmationText(const Plan& plan)
{
    std::string text = "Uninstalling removes Corvane's settings, logs and caches, and its background service.";
    text += "\n\nYour virtual machines and templates are NOT removed. They stay where they are:";
    for (const auto& location : plan.storageLocations) text += "\n  \xE2\x80\xA2 " + location.string();
    if (!plan.preservedBundles.empty())
        text += "\n\n" + std::to_string(plan.preservedBundles.size()) +
                " VM bundle(s) inside Corvane's support folder will also be kept.";
    if (plan.appBundleToTrash) text += "\n\nCorvane.app will be moved to the Trash and the app will quit.";
    return text;
}

// One line for the count, then one for each note and each failure: one removed path, two notes and
// one failure give four lines, starting with "Removed 1 item."
std::string resultText(const Result& result)
{
    const auto count = result.removed.size();
    std::string text = "Removed " + std::to_string(count) + " item" + (count == 1 ? "" : "s") + ".";
    for (const auto& note : result.notes) text += "\n" + note;
    for (const auto& [path, error] : result.failures) text += "\nCould not remove " + path.string() + ": " + error;
    return text;
}

namespace {

// Whether the process behind `pidfd` ended within `limit`.
bool endsWithin(int pidfd, std::chrono::milliseconds limit)
{
    // A pidfd becomes readable when its process ends. poll can therefore wait for a process that
    // isn't a child of this one, which waitpid can't.
    pollfd entry{pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Worked out anew each round: a signal that interrupts poll after 3 s of a 10 s limit
        // leaves 7 s, not another 10. Once the deadline has passed this gives 0, a last look
        // without waiting.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

// Blocks the caller. `limit` bounds only the wait for the process to end; the time the two pings
// take comes on top. A false result makes perform add its note about restarting the computer.
bool stopRunningNetworkHost(std::chrono::milliseconds limit)
{
    // The socket's peer is checked to be this user's; a host that doesn't
    // answer runs nowhere we could reach.
    networking::PingResult ping;
    try {
        ping = networking::NetworkHostSession::ping(2);
    } catch (const std::exception&) {
        return true;
    }
    if (ping.pid <= 0) return true;
    // A descriptor of the process itself: no pid that is reused meanwhile
    // is waited for or signalled. (Close-on-exec by the call's nature.)
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(ping.pid), 0));
    // ESRCH means the process ended between its answer and this call, which is as good as stopped.
    // With any other error nothing is known about it, so it counts as not stopped.
    if (pidfd < 0) return errno == ESRCH;
    try {
        // Still the host that answered: the same pid answers again.
        if (networking::NetworkHostSession::ping(2).pid != ping.pid) {
            ::close(pidfd);
            return true;
        }
    } catch (const std::exception&) {
        // Gone in between (or stuck): nothing is signalled that may not be
        // the host any more; the wait says whether it ended.
        const bool ended = endsWithin(pidfd, limit);
        ::close(pidfd);
        return ended;
    }
    // With no VM attached it ends at once; one that holds a VM's network
    // stays until the VM lets go.
    (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    const bool ended = endsWithin(pidfd, limit);
    ::close(pidfd);
    return ended;
}

// Paths and the identifier are read now; the hooks do their work only when makePlan or perform
// calls them, so they see the state of that moment.
Environment standardEnvironment()
{
    Environment environment;
    environment.home = platform::homeDirectory();
    environment.supportFolder = platform::corvaneSupportDirectory();
    environment.dataFolder = ui::userDataFolder();
    // When no bundle opens, bundleID stays unset and usableBundleID falls back to the product's
    // own identifier.
    if (const auto path = mainBundlePath())
        if (const auto bundle = platform::Bundle::open(*path)) environment.bundleID = bundle->identifier();
    environment.storageLocations = [] {
        std::vector<fs::path> folders;
        for (const auto& location : StorageLocationStore::loadRegistry().locations) folders.push_back(location.url);
        return folders;
    };
    environment.agentInstalled = [] { return ControlServiceLauncher::isAgentInstalled(); };
    environment.unregisterAgent = [] { return ControlServiceLauncher::unregisterAgent(); };
    environment.helperStatus = [] { return AdminHelperClient::daemonStatus(); };
    environment.helperCleanup = [](bool removeLinks, std::function<void()> done) {
        // The coroutine gets its values as parameters, which are kept in its own frame. Captured
        // ones would live in the temporary lambda, which is gone once this statement ends, while
        // the coroutine may still be suspended.
        dispatch::spawn(dispatch::Queue::global(),
                        [](bool links, std::function<void()> finished) -> asio::awaitable<void> {
                            // Each request has its own try, so one that fails doesn't keep the
                            // next from being made or `finished` from being called.
                            try {
                                (void)co_await AdminHelperClient::removeFirewall(20);
                            } catch (const std::exception&) {
                            }
                            if (links) {
                                try {
                                    (void)co_await AdminHelperClient::removeCLISymlink(20);
                                } catch (const std::exception&) {
                                }
                            }
                            // The resolver files point at a DNS responder that
                            // goes with the service.
                            try {
                                (void)co_await AdminHelperClient::setResolverEnabled(false, 20);
                            } catch (const std::exception&) {
                            }
                            // Wakes perform before its 10 s are over. It comes after the last
                            // request, so the links the helper removed are gone when perform looks
                            // them up again.
                            finished();
                        }(removeLinks, std::move(done)));
    };
    environment.clearFirewallAppliedAt = [] { AdminHelperClient::setFirewallAppliedAt(std::nullopt); };
    environment.unregisterHelper = [] { AdminHelperClient::unregister(); };
    environment.ownedLinks = [] {
        std::vector<std::string> links;
        for (const auto& link : CLIInstaller::ownedLinks()) links.push_back(link.string());
        return links;
    };
    environment.removeLinks = [] { CLIInstaller::removeLinks(); };
    environment.stopApplicationWriters = [] { stopGUILogFile(); };
    // perform waits here for up to 10 s when a host still holds a VM's network, and then goes on
    // with a note.
    environment.stopNetworkHost = [] { return stopRunningNetworkHost(std::chrono::seconds(10)); };
    environment.removeDefaultsDomain = [] {
        auto& defaults = platform::UserDefaults::standard();
        defaults.removeDomain();
    };
    environment.mainBundle = [] { return mainBundlePath(); };
    environment.trash = [](const fs::path& item) { (void)platform::trashItem(item); };
    return environment;
}

}  // namespace corvane::app::Uninstaller
