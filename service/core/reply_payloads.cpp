/*
 * Reads a loosely typed JSON object into a snapshot summary, cleans a text for use as a file name,
 * and adds up the file sizes below a folder. The summary reader uses two lookup helpers that turn
 * a missing key and a mistyped value into the same empty result, so it alone decides which keys
 * are required and which get a default. The public functions share no state.
 */
#include "service/core/reply_payloads.h"

#include "base/json_coding.h"

namespace corvane::service {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> text(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::uint64_t> size(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    // Unsigned is tested first so that values above the signed 64-bit maximum survive. A fraction
    // such as 5.0 is neither kind and counts as missing.
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        if (value >= 0) return static_cast<std::uint64_t>(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<SnapshotSummaryPayload> snapshotSummaryPayload(const Json& object,
                                                             const std::function<std::string()>& now) {
    if (!object.is_object()) return std::nullopt;
    auto id = text(object, "id");
    auto vmID = text(object, "vmID");
    auto name = text(object, "name");
    if (!id || !vmID || !name) return std::nullopt;
    SnapshotSummaryPayload payload;
    payload.id = std::move(*id);
    payload.vmID = std::move(*vmID);
    payload.name = std::move(*name);
    payload.notes = text(object, "notes").value_or("");
    auto created = text(object, "createdAt");
    // The clock is asked only when no text was given; a given text is kept without being parsed as
    // a date.
    payload.createdAt = created ? std::move(*created) : now();
    const auto memory = object.find("includesMemoryState");
    payload.includesMemoryState = memory != object.end() && memory->is_boolean() && memory->get<bool>();
    payload.sizeBytes = size(object, "sizeBytes").value_or(0);
    // Stays absent when unknown, whereas sizeBytes above turns into 0.
    payload.privateSizeBytes = size(object, "privateSizeBytes");
    return payload;
}

std::string sanitizedFileName(const std::string& text) {
    std::string result;
    // Unsigned matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and pass
    // for control characters.
    for (const unsigned char c : text) {
        const bool control = c < 0x20 || c == 0x7F;
        result += (c == '/' || c == ':' || c == '\\' || control) ? '-' : static_cast<char>(c);
    }
    // Trimming follows the replacement, so an outer tab is already "-" and stays: "\tlog " becomes
    // "-log".
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t begin = 0;
    std::size_t end = result.size();
    while (begin < end && isBlank(result[begin])) ++begin;
    while (end > begin && isBlank(result[end - 1])) --end;
    result = result.substr(begin, end - begin);
    return result.empty() ? "Snapshot" : result;
}

std::int64_t folderByteSize(const fs::path& folder) {
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error);
    if (error) return 0;
    std::int64_t total = 0;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        // A listing error midway ends the walk but keeps the sum so far.
        if (error) break;
        // A separate error code lets one unreadable file be left out without ending the walk.
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) {
            const auto bytes = it->file_size(sizeError);
            if (!sizeError) total += static_cast<std::int64_t>(bytes);
        }
    }
    return total;
}

}  // namespace corvane::service
