#include "protocol/payloads/install_payloads.h"

namespace corvane {

Json InstallStartedPayload::toJSON() const {
    ObjectWriter w;
    w.set("state", state)
        .set("vmID", vmID)
        .set("pid", pid)
        .set("progressPath", progressPath)
        .set("logPath", logPath);
    return w.take();
}

InstallStartedPayload InstallStartedPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    InstallStartedPayload p;
    p.state = r.required<std::string>("state");
    p.vmID = r.required<std::string>("vmID");
    p.pid = r.required<std::int64_t>("pid");
    p.progressPath = r.required<std::string>("progressPath");
    p.logPath = r.required<std::string>("logPath");
    return p;
}

InstallStatusPayload InstallStatusPayload::notInstalling(std::string vmID,
                                                         std::optional<std::string> vmName) {
    InstallStatusPayload p;
    p.vmID = std::move(vmID);
    p.vmName = std::move(vmName);
    p.phase = std::string(kInstallPhaseNotInstalling);
    p.fractionCompleted = 0;
    p.isComplete = false;
    p.state = std::string(kInstallStateNotInstalling);
    return p;
}

Json InstallStatusPayload::toJSON() const {
    ObjectWriter w;
    w.set("vmID", vmID)
        .set("vmName", vmName)
        .set("phase", phase)
        .set("fractionCompleted", fractionCompleted)
        .set("isComplete", isComplete)
        .set("state", state)
        .set("errorMessage", errorMessage)
        .set("updatedAt", updatedAt)
        .set("logPath", logPath);
    return w.take();
}

InstallStatusPayload InstallStatusPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    InstallStatusPayload p;
    p.vmID = r.required<std::string>("vmID");
    p.vmName = r.optional<std::string>("vmName");
    p.phase = r.required<std::string>("phase");
    p.fractionCompleted = r.required<double>("fractionCompleted");
    p.isComplete = r.required<bool>("isComplete");
    p.state = r.optional<std::string>("state");
    p.errorMessage = r.optional<std::string>("errorMessage");
    p.updatedAt = r.optional<std::string>("updatedAt");
    p.logPath = r.optional<std::string>("logPath");
    return p;
}

Json CaptureFramePayload::toJSON() const {
    ObjectWriter w;
    w.set("state", state)
        .set("frameData", frameData)
        .set("runner", runner)
        .set("runnerResponse", runnerResponse);
    return w.take();
}

CaptureFramePayload CaptureFramePayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    CaptureFramePayload p;
    p.state = r.required<std::string>("state");
    p.frameData = r.optional<std::string>("frameData");
    p.runner = r.optional<RunnerRecordPayload>("runner");
    p.runnerResponse = r.optional<RunnerEnvelope>("runnerResponse");
    return p;
}

}  // namespace corvane
