#include "service/library/startup_housekeeping.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>

#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format_bytes.h"
#include "platform/foundation/process_info.h"
#include "service/core/disk_layer_readers.h"
#include "service/library/library_context.h"

namespace corvane::service {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 3> kLogSuffixes{"-runner.log", "-install.log", "-start-error.json"};

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::int64_t allocatedBytes(const fs::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || info.st_blocks < 0) return 0;
    return static_cast<std::int64_t>(info.st_blocks) * 512;
}

}  // namespace

bool isAllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<UUID> vmIDOfLogFileName(std::string_view name) {
    for (auto dot = name.rfind('.'); dot != std::string_view::npos && isAllDigits(name.substr(dot + 1));
         dot = name.rfind('.'))
        name = name.substr(0, dot);
    for (const auto suffix : kLogSuffixes) {
        if (!endsWith(name, suffix)) continue;
        const auto front = name.substr(0, name.size() - suffix.size());
        if (front.size() != 36) return std::nullopt;
        return UUID::parse(front);
    }
    return std::nullopt;
}

std::vector<std::string> staleVMLogFiles(const std::map<std::string, Date>& modificationDates,
                                         const std::set<UUID>& knownVMIDs, bool everyVMVisible, Date now) {
    const Date cutoff = now.addingSeconds(-(everyVMVisible ? kLogIdleSecondsAllVisible : kLogIdleSecondsSomeUnseen));
    std::vector<std::string> victims;
    for (const auto& [name, modified] : modificationDates) {
        const auto id = vmIDOfLogFileName(name);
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
        sizes[name] = allocatedBytes(entry.path());
    }
    std::int64_t count = 0;
    std::int64_t bytes = 0;
    for (const auto& name : staleVMLogFiles(dates, knownVMIDs, everyVMVisible, now)) {
        std::error_code removal;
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
    if (stored.kind == StorageLocationStore::StoredRegistry::Case::unreadable) return;
    const auto scan = context.scanLibrary();
    const auto readers = linkedCloneReaders(scan.items, scan.issues);
    std::set<UUID> known;
    for (const auto& reader : readers.readers) known.insert(reader.id);
    removeStaleVMLogs(context, logsFolder, known, !readers.warning.has_value(), Date::now());
}

bool anotherServiceProcessRuns() {
    const pid_t self = ::getpid();
    const uid_t user = ::getuid();
    std::error_code error;
    fs::directory_iterator entries("/proc", error);
    if (error) return false;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!isAllDigits(name)) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != user) continue;
        const auto executable = platform::processExecutablePath(pid);
        if (executable && executable->filename() == "CorvaneService") return true;
    }
    return false;
}

void removeStaleWorkFolders(const LibraryContext& context, Date startedAt,
                            const std::function<bool()>& anotherServiceRuns) {
    if (anotherServiceRuns && anotherServiceRuns()) return;
    std::int64_t removed = 0;
    for (const auto& root : context.roots ? context.roots() : std::vector<fs::path>{}) {
        for (const fs::path& folder : {root, root / "Templates"}) {
            std::error_code error;
            fs::directory_iterator entries(folder, error);
            if (error) continue;
            for (const auto& entry : entries) {
                const std::string name = entry.path().filename().string();
                std::error_code linkError;
                if (!endsWith(name, ".corvane.tmp") || entry.is_symlink(linkError)) continue;
                const auto attributes = platform::fileAttributes(entry.path());
                if (!attributes || !attributes->isDirectory || !(attributes->modificationDate < startedAt)) continue;
                std::error_code removal;
                fs::remove_all(entry.path(), removal);
                if (!removal) ++removed;
            }
        }
    }
    if (removed > 0)
        context.writeLog("Removed " + std::to_string(removed) +
                         " unfinished VM bundle work folder(s) (.corvane.tmp) left by an earlier run.");
}

}  // namespace corvane::service
