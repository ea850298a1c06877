// The OpenSSH client files of "~/.corvane/ssh": "config" (one Host block per
// VM, reached through the command-line tool's proxy mode), "known_hosts"
// (pinned host keys) and "shell.config" (ours, then the user's own config).
//
// Nothing a VM brings (its name, account or host key) can add a directive:
// names become aliases through the host-name rule, accounts must pass the
// account-name rule, and a key line is reduced to its type and base64 body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "models/config/ssh_key_discovery.h"

namespace corvane::service::DevSSHConfig {

struct Host {
    UUID id;
    std::string name;
    std::string user;
    std::optional<std::string> hostKey;
    bool operator==(const Host&) const = default;
};

// Not empty, at most 64 scalars, starting with a letter, digit or "_", and
// only ASCII letters, digits, "-", "." and "_".
bool isValidAccountName(std::string_view name);
bool hasInvalidNameCharacter(std::string_view name);

// The one key-line reader (models/config/ssh_key_discovery.h).
using ::corvane::knownHostsKey;

// Unchanged without blanks and quotes; else in double quotes with inner
// double quotes escaped.
std::string quoted(std::string_view value);

// config and known_hosts for the hosts. Throws std::invalid_argument when
// the tool path holds a control character, which would end the directive.
//
// `previousKnownHosts` is known_hosts as it stands: ssh adds to it the key of
// a host it was told to learn (StrictHostKeyChecking accept-new, a host
// without a usable key), and that key is what holds the host to the machine
// ssh first met. So each such host keeps the lines ssh added for its alias
// (plain, or hashed with HashKnownHosts), written as "<name> <type> <base64
// body>" after the hosts' pinned lines' order; lines of hosts gone, hosts
// with a pinned key (whose line is the service's alone) and anything else are
// dropped.
std::pair<std::string, std::string> render(std::vector<Host> hosts, std::string_view toolPath,
                                           std::string_view previousKnownHosts = {});

// The learned lines kept for one host, at most this many (ssh adds one per
// key type it is shown; a host doesn't have more).
inline constexpr std::size_t kMaxLearnedLinesPerHost = 8;
// known_hosts larger than this is not read for learned keys.
inline constexpr std::size_t kMaxKnownHostsBytes = 1 << 20;

// Creates the folder (0700) and rewrites the three files that changed (0600),
// known_hosts with the keys ssh learned kept.
void write(const std::vector<Host>& hosts, std::string_view toolPath);

}  // namespace corvane::service::DevSSHConfig
