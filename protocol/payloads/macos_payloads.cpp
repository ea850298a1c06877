#include "protocol/payloads/macos_payloads.h"

namespace corvane {

Json MacOSVMRequest::toJSON() const {
    ObjectWriter w;
    w.set("installer", installer)
        .set("name", name)
        .set("cpuCount", cpuCount)
        .set("memoryMB", memoryMB)
        .set("diskSizeGB", diskSizeGB)
        .set("locationID", locationID)
        .set("provisioning", provisioning);
    return w.take();
}

MacOSVMRequest MacOSVMRequest::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    MacOSVMRequest q;
    q.installer = r.required<std::string>("installer");
    q.name = r.required<std::string>("name");
    q.cpuCount = r.required<std::int64_t>("cpuCount");
    q.memoryMB = r.required<std::uint64_t>("memoryMB");
    q.diskSizeGB = r.required<std::uint64_t>("diskSizeGB");
    q.locationID = r.optional<std::string>("locationID");
    q.provisioning = r.optional<MacProvisioningConfig>("provisioning");
    return q;
}

Json MacOSInstallerPayload::toJSON() const {
    ObjectWriter w;
    w.set("catalogID", catalogID).set("path", path);
    return w.take();
}

MacOSInstallerPayload MacOSInstallerPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    MacOSInstallerPayload p;
    p.catalogID = r.required<std::string>("catalogID");
    p.path = r.required<std::string>("path");
    return p;
}

Json MacOSInstallerFilePayload::toJSON() const {
    ObjectWriter w;
    w.set("fileName", fileName)
        .set("path", path)
        .set("bytes", bytes)
        .set("catalogID", catalogID)
        .set("name", name)
        .set("downloadedAt", downloadedAt);
    return w.take();
}

MacOSInstallerFilePayload MacOSInstallerFilePayload::fromJSON(const Json& json,
                                                              const CodingPath& path) {
    const ObjectReader r(json, path);
    MacOSInstallerFilePayload p;
    p.fileName = r.required<std::string>("fileName");
    p.path = r.required<std::string>("path");
    p.bytes = r.required<std::uint64_t>("bytes");
    p.catalogID = r.optional<std::string>("catalogID");
    p.name = r.required<std::string>("name");
    p.downloadedAt = r.optional<Date>("downloadedAt");
    return p;
}

}  // namespace corvane
