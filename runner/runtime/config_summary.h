// One-line summaries of a VM's stored configuration and of the machine
// configuration built from it, for the runner's log:
//   VMConfig(id=0A1B2C3D name="Test VM" os=linux cpus=2 memMB=4096
//            bootDiskGB=64 addlDisks=0 addlNICs=0 mac=02:00:00:00:00:01)
//   VZConfig(cpus=2 memBytes=4294967296 storage=[VirtioBlock(disk.img,ro=false)]
//            nets=[VirtioNet(02:00:00:00:00:01,VZNATNetworkDeviceAttachment)] gfx=1 ...)
// (each on one line). Neither names a secret: the set-up password and the
// guest agent's token never reach the log.
#pragma once

#include <string>

#include "models/config/vm_config.h"

namespace corvane::vz {
class VirtualMachineConfiguration;
}

namespace corvane::runtime {

std::string describeConfig(const VMConfig& config);
// A configuration without a platform or boot loader shows "none" there.
std::string describeVZConfig(const vz::VirtualMachineConfiguration& machine);

}  // namespace corvane::runtime
