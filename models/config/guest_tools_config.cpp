#include "models/config/guest_tools_config.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(GuestToolsConfig,
    field("enabled", &GuestToolsConfig::enabled),
    field("attachInstallerOnBoot", &GuestToolsConfig::attachInstallerOnBoot),
    field("allowRuntimeUSBAttach", &GuestToolsConfig::allowRuntimeUSBAttach),
    field("preferredTransport", &GuestToolsConfig::preferredTransport))

ClipboardSharing VMTrustPolicy::effectiveClipboardSharing() const {
    if (clipboardSharing) return *clipboardSharing;
    return clipboardSyncEnabledByDefault ? ClipboardSharing::both : ClipboardSharing::off;
}

CORVANE_DEFINE_RECORD(VMTrustPolicy,
    field("clipboardSyncEnabledByDefault", &VMTrustPolicy::clipboardSyncEnabledByDefault),
    field("requireApprovalForGuestFiles", &VMTrustPolicy::requireApprovalForGuestFiles),
    field("requireApprovalForGuestURLs", &VMTrustPolicy::requireApprovalForGuestURLs),
    field("requireApprovalForAutoPortForwarding",
          &VMTrustPolicy::requireApprovalForAutoPortForwarding),
    field("clipboardSharing", &VMTrustPolicy::clipboardSharing))

}  // namespace corvane
