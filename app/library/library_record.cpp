// The record's field table on its own: its coding templates are the heaviest
// part of the library model to compile.
#include "app/library/library_record.h"

#include <algorithm>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/field_table.h"

namespace corvane::app {

using fields::field;

// A record moves as its fields do, none of which throws in a move: a vector
// of records moves them when it grows.
static_assert(std::is_nothrow_move_constructible_v<VMConfig> && std::is_nothrow_move_assignable_v<VMConfig>);
// The record's move constructor is declared noexcept, so an exception leaving a member's move
// would end the program. A field type that loses its nothrow move stops the build here instead.
static_assert(std::is_nothrow_move_constructible_v<runtime::Snapshot> &&
              std::is_nothrow_move_constructible_v<AgentProvisioningStatus> &&
              std::is_nothrow_move_constructible_v<AutoPortForward> &&
              std::is_nothrow_move_constructible_v<RestoreFailurePayload>);

LibraryRecord::LibraryRecord() = default;
LibraryRecord::LibraryRecord(const LibraryRecord&) = default;
LibraryRecord::LibraryRecord(LibraryRecord&&) noexcept = default;
LibraryRecord& LibraryRecord::operator=(const LibraryRecord&) = default;
LibraryRecord& LibraryRecord::operator=(LibraryRecord&&) noexcept = default;
LibraryRecord::~LibraryRecord() = default;

// Each entry ties a name to the member it stands for, and every data member of the struct has one.
// A member added to the struct needs its own entry to be part of this table.
CORVANE_DEFINE_RECORD(LibraryRecord,
    field("config", &LibraryRecord::config),
    field("state", &LibraryRecord::state),
    field("snapshots", &LibraryRecord::snapshots),
    field("runnerPID", &LibraryRecord::runnerPID),
    field("runnerStartedAt", &LibraryRecord::runnerStartedAt),
    field("runnerVersion", &LibraryRecord::runnerVersion),
    field("runnerNetworkNote", &LibraryRecord::runnerNetworkNote),
    field("runnerBootNote", &LibraryRecord::runnerBootNote),
    field("bundlePath", &LibraryRecord::bundlePath),
    field("provisioning", &LibraryRecord::provisioning),
    field("autoForwards", &LibraryRecord::autoForwards),
    field("restoreFailure", &LibraryRecord::restoreFailure),
    field("diskLayers", &LibraryRecord::diskLayers),
    field("reclaimableLayerBytes", &LibraryRecord::reclaimableLayerBytes))

RecordList::RecordList() = default;
// The vector is taken by value, so a caller that passes a temporary pays for no copy: each record
// is moved into an allocation of its own.
RecordList::RecordList(std::vector<LibraryRecord> records)
{
    records_.reserve(records.size());
    for (auto& record : records) records_.push_back(std::make_shared<const LibraryRecord>(std::move(record)));
}
// The elements of an initializer list are const and can't be moved from, so each record is copied
// here.
RecordList::RecordList(std::initializer_list<LibraryRecord> records)
{
    records_.reserve(records.size());
    for (const auto& record : records) records_.push_back(std::make_shared<const LibraryRecord>(record));
}
RecordList::RecordList(const RecordList&) = default;
RecordList::RecordList(RecordList&&) noexcept = default;
RecordList& RecordList::operator=(const RecordList&) = default;
RecordList& RecordList::operator=(RecordList&&) noexcept = default;
RecordList::~RecordList() = default;

void RecordList::reserve(std::size_t count) { records_.reserve(count); }
// The pointer must not be null, since indexing and the iterators dereference entries without a
// check. The record stays shared with whoever else holds it.
void RecordList::push_back(Shared record) { records_.push_back(std::move(record)); }
void RecordList::push_back(LibraryRecord record)
{
    records_.push_back(std::make_shared<const LibraryRecord>(std::move(record)));
}

// An index past the end throws std::out_of_range before anything changes. Each call copies the
// whole record, so several changes to one VM are best made through one reference; a second call
// for the same index replaces the record the first reference points to.
LibraryRecord& RecordList::edit(std::size_t index)
{
    // Always a new record: another list may hold the old one, and a row that
    // holds it must see its VM changed.
    auto fresh = std::make_shared<LibraryRecord>(*records_.at(index));
    // Taken while the pointer is still to a non-const record, because the list stores pointers to
    // const. Moving the pointer into the list leaves the record where it is, so the reference
    // stays good.
    LibraryRecord& editable = *fresh;
    records_[index] = std::move(fresh);
    return editable;
}

// Changes which objects this list holds, never its length, its sequence or its values. Ids found
// only in `older` are ignored.
void RecordList::shareUnchanged(const RecordList& older)
{
    if (older.empty()) return;
    // The map holds addresses of the older list's own pointers, which avoids touching reference
    // counts for records that turn out to have changed.
    std::unordered_map<UUID, const Shared*> byID;
    byID.reserve(older.size());
    for (const auto& record : older.records_) byID.emplace(record->id(), &record);
    for (auto& record : records_) {
        const auto found = byID.find(record->id());
        // Identity is tested first, so a record already shared skips the costlier comparison by
        // value. If the older list holds A and B and the reload brings an equal A and a B in
        // another state, this list ends with the old A and the new B.
        if (found != byID.end() && *found->second != record && **found->second == *record) record = *found->second;
    }
}

std::vector<LibraryRecord> RecordList::values() const
{
    // Changes to these copies don't reach the list; edit is the way to change a record in place.
    std::vector<LibraryRecord> copies;
    copies.reserve(records_.size());
    for (const auto& record : records_) copies.push_back(*record);
    return copies;
}

bool operator==(const RecordList& a, const RecordList& b)
{
    // Both ends are passed, so lists of different lengths are unequal and neither is read past its
    // end. Records that are the same object are not compared field by field.
    return std::equal(a.records_.begin(), a.records_.end(), b.records_.begin(), b.records_.end(),
                      [](const RecordList::Shared& x, const RecordList::Shared& y) { return x == y || *x == *y; });
}

std::optional<Date> runnerStartDate(const std::optional<std::string>& text)
{
    // The fractional form is tried first and the plain one only if that fails, whose own empty
    // result then stands for an unreadable text.
    if (!text) return std::nullopt;
    if (auto date = parseISO8601Fractional(*text)) return date;
    return parseISO8601Plain(*text);
}

}  // namespace corvane::app
