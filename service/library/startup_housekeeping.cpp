/*
 * Binds the library's start-up steps into the caller's StartupStepSeams and carries them out. Each
 * bound step is a lambda with its own copy of the LibraryContext, through which it scans the
 * library and writes to the service log. The log sweep runs in layers: cleanUpLogs finds which VM
 * ids are known and whether some VMs are out of sight, removeStaleVMLogs reads the folder and
 * deletes, and staleVMLogFiles picks the victims without touching the disk. The sweep of work
 * folders isn't among the bound steps; its caller passes the service's start time, and by default
 * it searches /proc for a second serving process first.
 */
#include "service/library/startup_housekeeping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "models/networks/custom_network_config.h"
#include "models/networks/custom_network_library.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/format_bytes.h"
#include "platform/foundation/process_info.h"
#include "service/core/control_server.h"
#include "service/core/disk_layer_readers.h"
#include "service/core/service_log_paths.h"
#include "service/library/library_context.h"
#include "service/library/network_choice.h"
#include "service/library/placement.h"
#include "service/library/templates.h"

namespace corvane::service {
namespace fs = std::filesystem;
namespace {

// No suffix is the ending of another, so a file name matches at most one and the order doesn't
// matter.
constexpr std::array<std::string_view, 3> kLogSuffixes{"-runner.log", "-install.log", "-start-error.json"};

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Disk space the file takes up, not its length: st_blocks counts units of 512 bytes whatever the
// file system's block size, so 8 blocks give 4096. lstat keeps a link from being measured as its
// target. A failure gives 0, which merely lowers the total in the log line.
std::int64_t allocatedBytes(const fs::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || info.st_blocks < 0) return 0;
    return static_cast<std::int64_t>(info.st_blocks) * 512;
}

std::string describe(const std::exception& error) {
    if (const auto* platformError = dynamic_cast<const platform::Error*>(&error))
        return platformError->localizedDescription();
    return error.what();
}

// The marker is written plainly: it is never read, only looked for.
void writeEmptyMarker(const fs::path& marker) {
    std::error_code error;
    fs::create_directories(marker.parent_path(), error);
    if (error) throw platform::FileError::fromErrno(error.value(), marker.parent_path(), "create the folder");
    // O_TRUNC leaves the marker empty even if a file is already there, and O_CLOEXEC keeps the
    // descriptor out of any process started at the same moment.
    const int descriptor = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) throw platform::FileError::fromErrno(errno, marker, "write");
    ::close(descriptor);
}

// One text of a process's NUL-separated /proc file, split.
std::vector<std::string> nulSeparated(const fs::path& file) {
    std::istringstream in(platform::tryReadFile(file).value_or(""));
    std::vector<std::string> entries;
    // The NUL that ends the last entry adds no empty one: "a\0b\0" gives "a" and "b". An empty
    // entry in the middle is kept, so argument positions stay right. A file that can't be read
    // gives an empty list.
    for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
    return entries;
}

// The HOME a process runs with, empty when it has none or can't be read.
std::string homeOf(const fs::path& process) {
    // /proc shows the environment as it was when the program started; the first HOME entry wins,
    // and substr(5) drops "HOME=".
    for (const auto& entry : nulSeparated(process / "environ"))
        if (entry.rfind("HOME=", 0) == 0) return entry.substr(5);
    return {};
}

// A step whose subsystem this build lacks: the line the sequence writes for
// a step that failed, with the reason.
StartupStep absentStep(LibraryContext context, std::string line) {
    // The closure owns both the context and the line, as it runs after the function that made it
    // has returned.
    return [context = std::move(context), line = std::move(line)](ControlServer&, const fs::path&) {
        context.writeLog(line);
    };
}

std::string failedStepLine(std::string_view step, std::string_view subject) {
    return "Start-up step " + std::string(step) + " failed: " + std::string(subject) +
           " isn't part of this build of CorvaneService yet.";
}

}  // namespace

fs::path defaultNetworkMarkerURL() { return platform::corvaneSupportDirectory() / ".default-network-created"; }

void createDefaultNetworkOnFirstRun(const LibraryContext& context) {
    const fs::path marker = defaultNetworkMarkerURL();
    std::error_code error;
    // symlink_status doesn't follow links, so even a dangling link at this path counts as the
    // marker. If the check itself fails, the result is "not there" and the creation goes ahead.
    if (fs::exists(fs::symlink_status(marker, error))) return;
    bool created = false;
    try {
        // The network comes before the marker. The other way round, a crash between the two would
        // leave a marker without a network, and no later start would add it.
        CustomNetworkLibrary::mutate(
            [&created](std::vector<CustomNetworkConfig>& networks) { createDefaultNetwork(networks, created); });
        writeEmptyMarker(marker);
    } catch (const std::exception& failure) {
        context.writeLog("Couldn't create the Default Corvane Network on first run: " + describe(failure));
        return;
    }
    if (created) context.writeLog("Created the Default Corvane Network (first run).");
}

void moveTemplatesIntoTemplatesFolder(const LibraryContext& context) {
    LibraryScanResult scan;
    try {
        scan = context.scanLibrary();
    } catch (const std::exception&) {
        return;
    }
    std::int64_t moved = 0;
    for (const VMItem& vm : scan.items) {
        if (!vm.config.isTemplate) continue;
        // A context without a liveRunner function treats no template as held.
        if (context.liveRunner && context.liveRunner(vmIDOf(vm.config))) continue;
        // The returned path tells whether the bundle moved: one that stays where it was comes back
        // unchanged and isn't counted.
        if (moveTemplateBundle(context, vm.bundleURL, true) != vm.bundleURL) ++moved;
    }
    if (moved > 0)
        context.writeLog("Moved " + std::to_string(moved) +
                         " template bundle(s) into their storage location's Templates folder.");
}

void restrictLibraryBundlePermissions(const LibraryContext& context) {
    LibraryScanResult scan;
    try {
        scan = context.scanLibrary();
    } catch (const std::exception&) {
        return;
    }
    for (const VMItem& vm : scan.items) restrictBundlePermissions(vm.bundleURL);
}

void fillLibraryStartupSteps(StartupStepSeams& steps) {
    fillLibraryStartupSteps(steps, LibraryContext::standard(), serviceLogsFolderURL());
}

void fillLibraryStartupSteps(StartupStepSeams& steps, const LibraryContext& context, const fs::path& logsFolder) {
    // Captured by value: the steps are called later, when the caller's context may be gone.
    steps.createDefaultNetworkOnFirstRun = [context](ControlServer&, const fs::path&) {
        createDefaultNetworkOnFirstRun(context);
    };
    steps.moveTemplatesIntoTemplatesFolder = [context](ControlServer&, const fs::path&) {
        moveTemplatesIntoTemplatesFolder(context);
    };
    steps.cleanUpLogs = [context, logsFolder](ControlServer&, const fs::path&) { cleanUpLogs(context, logsFolder); };
    steps.restrictLibraryBundlePermissions = [context](ControlServer&, const fs::path&) {
        restrictLibraryBundlePermissions(context);
    };

    // The steps of subsystems that come later. Each says in the log what
    // didn't happen, in the words of its own failure where it has them.
    steps.startNetworkHostHealthTimer =
        absentStep(context, failedStepLine("startNetworkHostHealthTimer", "The network host's health check"));
    steps.connectFirewallEvents =
        absentStep(context, failedStepLine("connectFirewallEvents", "Publishing the firewall's changes"));
    steps.startFirewall = absentStep(context, failedStepLine("startFirewall", "The firewall"));
    steps.collectLayersAtStartup =
        absentStep(context, "Layer GC: skipped for now: the collection of unused disk layers isn't part of this "
                            "build of CorvaneService yet.");
}

// Compares with '0' to '9' directly, so the locale has no say. The empty text is refused, which
// keeps a name that ends in a dot from being taken for a rotated log.
bool isAllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<UUID> vmIDOfLogFileName(std::string_view name) {
    // Takes one numeric ending off per round: "<id>-runner.log.2.10" loses ".10", then ".2", and
    // stops at ".log" because "log" isn't a number.
    for (auto dot = name.rfind('.'); dot != std::string_view::npos && isAllDigits(name.substr(dot + 1));
         dot = name.rfind('.'))
        name = name.substr(0, dot);
    for (const auto suffix : kLogSuffixes) {
        if (!endsWith(name, suffix)) continue;
        const auto front = name.substr(0, name.size() - suffix.size());
        // A UUID in text form has 36 characters, hyphens included. Text of that length can still
        // fail in parse, which gives no id either.
        if (front.size() != 36) return std::nullopt;
        return UUID::parse(front);
    }
    return std::nullopt;
}

std::vector<std::string> staleVMLogFiles(const std::map<std::string, Date>& modificationDates,
                                         const std::set<UUID>& knownVMIDs, bool everyVMVisible, Date now) {
    // The limit is 1,209,600 seconds with every VM visible, 5,184,000 otherwise. A file dated
    // exactly at the cutoff is kept, as the comparison below is strict.
    const Date cutoff = now.addingSeconds(-(everyVMVisible ? kLogIdleSecondsAllVisible : kLogIdleSecondsSomeUnseen));
    std::vector<std::string> victims;
    for (const auto& [name, modified] : modificationDates) {
        const auto id = vmIDOfLogFileName(name);
        // A name without a VM id, such as the service's own log, is never a victim, however old it
        // is.
        if (!id || knownVMIDs.contains(*id)) continue;
        if (modified < cutoff) victims.push_back(name);
    }
    std::sort(victims.begin(), victims.end());
    return victims;
}

void removeStaleVMLogs(const LibraryContext& context, const fs::path& logsFolder, const std::set<UUID>& knownVMIDs,
                       bool everyVMVisible, Date now) {
    std::map<std::string, Date> dates;
    std::map<std::string, std::int64_t> sizes;
    std::error_code error;
    fs::directory_iterator entries(logsFolder, error);
    if (error) return;
    for (const auto& entry : entries) {
        const auto attributes = platform::fileAttributes(entry.path());
        std::error_code linkError;
        if (!attributes || !attributes->isRegularFile || entry.is_symlink(linkError)) continue;
        const std::string name = entry.path().filename().string();
        dates[name] = attributes->modificationDate;
        // Measured now, because after the removal there is nothing left to measure.
        sizes[name] = allocatedBytes(entry.path());
    }
    std::int64_t count = 0;
    std::int64_t bytes = 0;
    for (const auto& name : staleVMLogFiles(dates, knownVMIDs, everyVMVisible, now)) {
        std::error_code removal;
        // remove returns false without an error when the file is already gone, so the count and
        // the bytes cover only what this call deleted.
        if (!fs::remove(logsFolder / name, removal) || removal) continue;
        ++count;
        bytes += sizes[name];
    }
    if (count == 0) return;
    const std::string idle = everyVMVisible ? "idle 14 days or more"
                                            : "idle 60 days or more as some VMs can't be seen right now";
    context.writeLog("Removed " + std::to_string(count) + " runner and install log(s) of deleted VMs (" +
                     platform::formatByteCount(bytes) + "), " + idle + ", from " + logsFolder.string() + ".");
}

void cleanUpLogs(const LibraryContext& context, const fs::path& logsFolder) {
    const auto stored = StorageLocationStore::readStoredRegistry(StorageLocationStore::fileURL());
    // Without the registry the VMs in its locations would be missing from the scan, and their logs
    // would look like those of deleted VMs.
    if (stored.kind == StorageLocationStore::StoredRegistry::Case::unreadable) return;
    const auto scan = context.scanLibrary();
    // Built from the scan's issues as well as its items. A warning means some VMs may be out of
    // sight, which selects the 60-day limit.
    const auto readers = linkedCloneReaders(scan.items, scan.issues);
    std::set<UUID> known;
    for (const auto& reader : readers.readers) known.insert(reader.id);
    removeStaleVMLogs(context, logsFolder, known, !readers.warning.has_value(), Date::now());
}

// An empty list counts as serving too, so anotherServiceProcessRuns has to drop empty command
// lines before it asks.
bool isServingCommandLine(const std::vector<std::string>& arguments) {
    // The mode is the first argument; none means serve.
    return arguments.size() < 2 || arguments[1] == "serve";
}

bool anotherServiceProcessRuns() {
    const pid_t self = ::getpid();
    const uid_t user = ::getuid();
    const char* ownHome = std::getenv("HOME");
    // A missing HOME becomes the empty string, the same value homeOf gives, so two processes
    // without one still match.
    const std::string home = ownHome ? ownHome : "";
    std::error_code error;
    fs::directory_iterator entries("/proc", error);
    if (error) return false;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        // Only the numeric entries of /proc are processes. Nine digits, at most 999,999,999, fit a
        // 32-bit pid_t, so neither stol nor the cast can overflow.
        if (!isAllDigits(name) || name.size() > 9) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        struct stat info {};
        // A process can end between the listing and this call; it is then passed over like one of
        // another user.
        if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != user) continue;
        const auto executable = platform::processExecutablePath(pid);
        if (!executable || executable->filename() != "CorvaneService") continue;
        // A `ping` or `status` that brings the service up, or another user's
        // service under its own HOME, builds no bundle here.
        if (homeOf(entry.path()) != home) continue;
        const auto arguments = nulSeparated(entry.path() / "cmdline");
        if (arguments.empty()) continue;  // gone meanwhile, or a zombie
        if (isServingCommandLine(arguments)) return true;
    }
    return false;
}

void removeStaleWorkFolders(const LibraryContext& context, Date startedAt,
                            const std::function<bool()>& anotherServiceRuns) {
    // Asked before any folder is looked at: a second service may have begun a bundle before this
    // one started, and the date check below couldn't tell that folder from an abandoned one. An
    // empty function means no other service.
    if (anotherServiceRuns && anotherServiceRuns()) return;
    std::int64_t removed = 0;
    for (const auto& root : context.roots ? context.roots() : std::vector<fs::path>{}) {
        for (const fs::path& folder : {root, root / "Templates"}) {
            std::error_code error;
            fs::directory_iterator entries(folder, error);
            // A root that is offline or has no Templates folder is passed over, and the others are
            // still swept.
            if (error) continue;
            for (const auto& entry : entries) {
                const std::string name = entry.path().filename().string();
                std::error_code linkError;
                if (!endsWith(name, ".corvane.tmp") || entry.is_symlink(linkError)) continue;
                const auto attributes = platform::fileAttributes(entry.path());
                // Strictly older than the start, so a work folder this process has made since then
                // stays.
                if (!attributes || !attributes->isDirectory || !(attributes->modificationDate < startedAt)) continue;
                std::error_code removal;
                fs::remove_all(entry.path(), removal);
                // A folder that could be removed only in part isn't counted; what is left of it
                // can be tried again at the next start.
                if (!removal) ++removed;
            }
        }
    }
    if (removed > 0)
        context.writeLog("Removed " + std::to_string(removed) +
                         " unfinished VM bundle work folder(s) (.corvane.tmp) left by an earlier run.");
}

}  // namespace corvane::service
