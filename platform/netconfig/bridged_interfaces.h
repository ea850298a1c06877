// The host interfaces the machine's administrator lets VMs of users other
// than root bridge to: the file <system root>/etc/corvane/bridged-interfaces,
// one interface name a line ('#' starts a comment). The admin helper writes
// it for the network preferences' bridged choice; the network fabric's
// daemon reads it before it bridges a port for such a user.
//
// A file anyone but root could have written is no leave at all: it counts
// only as a regular file (not a link) owned by root, writable by nobody
// else, on a path nobody but an administrator could change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::netconfig {

std::filesystem::path bridgedInterfacesFile();

// At most this many names, each one `ip` takes as an interface's.
inline constexpr std::size_t kMaxBridgedInterfaces = 256;
bool plausibleBridgedInterfaceName(std::string_view name);

struct BridgedInterfaces {
    std::vector<std::string> names;  // the file's names (none when it is missing or not trusted)
    // Why the file is not taken (a path another user could change, a
    // link, ...); none when it is taken or simply isn't there.
    std::optional<std::string> distrusted;
};
BridgedInterfaces readBridgedInterfaces();

// The file's text for these names, or none when one of them isn't an
// interface name or there are too many.
std::optional<std::string> bridgedInterfacesText(const std::vector<std::string>& names);

}  // namespace corvane::netconfig
