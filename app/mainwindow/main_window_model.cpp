/*
 * Derives what the main window shows from the library's state and carries out two changes to it.
 * The placeholder, height, alert, message and overlay functions only compute a result, while the
 * snapshot request and the agreement's acceptance write back to the library. Nothing is kept here
 * between calls.
 */
#include "app/mainwindow/main_window_model.h"

#include <algorithm>

#include "app/library/vm_library.h"
#include "app/shell/eula_agreement.h"

namespace corvane::app {

std::optional<Placeholder> placeholderFor(DetailKind kind)
{
    switch (kind) {
    case DetailKind::templatePlaceholder:
        return Placeholder{"No Template Selected", "square.on.square",
                           "Select a template, or convert a stopped VM into one to reuse it as a golden image."};
    case DetailKind::storagePlaceholder:
        return Placeholder{"No Storage Location Selected", "externaldrive",
                           "Select a storage location to see the VMs, templates, and other files living in it."};
    case DetailKind::networkPlaceholder:
        return Placeholder{"No Network Selected", "network",
                           "Select an interface to inspect it, or create a VLAN to attach VMs to a tagged network."};
    // Other kinds have no placeholder. A kind added later also ends up here, without a compiler
    // warning about a missing case.
    default: return std::nullopt;
    }
}

double detailContentHeight(double offeredHeight)
{
    return std::max(offeredHeight, kDetailMinimumHeight);
}

MainAlert visibleAlert(const VMLibrary& library)
{
    // An error wins when both are set; the notice shows once the error is gone.
    if (library.currentError()) return MainAlert::error;
    if (library.lastNotice()) return MainAlert::notice;
    return MainAlert::none;
}

std::string postInstallMessage(const PostInstallPrompt& prompt)
{
    return prompt.vmName +
           " finished its first run. Eject the installer and attach guest tools for clipboard, file transfer, and "
           "port forwarding? In the guest, drag Corvane Agent into Applications and open it once.";
}

bool showsConnectingOverlay(const VMLibrary& library)
{
    return library.connectionPhase() == ControlPlaneConnectionPhase::connecting;
}

void handlePendingSnapshotWindow(VMLibrary& library)
{
    const auto id = library.pendingSnapshotWindowVMID();
    if (!id) return;
    library.setSidebarCategory(SidebarCategory::vms);
    library.setSelectedVMID(*id);
    if (library.vmDetailTab() != VMDetailTab::snapshots) library.setVMDetailTab(VMDetailTab::snapshots);
    // Clearing the request makes it count once: the next call finds no id and leaves the user's
    // later selection alone.
    library.setPendingSnapshotWindowVMID(std::nullopt);
}

void acceptAgreement(VMLibrary& library, const std::string& digest,
                     const std::function<bool(const std::string&)>& record)
{
    // The need for acceptance is lifted only after the record succeeded. On failure it stays as it
    // was and an error is presented, so the user can't get past an acceptance that was not stored.
    if (record(digest)) {
        library.setNeedsEULAAcceptance(false);
        return;
    }
    library.presentError(std::string(kEULAVerificationFailedMessage));
}

}  // namespace corvane::app
