// Installing the agent as a system service, removing it, and updating it
// from the guest-tools disc.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/linux/guest_ops.h"
#include "agents/linux/logger.h"

namespace corvane::agent {

enum class InitSystem { systemd, openRC, none };

InitSystem detectInit();
std::string systemdUnit();
std::string openRCScript();
// Copies the executable to /usr/local/bin/corvane-agent through a ".new"
// file and a rename. Throws SystemError.
void installBinary(const std::string& hostSource);
void copyExecutable(const std::string& hostSource, const std::string& hostDestination);
void writeConfig(const std::string& account);
std::optional<GuestUser> configuredUser();
void ensureLine(std::string_view guestFile, std::string_view line);

int install(const std::vector<std::string>& arguments);
// install's options, "-user U" ("--user", "-user=U" alike): the account
// received files go to without a desktop session ("" when none is given);
// "-early": the install runs from the guest's early boot (cloud-init's boot
// commands), before the account is made and inside a boot the service joins,
// so an account name not there yet is kept for when it is, and the service is
// started without waiting for it (waiting would wait for the boot step that
// runs the install) and without reloading the service manager for a unit it
// never read. Or the refusal's text for standard error.
struct InstallOptions {
    std::string user;
    bool early = false;
};
// A name an account may have: a lower-case letter or "_" first, then lower
// case letters, digits, "_", "-" or ".", at most 32 bytes.
bool isAccountName(std::string_view name);
std::variant<InstallOptions, std::string> readInstallOptions(const std::vector<std::string>& arguments);
int uninstall();

// Looks once for a newer agent on the guest-tools disc and installs it.
// Trust comes only from the device: a sole, read-only labelled device that
// is no loop, dm, md, nbd or zram device, mounted nosuid,nodev, holding a
// regular file. `currentVersion` is this agent's; without a build number in
// it the disc is never mounted.
void updateFromToolsDisc(Logger& log, std::string_view currentVersion);

}  // namespace corvane::agent
