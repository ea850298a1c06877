// Replies of installMacOS, installStatus and captureFrame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/coding_fwd.h"
#include "protocol/payloads/runner_payloads.h"

namespace corvane {

// Reply of installMacOS, sent once the installer worker has started.
struct InstallStartedPayload {
    std::string state;  // "installing"
    std::string vmID;
    std::int64_t pid = 0;
    std::string progressPath;  // installs/<vmID>.json
    std::string logPath;       // <vmID>-install.log

    CORVANE_RECORD(InstallStartedPayload)
};

inline constexpr std::string_view kInstallPhaseQueued = "Queued";
inline constexpr std::string_view kInstallPhaseUnknown = "Unknown";
inline constexpr std::string_view kInstallPhaseNotInstalling = "Not installing";
inline constexpr std::string_view kInstallStateNotInstalling = "notInstalling";

// Reply of installStatus.
struct InstallStatusPayload {
    std::string vmID;
    std::optional<std::string> vmName;
    // The step in words for the user; "Unknown" when the record names none,
    // "Not installing" when there is no record.
    std::string phase;
    double fractionCompleted = 0;  // 0 to 1; 0 when the record gives none
    bool isComplete = false;
    std::optional<std::string> state;  // "notInstalling" without a record
    std::optional<std::string> errorMessage;
    std::optional<std::string> updatedAt;  // as text
    std::optional<std::string> logPath;

    // The answer for a VM that has no installation record.
    static InstallStatusPayload notInstalling(std::string vmID, std::optional<std::string> vmName);

    CORVANE_RECORD(InstallStatusPayload)
};

// Reply of captureFrame.
struct CaptureFramePayload {
    std::string state;  // "captured" when the runner returned an image
    // The runner's base64 text of the PNG, carried unchanged (not a byte field).
    std::optional<std::string> frameData;
    std::optional<RunnerRecordPayload> runner;
    std::optional<RunnerEnvelope> runnerResponse;

    CORVANE_RECORD(CaptureFramePayload)
};

}  // namespace corvane
