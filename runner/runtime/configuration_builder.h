// Turns a VM's stored configuration into a validated machine configuration:
// the one place where configuration fields become the devices the guest
// sees. Runs on the main queue; blocks while a custom network is made.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/config/vm_config.h"
#include "models/networks/custom_network_config.h"
#include "platform/vz/configuration.h"
#include "runner/runtime/vm_store.h"

namespace corvane::platform {
class DiskImageStack;
}

namespace corvane::runtime {

class SerialConsoleBridge;

// The vmnet network of a custom network (joined or made); throws.
using AttachCustomNetwork =
    std::function<std::shared_ptr<vmnet::Network>(const CustomNetworkConfig& network)>;

// The tag of the read-only share that carries the guest agent's token.
inline constexpr std::string_view kSecretsShareTag = "com.halvorn.corvane.secrets";

struct BuildOptions {
    const SerialConsoleBridge* consoleBridge = nullptr;
    // The guest agent's token of this start: written to .secrets/token.txt
    // and shared read-only with the guest; none gives no secrets share.
    std::optional<std::string> agentToken;
    // Default: a network of this process made from the stored settings.
    AttachCustomNetwork attachCustomNetwork;
    // The guest-tools disc image when it has been built (none: no disc).
    // Default: the shared guest-tools image manager's cached image.
    std::function<std::optional<std::filesystem::path>()> guestToolsImage;
    // Builds the cloud-init seed disc in the bundle and answers its path.
    // Default: the cloud-init seed image builder ("seed.iso").
    std::function<std::filesystem::path(const CloudInitConfig&, const std::vector<std::string>& macAddresses,
                                        const std::filesystem::path& bundle)>
        buildSeedImage;
    // The vsock endpoint folder of the VM; default
    // <run socket folder>/vsock/<vm-id>.
    std::optional<std::filesystem::path> socketEndpointFolder;
};

// Whether a NAT attachment is a port on the Default Corvane Network (the
// shared network of the fabric) in this process: where networks carry
// packets. Elsewhere it is qemu's restricted user networking.
bool natJoinsSharedNetwork();

// Where networks carry no packets in this process, the one sentence the log
// and the VM page give: "This VM has no network beyond Corvane's tunnels:
// <why>"; none where they do.
std::optional<std::string> userNetworkingNote();

// Throws the first error met: VMError invalidConfig for settings that can't
// be honoured, the framework's own error for what validation refuses.
vz::VirtualMachineConfiguration buildMachineConfiguration(const VMConfig& config,
                                                          const VMStore& store,
                                                          const BuildOptions& options = {});

// The bundle holding the VM with this id: a *.corvane folder in a storage
// location or its Templates folder whose config.json names it.
std::optional<std::filesystem::path> findVMBundle(const UUID& id);

// The files of a layered boot disk, bottom first, the overlay last. Throws
// VMError invalidConfig for a missing parent, a name outside the bundle or
// a missing file.
std::vector<std::filesystem::path> resolveLayerURLs(const DiskLayerStack& stack, const VMConfig& config,
                                                    const VMStore& store);

// The stacked image of the files, only the top one writable. Throws
// DiskImageError or DiskImageResourcesExhausted.
std::shared_ptr<platform::DiskImageStack> openLayerStack(const std::vector<std::filesystem::path>& files);

// The boot disk: disk.asif / disk.img, or the linked clone's layer stack.
std::shared_ptr<vz::DiskImageStorageDeviceAttachment> makeBootDiskAttachment(const VMConfig& config,
                                                                             const VMStore& store);

// The shared directory of a folder; VMError invalidConfig when nothing is
// at its host path (the "corvane-cache" folder is made first).
vz::SharedDirectory makeSharedDirectory(const SharedFolder& folder);

// The secrets share (with a token), the shared folders and, for Linux, the
// Rosetta share, in that order; for a Linux VM with a token also
// .secrets/session.json, which tells the guest agent what to mount where.
void buildDirectorySharing(vz::VirtualMachineConfiguration& machine, const VMConfig& config,
                           const VMStore& store, const std::optional<std::string>& agentToken);

// An output device and, separately, an input device, each when asked for.
std::vector<vz::SoundDeviceConfiguration> makeSoundDevices(const VMConfig& config);

// The attachment of one NIC: NAT, a bridged host interface, or a custom
// network from `networks`.
vz::NetworkDeviceAttachment makeNetworkAttachment(NICConfig::Mode mode,
                                                  const std::optional<std::string>& bridgedInterface,
                                                  const std::optional<UUID>& networkID,
                                                  const std::vector<CustomNetworkConfig>& networks,
                                                  const AttachCustomNetwork& attach);

// Generic platform with its EFI store (Secure Boot brought in line with the
// configuration) and machine identifier; or the Mac platform.
void configureGenericPlatform(vz::VirtualMachineConfiguration& machine, const VMConfig& config,
                              const VMStore& store);
void configureMacPlatform(vz::VirtualMachineConfiguration& machine, const VMConfig& config,
                          const VMStore& store);

}  // namespace corvane::runtime
