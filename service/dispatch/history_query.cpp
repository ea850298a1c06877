#include "service/dispatch/history_query.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string_view>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unicode.h"

namespace corvane::service {

namespace {

// A history file's bytes, mapped where the system allows, read otherwise.
class HistoryBytes {
public:
    explicit HistoryBytes(const std::filesystem::path& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            void* mapped = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped != MAP_FAILED) {
                mapped_ = mapped;
                size_ = static_cast<std::size_t>(info.st_size);
            }
        }
        ::close(fd);
        if (!mapped_) {
            if (auto bytes = platform::tryReadFile(path, 64 << 20)) copy_ = std::move(*bytes);
        }
    }
    ~HistoryBytes()
    {
        if (mapped_) ::munmap(mapped_, size_);
    }
    HistoryBytes(const HistoryBytes&) = delete;
    HistoryBytes& operator=(const HistoryBytes&) = delete;

    std::string_view view() const
    {
        return mapped_ ? std::string_view(static_cast<const char*>(mapped_), size_) : std::string_view(copy_);
    }

private:
    void* mapped_ = nullptr;
    std::size_t size_ = 0;
    std::string copy_;
};

bool contains(const std::optional<std::string>& field, const std::string& needle)
{
    return field && platform::lowercased(*field).find(needle) != std::string::npos;
}

bool matchesText(const DurableOperationRecord& record, const std::string& needle)
{
    return platform::lowercased(record.title).find(needle) != std::string::npos || contains(record.detail, needle) ||
           contains(record.vmName, needle) || contains(record.errorMessage, needle) ||
           platform::lowercased(displayTitle(record.kind)).find(needle) != std::string::npos;
}

}  // namespace

ActivityHistoryResult handleActivityHistory(OperationStore& store, const ActivityHistoryQuery& query)
{
    std::optional<std::string> needle;
    if (query.query) {
        std::string normalized = platform::lowercased(platform::trimmedWhitespace(*query.query));
        if (!normalized.empty()) needle = std::move(normalized);
    }
    const Date horizon = Date::now().addingSeconds(-kActivityHistoryHorizonSeconds);
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(query.limit, 1));

    ActivityHistoryResult result;
    const std::lock_guard guard(store.lock());
    for (const auto& path : {OperationStore::historyPath(), OperationStore::rotatedHistoryPath()}) {
        const HistoryBytes bytes(path);
        std::string_view rest = bytes.view();
        // From the newest line back; empty pieces between line feeds are none.
        while (!rest.empty()) {
            const std::size_t cut = rest.find_last_of('\n');
            const std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
            if (line.empty()) continue;

            DurableOperationRecord record;
            try {
                record = decodeJSON<DurableOperationRecord>(line);
            } catch (const std::exception&) {
                continue;
            }
            // The files are in order of finishing, not of creation: a record
            // created before the window says nothing of those behind it.
            if (record.createdAt < horizon) continue;
            if (query.since && record.createdAt < *query.since) continue;
            if (query.until && record.createdAt > *query.until) continue;
            if (query.kinds && !query.kinds->count(std::string(enumName(record.kind)))) continue;
            if (query.states && !query.states->count(std::string(enumName(record.state)))) continue;
            if (needle && !matchesText(record, *needle)) continue;
            if (result.records.size() >= limit) {
                result.hasMore = true;
                return result;
            }
            result.records.push_back(std::move(record));
        }
    }
    return result;
}

TaskHistoryPayload activityHistoryPayload(OperationStore& store, std::optional<std::string> query,
                                          std::optional<Date> since, std::optional<Date> until,
                                          const std::optional<std::vector<std::string>>& kinds,
                                          const std::optional<std::vector<std::string>>& states,
                                          std::int64_t limit)
{
    ActivityHistoryQuery search;
    search.query = std::move(query);
    search.since = since;
    search.until = until;
    if (kinds) search.kinds = std::set<std::string>(kinds->begin(), kinds->end());
    if (states) search.states = std::set<std::string>(states->begin(), states->end());
    search.limit = clampedHistoryLimit(limit);
    const ActivityHistoryResult found = handleActivityHistory(store, search);
    TaskHistoryPayload payload;
    for (const auto& record : found.records) payload.tasks.push_back(operationPayload(record));
    payload.hasMore = found.hasMore;
    return payload;
}

}  // namespace corvane::service
