/*
 * Turns the two forms in which the service describes an operation into one record. The reply form
 * is text throughout, so its id and state decide whether there is a record at all, while its other
 * parts fall back to a default or stay empty. The event form is already typed and gives a record
 * in every case; only its VM id still has to be parsed. A field table names the members for the
 * record support, and two small methods derive activity and finish time from the stored state and
 * dates.
 */
#include "app/library/task_record.h"

#include "base/field_table.h"

namespace corvane::app {

namespace {

// Missing and unreadable text both give none, so an empty VM id simply leaves the record without a
// VM.
std::optional<UUID> uuidOf(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    return UUID::parse(*text);
}

std::optional<Date> dateOf(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    return CorvaneProtocolCoder::parseDate(*text);
}

}  // namespace

using fields::field;

// A field added to the struct belongs here too, at the same position.
CORVANE_DEFINE_RECORD(TaskRecord,
    field("id", &TaskRecord::id),
    field("vmID", &TaskRecord::vmID),
    field("vmName", &TaskRecord::vmName),
    field("kind", &TaskRecord::kind),
    field("state", &TaskRecord::state),
    field("title", &TaskRecord::title),
    field("detail", &TaskRecord::detail),
    field("fractionCompleted", &TaskRecord::fractionCompleted),
    field("errorMessage", &TaskRecord::errorMessage),
    field("origin", &TaskRecord::origin),
    field("isInstantaneous", &TaskRecord::isInstantaneous),
    field("completedBytes", &TaskRecord::completedBytes),
    field("totalBytes", &TaskRecord::totalBytes),
    field("subject", &TaskRecord::subject),
    field("createdAt", &TaskRecord::createdAt),
    field("updatedAt", &TaskRecord::updatedAt),
    field("completedAt", &TaskRecord::completedAt),
    field("sequence", &TaskRecord::sequence))

std::optional<TaskRecord> TaskRecord::initFromOperation(const DurableOperationPayload& payload, Date now)
{
    TaskRecord record;
    const auto id = UUID::parse(payload.id);
    // Without an id the task couldn't be told from others, so the whole record is refused instead
    // of getting a made-up one.
    if (!id) return std::nullopt;
    record.id = *id;
    // The match is exact: "running" is accepted, "Running" and "done" refuse the record.
    const auto state = enumFromName<DurableOperationState>(payload.state);
    if (!state) return std::nullopt;
    record.state = *state;
    record.vmID = uuidOf(payload.vmID);
    record.vmName = payload.vmName;
    record.title = payload.title;
    record.detail = payload.detail;
    record.fractionCompleted = payload.fractionCompleted;
    record.errorMessage = payload.errorMessage;
    record.completedBytes = payload.completedBytes;
    record.totalBytes = payload.totalBytes;
    record.sequence = payload.sequence;
    // An unfamiliar kind is no reason to refuse: "teleport" becomes unknown and the task is still
    // listed under its title.
    record.kind = enumFromName<DurableOperationKind>(payload.kind).value_or(DurableOperationKind::unknown);
    record.origin = payload.origin ? enumFromName<TaskOrigin>(*payload.origin).value_or(TaskOrigin::unknown)
                                   : TaskOrigin::unknown;
    record.isInstantaneous = payload.isInstantaneous.value_or(false);
    // Set only from event records; one built from a reply has no subject.
    record.subject = std::nullopt;
    record.createdAt = dateOf(payload.createdAt).value_or(now);
    // Uses the creation date settled just above, so the order matters: if neither date can be
    // read, both become now.
    record.updatedAt = dateOf(payload.updatedAt).value_or(record.createdAt);
    // Stays empty when missing or unreadable, and finishTime() then uses updatedAt.
    record.completedAt = dateOf(payload.completedAt);
    return record;
}

TaskRecord TaskRecord::initFromActivityEvent(const DurableOperationRecord& source)
{
    TaskRecord record;
    record.id = source.id;
    // The one text in the typed record that is parsed; if that fails, only the VM id is lost.
    record.vmID = uuidOf(source.vmID);
    record.vmName = source.vmName;
    record.kind = source.kind;
    record.state = source.state;
    record.title = source.title;
    record.detail = source.detail;
    record.fractionCompleted = source.fractionCompleted;
    record.errorMessage = source.errorMessage;
    record.origin = source.origin;
    record.isInstantaneous = source.isInstantaneous;
    record.completedBytes = source.completedBytes;
    record.totalBytes = source.totalBytes;
    record.subject = source.subject;
    record.createdAt = source.createdAt;
    record.updatedAt = source.updatedAt;
    record.completedAt = source.completedAt;
    record.sequence = source.sequence;
    return record;
}

bool TaskRecord::isActive() const
{
    // The qualifier is needed: inside the class plain isFinished means the member, which takes no
    // argument and itself calls isActive().
    return !corvane::isFinished(state);
}

Date TaskRecord::finishTime() const
{
    return completedAt.value_or(updatedAt);
}

}  // namespace corvane::app
