// The user's default SSH key and the application's own key pair, made with
// ssh-keygen when asked for. Both block while ssh-keygen runs, so callers run
// them off the main queue.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "models/config/ssh_key_discovery.h"

namespace corvane::app {

// "/usr/bin/ssh-keygen", run through the tool table.
inline constexpr std::string_view kSSHKeygenTool = "/usr/bin/ssh-keygen";
inline constexpr std::string_view kAppKeyComment = "Corvane";

// Why a key couldn't be made or read; the message is shown as it is.
class KeyCreationError : public std::runtime_error {
public:
    explicit KeyCreationError(const std::string& message) : std::runtime_error(message) {}
};

// <home>/.ssh/id_ed25519 and <home>/.corvane/ssh/id_ed25519.
std::filesystem::path defaultKeyPath(const std::filesystem::path& home);
std::filesystem::path appKeyPath(const std::filesystem::path& home);

// An ed25519 key without a pass phrase at `privateKey` (its folder made with
// mode 0700 where missing); the checked public line. Throws KeyCreationError,
// or the file system's error when the folder can't be made.
std::string generateSSHKey(const std::filesystem::path& privateKey, const std::optional<std::string>& comment);

// The user's ~/.ssh/id_ed25519, source "id_ed25519.pub". Refuses when a
// private key is there already, naming the command that recreates its
// public half.
SSHKey createDefaultKey(const std::filesystem::path& home);

// The public line of the application's own key, made on first use and read
// afterwards. A public file that doesn't read as a key is reported, never
// replaced.
std::string appPublicKey(const std::filesystem::path& home);

}  // namespace corvane::app
