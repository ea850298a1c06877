// Whether VMs set to start by themselves can come up unattended after the
// machine restarts: automatic login, restart after a power failure and disk
// encryption, read with three system tools, and the "Unattended Auto-Start"
// panel's lines and hints.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/library_record.h"
#include "app/viewkit/card_blocks.h"

namespace corvane::app {

inline constexpr std::string_view kDefaultsTool = "/usr/bin/defaults";
inline constexpr std::string_view kPowerSettingsTool = "/usr/bin/pmset";
inline constexpr std::string_view kFileVaultTool = "/usr/bin/fdesetup";
// A tool that doesn't answer within this many seconds is ended and its
// figure is absent, so the probe never holds a pool thread for good.
inline constexpr double kReadinessToolTimeout = 10.0;

struct AutoStartReadiness {
    std::optional<std::string> autoLoginUser;
    std::optional<bool> powerFailureRestart;
    std::optional<bool> fileVaultEnabled;

    // Runs the three tools one after the other (blocks: off the main queue).
    static AutoStartReadiness probe();
    friend bool operator==(const AutoStartReadiness&, const AutoStartReadiness&) = default;
};

// The tool's standard output when it started, exited 0 within the time
// limit and wrote UTF-8; standard error goes to the null device.
std::optional<std::string> commandOutput(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// The readers of the three outputs.
std::optional<std::string> autoLoginUserFrom(const std::optional<std::string>& output);
std::optional<bool> powerFailureRestartFrom(const std::optional<std::string>& output);
std::optional<bool> fileVaultEnabledFrom(const std::optional<std::string>& output);

struct ReadinessHint {
    std::string text;
    bool warningSymbol = false;  // "exclamationmark.triangle.fill" before it
    friend bool operator==(const ReadinessHint&, const ReadinessHint&) = default;
};

struct ReadinessPanelContent {
    // Rows of one or two lines.
    std::vector<std::vector<MetricLineContent>> grid;
    // Present once the probe has ended.
    std::optional<std::vector<ReadinessHint>> hints;
};
ReadinessPanelContent readinessPanelContent(const RecordList& autoStartVMs, bool launchAgentInstalled,
                                            const std::optional<AutoStartReadiness>& readiness);

}  // namespace corvane::app
