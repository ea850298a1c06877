// The hypervisor's errors: the VZErrorDomain codes the system meets, and the
// other domains named in error chains.
#pragma once

#include <string>
#include <optional>
#include <string_view>

#include "platform/foundation/error.h"

namespace corvane::vz {

inline constexpr std::string_view kVZErrorDomain = "VZErrorDomain";
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";

enum class VZErrorCode : long {
    internalError = 1,
    invalidVirtualMachineConfiguration = 2,
    invalidVirtualMachineState = 3,
    invalidVirtualMachineStateTransition = 4,
    invalidDiskImage = 5,
    virtualMachineLimitExceeded = 6,
    networkError = 7,
    outOfDiskSpace = 8,
    operationCancelled = 9,
    notSupported = 10,
    save = 10001,
    restore = 10002,
    restorationFailure = 10003,
    usbControllerNotFound = 20001,
    usbDeviceAlreadyAttached = 20002,
    usbDeviceNotFound = 20003,
    usbDeviceBusy = 20004,
    diskImageBusy = 30001,
};
constexpr std::string_view errorDomain(VZErrorCode) { return kVZErrorDomain; }

// An error of the VZ domain.
platform::Error vzError(VZErrorCode code, std::string description, platform::Error::Details details = {});

// The error of an operation asked in a state it is not valid in:
// "The virtual machine can't <operation> in its current state (<state>)."
platform::Error invalidStateError(std::string_view operation, std::string_view stateName);

// A disk image of ours that can't be opened for a machine, as VZ
// invalidDiskImage: a damaged one (or a file that isn't one where the
// configuration says it is) says so, "The disk image "<name>" is damaged:
// <what>.", with what to do (revert to a snapshot, restore a copy); `error`
// is the image layer's, kept as the underlying error. `file` is the file's
// name; empty, the one the image layer's sentence names.
platform::Error diskImageOpenError(const std::string& file, const platform::Error& error);

// What the firmware printed when it refused to start a boot loader, as the
// guest's boot failure (VZ internalError): edk2's "BdsDxe: failed to load
// <option> "<name>" from <device>: Access Denied" is Secure Boot refusing a
// loader no key it trusts signed. None for any other line.
std::optional<platform::Error> firmwareBootRefusal(std::string_view line);

// Whether a console line is edk2's start of a boot option ("BdsDxe: starting
// Boot0001 "<name>" from <device>"): the firmware loaded the image and, where
// Secure Boot is enforced, found it signed, and hands the boot over to it.
bool firmwareStartedBootOption(std::string_view line);

// The disk-full error a save or a crash reports: VZ 8 "The disk is full."
// with an underlying POSIX 28 (ENOSPC).
platform::Error outOfDiskSpaceError();

// How qemu ended, for an error's reason, in our words with qemu's own after
// them: "qemu exited with status 3; it said: <its last lines>." or, where it
// printed nothing, "qemu exited with status 3." (a signal reads "qemu was
// ended by signal 9"). `waitStatus` is waitpid's.
std::string qemuEndReason(int waitStatus, std::string_view lastLines);

}  // namespace corvane::vz
