#include "runner/runtime/config_summary.h"

#include "platform/vz/configuration.h"

namespace corvane::runtime {

namespace {
const char* onOff(bool value) { return value ? "on" : "off"; }
}  // namespace

std::string describeConfig(const VMConfig& config) {
    return "name=" + config.name + " id=" + config.id.string() +
           " os=" + (config.os == OSKind::macOS ? "macOS" : "linux") + " cpus=" + std::to_string(config.cpuCount) +
           " memoryMB=" + std::to_string(config.memoryMB) +
           " extraDisks=" + std::to_string(config.additionalDisks.size()) +
           " nics=" + std::to_string(1 + config.additionalNICs.size()) +
           " shares=" + std::to_string(config.sharedFolders.size()) + " serial=" + onOff(config.serialConsole) +
           " vsock=" + onOff(config.virtioSocket) + " headless=" + onOff(config.headlessMode);
}

std::string describeVZConfig(const vz::VirtualMachineConfiguration& machine) {
    return "cpus=" + std::to_string(machine.cpuCount) + " memory=" + std::to_string(machine.memorySize) +
           " storage=" + std::to_string(machine.storageDevices.size()) +
           " network=" + std::to_string(machine.networkDevices.size()) +
           " graphics=" + std::to_string(machine.graphicsDevices.size()) +
           " sound=" + std::to_string(machine.audioDevices.size()) +
           " shares=" + std::to_string(machine.directorySharingDevices.size()) +
           " serial=" + std::to_string(machine.serialPorts.size()) +
           " console=" + std::to_string(machine.consoleDevices.size()) +
           " vsock=" + std::to_string(machine.socketDevices.size()) +
           " usb=" + std::to_string(machine.usbControllers.size());
}

}  // namespace corvane::runtime
