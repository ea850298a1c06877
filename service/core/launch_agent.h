// The service's own launch agent: its property list ships in the application
// bundle ("Contents/Library/LaunchAgents/com.halvorn.corvane.service.plist")
// and the service-management facility registers, unregisters and reports it.
// Nothing here keeps state; every call asks the facility afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/launchd/launchd.h"

namespace corvane::service {

inline constexpr std::string_view kLaunchAgentPlistName = "com.halvorn.corvane.service.plist";
inline constexpr std::string_view kLaunchAgentLabel = "com.halvorn.corvane.service";

// Remembers the first command-line argument, the last resort for the path of
// the running executable. Called once by the entry.
void setProgramArgument(std::string argv0);

// The running executable: the kernel's path of this process, else the main
// bundle's executable, else the first command-line argument.
std::filesystem::path executablePathOfService();

// The `Contents` folder of the application holding the service: the parent
// of the executable's folder when that is "Contents/Helpers" (links
// resolved), else the main bundle's folder with "Contents" appended.
std::filesystem::path appContentsURL();
std::filesystem::path appContentsURL(const std::filesystem::path& executable);

// appContentsURL() / "Library/LaunchAgents/com.halvorn.corvane.service.plist".
std::filesystem::path launchAgentPlistPath();

// The facility's status of the agent.
launchd::ServiceStatus launchAgentStatus();

// Registers the agent unless it is enabled; throws the facility's error.
void registerLaunchAgent();
// Unregisters the agent unless it is not registered; throws the facility's error.
void unregisterLaunchAgent();

// `launchctl print gui/<uid>/com.halvorn.corvane.service` exits 0 (its
// output discarded); false when it can't be started.
bool launchdKnowsService();

// Enabled, or not found while launchd knows the label.
bool launchAgentIsInstalled();

// "notRegistered", "enabled", "requiresApproval", "enabled"/"notFound" for
// not found (as launchd knows the label or not), "unknown" otherwise.
std::string launchAgentStatusText();
std::string launchAgentStatusText(int facilityStatus, bool launchdKnows);

}  // namespace corvane::service
