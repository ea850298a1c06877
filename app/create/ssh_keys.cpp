/*
 * Creates Ed25519 key pairs with ssh-keygen and reads their public lines. createDefaultKey refuses
 * to touch a key that is already there, while appPublicKey reuses its own and makes one only when
 * the .pub file is absent. Both go through generateSSHKey, which makes the folders, runs the tool
 * and accepts the result only if readPublicKey recognises it. Key failures are thrown as
 * KeyCreationError; a folder that can't be made gives a filesystem_error.
 */
#include "app/create/ssh_keys.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"

namespace corvane::app {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Makes every missing folder down to `folder`, each new one with mode 0700;
// folders already there keep theirs.
void makeFolders(const fs::path& folder)
{
    std::vector<fs::path> missing;
    // Climbs from the wanted folder to the first one that exists, so the list runs from the
    // deepest upwards. The root is its own parent, hence the break.
    for (fs::path at = folder; !at.empty() && !fs::exists(at); at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    // Backwards, because a parent must exist before its child: .corvane first, then ssh inside it.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted, as the folder may have appeared since the check. The umask can take
        // bits away from the mode given to mkdir, so chmod sets it again.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            throw fs::filesystem_error("Couldn't create the folder", *it, std::error_code(errno, std::generic_category()));
        ::chmod(it->c_str(), 0700);
    }
}

// The public line of the file when it reads as a key.
std::optional<std::string> readPublicKey(const fs::path& file)
{
    const auto text = platform::tryReadFile(file);
    if (!text) return std::nullopt;
    std::string line = trimmed(*text);
    if (!knownHostsKey(line)) return std::nullopt;
    return line;
}

}  // namespace

fs::path defaultKeyPath(const fs::path& home) { return home / ".ssh" / "id_ed25519"; }
fs::path appKeyPath(const fs::path& home) { return home / ".corvane" / "ssh" / "id_ed25519"; }

std::string generateSSHKey(const fs::path& privateKey, const std::optional<std::string>& comment)
{
    makeFolders(privateKey.parent_path());
    std::vector<std::string> arguments{"-q", "-t", "ed25519", "-N", ""};
    // Without a comment -C is left out and ssh-keygen writes its own default.
    if (comment) {
        arguments.push_back("-C");
        arguments.push_back(*comment);
    }
    arguments.push_back("-f");
    arguments.push_back(privateKey.string());
    platform::ProcessResult result;
    try {
        result = platform::runProcess(platform::toolPath(kSSHKeygenTool), arguments);
    } catch (const std::exception& error) {
        throw KeyCreationError("Couldn't run ssh-keygen: " + std::string(error.what()));
    }
    // Exit status 0 alone isn't enough. If the .pub file can't be read as a key, control falls
    // through to the same error as a failed run.
    if (result.exitStatus == 0) {
        fs::path publicFile = privateKey;
        publicFile += ".pub";
        if (auto line = readPublicKey(publicFile)) return *line;
    }
    const std::string detail = trimmed(result.standardError);
    throw KeyCreationError("ssh-keygen couldn't make " + privateKey.string() + (detail.empty() ? "." : ": " + detail));
}

SSHKey createDefaultKey(const fs::path& home)
{
    const fs::path key = defaultKeyPath(home);
    std::error_code error;
    // symlink_status looks at the link itself, so a link to nowhere also counts as an existing
    // key.
    if (fs::exists(fs::symlink_status(key, error)))
        throw KeyCreationError(key.string() +
                               " already exists without its .pub file. Recreate that with: ssh-keygen -y -f "
                               "~/.ssh/id_ed25519 > ~/.ssh/id_ed25519.pub");
    return SSHKey{generateSSHKey(key, std::nullopt), "id_ed25519.pub"};
}

std::string appPublicKey(const fs::path& home)
{
    const fs::path key = appKeyPath(home);
    fs::path publicFile = key;
    publicFile += ".pub";
    std::error_code error;
    // The .pub file alone decides. One that exists but doesn't read as a key leads to the error
    // below, and no new key is generated over it.
    if (!fs::exists(fs::symlink_status(publicFile, error))) return generateSSHKey(key, std::string(kAppKeyComment));
    if (auto line = readPublicKey(publicFile)) return *line;
    throw KeyCreationError("Corvane's public key at " + publicFile.string() + " is missing or unreadable.");
}

}  // namespace corvane::app
