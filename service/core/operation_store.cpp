#include "service/core/operation_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/unique_fd.h"
#include "service/core/service_error.h"

namespace corvane::service {

namespace fs = std::filesystem;

OperationStore::OperationStore()
    : nextSequence_(static_cast<std::uint64_t>(Date::now().millisecondsSince1970())) {}

fs::path OperationStore::folder() { return platform::corvaneSupportDirectory() / "operations"; }

fs::path OperationStore::recordPath(const UUID& id) { return folder() / (id.string() + ".json"); }

fs::path OperationStore::historyPath() { return folder() / "history.jsonl"; }

fs::path OperationStore::rotatedHistoryPath() { return folder() / "history.1.jsonl"; }

std::optional<DurableOperationRecord> OperationStore::load(const UUID& id) const {
    auto bytes = platform::tryReadFile(recordPath(id));
    if (!bytes) {
        // Absent is no record; anything else that stops the read is an error.
        if (!fs::exists(recordPath(id))) return std::nullopt;
        bytes = platform::readFile(recordPath(id));
    }
    try {
        return decodeJSON<DurableOperationRecord>(*bytes);
    } catch (const DecodingError& error) {
        throw platform::fromDecodingError(error);
    }
}

std::vector<DurableOperationRecord> OperationStore::loadAll(
    const std::optional<std::string>& vmID) const {
    std::vector<DurableOperationRecord> records;
    std::error_code error;
    fs::directory_iterator entries(folder(), error);
    if (error) return records;
    for (const auto& entry : entries) {
        if (entry.path().extension() != ".json") continue;
        const auto bytes = platform::tryReadFile(entry.path());
        if (!bytes) continue;
        try {
            auto record = decodeJSON<DurableOperationRecord>(*bytes);
            if (vmID && record.vmID != vmID) continue;
            records.push_back(std::move(record));
        } catch (const DecodingError&) {
            // A damaged file is left to whoever can fix it; it names no operation here.
        }
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
    return records;
}

std::vector<DurableOperationRecord> OperationStore::activeRecords() const {
    std::vector<DurableOperationRecord> all;
    {
        const std::lock_guard guard(lock_);
        all = loadAll();
    }
    std::erase_if(all, [](const auto& record) { return isFinished(record.state); });
    return all;
}

void OperationStore::stamp(DurableOperationRecord& record) {
    record.updatedAt = Date::now();
    record.sequence = ++nextSequence_;
    if (isFinished(record.state) && !record.completedAt) record.completedAt = record.updatedAt;
}

DurableOperationRecord OperationStore::persistLocked(DurableOperationRecord record) {
    fs::create_directories(folder());
    try {
        if (auto stored = load(record.id)) record.createdAt = stored->createdAt;
    } catch (const std::exception&) {
        // A stored record that can't be read is replaced as if absent.
    }
    stamp(record);
    save(record);
    return record;
}

void OperationStore::save(const DurableOperationRecord& record) {
    if (isFinished(record.state)) {
        appendHistory(record);
        return;
    }
    platform::writeFileAtomically(recordPath(record.id), encodeJSON(record, JSONStyle::pretty),
                                  0644);
}

namespace {

// Cuts off a last line that lacks its line feed; false (errno set) when the
// file couldn't be read or cut. Such a line is an append that a kill cut
// short (a write of more than a page may stop between pages), and its record
// is still in its live file, removed only once the line is whole. Left in
// place, the next line would be joined to it and spoiled too.
bool dropTornLine(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    if (info.st_size == 0) return true;
    char last = 0;
    if (::pread(fd, &last, 1, info.st_size - 1) != 1) return false;
    if (last == '\n') return true;
    off_t keep = 0;
    char block[4096];
    for (off_t end = info.st_size; end > 0;) {
        const off_t from = std::max<off_t>(0, end - static_cast<off_t>(sizeof block));
        const ssize_t got = ::pread(fd, block, static_cast<std::size_t>(end - from), from);
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        if (const void* found = ::memrchr(block, '\n', static_cast<std::size_t>(got))) {
            keep = from + (static_cast<const char*>(found) - block) + 1;
            break;
        }
        end = from;
    }
    return ::ftruncate(fd, keep) == 0;
}

}  // namespace

void OperationStore::appendHistory(const DurableOperationRecord& record) {
    // The history keeps the record's own key order; the live files sort theirs.
    std::string line = encodeInFieldOrder(record);
    line += '\n';
    fs::create_directories(folder());
    const auto path = historyPath();
    if (!fs::exists(path)) {
        platform::writeFileAtomically(path, line, 0644);
    } else {
        // Appending keeps every whole line the file holds; a file that can't
        // be opened this way fails the store and keeps the live file.
        const platform::UniqueFd file(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
        if (!file || !dropTornLine(file.get())) throw platform::FileError::fromErrno(errno, path, "append to");
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(file.get(), line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw platform::FileError::fromErrno(n < 0 ? errno : EIO, path, "append to");
            done += static_cast<std::size_t>(n);
        }
    }
    std::error_code ignored;
    fs::remove(recordPath(record.id), ignored);
    rotateHistory();
}

void OperationStore::rotateHistory() {
    const auto attributes = platform::fileAttributes(historyPath());
    if (!attributes || attributes->size < kMaxHistoryBytes) return;
    std::error_code ignored;
    fs::remove(rotatedHistoryPath(), ignored);
    fs::rename(historyPath(), rotatedHistoryPath(), ignored);
}

DurableOperationRecord OperationStore::update(DurableOperationRecord record) {
    DurableOperationRecord stored;
    {
        const std::lock_guard guard(lock_);
        stored = persistLocked(std::move(record));
    }
    if (onChange_) onChange_(stored);
    return stored;
}

DurableOperationRecord OperationStore::mutate(const UUID& id, const Change& change) {
    DurableOperationRecord record;
    {
        const std::lock_guard guard(lock_);
        auto loaded = load(id);
        if (!loaded) throw ServiceError::notFound("Operation not found: " + id.string());
        record = std::move(*loaded);
        change(record);
        stamp(record);
        save(record);
    }
    if (onChange_) onChange_(record);
    return record;
}

}  // namespace corvane::service
