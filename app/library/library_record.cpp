// The record's field table on its own: its coding templates are the heaviest
// part of the library model to compile.
#include "app/library/library_record.h"

#include <type_traits>

#include "base/field_table.h"

namespace corvane::app {

using fields::field;

// A record moves as its fields do, none of which throws in a move: a vector
// of records moves them when it grows.
static_assert(std::is_nothrow_move_constructible_v<VMConfig> && std::is_nothrow_move_assignable_v<VMConfig>);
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

CORVANE_DEFINE_RECORD(LibraryRecord,
    field("config", &LibraryRecord::config),
    field("state", &LibraryRecord::state),
    field("snapshots", &LibraryRecord::snapshots),
    field("runnerPID", &LibraryRecord::runnerPID),
    field("runnerStartedAt", &LibraryRecord::runnerStartedAt),
    field("runnerVersion", &LibraryRecord::runnerVersion),
    field("bundlePath", &LibraryRecord::bundlePath),
    field("provisioning", &LibraryRecord::provisioning),
    field("autoForwards", &LibraryRecord::autoForwards),
    field("restoreFailure", &LibraryRecord::restoreFailure),
    field("diskLayers", &LibraryRecord::diskLayers),
    field("reclaimableLayerBytes", &LibraryRecord::reclaimableLayerBytes))

std::optional<Date> runnerStartDate(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    if (auto date = parseISO8601Fractional(*text)) return date;
    return parseISO8601Plain(*text);
}

}  // namespace corvane::app
