/*
 * Builds service events and transfer reports and ties both record types to their JSON keys. A
 * TransferProgressDetail comes from one of three factories, one per phase, and makeEvent packs it
 * as JSON text into an event's detail; makeActivityChanged does the same with an operation record.
 * Both leave sequence and generatedAt empty for the publisher to fill in.
 */
#include "protocol/records/service_event.h"

#include <stdexcept>

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(ServiceEvent,
    field("kind", &ServiceEvent::kind),
    field("vmID", &ServiceEvent::vmID),
    field("state", &ServiceEvent::state),
    field("detail", &ServiceEvent::detail),
    field("sequence", &ServiceEvent::sequence),
    field("generatedAt", &ServiceEvent::generatedAt),
    field("reason", &ServiceEvent::reason),
    field("vmName", &ServiceEvent::vmName),
    field("runnerPID", &ServiceEvent::runnerPID),
    field("runnerStartedAt", &ServiceEvent::runnerStartedAt),
    field("runnerVersion", &ServiceEvent::runnerVersion),
    field("runnerBootNote", &ServiceEvent::runnerBootNote))

ServiceEvent ServiceEvent::makeActivityChanged(const DurableOperationRecord& record) {
    ServiceEvent event;
    event.kind = std::string(ServiceEventKind::activityChanged);
    event.vmID = record.vmID;
    event.state = std::string(enumName(record.state));
    try {
        // The record goes in as a string, not as a nested object, so a reader decodes twice: first
        // the event, then its detail.
        event.detail = writeJSON(record.toJSON(), JSONStyle::compact);
    } catch (const std::exception&) {
        // A record that cannot be written (a progress that is not a finite
        // number) still announces its change, only without the record.
        event.detail.reset();
    }
    return event;
}

// Only this phase sets direction, so a reader that needs it later has to keep it from the start
// report.
TransferProgressDetail TransferProgressDetail::started(std::string name,
                                                       TransferDirection direction,
                                                       std::optional<std::string> operationID) {
    TransferProgressDetail d;
    d.state = "started";
    d.name = std::move(name);
    d.direction = direction;
    d.operationID = std::move(operationID);
    return d;
}

// The fraction is stored as given; it is neither computed from the byte counts nor checked against
// them.
TransferProgressDetail TransferProgressDetail::progress(std::string name, double fraction,
                                                        std::int64_t completedBytes,
                                                        std::int64_t totalBytes,
                                                        std::optional<std::string> operationID) {
    TransferProgressDetail d;
    d.state = "progress";
    d.name = std::move(name);
    d.fraction = fraction;
    d.completedBytes = completedBytes;
    d.totalBytes = totalBytes;
    d.operationID = std::move(operationID);
    return d;
}

TransferProgressDetail TransferProgressDetail::finished(std::string name, double fraction,
                                                        bool success,
                                                        std::optional<std::string> operationID) {
    TransferProgressDetail d;
    // state and success come from the same flag, so they cannot disagree. The fraction stays the
    // caller's: a failed transfer may end at 0.25.
    d.state = success ? "completed" : "failed";
    d.name = std::move(name);
    d.fraction = fraction;
    d.success = success;
    d.operationID = std::move(operationID);
    return d;
}

// direction is an enumeration, so an unknown text there fails the read, while state is a plain
// string and accepts any text.
CORVANE_DEFINE_RECORD(TransferProgressDetail,
    field("state", &TransferProgressDetail::state),
    field("name", &TransferProgressDetail::name),
    field("direction", &TransferProgressDetail::direction),
    field("fraction", &TransferProgressDetail::fraction),
    field("completedBytes", &TransferProgressDetail::completedBytes),
    field("totalBytes", &TransferProgressDetail::totalBytes),
    field("success", &TransferProgressDetail::success),
    field("operationID", &TransferProgressDetail::operationID))

ServiceEvent TransferProgressDetail::makeEvent(std::string vmID) const {
    ServiceEvent event;
    event.kind = std::string(ServiceEventKind::transferProgress);
    event.vmID = std::move(vmID);
    // Nothing is caught here, unlike in makeActivityChanged: a NaN or infinite fraction makes the
    // encoding throw, and the caller gets no event at all.
    event.detail = writeJSON(toJSON(), JSONStyle::compact);
    return event;
}

}  // namespace corvane
