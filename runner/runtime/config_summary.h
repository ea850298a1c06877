// One-line summaries of a VM's stored configuration and of the machine
// configuration built from it, for the runner's log.
#pragma once

#include <string>

#include "models/config/vm_config.h"

namespace corvane::vz {
class VirtualMachineConfiguration;
}

namespace corvane::runtime {

std::string describeConfig(const VMConfig& config);
std::string describeVZConfig(const vz::VirtualMachineConfiguration& machine);

}  // namespace corvane::runtime
