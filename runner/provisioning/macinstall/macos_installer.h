// Installing macOS from a restore image into an existing macOS VM bundle:
// the refusals of an unsuitable VM, the restore image and its hardware
// model, the VM's new platform files through the platform file swap, the
// installation's machine configuration, and the platform's installer with
// its progress. Every way out leaves the bundle's platform files whole.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "models/config/vm_config.h"
#include "platform/foundation/error.h"

namespace corvane::runtime {
class VMStore;
}
namespace corvane::vz {
class VirtualMachineConfiguration;
}

namespace corvane::provisioning {

class InstallationProgress;

namespace macos_installer {

using Completion = std::function<void(std::optional<platform::Error>)>;

// Call on the main queue; the completion runs once, on the main queue, with
// none on success or the error (VMError invalidConfig, unsupportedHost or
// underlying, or a platform or file error unchanged). Warnings go to the
// runner's "Runtime" log channel.
void install(const VMConfig& config, const std::filesystem::path& ipsw, const runtime::VMStore& store,
             std::shared_ptr<InstallationProgress> progress, Completion completion);

}  // namespace macos_installer

namespace macos_installer_testing {
// Sees each installation's machine configuration before it is validated
// the first time (empty function: none).
void observeConfigurations(std::function<void(const vz::VirtualMachineConfiguration&)> observer);
}  // namespace macos_installer_testing

}  // namespace corvane::provisioning
