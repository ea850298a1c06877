/*
 * Supplies the separate steps for moving the app out of a translocated path into an Applications
 * folder: detecting the path, choosing the target, finding and comparing copies, stopping the
 * service and copying the bundle. They share no state. stopService finds its processes through
 * processesRunning and throws if they outlive its wait; installCopy lets filesystem errors through
 * to its caller.
 */
#include "app/shell/relocation_guard.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <unistd.h>

#include "app/shell/app_bundle.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/bundle_info.h"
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

fs::path destinationURL(const fs::path& bundle) {
    const fs::path system = platform::systemPath("/Applications");
    // Without write access to the system folder, the user's own Applications folder is used. It
    // needn't exist yet, since installCopy creates the destination's parent.
    const fs::path folder =
        ::access(system.c_str(), W_OK) == 0 ? system : platform::homeDirectory() / "Applications";
    return folder / bundle.filename();
}

std::vector<fs::path> installedCopies(const fs::path& bundle) {
    std::vector<fs::path> copies;
    std::vector<fs::path> seen;
    // A bundle named Foo.app gives two candidates, Foo.app and Corvane.app. One named Corvane.app
    // gives the same path twice, and seen keeps it from being listed twice.
    for (const fs::path name : {bundle.filename(), fs::path("Corvane.app")}) {
        const fs::path candidate = platform::systemPath("/Applications") / name;
        if (std::find(seen.begin(), seen.end(), candidate) != seen.end()) continue;
        seen.push_back(candidate);
        std::error_code error;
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

std::string versionLabel(const BundleVersion& version) {
    // The build decides: without it even a known short version is dropped, while a missing short
    // version gives, say, "? (42)".
    if (!version.build) return "an unknown version";
    return version.shortVersion.value_or("?") + " (" + *version.build + ")";
}

// Digit runs compare by value and other characters by byte: 1.10 against 1.9 meets the runs 10 and
// 9 and returns 1. Runs stay text, so a long one can't overflow an integer.
int compareNumerically(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t endA = i, endB = j;
            while (endA < a.size() && digit(a[endA])) ++endA;
            while (endB < b.size() && digit(b[endB])) ++endB;
            std::string_view runA = a.substr(i, endA - i), runB = b.substr(j, endB - j);
            while (runA.size() > 1 && runA.front() == '0') runA.remove_prefix(1);
            while (runB.size() > 1 && runB.front() == '0') runB.remove_prefix(1);
            // With leading zeros stripped, the longer run is the larger number, and runs of equal
            // length order correctly as text. One digit is kept, so 00 equals 0.
            if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
            if (const int order = runA.compare(runB); order != 0) return order < 0 ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // Everything matched so far, so the text with something left ranks higher: 1.2.0 is above 1.2.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

// Asks whether other is at least current, not the reverse: current 41 and other 42 give true. A
// missing or empty text on either side gives false.
bool isAtLeast(const std::optional<std::string>& current, const std::optional<std::string>& other) {
    if (!current || !other || current->empty() || other->empty()) return false;
    return compareNumerically(*other, *current) >= 0;
}

std::vector<ProcessRecord> processesRunning(const fs::path& bundle) {
    std::vector<ProcessRecord> records;
    std::error_code error;
    // The match below is on text, so links in the bundle path are resolved first; a bundle that
    // can't be resolved gives an empty list.
    const fs::path resolved = fs::canonical(bundle, error);
    if (error) return records;
    // The closing slash keeps a sibling such as Corvane.app2 from matching.
    const std::string prefix = resolved.string() + "/";
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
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

asio::awaitable<void> stopService(fs::path installed, std::function<asio::awaitable<void>()> sendShutdown) {
    std::vector<pid_t> ids;
    for (const auto& process : processesRunning(installed))
        if (process.executableName == kServiceExecutable) ids.push_back(process.pid);
    if (ids.empty()) co_return;
    if (sendShutdown) {
        // A failed request doesn't end the stop; the polling below decides whether the service is
        // gone.
        try {
            co_await sendShutdown();
        } catch (const std::exception&) {
        }
    }
    // Signal 0 delivers nothing and only tests for the process. EPERM means it exists but may not
    // be signalled, so it counts as alive.
    const auto alive = [&ids] {
        return std::any_of(ids.begin(), ids.end(), [](pid_t id) { return ::kill(id, 0) == 0 || errno == EPERM; });
    };
    int polls = 0;
    while (alive()) {
        try {
            co_await dispatch::sleepFor(100ms);
        } catch (const std::system_error&) {
        }
        // 50 polls of 100 ms allow about five seconds. A sleep that throws still counts as a poll,
        // which keeps the loop bounded.
        if (++polls == 50) throw RelocationError::serviceStillRunning();
    }
}

void installCopy(const fs::path& source, const fs::path& destination) {
    fs::create_directories(destination.parent_path());
    // The old copy is moved away first because fs::copy with these options fails on files that
    // already exist.
    if (fs::exists(fs::symlink_status(destination))) platform::trashItem(destination);
    fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    (void)platform::runProcess(platform::toolPath("/usr/bin/xattr"), {"-dr", "com.apple.quarantine", destination.string()});
}

}  // namespace corvane::app::AppRelocationGuard
