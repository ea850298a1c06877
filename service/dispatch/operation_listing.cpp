/*
 * Lists an operation store's live records as payloads, and counts then deletes its two history
 * files. Both jobs take the store's lock themselves. Listing frees it before building the
 * payloads, while purging keeps it until both files are handled.
 */
#include "service/dispatch/operation_listing.h"

#include <mutex>
#include <system_error>

#include "platform/foundation/files.h"
#include "service/dispatch/guest_info.h"

namespace corvane::service {

std::vector<DurableOperationPayload> handleListOperations(const std::optional<std::string>& selector,
                                                          const LibraryScan& scan, OperationStore& store)
{
    std::optional<std::string> vmID;
    // Without a selector vmID stays empty, so loadAll gets no VM to filter by.
    if (selector) vmID = resolveScannedVM(*selector, scan).config.id.string();
    std::vector<DurableOperationRecord> records;
    {
        const std::lock_guard guard(store.lock());
        records = store.loadAll(vmID);
    }
    std::vector<DurableOperationPayload> payloads;
    payloads.reserve(records.size());
    for (const auto& record : records) payloads.push_back(operationPayload(record));
    return payloads;
}

std::int64_t handlePurgeTaskHistory(OperationStore& store)
{
    std::int64_t count = 0;
    const std::lock_guard guard(store.lock());
    for (const auto& path : {OperationStore::historyPath(), OperationStore::rotatedHistoryPath()}) {
        std::error_code error;
        if (!std::filesystem::exists(path, error)) continue;
        if (auto bytes = platform::tryReadFile(path, 64 << 20)) {
            // A line counts at its first byte: "a\n\nb" gives 2, as the blank line adds nothing
            // and the last needs no newline.
            bool inLine = false;
            for (char byte : *bytes) {
                if (byte == '\n') {
                    inLine = false;
                } else if (!inLine) {
                    inLine = true;
                    ++count;
                }
            }
        }
        // Also reached when the read gave nothing: the file then goes without adding to the count.
        std::filesystem::remove(path, error);
    }
    return count;
}

std::string purgedTaskHistoryLogLine(std::int64_t count)
{
    return "Purged task history (" + std::to_string(count) + " record(s)).";
}

}  // namespace corvane::service
