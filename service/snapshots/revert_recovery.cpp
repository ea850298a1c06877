// The journal of a revert, the process-wide marks of the bundles being
// reverted, and what undoes or finishes a revert a failure or a stop of the
// service cut short.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/field_table.h"
#include "base/json_coding.h"
#include "models/disks/disk_attachment.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/trash.h"
#include "service/core/library_scan.h"
#include "service/core/rotating_file_log.h"
#include "service/core/service_error.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane {

CORVANE_DEFINE_RECORD(service::RevertJournal,
    field("pid", &service::RevertJournal::pid),
    field("added", &service::RevertJournal::added),
    field("committed", &service::RevertJournal::committed))

}  // namespace corvane

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

// The program name a live service process's executable path holds.
constexpr std::string_view kServiceProgram = "CorvaneService";

// What the last recovery of each bundle found, until the restart's question
// about the interrupted operation takes it. Read and written only while
// revertsInProgressLock() is held.
std::map<std::string, InterruptedRevertOutcome>& outcomeTable() {
    static std::map<std::string, InterruptedRevertOutcome> table;
    return table;
}

std::string describe(const std::error_code& error, const fs::path& path, std::string_view action) {
    return platform::FileError::fromErrno(error.value(), path, action).localizedDescription();
}

std::string bundleName(const fs::path& bundle) { return platform::standardizedPath(bundle).filename().string(); }

// Removes whatever is at `item`: a folder with everything in it, a link as
// a link (never what it points to).
void removeItem(const fs::path& item, std::error_code& error) {
    error.clear();
    const auto status = fs::symlink_status(item, error);
    if (error) return;
    if (status.type() == fs::file_type::directory) fs::remove_all(item, error);
    else fs::remove(item, error);
}

void removeQuietly(const fs::path& item) {
    std::error_code error;
    removeItem(item, error);
}

// The entries of a folder, hidden ones included; none when it can't be listed.
std::optional<std::vector<fs::path>> listFolder(const fs::path& folder, std::error_code& error) {
    error.clear();
    std::vector<fs::path> entries;
    fs::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return std::nullopt;
        entries.push_back(it->path());
    }
    if (error) return std::nullopt;
    return entries;
}

bool isRevertEntry(std::string_view name) { return name == kRevertStagingName || name == kRevertAsideName || name == kRevertJournalName; }

// "+1234", "-5", "42": a decimal 32-bit signed integer and nothing else.
std::optional<std::int32_t> parsePID(std::string_view text) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return std::nullopt;
        value = value * 10 + (text[at] - '0');
        if (value > std::int64_t(INT32_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether another live service process owns the revert the journal
// describes: its pid names a process other than this one, and that process
// runs the service's program, or its program can't be told. A pid that is
// gone, or now belongs to another program, is an abandoned revert.
bool ownedByAnotherLiveService(const std::optional<RevertJournal>& journal) {
    if (!journal || !journal->pid || *journal->pid < 1 || *journal->pid == ::getpid()) return false;
    if (::kill(static_cast<pid_t>(*journal->pid), 0) != 0) return false;
    const auto executable = platform::processExecutablePath(static_cast<pid_t>(*journal->pid));
    if (!executable || executable->string().empty()) return true;
    return executable->string().find(kServiceProgram) != std::string::npos;
}

// Recovery proper; the caller holds revertsInProgressLock().
bool recoverLocked(const fs::path& bundle) {
    const fs::path aside = bundle / kRevertAsideName;
    if (!platform::itemExists(aside)) return true;

    const auto journal = ServiceSnapshotStore::readRevertJournal(bundle / kRevertJournalName);
    if (ownedByAnotherLiveService(journal)) return false;

    const std::string key = revertBundleKey(bundle);
    const std::string name = bundleName(bundle);
    if (journal && journal->committed) {
        outcomeTable()[key] = InterruptedRevertOutcome::completed;
        std::error_code error;
        removeItem(aside, error);
        if (error) {
            logService(fmt::format("Couldn't finish an interrupted revert in {}: {}", name,
                                   describe(error, aside, "remove")));
            return false;
        }
        removeQuietly(bundle / kRevertStagingName);
        removeQuietly(bundle / kRevertJournalName);
        logService(fmt::format(
            "Finished an interrupted revert in {}: it had taken effect; removed the pre-revert files.", name));
        return true;
    }

    std::error_code listError;
    const auto entries = listFolder(aside, listError);
    const std::size_t count = entries ? entries->size() : 0;
    if (!ServiceSnapshotStore::rollBackRevert(bundle, journal ? journal->added : std::vector<std::string>{})) {
        logService(fmt::format(
            "Couldn't fully undo an interrupted revert in {}; what's left in .restore-aside is tried again later.",
            name));
        outcomeTable()[key] = InterruptedRevertOutcome::incomplete;
        return false;
    }
    outcomeTable()[key] = InterruptedRevertOutcome::undone;
    removeQuietly(aside);
    removeQuietly(bundle / kRevertStagingName);
    removeQuietly(bundle / kRevertJournalName);
    logService(fmt::format("Recovered an interrupted revert in {}: put back {} original file(s).", name, count));
    return true;
}

}  // namespace

// ----- The journal ---------------------------------------------------------------

std::optional<RevertJournal> ServiceSnapshotStore::readRevertJournal(const fs::path& file) {
    const auto bytes = platform::tryReadFile(file);
    if (!bytes) return std::nullopt;
    try {
        return fromJSON<RevertJournal>(parseJSON(*bytes));
    } catch (const std::exception&) {
    }
    // An older form: the pid alone, as text.
    std::string_view text(*bytes);
    while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
    const auto pid = parsePID(text);
    if (!pid) return std::nullopt;
    RevertJournal journal;
    journal.pid = *pid;
    return journal;
}

std::string revertBundleKey(const fs::path& bundle) { return platform::standardizedPath(bundle).string(); }

// ----- Rollback ------------------------------------------------------------------

bool ServiceSnapshotStore::rollBackRevert(const fs::path& bundle, const std::vector<std::string>& added) {
    const std::string name = bundleName(bundle);
    bool succeeded = true;
    for (const auto& file : added) {
        // The journal lies in the bundle, and a bundle can come from anywhere
        // (a copy, an import): only a plain name of this bundle's own top
        // level is removed, and never the revert's own entries.
        if (!isPlainFileName(file) || isRevertEntry(file)) continue;
        const fs::path item = bundle / file;
        if (!platform::itemExists(item)) continue;
        std::error_code error;
        removeItem(item, error);
        if (error) {
            logService(fmt::format("Revert rollback in {}: couldn't remove {}: {}", name, file,
                                   describe(error, item, "remove")));
            succeeded = false;
        }
    }

    const fs::path aside = bundle / kRevertAsideName;
    std::error_code listError;
    const auto entries = listFolder(aside, listError);
    if (!entries) {
        if (!platform::itemExists(aside)) return succeeded;
        logService(fmt::format("Revert rollback in {}: couldn't list .restore-aside: {}", name,
                               describe(listError, aside, "list")));
        return false;
    }
    for (const auto& entry : *entries) {
        const std::string entryName = entry.filename().string();
        if (::rename(entry.c_str(), (bundle / entryName).c_str()) != 0) {
            const int code = errno;
            logService(fmt::format("Revert rollback in {}: couldn't put {} back: {}", name, entryName,
                                   std::strerror(code)));
            succeeded = false;
        }
    }
    return succeeded;
}

// ----- Recovery ------------------------------------------------------------------

bool ServiceSnapshotStore::recoverInterruptedRevert(const fs::path& bundle) { return recoverLocked(bundle); }

std::optional<InterruptedRevertOutcome> ServiceSnapshotStore::interruptedRevertOutcome(const fs::path& bundle) {
    const std::lock_guard guard(revertsInProgressLock());
    const std::string key = revertBundleKey(bundle);
    const bool revertingHere = revertsInProgress().contains(key);
    if (!revertingHere) (void)recoverLocked(bundle);

    std::optional<InterruptedRevertOutcome> answer;
    if (const auto found = outcomeTable().find(key); found != outcomeTable().end()) {
        answer = found->second;
        outcomeTable().erase(found);
    } else if (!platform::itemExists(bundle / kRevertAsideName)) {
        std::error_code error;
        const auto staged = listFolder(bundle / kRevertStagingName, error);
        if (staged && !staged->empty()) {
            answer = InterruptedRevertOutcome::undone;
        } else if (const auto journal = readRevertJournal(bundle / kRevertJournalName)) {
            answer = journal->committed ? InterruptedRevertOutcome::completed : InterruptedRevertOutcome::undone;
        }
    }

    // A revert stopped before it moved any file (or after its aside folder
    // was gone) leaves its staging copies and journal; once the question is
    // answered nothing needs them, and staging copies of big disks would
    // otherwise stay until the next revert of this VM.
    if (!revertingHere && !platform::itemExists(bundle / kRevertAsideName) &&
        !ownedByAnotherLiveService(readRevertJournal(bundle / kRevertJournalName))) {
        removeQuietly(bundle / kRevertStagingName);
        removeQuietly(bundle / kRevertJournalName);
    }
    return answer;
}

// ----- The marks -----------------------------------------------------------------

void ServiceSnapshotStore::refuseConcurrentRevert(const fs::path& bundle, const std::string& vmName) {
    const std::lock_guard guard(revertsInProgressLock());
    const std::string key = revertBundleKey(bundle);
    if (revertsInProgress().contains(key))
        throw ServiceError::usage("\"" + vmName + "\" is already being reverted.");
    if (!recoverLocked(bundle))
        throw ServiceError::usage("An earlier revert of \"" + vmName +
                                  "\" didn't finish and its original files aren't all back yet (see the service "
                                  "log). Nothing was changed.");
    revertsInProgress().insert(key);
}

void ServiceSnapshotStore::endRevert(const VMItem& item) { endRevert(item.bundleURL); }

void ServiceSnapshotStore::endRevert(const fs::path& bundle) {
    const std::lock_guard guard(revertsInProgressLock());
    revertsInProgress().erase(revertBundleKey(bundle));
}

void installInterruptedRevertRecovery() {
    setInterruptedRevertRecovery(
        [](const fs::path& bundle) { return ServiceSnapshotStore::recoverInterruptedRevert(bundle); });
}

// ----- Extra disks after a revert --------------------------------------------------

void ServiceSnapshotStore::sweepOrphanedAdditionalDisks(const fs::path& bundle, const Json* document) {
    if (document == nullptr) return;
    std::set<std::string> keep;
    if (document->is_object())
        if (const auto disks = document->find("additionalDisks"); disks != document->end() && disks->is_array())
            for (const auto& disk : *disks) {
                if (!disk.is_object()) continue;
                const auto fileName = disk.find("fileName");
                if (fileName != disk.end() && fileName->is_string()) keep.insert(fileName->get<std::string>());
            }
    std::error_code error;
    const auto entries = listFolder(bundle, error);
    if (!entries) return;
    for (const auto& entry : *entries) {
        const std::string name = entry.filename().string();
        if (!name.starts_with("disk-") || !(name.ends_with(".img") || name.ends_with(".asif"))) continue;
        if (keep.contains(name)) continue;
        try {
            platform::trashItem(entry);
        } catch (const std::exception&) {
            removeQuietly(entry);
        }
    }
}

}  // namespace corvane::service
