/*
 * Turns a library scan into SSH host entries and has `DevSSHConfig` write them. A scheduled
 * refresh goes through one serial queue, where it scans, drops the VMs that can't be offered,
 * picks a user for each of the others and adds the host key found in a Linux bundle. Standard
 * exceptions from the scan or the write end in `refreshSSHConfig`, so they don't reach the queue.
 */
#include "service/core/ssh_config_refresh.h"

#include <pwd.h>
#include <unistd.h>

#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "service/core/rotating_file_log.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

std::string serviceUserName() {
    // The entry belongs to the C library and a later lookup may overwrite it, so the name is
    // copied out at once.
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name) return entry->pw_name;
    return {};
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    // For "  ab\n" the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::optional<std::string> linuxHostKey(const fs::path& bundle) {
    const auto bytes = platform::tryReadFile(bundle / "ssh_host_ed25519_key.pub", 64 * 1024);
    if (!bytes) return std::nullopt;
    const std::string line = trimmed(*bytes);
    // The type and the Base64 body decide; the key is the whole line.
    if (line.empty() || !DevSSHConfig::knownHostsKey(line)) return std::nullopt;
    return line;
}

std::vector<DevSSHConfig::Host> sshHosts(const std::vector<LibraryItem>& items) {
    std::vector<DevSSHConfig::Host> hosts;
    for (const LibraryItem& item : items) {
        const VMConfig& config = item.config;
        if (config.isTemplate) continue;
        DevSSHConfig::Host host{config.id, config.name, {}, std::nullopt};
        if (config.os == OSKind::macOS) {
            host.user = config.macProvisioning && !config.macProvisioning->username.empty()
                            ? config.macProvisioning->username
                            : serviceUserName();
        } else {
            // Without cloud-init there is no user name to offer, so the VM gets no entry.
            if (!config.cloudInit) continue;
            host.user = config.cloudInit->username;
            host.hostKey = linuxHostKey(item.bundle);
        }
        hosts.push_back(std::move(host));
    }
    return hosts;
}

void refreshSSHConfig(const LibraryScan& scan, const fs::path& toolFolder) {
    std::optional<std::vector<LibraryItem>> items;
    try {
        items = scan ? scan() : std::nullopt;
    } catch (const std::exception&) {
        items.reset();
    }
    // None differs from an empty list: a failed scan leaves the files alone, while a library
    // without VMs still writes them.
    if (!items) return;
    try {
        DevSSHConfig::write(sshHosts(*items), (toolFolder / "corvane").string());
    } catch (const std::exception& error) {
        const auto* platformError = dynamic_cast<const platform::Error*>(&error);
        logService(std::string("Couldn't update ~/.corvane/ssh: ") +
                   (platformError ? platformError->localizedDescription() : error.what()));
    }
}

void scheduleSSHConfigRefresh(LibraryScan scan, fs::path toolFolder) {
    // The scan may wait for a storage location's access check, and the files are synced.
    static const dispatch::Queue queue = dispatch::Queue::serialForBlockingWork("com.halvorn.corvane.ssh-config");
    queue.post([scan = std::move(scan), toolFolder = std::move(toolFolder)] { refreshSSHConfig(scan, toolFolder); });
}

}  // namespace corvane::service
