// The ed25519 SSH host key of a VM made from a cloud image: two files at the
// top of the VM's bundle, made on the Mac before the guest first boots and
// then kept, so the guest keeps one host identity across starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "runner/provisioning/cloudinit/user_data.h"

namespace corvane::provisioning {

inline constexpr std::string_view kSSHHostKeyErrorDomain = "com.halvorn.corvane.SSHHostKey.KeyError";
enum class SSHHostKeyErrorCode : long { generationFailed = 1 };
constexpr std::string_view errorDomain(SSHHostKeyErrorCode) { return kSSHHostKeyErrorDomain; }

class SSHHostKeyError : public platform::Error {
public:
    // "Couldn't generate the VM's SSH host key: <reason>"
    static SSHHostKeyError generationFailed(const std::string& reason);

private:
    explicit SSHHostKeyError(std::string description);
};

namespace ssh_host_key {

inline constexpr const char* kPrivateKeyFile = "ssh_host_ed25519_key";
inline constexpr const char* kPublicKeyFile = "ssh_host_ed25519_key.pub";

// The pair in `folder`: the private text as it is and the public line
// trimmed; none unless the private text is an OpenSSH private key and the
// public line passes isValidPublicKey.
std::optional<HostKeyPair> load(const std::filesystem::path& folder);

// A key type of OpenSSH's and a strict standard base64 body.
bool isValidPublicKey(std::string_view line);

// The pair that loads; otherwise both files are removed and a new pair made
// with "/usr/bin/ssh-keygen" under the given comment (private file mode
// 0600). Blocks while the tool runs. Throws SSHHostKeyError.
HostKeyPair generate(const std::filesystem::path& folder, const std::string& comment);

// Removes both files; never fails.
void remove(const std::filesystem::path& folder);

}  // namespace ssh_host_key

}  // namespace corvane::provisioning
