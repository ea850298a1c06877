// What the host prepared for this VM session on the secrets share: the
// bearer token, the shared folders, Rosetta, and the host alias line that
// the agent keeps in /etc/hosts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/linux/logger.h"
#include "agents/linux/records.h"

namespace corvane::agent {

inline constexpr std::string_view kSecretsDir = "/run/corvane/secrets";
inline constexpr std::string_view kSecretsTag = "com.halvorn.corvane.secrets";
inline constexpr std::string_view kRosettaDir = "/run/corvane/rosetta";
inline constexpr std::string_view kBinfmtDir = "/proc/sys/fs/binfmt_misc";
// The host's names in the DNS responder's two zones.
inline constexpr std::string_view kHostAliasPrimary = "host.corvane";
inline constexpr std::string_view kHostAliasSecondary = "host.tarn";
inline constexpr std::string_view kHostAliasMarker = "# corvane-agent";

// Reads token.txt, mounting the share when needed (and reading it at once
// after a mount); up to five attempts, `pause` apart. None after the last
// ("no session token").
std::optional<std::string> loadToken(Logger& log, std::chrono::milliseconds pause = std::chrono::seconds(1));

// Decodes session.json and keeps the mounts that are safe, cleaned and in
// mount order (fewest "/" first, stable). Throws on a decoding error.
SessionConfig parseSessionConfig(std::string_view bytes);
void applySessionConfig(Logger& log);
void mountShare(const std::string& tag, const std::string& path, bool readOnly, Logger& log);

// The binfmt_misc line that sends x86-64 ELF executables to Rosetta.
std::string rosettaRegistration();
void registerRosetta(const std::string& tag, Logger& log);

// The first default route's gateway in dotted-decimal form, or empty.
std::string defaultGateway(std::string_view routeTable);
std::string withHostAlias(std::string_view hosts, std::string_view gateway);
void updateHostAlias(Logger& log);

}  // namespace corvane::agent
