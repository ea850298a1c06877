/*
 * Turns a snapshot record into the text of its meta.json and back through one field table. Two
 * fields have their own readers, which replace damaged values instead of throwing, so that one bad
 * field doesn't cost the whole record.
 */
#include "runner/runtime/snapshot.h"

#include <cmath>

#include "base/field_table.h"

namespace corvane::runtime {

namespace {

Date readCreatedAt(const ObjectReader& object, std::string_view key) {
    const Json* value = object.find(key);
    if (value == nullptr) return Date::now();
    if (value->is_string()) {
        // A text that doesn't parse gives the present time and is never tried as a number.
        if (auto date = parseDate(value->get_ref<const std::string&>())) return *date;
        return Date::now();
    }
    if (value->is_number()) {
        // The bound of 1e11 seconds is about 3,170 years either side of 2001. A null, a bool or an
        // object also falls through to the present time.
        const double seconds = value->get<double>();
        // Beyond some thousands of years the number is damage, not a date.
        if (std::isfinite(seconds) && std::fabs(seconds) < 1e11) return Date::fromSecondsSinceReferenceDate(seconds);
    }
    return Date::now();
}

std::optional<VMConfig> readCapturedConfig(const ObjectReader& object, std::string_view key) {
    const Json* value = object.find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    try {
        // Only DecodingError is swallowed here; another exception still reaches the caller.
        return VMConfig::fromJSON(*value, object.path().key(key));
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

}  // namespace

CORVANE_DEFINE_RECORD(Snapshot,
    field("id", &Snapshot::id),
    field("vmID", &Snapshot::vmID),
    field("name", &Snapshot::name),
    field("notes", &Snapshot::notes).orDefault(std::string()),
    field("createdAt", &Snapshot::createdAt).readWith(readCreatedAt),
    field("includesMemoryState", &Snapshot::includesMemoryState).orDefault(false),
    field("sizeBytes", &Snapshot::sizeBytes).orDefault(0),
    field("privateSizeBytes", &Snapshot::privateSizeBytes),
    field("capturedConfig", &Snapshot::capturedConfig).readWith(readCapturedConfig))

std::string writeSnapshotMetaJSON(const Snapshot& snapshot) {
    return writeJSON(snapshot.toJSON(), JSONStyle::pretty);
}

Snapshot readSnapshotMetaJSON(std::string_view bytes) {
    return Snapshot::fromJSON(parseJSON(bytes), CodingPath{});
}

}  // namespace corvane::runtime
