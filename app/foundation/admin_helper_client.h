// The application's side of the privileged helper CorvaneAdminHelper: its
// registration as a launch daemon, one privileged connection per call with
// the helper's requirement pinned, a time-out and a once-only completion,
// the requests the application makes, and the three start-up tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/coding_fwd.h"
#include "base/date.h"
#include "platform/launchd/launchd.h"

namespace corvane::app::AdminHelperClient {

inline constexpr std::string_view kDaemonPlistName = "com.halvorn.corvane.adminhelper.plist";
inline constexpr std::string_view kLegacyDaemonPlistName = "com.halvorn.corvane.hostnethelper.plist";
inline constexpr std::string_view kMachService = "com.halvorn.corvane.adminhelper";
inline constexpr std::string_view kLaunchdTarget = "system/com.halvorn.corvane.adminhelper";
inline constexpr std::string_view expectedHelperVersion = "7";

// The error of every request to the helper; its description is for the user.
class HelperError : public std::runtime_error {
public:
    enum class Kind { connectionFailed, unsafeLocation, needsAuthorization, remote, notInstalled, needsApproval, notRunning };
    static HelperError connectionFailed(const std::string& reason);
    static HelperError unsafeLocation(const std::string& message);
    static HelperError needsAuthorization(const std::string& message);
    static HelperError remote(const std::string& message);
    static HelperError notInstalled();
    static HelperError needsApproval();
    static HelperError notRunning();
    Kind kind() const { return kind_; }

private:
    HelperError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

// The helper's reply as every call reads it: the JSON array it answers.
// Throws HelperError connectionFailed ("unexpected proxy type") for any other bytes.
Json readHelperReply(std::string_view bytes);
// The text at `index` of a reply; none when there is no text there.
std::optional<std::string> replyText(const Json& reply, std::size_t index);
// A failure text of the VLAN calls as the error the caller gets:
// needsAuthorization for the helper's refusals of a user, else remote.
HelperError classifiedFailure(const std::string& text);

// The daemon's registration status with the service-management facility.
launchd::ServiceStatus daemonStatus();
// "Not installed", "Installed", "Awaiting approval", "Not found".
std::string statusDescription();

// The helper's requests (time-outs in seconds). Throw HelperError.
asio::awaitable<std::string> helperVersion(double timeout);
asio::awaitable<std::string> createVLAN(std::string name, std::int64_t tag, std::string parentBSD, double timeout);
asio::awaitable<bool> deleteVLAN(std::string bsdName, double timeout);
asio::awaitable<bool> installCLISymlink(double timeout);
asio::awaitable<bool> removeCLISymlink(double timeout);
asio::awaitable<bool> removeFirewall(double timeout);
asio::awaitable<bool> setResolverEnabled(double timeout);
// Off: the helper removes the resolver files.
asio::awaitable<bool> setResolverEnabled(bool enabled, double timeout);
asio::awaitable<bool> shutdownForUpgrade(double timeout);
// The host interfaces VMs of users other than root may be bridged to: the
// whole list, written by the helper for administrators only (anyone else
// gets needsAuthorization with the helper's sentence).
asio::awaitable<bool> setBridgedInterfaces(std::vector<std::string> names, double timeout);
// Adds these interfaces to that list as it stands (read from the root-owned
// file); asks the helper nothing and answers false when each is on it already.
asio::awaitable<bool> allowBridgedInterfaces(std::vector<std::string> names, double timeout);

// Registration. register_/registerDaemon/unregister throw (HelperError
// unsafeLocation, or the platform's error); retireLegacyRegistration never.
void register_();
void registerDaemon();
void unregister();
void retireLegacyRegistration();

// The start-up tasks; never throw, each failure one log line.
asio::awaitable<void> ensureHealthy();
asio::awaitable<void> installCLILinkIfNeeded();
asio::awaitable<void> installResolverFiles();

// "networkFirewall.appliedAt" in the standard defaults (none: removed).
void setFirewallAppliedAt(std::optional<Date> date);

}  // namespace corvane::app::AdminHelperClient
