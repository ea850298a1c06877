/*
 * When the application was opened from a translocated path, offers to move it into an Applications
 * folder, or points the user to a copy already there. run() compares versions first: an installed
 * copy that is the same or newer wins, an older one is replaced after the user agrees. Replacing
 * is refused while virtual machines or a service operation run from the old copy; the service is
 * then stopped and the new bundle swapped in by renames. Alerts, opening, quitting and the service
 * calls come in through the Environment, whose callbacks may be empty. Except for bundles that
 * aren't translocated, run() answers true and leads to termination.
 */
#include "app/foundation/relocation_guard.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <unistd.h>

#include "app/foundation/app_bundle.h"
#include "base/uuid.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/exclusive_rename.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/trash.h"

namespace corvane::app::AppRelocationGuard {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

RelocationError RelocationError::alreadyRunning(const fs::path& bundle) {
    return RelocationError(Kind::alreadyRunning, "Corvane is already open from " + bundle.string() +
                                                     ". Switch to that copy \u2014 this temporary one can be closed.");
}

RelocationError RelocationError::serviceStillRunning() {
    return RelocationError(Kind::serviceStillRunning,
                           "Corvane's background service, running from the copy in Applications, didn't stop.");
}

bool isTranslocated(const fs::path& bundle) { return bundle.string().find(kTranslocationMarker) != std::string::npos; }

bool isTranslocated() {
    const auto bundle = mainBundlePath();
    return bundle && isTranslocated(*bundle);
}

// /Applications if this user may write there, otherwise the Applications folder in the home
// directory. The bundle keeps its file name, so a renamed download "Corvane 2.app" is installed
// under that name.
fs::path destinationURL(const fs::path& bundle) {
    const fs::path system = platform::systemPath("/Applications");
    const fs::path folder =
        ::access(system.c_str(), W_OK) == 0 ? system : platform::homeDirectory() / "Applications";
    return folder / bundle.filename();
}

// Looks in the system folder under the bundle's own name and under "Corvane.app". For a bundle
// already called "Corvane.app" the two are the same path, which `seen` lets through once.
std::vector<fs::path> installedCopies(const fs::path& bundle) {
    std::vector<fs::path> copies;
    std::vector<fs::path> seen;
    for (const fs::path& name : {bundle.filename(), fs::path("Corvane.app")}) {
        const fs::path candidate = platform::systemPath("/Applications") / name;
        if (std::find(seen.begin(), seen.end(), candidate) != seen.end()) continue;
        seen.push_back(candidate);
        std::error_code error;
        // symlink_status doesn't follow the link, so a dangling link at that name counts as a copy
        // too.
        if (fs::exists(fs::symlink_status(candidate, error))) copies.push_back(candidate);
    }
    return copies;
}

BundleVersion bundleVersion(const fs::path& bundle) {
    BundleVersion version;
    if (const auto info = platform::readInfoPropertyList(bundle / "Contents/Info.plist")) {
        version.shortVersion = platform::infoText(*info, "CFBundleShortVersionString");
        version.build = platform::infoText(*info, "CFBundleVersion");
    }
    return version;
}

// For example "1.4 (212)", or "? (212)" without a short version. Without a build number the whole
// version counts as unknown, since builds are what isAtLeast is given.
std::string versionLabel(const BundleVersion& version) {
    if (!version.build) return "an unknown version";
    return version.shortVersion.value_or("?") + " (" + *version.build + ")";
}

// Orders two version texts, returning -1, 0 or 1. Runs of digits compare as numbers and everything
// else byte by byte: "1.10" against "1.9" is equal up to the dot, then 10 beats 9 and the result
// is 1, where a plain text comparison would say the opposite.
int compareNumerically(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t endA = i, endB = j;
            while (endA < a.size() && digit(a[endA])) ++endA;
            while (endB < b.size() && digit(b[endB])) ++endB;
            // Leading zeros are dropped down to one last digit, so "007" equals "7" and "00"
            // equals "0". After that the longer run is the larger number, and runs of equal length
            // order as text. Nothing is converted to an integer, so a run of any length can't
            // overflow.
            std::string_view runA = a.substr(i, endA - i), runB = b.substr(j, endB - j);
            while (runA.size() > 1 && runA.front() == '0') runA.remove_prefix(1);
            while (runB.size() > 1 && runB.front() == '0') runB.remove_prefix(1);
            if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
            if (const int order = runA.compare(runB); order != 0) return order < 0 ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        // Compared unsigned, so that bytes above 127 sort the same whether or not char is signed.
        const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // One text is a prefix of the other here, up to leading zeros, and the one with something left
    // is greater: "1.2.1" comes after "1.2".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

// True when `other` is the same as or newer than `current`; callers pass this copy's build first
// and the installed one's second. A missing or empty build gives false, so an installed copy of
// unknown version can be replaced. A true result also guarantees that both optionals hold a value,
// which lets callers dereference them.
bool isAtLeast(const std::optional<std::string>& current, const std::optional<std::string>& other) {
    if (!current || !other || current->empty() || other->empty()) return false;
    return compareNumerically(*other, *current) >= 0;
}

// Finds the processes whose executable lies inside the bundle by walking /proc. A bundle that
// can't be resolved gives an empty list, and processes whose executable path can't be read are
// left out.
std::vector<ProcessRecord> processesRunning(const fs::path& bundle) {
    std::vector<ProcessRecord> records;
    std::error_code error;
    const fs::path resolved = fs::canonical(bundle, error);
    if (error) return records;
    // The closing slash limits matches to the bundle's inside; without it
    // "/Applications/Corvane.app" would also match "/Applications/Corvane.app.old/...".
    const std::string prefix = resolved.string() + "/";
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // /proc also holds entries that aren't processes, such as "self" and "meminfo"; process
        // directories have purely numeric names.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const long id = std::strtol(name.c_str(), nullptr, 10);
        if (id < 1) continue;
        const auto executable = platform::processExecutablePath(static_cast<pid_t>(id));
        if (!executable) continue;
        const std::string path = executable->string();
        if (path.starts_with(prefix))
            records.push_back({static_cast<pid_t>(id), executable->filename().string()});
    }
    return records;
}

// Asks the service to shut down and waits until the processes found at the start are gone. Without
// any it returns at once and sends nothing. The parameters are taken by value because the
// coroutine still needs them after it has been suspended.
asio::awaitable<void> stopService(fs::path installed, std::function<asio::awaitable<void>()> sendShutdown) {
    std::vector<pid_t> ids;
    for (const auto& process : processesRunning(installed))
        if (process.executableName == kServiceExecutable) ids.push_back(process.pid);
    if (ids.empty()) co_return;
    if (sendShutdown) {
        // A failed request isn't the end: whether the service stops is decided by the polling
        // below.
        try {
            co_await sendShutdown();
        } catch (const std::exception&) {
        }
    }
    const auto alive = [&ids] {
        // Signal 0 delivers nothing and only tests for the process; EPERM means it exists but may
        // not be signalled by this user.
        return std::any_of(ids.begin(), ids.end(), [](pid_t id) { return ::kill(id, 0) == 0 || errno == EPERM; });
    };
    int polls = 0;
    while (alive()) {
        try {
            co_await dispatch::sleepFor(100ms);
        } catch (const std::system_error&) {
        }
        // 50 polls of 100 ms allow about 5 s. A sleep that ends with a system_error counts as a
        // poll too, so the loop stays bounded.
        if (++polls == 50) throw RelocationError::serviceStillRunning();
    }
}

void installCopy(const fs::path& source, const fs::path& destination) {
    // The new copy is made beside the old one and swapped in by renames, and
    // only then does the old one go to the Trash: a copy that fails half way
    // leaves the installed copy as it was, never none.
    fs::create_directories(destination.parent_path());
    // Process id and eight characters of a random UUID keep the hidden names of two attempts
    // apart. Both names lie in the destination's own folder, so the swap can be done by renaming.
    const std::string stamp = std::to_string(::getpid()) + "-" + UUID::random().string().substr(0, 8);
    const fs::path incoming = destination.parent_path() / ("." + destination.filename().string() + ".installing-" + stamp);
    try {
        // Our copy, not the library's, whose descriptors a child started
        // meanwhile would inherit; it also removes what it made on failure.
        platform::copyItem(source, incoming);
    } catch (...) {
        // Cleaning up with an error code can't throw, so the exception passed on is the one that
        // stopped the copy.
        std::error_code ignored;
        fs::remove_all(incoming, ignored);
        throw;
    }
    (void)platform::runProcess(platform::toolPath("/usr/bin/xattr"), {"-dr", "com.apple.quarantine", incoming.string()});
    // Nothing to replace, so one rename finishes the job. A dangling link at the destination
    // counts as present and takes the path below.
    if (!fs::exists(fs::symlink_status(destination))) {
        fs::rename(incoming, destination);
        return;
    }
    const std::string backupName = "." + destination.filename().string() + ".replaced-" + stamp;
    try {
        platform::replaceItemKeepingBackup(destination, incoming, backupName);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(incoming, ignored);
        throw;
    }
    try {
        // The backup keeps the old bundle under its hidden name until this point, after the new
        // one is in place.
        platform::trashItem(destination.parent_path() / backupName);
    } catch (const std::exception&) {
        // The new copy is in place; an old one the Trash refuses stays,
        // hidden beside it, rather than being deleted for good.
    }
}

namespace {

constexpr std::string_view kTrashHint = " Open it instead; this download can go in the Trash.";

// Makes paths comparable as text: dots are resolved and a trailing slash is dropped, so
// "/Applications/./Corvane.app/" becomes "/Applications/Corvane.app". Symbolic links aren't
// followed, and the root itself stays as it is.
fs::path standardised(const fs::path& url) {
    fs::path normal = url.lexically_normal();
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal;
}

bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

std::string plural(std::size_t count, const char* one, const char* many) { return count == 1 ? one : many; }

// The steps run() shares between its branches. It holds the Environment by reference, which stays
// valid because the Environment is a parameter in run()'s coroutine frame and each of these
// coroutines is awaited there.
struct Guard {
    Environment& env;

    void terminate() const {
        if (env.terminate) env.terminate();
    }
    // Answers the index of the chosen button. Without a presenter it is 1, "Quit" in the
    // two-button alerts, so nothing is moved or replaced without consent.
    asio::awaitable<int> present(Alert alert) const {
        if (!env.presentAlert) co_return 1;
        co_return co_await env.presentAlert(std::move(alert));
    }

    void openAndQuit(const fs::path& url) const {
        // Copied out of the Environment, since the completion may run after run() has returned and
        // its frame is gone.
        auto terminateLater = env.terminate;
        auto completed = [terminateLater] {
            // Termination is posted to the main queue, so it runs there whichever thread reports
            // the completion, and not inside the opener's own call.
            dispatch::Queue::main().post([terminateLater] {
                if (terminateLater) terminateLater();
            });
        };
        if (env.openBundle) env.openBundle(url, completed);
        else completed();
    }

    // If an instance runs from `url`, tells the user, brings that instance forward and quits this
    // one. Instances whose bundle no longer exists are skipped, since the user couldn't be sent to
    // them.
    asio::awaitable<bool> activateIfAlreadyRunning(fs::path url) const {
        const auto instances = env.runningInstances ? env.runningInstances() : std::vector<fs::path>{};
        for (const auto& instance : instances) {
            if (!existsAt(instance) || standardised(instance) != standardised(url)) continue;
            Alert alreadyOpen{"Corvane is already open", RelocationError::alreadyRunning(url).what(), {"OK"}};
            (void)co_await present(std::move(alreadyOpen));
            if (env.activateInstance) env.activateInstance(instance);
            terminate();
            co_return true;
        }
        co_return false;
    }

    asio::awaitable<void> presentInstalledCopyAlert(fs::path url, std::string title, std::string message) const {
        Alert installed{title, message, {"Open Installed Copy", "Quit"}};
        // Index 0 is "Open Installed Copy"; any other answer quits.
        if (co_await present(std::move(installed)) == 0) openAndQuit(url);
        else terminate();
    }

    std::string replacing(const BundleVersion& installed, const BundleVersion& current) const {
        return "This copy (" + versionLabel(current) + ") would replace the older Corvane in Applications (" +
               versionLabel(installed) + "), but ";
    }

    // Counts the runner processes inside the installed bundle, one per virtual machine in the
    // message, and refuses if there are any. One gives "1 virtual machine is running from it ...
    // shut it down", three give "3 virtual machines are running from it ... shut them down".
    asio::awaitable<bool> refuseIfVMsRunning(fs::path installed, BundleVersion version, BundleVersion current) const {
        std::size_t count = 0;
        for (const auto& process : processesRunning(installed))
            if (process.executableName == kRunnerExecutable) ++count;
        if (count == 0) co_return false;
        co_await presentInstalledCopyAlert(installed, "Shut Down Your Virtual Machines First",
                                  replacing(version, current) + std::to_string(count) + " virtual machine" +
                                      plural(count, " is", "s are") + " running from it. Open the installed copy, shut " +
                                      plural(count, "it", "them") + " down, then open this one again.");
        co_return true;
    }

    asio::awaitable<bool> refuseIfServiceBusy(fs::path installed, BundleVersion version, BundleVersion current) const {
        const auto processes = processesRunning(installed);
        // With no service process from that copy there is nothing to interrupt, so the service
        // isn't asked about its operations.
        if (std::none_of(processes.begin(), processes.end(),
                         [](const ProcessRecord& process) { return process.executableName == kServiceExecutable; }))
            co_return false;
        std::optional<std::string> operation;
        if (env.runningOperations) operation = co_await env.runningOperations();
        if (!operation) co_return false;
        co_await presentInstalledCopyAlert(installed, "Let the Running Task Finish First",
                                  replacing(version, current) + "its background service is busy with \"" + *operation +
                                      "\", and replacing it now would cut that short. Open the installed copy and let "
                                      "the task finish, then open this one again.");
        co_return true;
    }

    asio::awaitable<void> failure(std::string error) const {
        Alert couldNotMove{"Couldn't move Corvane",
                           error + "\n\nDrag Corvane.app into your Applications folder in the Finder, then open it "
                                   "from there.",
                           {"OK"},
                           true};
        (void)co_await present(std::move(couldNotMove));
        terminate();
    }
};

}  // namespace

asio::awaitable<bool> run(Environment environment) {
    const auto bundle = mainBundlePath();
    if (!bundle || !isTranslocated(*bundle)) co_return false;
    co_return co_await run(std::move(environment), *bundle);
}

// Answers false only for a bundle that isn't translocated, in which case the launch simply
// continues. Every later path has led to termination, directly or through openAndQuit, and answers
// true.
asio::awaitable<bool> run(Environment environment, fs::path bundle) {
    if (!isTranslocated(bundle)) co_return false;
    Guard guard{environment};
    if (environment.activateSelf) environment.activateSelf();
    const fs::path destination = destinationURL(bundle);
    const BundleVersion current = bundleVersion(bundle);

    for (const auto& copy : installedCopies(bundle)) {
        if (standardised(copy) == standardised(bundle)) continue;
        const BundleVersion version = bundleVersion(copy);
        // Older copies and those of unknown version don't settle the matter here; the one at the
        // destination is dealt with below.
        if (!isAtLeast(current.build, version.build)) continue;
        if (co_await guard.activateIfAlreadyRunning(copy)) co_return true;
        const std::string folder = copy.parent_path().string();
        const std::string message =
            *version.build == *current.build
                ? "The copy in " + folder + " is this same version, " + versionLabel(current) + "." + std::string(kTrashHint)
                : "The copy in " + folder + ", " + versionLabel(version) + ", is newer than this one, " +
                      versionLabel(current) + "." + std::string(kTrashHint);
        co_await guard.presentInstalledCopyAlert(copy, "Corvane is already in Applications", message);
        co_return true;
    }

    Alert prompt;
    // The destination can be the home folder's Applications, which installedCopies doesn't search,
    // so its version is checked here as well.
    if (existsAt(destination)) {
        if (co_await guard.activateIfAlreadyRunning(destination)) co_return true;
        const BundleVersion installed = bundleVersion(destination);
        if (isAtLeast(current.build, installed.build)) {
            const std::string message =
                *installed.build == *current.build
                    ? "The copy in Applications is this same version, " + versionLabel(current) + "." + std::string(kTrashHint)
                    : "The copy in Applications, " + versionLabel(installed) + ", is newer than this one, " +
                          versionLabel(current) + ", so it's kept." + std::string(kTrashHint);
            co_await guard.presentInstalledCopyAlert(destination, "Corvane is already in Applications", message);
            co_return true;
        }
        // Checked before the prompt, so the user isn't offered a replacement that would be refused
        // right away.
        if (co_await guard.refuseIfVMsRunning(destination, installed, current)) co_return true;
        if (co_await guard.refuseIfServiceBusy(destination, installed, current)) co_return true;
        prompt = {"Replace Corvane in Applications",
                  "Corvane is running from a temporary location, which macOS uses for apps opened straight from a "
                  "download. The copy in Applications is older (" + versionLabel(installed) +
                      "); it goes to the Trash and this one (" + versionLabel(current) +
                      ") takes its place. Corvane's background service is stopped first and starts again from the new copy.",
                  {"Replace", "Quit"}};
    } else {
        prompt = {"Move Corvane to your Applications folder",
                  "Corvane is running from a temporary location, which macOS uses for apps opened straight from a "
                  "download. Its background service and VM windows need a permanent home.",
                  {"Move to Applications", "Quit"}};
    }
    if (co_await guard.present(prompt) != 0) {
        guard.terminate();
        co_return true;
    }

    // The alert may have stood open for a long time, so the destination is looked up again instead
    // of relying on the answer from before it.
    if (!existsAt(destination)) {
        // The text is carried out of the handler because co_await isn't allowed inside a catch
        // block, and showing the failure has to be awaited.
        std::optional<std::string> failedText;
        try {
            installCopy(bundle, destination);
        } catch (const std::exception& error) {
            failedText = error.what();
        }
        if (failedText) {
            co_await guard.failure(*failedText);
            co_return true;
        }
        guard.openAndQuit(destination);
        co_return true;
    }
    // Version, virtual machines and service are all examined again: any of them may have changed
    // while the prompt was open, and a machine started meanwhile would lose the bundle it runs
    // from.
    const BundleVersion installed = bundleVersion(destination);
    if (co_await guard.refuseIfVMsRunning(destination, installed, current)) co_return true;
    if (co_await guard.refuseIfServiceBusy(destination, installed, current)) co_return true;
    std::exception_ptr failed;
    try {
        // The service has to be gone before its bundle is swapped. If it doesn't stop, the
        // exception skips installCopy and the installed copy stays untouched.
        co_await stopService(destination, environment.sendShutdown);
        installCopy(bundle, destination);
    } catch (const std::exception&) {
        failed = std::current_exception();
    }
    if (failed) {
        std::string failedText;
        try {
            std::rethrow_exception(failed);
        } catch (const std::exception& error) {
            failedText = error.what();
        }
        co_await guard.failure(failedText);
        co_return true;
    }
    guard.openAndQuit(destination);
    co_return true;
}

}  // namespace corvane::app::AppRelocationGuard
