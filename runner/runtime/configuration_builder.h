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

namespace corvane::runtime {

class SerialConsoleBridge;

// The vmnet network of a custom network (joined or made); throws.
using AttachCustomNetwork =
    std::function<std::shared_ptr<vmnet::Network>(const CustomNetworkConfig& network)>;

struct BuildOptions {
    const SerialConsoleBridge* consoleBridge = nullptr;
    // Default: a network of this process made from the stored settings.
    AttachCustomNetwork attachCustomNetwork;
    // The vsock endpoint folder of the VM; default
    // <run socket folder>/vsock/<vm-id>.
    std::optional<std::filesystem::path> socketEndpointFolder;
};

// Throws the first error met: VMError invalidConfig for settings that can't
// be honoured, the framework's own error for what validation refuses.
vz::VirtualMachineConfiguration buildMachineConfiguration(const VMConfig& config,
                                                          const VMStore& store,
                                                          const BuildOptions& options = {});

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
