// The snapshot record's coding and the choice of one snapshot by what a
// user typed.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/field_table.h"
#include "service/core/service_error.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane {
namespace {

using service::ServiceSnapshot;

// A snapshot written by any version keeps its place in the list: a date text,
// or a number of seconds since 2001 (whole or not), else the time of reading.
Date readCreatedAt(const ObjectReader& object, std::string_view key) {
    // A record without the key gets the current time, so its date changes from one reading to the
    // next until a date is stored.
    const Json* value = object.find(key);
    if (value == nullptr) return Date::now();
    try {
        // The key's path goes along so that a decoding error can say where in the document it
        // arose.
        return JSONCoding<Date>::decode(*value, object.path().key(key));
    } catch (const DecodingError&) {
        // A date that can't be decoded costs only the date, not the whole record. Other kinds of
        // exception still pass through.
        return Date::now();
    }
}

}  // namespace

CORVANE_DEFINE_RECORD(service::ServiceSnapshot,
    field("id", &ServiceSnapshot::id),
    field("vmID", &ServiceSnapshot::vmID),
    field("name", &ServiceSnapshot::name),
    field("notes", &ServiceSnapshot::notes).orDefault(""),
    field("createdAt", &ServiceSnapshot::createdAt).readWith(readCreatedAt),
    field("includesMemoryState", &ServiceSnapshot::includesMemoryState).orDefault(false),
    field("sizeBytes", &ServiceSnapshot::sizeBytes).orDefault(0),
    field("privateSizeBytes", &ServiceSnapshot::privateSizeBytes),
    field("capturedConfig", &ServiceSnapshot::capturedConfig))

}  // namespace corvane

namespace corvane::service {
namespace {

// A fixed set of ASCII characters, so the result doesn't depend on the locale and bytes above 127
// never count as blank.
bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string lowercased(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold in UTF-8 text.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    // The range is half open: "  ab " ends with begin 2 and end 4, which gives "ab". Text of
    // blanks alone gives an empty string.
    std::size_t begin = 0, end = text.size();
    while (begin < end && isWhiteSpace(text[begin])) ++begin;
    while (end > begin && isWhiteSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Ids prefixes shorter than this are too likely to fit several snapshots.
constexpr std::size_t kMinimumIDPrefix = 4;
constexpr std::size_t kListedCandidates = 5;
constexpr std::size_t kShownIDCharacters = 8;

}  // namespace

// Tries a whole id first, then whole names together with id prefixes, all ignoring case. Returns a
// copy of the one match and throws for a blank, ambiguous or unmatched query.
ServiceSnapshot ServiceSnapshotStore::select(const std::string& query, const std::vector<ServiceSnapshot>& snapshots,
                                             const std::string& vmName) {
    const std::string key = lowercased(trimmed(query));
    if (key.empty())
        throw ServiceError::usage(fmt::format("Name a snapshot of {} by its id or its name.", quoted(vmName)));

    // A whole id wins outright, so another snapshot that has this id as its name can't make the
    // query ambiguous.
    for (const auto& snapshot : snapshots)
        if (lowercased(snapshot.id) == key) return snapshot;

    // These point into the caller's vector, which stays unchanged throughout.
    std::vector<const ServiceSnapshot*> candidates;
    for (const auto& snapshot : snapshots)
        if (lowercased(snapshot.name) == key) candidates.push_back(&snapshot);
    // "3f9" is compared with names only, while "3f9a" is tried as the start of an id too.
    if (key.size() >= kMinimumIDPrefix) {
        for (const auto& snapshot : snapshots) {
            if (!lowercased(snapshot.id).starts_with(key)) continue;
            // A snapshot that fits by both name and id prefix must count once, or it would be
            // reported as ambiguous with itself.
            const bool already = std::any_of(candidates.begin(), candidates.end(),
                                             [&](const ServiceSnapshot* c) { return c->id == snapshot.id; });
            if (!already) candidates.push_back(&snapshot);
        }
    }

    if (candidates.size() == 1) return *candidates.front();
    if (candidates.size() > 1) {
        std::string text = fmt::format("{} matches {} snapshots of {}; use an id:", quoted(query), candidates.size(),
                                       quoted(vmName));
        // The message gives the full count but lists at most five: seven matches show five lines.
        for (std::size_t i = 0; i < candidates.size() && i < kListedCandidates; ++i)
            text += "\n  " + lowercased(candidates[i]->id.substr(0, kShownIDCharacters)) + "  " + candidates[i]->name;
        throw ServiceError::usage(text);
    }

    // With no candidates left, this can only be true for a key under four characters, since a
    // longer prefix would have matched above.
    const bool beginsAnID = std::any_of(snapshots.begin(), snapshots.end(), [&](const ServiceSnapshot& snapshot) {
        return lowercased(snapshot.id).starts_with(key);
    });
    if (beginsAnID)
        throw ServiceError::usage(fmt::format(
            "{} is too short to pick a snapshot of {}; use at least 4 characters of its id, or its name.",
            quoted(query), quoted(vmName)));
    throw ServiceError::notFound(fmt::format("No snapshot of {} matches {}.", quoted(vmName), quoted(query)));
}

}  // namespace corvane::service
