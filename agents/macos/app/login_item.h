// The agent's login item: registered through the service-management
// facility at every start (taken over from a differently signed copy), or,
// when the facility refuses for a reason other than the user's choice, a
// plain LaunchAgent file in ~/Library/LaunchAgents. Also the two checks the
// start from the guest-tools disc needs.
#pragma once

#include <optional>
#include <string>

namespace corvane::macagent {

inline constexpr const char* kLoginItemLabel = "com.halvorn.corvane.agent";
inline constexpr const char* kLoginItemPlistName = "com.halvorn.corvane.agent.plist";
inline constexpr const char* kAgentDefaultsSuite = "com.halvorn.corvane.agent";

struct LoginItemOutcome {
    enum class Kind { registered, needsApproval, switchedOff, fallbackLaunchAgent, failed };
    Kind kind = Kind::registered;
    std::string reason;  // fallbackLaunchAgent and failed: the refusal's description

    friend bool operator==(const LoginItemOutcome&, const LoginItemOutcome&) = default;
};

class AgentLoginItem {
public:
    // Never throws: every failure is a case or a log line.
    static LoginItemOutcome registerLoginItem();
    // The bundle lies on a read-only volume, or under "/Volumes/Corvane Agent/".
    static bool isRunningFromInstallerVolume();
    // "/Applications" when the user may write it, else "~/Applications" (created).
    static std::string installFolder();
    // The running copy's unique code hash; none when unsigned.
    static std::optional<std::string> signatureIdentity();
    static bool launchedByLaunchd();

    // The running bundle in guest form (as it is when outside the guest).
    static std::string bundleGuestPath();
    // "~/Library/LaunchAgents/com.halvorn.corvane.agent.plist" (host path).
    static std::string fallbackFilePath();
};

}  // namespace corvane::macagent
