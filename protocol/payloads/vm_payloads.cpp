#include "protocol/payloads/vm_payloads.h"

namespace corvane {

Json VMSummaryPayload::toJSON() const {
    ObjectWriter w;
    w.set("id", id)
        .set("name", name)
        .set("os", os)
        .set("state", state)
        .set("cpuCount", cpuCount)
        .set("memoryMB", memoryMB)
        .set("diskSizeGB", diskSizeGB)
        .set("bundlePath", bundlePath)
        .set("portForwards", portForwards)
        .set("runner", runner)
        .set("config", config)
        .set("snapshots", snapshots)
        .set("isTemplate", isTemplate)
        .set("provisioning", provisioning)
        .set("autoForwards", autoForwards)
        .set("isCloudImage", isCloudImage)
        .set("restoreFailure", restoreFailure)
        .set("diskLayers", diskLayers)
        .set("reclaimableLayerBytes", reclaimableLayerBytes);
    return w.take();
}

VMSummaryPayload VMSummaryPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    VMSummaryPayload s;
    s.id = r.required<std::string>("id");
    s.name = r.required<std::string>("name");
    s.os = r.required<std::string>("os");
    s.state = r.required<std::string>("state");
    s.cpuCount = r.required<std::int64_t>("cpuCount");
    s.memoryMB = r.required<std::int64_t>("memoryMB");
    s.diskSizeGB = r.required<std::int64_t>("diskSizeGB");
    s.bundlePath = r.required<std::string>("bundlePath");
    s.portForwards = r.required<std::vector<JSONValue>>("portForwards");
    s.runner = r.optional<RunnerRecordPayload>("runner");
    s.config = r.optional<JSONValue>("config");
    s.snapshots = r.optional<std::vector<JSONValue>>("snapshots");
    s.isTemplate = r.optional<bool>("isTemplate");
    s.provisioning = r.optional<AgentProvisioningStatus>("provisioning");
    s.autoForwards = r.optional<std::vector<AutoPortForward>>("autoForwards");
    s.isCloudImage = r.optional<bool>("isCloudImage");
    s.restoreFailure = r.optional<RestoreFailurePayload>("restoreFailure");
    s.diskLayers = r.optional<std::int64_t>("diskLayers");
    s.reclaimableLayerBytes = r.optional<std::uint64_t>("reclaimableLayerBytes");
    return s;
}

Json VMListPayload::toJSON() const {
    ObjectWriter w;
    w.set("vms", vms);
    return w.take();
}

VMListPayload VMListPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.required<std::vector<VMSummaryPayload>>("vms")};
}

Json LibraryPayload::toJSON() const {
    ObjectWriter w;
    w.set("vms", vms)
        .set("vmRoot", vmRoot)
        .set("generatedAt", generatedAt)
        .set("durationMS", durationMS)
        .set("loadErrors", loadErrors)
        .set("skippedCount", skippedCount);
    return w.take();
}

LibraryPayload LibraryPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    LibraryPayload p;
    p.vms = r.required<std::vector<VMSummaryPayload>>("vms");
    p.vmRoot = r.required<std::string>("vmRoot");
    p.generatedAt = r.required<std::string>("generatedAt");
    p.durationMS = r.required<std::int64_t>("durationMS");
    p.loadErrors = r.required<std::vector<LibraryLoadIssuePayload>>("loadErrors");
    p.skippedCount = r.required<std::int64_t>("skippedCount");
    return p;
}

Json VMMutationPayload::toJSON() const {
    ObjectWriter w;
    w.set("state", state)
        .set("vmID", vmID)
        .set("bundlePath", bundlePath)
        .set("diskID", diskID)
        .set("fileName", fileName)
        .set("newSizeGB", newSizeGB)
        .set("portForwards", portForwards)
        .set("configImpact", configImpact)
        .set("config", config)
        .set("warnings", warnings);
    return w.take();
}

VMMutationPayload VMMutationPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    VMMutationPayload p;
    p.state = r.required<std::string>("state");
    p.vmID = r.optional<std::string>("vmID");
    p.bundlePath = r.optional<std::string>("bundlePath");
    p.diskID = r.optional<std::string>("diskID");
    p.fileName = r.optional<std::string>("fileName");
    p.newSizeGB = r.optional<std::uint64_t>("newSizeGB");
    p.portForwards = r.optional<std::vector<JSONValue>>("portForwards");
    p.configImpact = r.optional<ConfigMutationImpact>("configImpact");
    p.config = r.optional<JSONValue>("config");
    p.warnings = r.optional<std::vector<std::string>>("warnings");
    return p;
}

Json StartPreflightPayload::toJSON() const {
    ObjectWriter w;
    w.set("vmID", vmID).set("issues", issues);
    return w.take();
}

StartPreflightPayload StartPreflightPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    StartPreflightPayload p;
    p.vmID = r.required<std::string>("vmID");
    p.issues = r.required<std::vector<std::string>>("issues");
    return p;
}

}  // namespace corvane
