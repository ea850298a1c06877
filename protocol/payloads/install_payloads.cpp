/*
 * Maps the installation and frame-capture replies to their wire names, and builds the status
 * answer for a VM without an installation record. That answer is an ordinary status value, so it
 * goes through the same field table as a real one.
 */
#include "protocol/payloads/install_payloads.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(InstallStartedPayload,
    field("state", &InstallStartedPayload::state),
    field("vmID", &InstallStartedPayload::vmID),
    field("pid", &InstallStartedPayload::pid),
    field("progressPath", &InstallStartedPayload::progressPath),
    field("logPath", &InstallStartedPayload::logPath))

InstallStatusPayload InstallStatusPayload::notInstalling(std::string vmID,
                                                         std::optional<std::string> vmName) {
    // errorMessage, updatedAt and logPath are left unset, as there is no record to take them from.
    InstallStatusPayload p;
    p.vmID = std::move(vmID);
    p.vmName = std::move(vmName);
    p.phase = std::string(kInstallPhaseNotInstalling);
    p.fractionCompleted = 0;
    p.isComplete = false;
    // The state is the fixed word "notInstalling", while the phase above is the wording for the
    // user, "Not installing"; the two must not be swapped.
    p.state = std::string(kInstallStateNotInstalling);
    return p;
}

CORVANE_DEFINE_RECORD(InstallStatusPayload,
    field("vmID", &InstallStatusPayload::vmID),
    field("vmName", &InstallStatusPayload::vmName),
    field("phase", &InstallStatusPayload::phase),
    field("fractionCompleted", &InstallStatusPayload::fractionCompleted),
    field("isComplete", &InstallStatusPayload::isComplete),
    field("state", &InstallStatusPayload::state),
    field("errorMessage", &InstallStatusPayload::errorMessage),
    field("updatedAt", &InstallStatusPayload::updatedAt),
    field("logPath", &InstallStatusPayload::logPath))

CORVANE_DEFINE_RECORD(CaptureFramePayload,
    field("state", &CaptureFramePayload::state),
    field("frameData", &CaptureFramePayload::frameData),
    field("runner", &CaptureFramePayload::runner),
    field("runnerResponse", &CaptureFramePayload::runnerResponse))

}  // namespace corvane
