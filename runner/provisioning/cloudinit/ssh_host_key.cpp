#include "runner/provisioning/cloudinit/ssh_host_key.h"

#include <sys/stat.h>

#include <vector>

#include "base/bytes.h"
#include "base/utf8.h"
#include "models/config/cloud_init_config.h"
#include "models/config/ssh_key_discovery.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unicode.h"

namespace corvane::provisioning {

namespace fs = std::filesystem;

SSHHostKeyError::SSHHostKeyError(std::string description)
    : platform::Error(std::string(kSSHHostKeyErrorDomain), static_cast<long>(SSHHostKeyErrorCode::generationFailed),
                      std::move(description)) {}

SSHHostKeyError SSHHostKeyError::generationFailed(const std::string& reason) {
    return SSHHostKeyError("Couldn't generate the VM's SSH host key: " + reason);
}

namespace ssh_host_key {

namespace {

std::optional<std::string> readText(const fs::path& path) {
    auto bytes = platform::tryReadFile(path, 1024 * 1024);
    if (!bytes || !isValidUTF8(*bytes)) return std::nullopt;
    return bytes;
}

}  // namespace

bool isValidPublicKey(std::string_view line) { return knownHostsKey(line).has_value(); }

std::optional<HostKeyPair> load(const fs::path& folder) {
    auto privateText = readText(folder / kPrivateKeyFile);
    if (!privateText) return std::nullopt;
    auto publicText = readText(folder / kPublicKeyFile);
    if (!publicText) return std::nullopt;
    std::string publicLine = platform::trimmedWhitespace(*publicText);
    if (privateText->find("OPENSSH PRIVATE KEY") == std::string::npos || !isValidPublicKey(publicLine))
        return std::nullopt;
    return HostKeyPair{std::move(*privateText), std::move(publicLine)};
}

void remove(const fs::path& folder) {
    std::error_code ignored;
    fs::remove(folder / kPrivateKeyFile, ignored);
    fs::remove(folder / kPublicKeyFile, ignored);
}

HostKeyPair generate(const fs::path& folder, const std::string& comment) {
    if (auto pair = load(folder)) return *pair;
    ssh_host_key::remove(folder);
    const fs::path privateFile = folder / kPrivateKeyFile;
    platform::ProcessResult result;
    try {
        result = platform::runProcess(platform::toolPath("/usr/bin/ssh-keygen"),
                                      {"-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", privateFile.string()});
    } catch (const platform::Error& error) {
        throw SSHHostKeyError::generationFailed(error.localizedDescription());
    }
    if (result.exitStatus == 0) {
        if (auto pair = load(folder)) {
            ::chmod(privateFile.c_str(), 0600);
            return *pair;
        }
    }
    std::string reason = isValidUTF8(result.standardError) ? platform::trimmedWhitespace(result.standardError) : "";
    if (reason.empty()) reason = "ssh-keygen exited " + std::to_string(result.exitStatus);
    throw SSHHostKeyError::generationFailed(reason);
}

}  // namespace ssh_host_key

}  // namespace corvane::provisioning
