// Keeps "~/.corvane/ssh" in line with the library: one host per usable VM
// (macOS VMs with their provisioned user, Linux VMs made with cloud-init with
// theirs and their host key), reached through the command-line tool beside
// the service. Rewrites run one at a time on their own serial queue.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/core/dev_ssh_config.h"
#include "service/core/library_item.h"

namespace corvane::service {

// The hosts of the scanned VMs, in scan order.
std::vector<DevSSHConfig::Host> sshHosts(const std::vector<LibraryItem>& items);

// The whole trimmed line of "<bundle>/ssh_host_ed25519_key.pub" when its
// first two fields are an accepted key type and Base64, else none.
std::optional<std::string> linuxHostKey(const std::filesystem::path& bundle);

// Scans, then writes the files with "<tool folder>/corvane" as the tool; a
// failed scan writes nothing, a failed write logs "Couldn't update
// ~/.corvane/ssh: <error>".
void refreshSSHConfig(const LibraryScan& scan, const std::filesystem::path& toolFolder);

// Queues one refresh on the SSH configuration queue and returns at once.
void scheduleSSHConfigRefresh(LibraryScan scan, std::filesystem::path toolFolder);

}  // namespace corvane::service
