/*
 * Finds out whether this Mac can bring its VMs up again by itself after a restart, and words the
 * result for a panel. probe() runs three command-line tools one after another through
 * commandOutput(), and a small parser for each turns the output into an optional value. It waits
 * for every tool, so three timeouts can add up. readinessPanelContent() runs nothing itself and
 * also accepts the state before a probe has finished.
 */
#include "app/dashboard/auto_start_readiness.h"

#include <chrono>
#include <functional>

#include "base/utf8.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/tools.h"

namespace corvane::app {

namespace {

// The result is a view into `text` and must not outlive it. Text made of blanks alone gives an
// empty view; without that test substr() would throw.
std::string_view trimmedOf(std::string_view text, std::string_view blanks)
{
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string readinessValue(const std::optional<AutoStartReadiness>& readiness,
                           const std::function<std::string(const AutoStartReadiness&)>& text)
{
    return readiness ? text(*readiness) : std::string(kPendingValue);
}

std::string onOff(bool value) { return value ? "On" : "Off"; }

}  // namespace

std::optional<std::string> commandOutput(const std::filesystem::path& program, const std::vector<std::string>& arguments)
{
    platform::ProcessOptions options;
    options.errorOutput = platform::ProcessOptions::ErrorOutput::discarded;
    // The limit is in seconds and may have a fraction: 2.5 would become 2500 milliseconds.
    options.timeout = std::chrono::milliseconds(static_cast<long>(kReadinessToolTimeout * 1000));
    platform::ProcessOutcome outcome;
    try {
        outcome = platform::runProcess(program, arguments, options);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // `defaults read` exits with an error when the key isn't set, so a Mac without automatic login
    // ends here too, and the panel then says "Off".
    if (outcome.timedOut || outcome.exitStatus != 0) return std::nullopt;
    if (!isValidUTF8(outcome.standardOutput)) return std::nullopt;
    return outcome.standardOutput;
}

std::optional<std::string> autoLoginUserFrom(const std::optional<std::string>& output)
{
    if (!output) return std::nullopt;
    // The tool ends its output with a newline, so "mac\n" gives "mac".
    const auto user = trimmedOf(*output, " \t\r\n\v\f");
    if (user.empty()) return std::nullopt;
    return std::string(user);
}

std::optional<bool> powerFailureRestartFrom(const std::optional<std::string>& output)
{
    if (!output) return std::nullopt;
    std::string_view rest(*output);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // On a last line without a newline `end` is npos, so substr() takes all that is left and
        // `rest` becomes empty, which ends the loop.
        const auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty() || line.find("autorestart") == std::string_view::npos) continue;
        // The first line that mentions the setting decides: " autorestart 1" gives true and "
        // autorestart 0" false. When no line does, the result is nullopt, shown as "Unsupported".
        return trimmedOf(line, " \t").ends_with('1');
    }
    return std::nullopt;
}

std::optional<bool> fileVaultEnabledFrom(const std::optional<std::string>& output)
{
    if (!output) return std::nullopt;
    // Any output without this phrase counts as off; only a missing output is unknown.
    return output->find("FileVault is On") != std::string::npos;
}

AutoStartReadiness AutoStartReadiness::probe()
{
    AutoStartReadiness readiness;
    readiness.autoLoginUser = autoLoginUserFrom(commandOutput(
        platform::toolPath(kDefaultsTool), {"read", "/Library/Preferences/com.apple.loginwindow", "autoLoginUser"}));
    readiness.powerFailureRestart = powerFailureRestartFrom(commandOutput(platform::toolPath(kPowerSettingsTool), {"-g"}));
    readiness.fileVaultEnabled = fileVaultEnabledFrom(commandOutput(platform::toolPath(kFileVaultTool), {"status"}));
    return readiness;
}

ReadinessPanelContent readinessPanelContent(const RecordList& autoStartVMs, bool launchAgentInstalled,
                                            const std::optional<AutoStartReadiness>& readiness)
{
    std::string names;
    for (const auto& record : autoStartVMs) {
        if (!names.empty()) names += ", ";
        names += record.config.name;
    }
    ReadinessPanelContent content;
    content.grid = {
        {{"Auto-start VMs", names}, {"Background service", launchAgentInstalled ? "Enabled" : "Not enabled"}},
        {{"Automatic login",
          readinessValue(readiness, [](const AutoStartReadiness& r) { return r.autoLoginUser.value_or("Off"); })},
         {"Power-failure restart", readinessValue(readiness,
                                                  [](const AutoStartReadiness& r) {
                                                      if (!r.powerFailureRestart) return std::string("Unsupported");
                                                      return onOff(*r.powerFailureRestart);
                                                  })}},
        {{"FileVault", readinessValue(readiness,
                                      [](const AutoStartReadiness& r) {
                                          if (!r.fileVaultEnabled) return std::string("Unknown");
                                          return onOff(*r.fileVaultEnabled);
                                      })}},
    };
    // Before a probe has finished the grid shows pending values, and no advice is given on
    // settings not yet read.
    if (!readiness) return content;
    std::vector<ReadinessHint> hints;
    if (!launchAgentInstalled)
        hints.push_back({"Turn on the background service above; without it nothing starts at login.", true});
    if (!readiness->autoLoginUser)
        hints.push_back(
            {"Turn on automatic login (System Settings \u2192 Users & Groups) so VMs come up after a reboot.", false});
    // An empty optional equals neither true nor false, so an unsupported setting gets no hint
    // here, nor does an unknown FileVault state below.
    if (readiness->powerFailureRestart == false)
        hints.push_back({"Run `sudo pmset autorestart 1` so this Mac powers back on after a power failure.", true});
    if (readiness->fileVaultEnabled == true)
        hints.push_back(
            {"FileVault waits for the disk password after a reboot; auto-start continues once it's entered.", false});
    content.hints = std::move(hints);
    return content;
}

}  // namespace corvane::app
