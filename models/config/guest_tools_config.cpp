#include "models/config/guest_tools_config.h"

#include "base/record_hash.h"

namespace corvane {

Json GuestToolsConfig::toJSON() const {
    return ObjectWriter()
        .set("enabled", enabled)
        .set("attachInstallerOnBoot", attachInstallerOnBoot)
        .set("allowRuntimeUSBAttach", allowRuntimeUSBAttach)
        .set("preferredTransport", preferredTransport)
        .take();
}

GuestToolsConfig GuestToolsConfig::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    GuestToolsConfig value;
    value.enabled = reader.required<bool>("enabled");
    value.attachInstallerOnBoot = reader.required<bool>("attachInstallerOnBoot");
    value.allowRuntimeUSBAttach = reader.required<bool>("allowRuntimeUSBAttach");
    value.preferredTransport = reader.required<GuestTransportKind>("preferredTransport");
    return value;
}

ClipboardSharing VMTrustPolicy::effectiveClipboardSharing() const {
    if (clipboardSharing) return *clipboardSharing;
    return clipboardSyncEnabledByDefault ? ClipboardSharing::both : ClipboardSharing::off;
}

Json VMTrustPolicy::toJSON() const {
    return ObjectWriter()
        .set("clipboardSyncEnabledByDefault", clipboardSyncEnabledByDefault)
        .set("requireApprovalForGuestFiles", requireApprovalForGuestFiles)
        .set("requireApprovalForGuestURLs", requireApprovalForGuestURLs)
        .set("requireApprovalForAutoPortForwarding", requireApprovalForAutoPortForwarding)
        .set("clipboardSharing", clipboardSharing)
        .take();
}

VMTrustPolicy VMTrustPolicy::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    VMTrustPolicy value;
    value.clipboardSyncEnabledByDefault = reader.required<bool>("clipboardSyncEnabledByDefault");
    value.requireApprovalForGuestFiles = reader.required<bool>("requireApprovalForGuestFiles");
    value.requireApprovalForGuestURLs = reader.required<bool>("requireApprovalForGuestURLs");
    value.requireApprovalForAutoPortForwarding =
        reader.required<bool>("requireApprovalForAutoPortForwarding");
    value.clipboardSharing = reader.optional<ClipboardSharing>("clipboardSharing");
    return value;
}

}  // namespace corvane

std::size_t std::hash<corvane::GuestToolsConfig>::operator()(
    const corvane::GuestToolsConfig& v) const noexcept {
    return corvane::hashFields(v.enabled, v.attachInstallerOnBoot, v.allowRuntimeUSBAttach,
                               v.preferredTransport);
}

std::size_t std::hash<corvane::VMTrustPolicy>::operator()(
    const corvane::VMTrustPolicy& v) const noexcept {
    return corvane::hashFields(v.clipboardSyncEnabledByDefault, v.requireApprovalForGuestFiles,
                               v.requireApprovalForGuestURLs,
                               v.requireApprovalForAutoPortForwarding, v.clipboardSharing);
}
