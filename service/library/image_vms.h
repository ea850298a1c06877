// VMs made from images: a macOS VM from a restore image (a local .ipsw or
// a catalogue installer, downloaded into the installer cache when it isn't
// there) whose installation is started at once, and a Linux development VM
// made from a cloud image as a thin overlay on its template, with its
// account, shares, network, container runtime and SSH host key, ready to
// boot.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "protocol/payloads/cloud_image_payloads.h"
#include "protocol/payloads/install_payloads.h"
#include "protocol/payloads/macos_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "service/images/installer_requests.h"
#include "service/library/cloud_image_pull.h"

namespace corvane::service {

struct LibraryContext;
class ContainerRuntimeCaching;

struct ImageVMContext {
    const LibraryContext& library;
    // The server's records of durable operations (none: no records).
    std::shared_ptr<OperationUpdates> updates;

    // createVMFromCloudImage.
    BoundCloudImageSeams cloudImages;
    std::shared_ptr<ContainerRuntimeCaching> runtimeCaching;
    // Whether this Mac can give VMs nested virtualization.
    std::function<bool()> nestedVirtualizationSupported;

    // createMacOSVM: the installer look-up and download, the platform's
    // check of an automatic-setup account (throws its refusal) and the
    // start of the installation.
    InstallerRequestContext installers;
    // The restore image of a catalogue entry; none: the installer cache's
    // download ("Get <name>"), which a second request for the same file joins.
    std::function<std::filesystem::path(const CloudImageCatalogEntry&)> fetchRestoreImage;
    std::function<void(const MacProvisioningConfig&)> validateProvisioning;
    std::function<InstallStartedPayload(const std::string& vmID, const std::filesystem::path& restoreImage)>
        installMacOS;
};

// "/Library/Apple/usr/libexec/oah/libRosettaRuntime" under the system root.
std::filesystem::path rosettaRuntimeMarker();

// createVMFromCloudImage: state "created", the new VM's id and bundle path.
VMMutationPayload handleCreateVMFromCloudImage(const ImageVMContext& context, const CloudImageVMRequest& request);

// createMacOSVM: the installation's start record.
InstallStartedPayload handleCreateMacOSVM(const ImageVMContext& context, const MacOSVMRequest& request);

// The account check of automatic setup with the platform's own rules (the
// user name as full name when that is empty). Throws the platform's error.
void validateMacProvisioning(const MacProvisioningConfig& provisioning);

}  // namespace corvane::service
