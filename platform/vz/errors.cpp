#include "platform/vz/errors.h"

#include <sys/wait.h>

#include <cerrno>

namespace corvane::vz {

platform::Error vzError(VZErrorCode code, std::string description, platform::Error::Details details)
{
    return platform::Error(std::string(kVZErrorDomain), static_cast<long>(code), std::move(description),
                           std::move(details));
}

platform::Error invalidStateError(std::string_view operation, std::string_view stateName)
{
    return vzError(VZErrorCode::invalidVirtualMachineStateTransition,
                   "The virtual machine can't " + std::string(operation) + " in its current state (" +
                       std::string(stateName) + ").",
                   {.recoverySuggestion = "Wait until the virtual machine has finished its current operation, "
                                          "then try again."});
}

platform::Error outOfDiskSpaceError()
{
    return vzError(VZErrorCode::outOfDiskSpace, "The disk is full.",
                   {.recoverySuggestion = "Free up space on the disk that holds the virtual machine, then try again.",
                    .underlyingErrors = {platform::Error::posix(ENOSPC, "The disk is full.")}});
}

std::string qemuEndReason(int waitStatus, std::string_view lastLines)
{
    std::string reason = WIFSIGNALED(waitStatus) ? "qemu was ended by signal " + std::to_string(WTERMSIG(waitStatus))
                                                 : "qemu exited with status " + std::to_string(WEXITSTATUS(waitStatus));
    if (!lastLines.empty()) {
        reason += "; it said: ";
        reason += lastLines;
    }
    if (reason.back() != '.') reason += '.';
    return reason;
}

}  // namespace corvane::vz
