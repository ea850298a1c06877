// The user's SSH public keys: found in the key files and the SSH agents,
// and parsed by the one key-line reader every part of the system uses (the
// dev SSH configuration's known hosts, the cloud-init key checks, the VM
// host keys). Key creation is the application's; this half has no
// user-interface code, so the runner links it too.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// "<type> <base64 body>" of a public key line whose first two fields (at
// single spaces, empty fields dropped, at most three with the rest of the
// line the third) are an OpenSSH key type and a strictly base64 body that
// decodes to a public key of that type: the same type inside, and the
// key's parts at their lengths (ed25519: 32 bytes; rsa: an odd exponent of
// at least 3, a modulus of 1024 to 16384 bits; dsa: p, q, g and y in
// proportion; ecdsa: the curve the type names, an uncompressed point of its
// size; the security-key types also an application), nothing after them.
// None otherwise, and none for a line holding a line break anywhere (the
// comment's too). The comment is left out, so it is the key's identity.
std::optional<std::string> knownHostsKey(std::string_view line);

struct SSHKey {
    std::string line;    // the trimmed line as found, comment kept
    std::string source;  // "id_ed25519.pub", "ssh-agent", "Secretive" or "1Password"
    friend bool operator==(const SSHKey&, const SSHKey&) = default;
};

// "/usr/bin/ssh-add", run through the tool table.
inline constexpr std::string_view kSSHAddTool = "/usr/bin/ssh-add";
inline constexpr std::chrono::seconds kSSHAgentTimeout{3};

// The keys of the ".pub" files in `home`/.ssh (by file name), then, when
// `askAgents`, of the SSH agents (`SSH_AUTH_SOCK`, then Secretive's and
// 1Password's sockets when they exist). Each key once, by its identity,
// with the source and comment of its first finding. Never fails.
std::vector<SSHKey> discoverSSHKeys(const std::filesystem::path& home, bool askAgents);

// The non-empty lines `ssh-add -L` prints for the agent at `socket` (none:
// our own `SSH_AUTH_SOCK`); empty when there is no socket, the agent has no
// keys, fails or takes longer than `timeout` (then ssh-add is ended).
std::vector<std::string> sshAgentKeyLines(std::chrono::milliseconds timeout,
                                          const std::optional<std::filesystem::path>& socket);

// Splits at every line break (LF, VT, FF, CR, NEL, LS, PS), dropping empty
// lines.
std::vector<std::string> splitKeyLines(std::string_view text);

}  // namespace corvane
