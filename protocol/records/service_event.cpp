#include "protocol/records/service_event.h"

#include <stdexcept>

namespace corvane {

Json ServiceEvent::toJSON() const {
    ObjectWriter w;
    w.set("kind", kind)
        .set("vmID", vmID)
        .set("state", state)
        .set("detail", detail)
        .set("sequence", sequence)
        .set("generatedAt", generatedAt)
        .set("reason", reason)
        .set("vmName", vmName);
    return w.take();
}

ServiceEvent ServiceEvent::fromJSON(const Json& json, const CodingPath& path) {
    ObjectReader r(json, path);
    ServiceEvent event;
    event.kind = r.required<std::string>("kind");
    event.vmID = r.optional<std::string>("vmID");
    event.state = r.optional<std::string>("state");
    event.detail = r.optional<std::string>("detail");
    event.sequence = r.optional<std::uint64_t>("sequence");
    event.generatedAt = r.optional<std::string>("generatedAt");
    event.reason = r.optional<std::string>("reason");
    event.vmName = r.optional<std::string>("vmName");
    return event;
}

ServiceEvent ServiceEvent::makeActivityChanged(const DurableOperationRecord& record) {
    ServiceEvent event;
    event.kind = std::string(ServiceEventKind::activityChanged);
    event.vmID = record.vmID;
    event.state = std::string(enumName(record.state));
    try {
        event.detail = writeJSON(record.toJSON(), JSONStyle::compact);
    } catch (const std::exception&) {
        // A record that cannot be written (a progress that is not a finite
        // number) still announces its change, only without the record.
        event.detail.reset();
    }
    return event;
}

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
    d.state = success ? "completed" : "failed";
    d.name = std::move(name);
    d.fraction = fraction;
    d.success = success;
    d.operationID = std::move(operationID);
    return d;
}

Json TransferProgressDetail::toJSON() const {
    ObjectWriter w;
    w.set("state", state)
        .set("name", name)
        .set("direction", direction)
        .set("fraction", fraction)
        .set("completedBytes", completedBytes)
        .set("totalBytes", totalBytes)
        .set("success", success)
        .set("operationID", operationID);
    return w.take();
}

TransferProgressDetail TransferProgressDetail::fromJSON(const Json& json, const CodingPath& path) {
    ObjectReader r(json, path);
    TransferProgressDetail d;
    d.state = r.required<std::string>("state");
    d.name = r.required<std::string>("name");
    d.direction = r.optional<TransferDirection>("direction");
    d.fraction = r.optional<double>("fraction");
    d.completedBytes = r.optional<std::int64_t>("completedBytes");
    d.totalBytes = r.optional<std::int64_t>("totalBytes");
    d.success = r.optional<bool>("success");
    d.operationID = r.optional<std::string>("operationID");
    return d;
}

ServiceEvent TransferProgressDetail::makeEvent(std::string vmID) const {
    ServiceEvent event;
    event.kind = std::string(ServiceEventKind::transferProgress);
    event.vmID = std::move(vmID);
    event.detail = writeJSON(toJSON(), JSONStyle::compact);
    return event;
}

}  // namespace corvane
