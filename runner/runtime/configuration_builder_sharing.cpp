// The machine's shared directories: the guest agent's secrets share with
// its token, the shared folders and Rosetta, and for a Linux guest the
// session file that tells its agent what to mount where.
#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "runner/runtime/agent_token.h"
#include "runner/runtime/configuration_builder.h"
#include "runner/runtime/vm_error.h"

namespace corvane::runtime {

namespace fs = std::filesystem;

vz::SharedDirectory makeSharedDirectory(const SharedFolder& folder) {
    const fs::path path(folder.hostPath);
    std::error_code ignored;
    // The host cache folder may not have been made yet.
    if (folder.tag == "corvane-cache") fs::create_directories(path, ignored);
    if (!fs::exists(fs::symlink_status(path, ignored)))
        throw VMError::invalidConfig("Shared folder \u201c" + folder.tag + "\u201d points at " + folder.hostPath +
                                     ", which isn't available. Reconnect the volume, or remove the share in "
                                     "VM Settings \u2192 Sharing.");
    return {path, folder.readOnly};
}

void buildDirectorySharing(vz::VirtualMachineConfiguration& machine, const VMConfig& config,
                           const VMStore& store, const std::optional<std::string>& agentToken) {
    std::vector<vz::DirectorySharingDeviceConfiguration> devices;
    const fs::path secrets = store.bundleDirectory(config) / ".secrets";
    if (agentToken) {
        // A start is never refused for the secrets files: the guest agent
        // then just can't authenticate.
        writeAgentToken(store.bundleDirectory(config), *agentToken);
        vz::DirectoryShare share;
        share.directory = vz::SharedDirectory{secrets, true};
        devices.push_back({std::string(kSecretsShareTag), std::move(share)});
    }
    const bool macOS = config.os == OSKind::macOS;
    if (macOS) {
        vz::DirectoryShare share;
        share.kind = vz::DirectoryShare::Kind::multiple;
        for (const SharedFolder& folder : config.sharedFolders)
            share.directories.insert_or_assign(folder.tag, makeSharedDirectory(folder));
        if (!share.directories.empty())
            devices.push_back({std::string(vz::kMacOSGuestAutomountTag), std::move(share)});
    } else {
        for (const SharedFolder& folder : config.sharedFolders) {
            vz::DirectoryShare share;
            share.directory = makeSharedDirectory(folder);
            devices.push_back({folder.tag, std::move(share)});
        }
    }
    bool rosetta = false;
    if (!macOS && config.rosettaShare && vz::rosettaAvailability() == vz::RosettaAvailability::installed) {
        try {
            devices.push_back({"rosetta", vz::makeRosettaDirectoryShare()});
            rosetta = true;
        } catch (const std::exception&) {
            // The VM starts without Rosetta.
        }
    }
    if (!macOS && agentToken) {
        nlohmann::json mounts = nlohmann::json::array();
        for (const SharedFolder& folder : config.sharedFolders)
            if (folder.guestPath && folder.guestPath->starts_with("/"))
                mounts.push_back({{"path", *folder.guestPath}, {"readOnly", folder.readOnly}, {"tag", folder.tag}});
        const nlohmann::json session{{"mounts", std::move(mounts)}, {"rosettaTag", rosetta ? "rosetta" : ""}};
        try {
            // Unchanged since the last start: left as it is, without a wait
            // for the disk.
            const std::string bytes = session.dump();
            if (platform::tryReadFile(secrets / "session.json", 1 << 20) != bytes)
                platform::writeFileAtomically(secrets / "session.json", bytes);
        } catch (const std::exception&) {
            // The guest mounts nothing by itself this time.
        }
    }
    machine.directorySharingDevices = std::move(devices);
}

}  // namespace corvane::runtime
