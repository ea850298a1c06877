// The storage step of the machine configuration's build, in a source of its
// own (configuration_builder_storage.cpp) so that no part of the build is a
// long compile.
#pragma once

#include "runner/runtime/configuration_builder.h"

namespace corvane::runtime {

// The boot disk, the additional disks and images, the installer disc, the
// guest-tools disc when it is wanted and, for Linux, the cloud-init seed.
void buildStorage(vz::VirtualMachineConfiguration& machine, const VMConfig& config, const VMStore& store,
                  const BuildOptions& options);

}  // namespace corvane::runtime
