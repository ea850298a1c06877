#include "protocol/payloads/cloud_image_payloads.h"

#include "platform/foundation/unicode.h"

namespace corvane {

bool CloudImageCatalogEntry::matchesQuery(std::string_view query) const {
    const std::string wanted = platform::lowercased(query);
    if (platform::lowercased(id) == wanted || platform::lowercased(name) == wanted) return true;
    if (aliases)
        for (const auto& alias : *aliases)
            if (platform::lowercased(alias) == wanted) return true;
    return false;
}

Json CloudImageCatalogEntry::toJSON() const {
    ObjectWriter w;
    w.set("id", id)
        .set("name", name)
        .set("family", family)
        .set("version", version)
        .set("arch", arch)
        .set("url", url)
        .set("digest", digest)
        .set("aliases", aliases)
        .set("os", os)
        .set("checksumURL", checksumURL)
        .set("note", note);
    return w.take();
}

CloudImageCatalogEntry CloudImageCatalogEntry::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    CloudImageCatalogEntry e;
    e.id = r.required<std::string>("id");
    e.name = r.required<std::string>("name");
    e.family = r.required<std::string>("family");
    e.version = r.required<std::string>("version");
    e.arch = r.required<std::string>("arch");
    e.url = r.required<std::string>("url");
    e.digest = r.optional<std::string>("digest");
    e.aliases = r.optional<std::vector<std::string>>("aliases");
    e.os = r.optional<std::string>("os");
    e.checksumURL = r.optional<std::string>("checksumURL");
    e.note = r.optional<std::string>("note");
    return e;
}

Json CloudImageCatalog::toJSON() const {
    ObjectWriter w;
    w.set("version", version)
        .set("generatedAt", formatISO8601Plain(generatedAt))
        .set("images", images);
    return w.take();
}

CloudImageCatalog CloudImageCatalog::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    CloudImageCatalog c;
    c.version = r.required<std::int64_t>("version");
    const std::string generated = r.required<std::string>("generatedAt");
    const auto date = parseISO8601Plain(generated);
    if (!date)
        throw DecodingError::dataCorrupted(
            path.key("generatedAt"),
            "Unrecognised catalogue date: " + generated +
                " (expected an internet date-time without fractional seconds, such as "
                "2025-01-31T09:41:07Z).");
    c.generatedAt = *date;
    c.images = r.required<std::vector<CloudImageCatalogEntry>>("images");
    return c;
}

Json CloudImageTemplatePayload::toJSON() const {
    ObjectWriter w;
    w.set("id", id)
        .set("name", name)
        .set("source", source)
        .set("bytesOnDisk", bytesOnDisk)
        .set("location", location)
        .set("usedBy", usedBy);
    return w.take();
}

CloudImageTemplatePayload CloudImageTemplatePayload::fromJSON(const Json& json,
                                                              const CodingPath& path) {
    const ObjectReader r(json, path);
    CloudImageTemplatePayload p;
    p.id = r.required<std::string>("id");
    p.name = r.required<std::string>("name");
    p.source = r.required<CloudImageSource>("source");
    p.bytesOnDisk = r.required<std::uint64_t>("bytesOnDisk");
    p.location = r.required<std::string>("location");
    p.usedBy = r.required<std::vector<std::string>>("usedBy");
    return p;
}

Json CloudImagesPayload::toJSON() const {
    ObjectWriter w;
    w.set("catalog", catalog)
        .set("catalogSource", catalogSource)
        .set("catalogDate", catalogDate)
        .set("templates", templates)
        .set("downloadedInstallers", downloadedInstallers)
        .set("installers", installers);
    return w.take();
}

CloudImagesPayload CloudImagesPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    CloudImagesPayload p;
    p.catalog = r.required<std::vector<CloudImageCatalogEntry>>("catalog");
    p.catalogSource = r.required<std::string>("catalogSource");
    p.catalogDate = r.required<Date>("catalogDate");
    p.templates = r.required<std::vector<CloudImageTemplatePayload>>("templates");
    p.downloadedInstallers = r.optional<std::vector<std::string>>("downloadedInstallers");
    p.installers = r.optional<std::vector<MacOSInstallerFilePayload>>("installers");
    return p;
}

Json CloudImageVMRequest::toJSON() const {
    ObjectWriter w;
    w.set("image", image)
        .set("name", name)
        .set("cpuCount", cpuCount)
        .set("memoryMB", memoryMB)
        .set("diskSizeGB", diskSizeGB)
        .set("locationID", locationID)
        .set("username", username)
        .set("uid", uid)
        .set("fullName", fullName)
        .set("sshAuthorizedKeys", sshAuthorizedKeys)
        .set("userData", userData)
        .set("installGuestAgent", installGuestAgent)
        .set("containerRuntime", containerRuntime)
        .set("mountHome", mountHome)
        .set("projectDirectory", projectDirectory)
        .set("rosetta", rosetta)
        .set("autoForwardPorts", autoForwardPorts)
        .set("network", network)
        .set("iconName", iconName)
        .set("nestedVirtualization", nestedVirtualization)
        .set("memoryBallooning", memoryBallooning);
    return w.take();
}

CloudImageVMRequest CloudImageVMRequest::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    CloudImageVMRequest q;
    q.image = r.required<std::string>("image");
    q.name = r.required<std::string>("name");
    q.cpuCount = r.required<std::int64_t>("cpuCount");
    q.memoryMB = r.required<std::uint64_t>("memoryMB");
    q.diskSizeGB = r.required<std::uint64_t>("diskSizeGB");
    q.locationID = r.optional<std::string>("locationID");
    q.username = r.required<std::string>("username");
    q.uid = r.optional<std::int64_t>("uid");
    q.fullName = r.optional<std::string>("fullName");
    q.sshAuthorizedKeys = r.required<std::vector<std::string>>("sshAuthorizedKeys");
    q.userData = r.optional<std::string>("userData");
    q.installGuestAgent = r.required<bool>("installGuestAgent");
    q.containerRuntime = r.optional<ContainerRuntime>("containerRuntime");
    q.mountHome = r.required<bool>("mountHome");
    q.projectDirectory = r.optional<std::string>("projectDirectory");
    q.rosetta = r.optional<bool>("rosetta");
    q.autoForwardPorts = r.required<bool>("autoForwardPorts");
    q.network = r.optional<std::string>("network");
    q.iconName = r.optional<std::string>("iconName");
    q.nestedVirtualization = r.optional<bool>("nestedVirtualization");
    q.memoryBallooning = r.optional<bool>("memoryBallooning");
    return q;
}

}  // namespace corvane
